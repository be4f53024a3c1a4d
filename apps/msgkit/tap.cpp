// The monitor and capture commands: open a monitor on the name, then print
// or write each record until --count records, an interrupt, or the end of
// the server.
#include "tap.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <msgkit/monitor.h>

#include "call.h"
#include "monitor.h"

namespace msgkit::cli {
namespace {

volatile sig_atomic_t stopping = 0;
void OnStop(int) { stopping = 1; }

// Interrupts end the loop cleanly (a capture file stays whole).  No
// SA_RESTART: a read waiting for a record returns at once.
void CatchStops() {
    struct sigaction action = {};
    action.sa_handler = OnStop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int Complain(int status, const std::string& text) {
    fprintf(stderr, "msgkit: %s\n", text.c_str());
    return status;
}

// Opens the monitor, or says why not.
int Open(const Command& c) {
    const int fd = ipc::monitor_open(c.name.c_str(), c.snaplen, c.timeout_ms);
    if (fd != -1) return fd;
    const int e = errno;
    std::string why;
    switch (e) {
    case EPERM:
        why =
            "only the server's administrators (its own user, root, or whom its MSGKIT_ADMIN names) "
            "may "
            "monitor it";
        break;
    case ENOENT: why = "no such name"; break;
    case ENOTSUP: why = "names of other nodes cannot be monitored from here"; break;
    case EAGAIN: why = "the server takes no more monitors or connections now"; break;
    case ETIMEDOUT: why = "no answer within " + std::to_string(c.timeout_ms) + " ms"; break;
    default: why = strerror(e); break;
    }
    Complain(kExitFailed, "cannot monitor '" + c.name + "': " + why);
    return -1;
}

// Reads records and hands each to `take` until the count is reached, a
// stop signal came, or the server went away (an error then).
template <typename Take>
int Loop(const Command& c, int fd, Take take) {
    std::vector<uint8_t> payload(c.snaplen);
    uint32_t hidden_drops = 0;  // lost before records the filter hid: told with the next shown
    for (long seen = 0; c.count == 0 || seen < c.count;) {
        if (stopping) break;
        ipc::monitor_record r;
        const ssize_t n = ipc::monitor_read(fd, &r, payload.data(), payload.size(), -1);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno == ESRCH) {
            ipc::monitor_close(fd);
            return Complain(kExitFailed, "'" + c.name + "' went away");
        }
        if (n == -1) {
            const int e = errno;
            ipc::monitor_close(fd);
            return Complain(kExitFailed, std::string("reading the monitor failed: ") + strerror(e));
        }
        if (!c.filter.Shows(r)) {
            hidden_drops += r.dropped;
            continue;
        }
        r.dropped += hidden_drops;
        hidden_drops = 0;
        if (!take(r, std::vector<uint8_t>(payload.begin(), payload.begin() + n))) {
            ipc::monitor_close(fd);
            return kExitFailed;
        }
        ++seen;
    }
    ipc::monitor_close(fd);
    return kExitOk;
}

}  // namespace

int RunMonitor(const Command& c) {
    CatchStops();
    // Read before the monitor opens: the records come at once.  Without a
    // description (or with one that does not parse) the numbers alone show.
    iface::Interface described;
    std::string why;
    int status = kExitOk;
    Describer describer;
    if (ReadInterface(c.name, &described, &why, &status))
        describer = Describer(std::move(described));
    const int fd = Open(c);
    if (fd == -1) return kExitFailed;
    return Loop(c, fd, [&](const ipc::monitor_record& r, const std::vector<uint8_t>& payload) {
        if (c.quiet) return true;
        const Described d = describer.Take(r, payload);
        const std::string line =
            c.json ? FormatRecordJson(r, payload, d) : FormatRecord(r, payload, d);
        fputs(line.c_str(), stdout);
        fflush(stdout);  // live: one line as each record comes
        return true;
    });
}

int RunCapture(const Command& c) {
    CatchStops();
    const bool to_stdout = c.file == "-";
    FILE* out = to_stdout ? stdout : fopen(c.file.c_str(), "wbe");
    if (out == nullptr)
        return Complain(kExitFailed, "cannot write '" + c.file + "': " + strerror(errno));
    // The description goes with the first record, so that the file alone
    // names what it holds.
    iface::Interface described;
    std::string why;
    int described_status = kExitOk;
    std::string comment;
    if (ReadInterface(c.name, &described, &why, &described_status))
        comment = DescriptionComment(described);
    const int fd = Open(c);
    if (fd == -1) {
        if (!to_stdout) fclose(out);
        return kExitFailed;
    }
    long written = 0;
    unsigned long dropped = 0;
    // Each block is flushed as it is written: a reader following the file
    // (or a pipe into Wireshark) sees it at once, and an ended capture
    // leaves whole blocks only.
    auto write = [&](const std::vector<uint8_t>& block) {
        return fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0;
    };
    int status = kExitOk;
    if (!write(PcapngHead(c.name, c.snaplen))) {
        status = Complain(kExitFailed, "cannot write '" + c.file + "': " + strerror(errno));
        ipc::monitor_close(fd);
    } else {
        status =
            Loop(c, fd, [&](const ipc::monitor_record& r, const std::vector<uint8_t>& payload) {
                if (!write(PcapngRecord(r, payload, written == 0 ? comment : std::string()))) {
                    Complain(kExitFailed, "cannot write '" + c.file + "': " + strerror(errno));
                    return false;
                }
                ++written;
                dropped += r.dropped;
                return true;
            });
    }
    if (!to_stdout && fclose(out) != 0 && status == kExitOk)
        status = Complain(kExitFailed, "cannot write '" + c.file + "': " + strerror(errno));
    if (!c.quiet && !to_stdout) {
        const std::string text =
            c.json ? "{\"name\":" + JsonString(c.name) + ",\"file\":" + JsonString(c.file) +
                         ",\"records\":" + std::to_string(written) +
                         ",\"dropped\":" + std::to_string(dropped) + "}\n"
                   : "wrote " + std::to_string(written) + (written == 1 ? " record" : " records") +
                         " to " + Printable(c.file) +
                         (dropped ? " (" + std::to_string(dropped) + " lost by the monitor)" : "") +
                         "\n";
        fputs(text.c_str(), stdout);
    }
    return status;
}

}  // namespace msgkit::cli
