// msgkit: the operator's tool for the servers of the name directory: lists
// the names, sends messages and pulses, stops servers, watches the events a
// server delivers, times round trips, and tells and waits for who serves a
// name (status.cpp).  Exit statuses are in cli.h.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/server/IServer.h>
#include <msgkit/server/protocol.h>
#include <msgkit/tools/name_directory.h>
#include <msgkit/version.h>

#include "call.h"
#include "cli.h"
#include "output.h"
#include "status.h"
#include "tap.h"

namespace msgkit::cli {
extern const char kUsageText[];  // usage_text.cpp, made from usage.txt
}

namespace {

using namespace msgkit::cli;
using Clock = std::chrono::steady_clock;

// Pulse codes on watch's own channel.
constexpr int kDeliveryCode = 1;  // the event registered with the server
constexpr int kCheckCode = 2;     // time to check that the server is still there

bool ListNames(std::vector<NameRow>* rows) {
    std::vector<ipc::name_entry> entries(64);
    int n;
    // The directory may grow between the calls: ask until everything fits.
    while ((n = ipc::name_list(entries.data(), static_cast<int>(entries.size()))) >
           static_cast<int>(entries.size()))
        entries.resize(static_cast<size_t>(n));
    if (n == -1) return false;
    rows->clear();
    for (int i = 0; i < n; ++i) {
        rows->push_back({entries[i].name, entries[i].pid, entries[i].live != 0,
                         entries[i].scope == ipc::NAME_SCOPE_SYSTEM,
                         entries[i].scope == ipc::NAME_SCOPE_REMOTE});
        rows->back().activatable = entries[i].activatable != 0;
        rows->back().global = entries[i].global != 0;
    }
    // A global name's row names the nodes that serve it, from their rows.
    for (NameRow& row : *rows) {
        if (!row.remote || !row.global || row.name.find('/') != std::string::npos) continue;
        for (const NameRow& other : *rows)
            if (other.remote && other.global && other.name.size() > row.name.size() &&
                other.name.compare(other.name.size() - row.name.size() - 1, std::string::npos,
                                   "/" + row.name) == 0)
                row.nodes += (row.nodes.empty() ? "" : ",") +
                             other.name.substr(0, other.name.size() - row.name.size() - 1);
    }
    // By name; a name in both scopes shows the user's first, as it is found.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const NameRow& a, const NameRow& b) { return a.name < b.name; });
    return true;
}

// The name's row, when it is listed.
bool FindName(const std::string& name, NameRow* row) {
    ipc::name_entry entry;
    if (ipc::name_query(name.c_str(), &entry) == -1) return false;
    *row = {entry.name, entry.pid, entry.live != 0, entry.scope == ipc::NAME_SCOPE_SYSTEM};
    row->activatable = entry.activatable != 0;
    row->global = entry.global != 0;
    return true;
}

std::string ExchangeError(int e, const Command& c) {
    if (e == ETIMEDOUT) return "no reply within " + std::to_string(c.timeout_ms) + " ms";
    if (e == ESRCH) return "the server went away";
    return strerror(e);
}

// What is wrong with the name directory, when `e` (EACCES, ENOTDIR, ELOOP)
// may come from it and it is indeed unusable.
bool DirectoryProblem(int e, std::string* why) {
    char text[512];
    if (e != EACCES && e != ENOTDIR && e != ELOOP) return false;
    if (!NameDirectoryProblem(text, sizeof text)) return false;
    *why = text;
    return true;
}

// Opens the name through the kit's client base; reports why it could not.
bool Open(const Command& c, IServer* client) {
    client->name = c.name.c_str();
    if (client->Open() == 0) return true;
    const int e = errno;
    std::string why;
    NameRow row;
    if (e == ENOENT && FindName(c.name, &row) && !row.live)
        why = "stale name (its server, pid " + std::to_string(row.pid) + ", is gone)";
    else if (e == ENOENT)
        why = "no such name";
    else if (e == ETIMEDOUT)
        why = "no answer within " + std::to_string(c.timeout_ms) + " ms";
    else if (!DirectoryProblem(e, &why))
        why = strerror(e);
    Fail(kExitFailed, "cannot open '" + c.name + "': " + why);
    return false;
}

// Drops the connection without the close message, for a server that is
// ending anyway.
void Drop(IServer* client) {
    ipc::ConnectDetach(client->coid);
    client->coid = -1;
}

int List(const Command& c) {
    std::vector<NameRow> rows;
    char dir[4096] = "";
    // A user directory another user took leaves the system scope to list
    // (the platform warns of it): the listing is what counts.
    if (ipc::name_directory(dir, sizeof dir) == -1) dir[0] = '\0';
    if (!ListNames(&rows)) {
        const int e = errno;
        std::string why;
        if (DirectoryProblem(e, &why)) return Fail(kExitFailed, "cannot list the names: " + why);
        return Fail(kExitFailed, std::string("cannot list the names") + (*dir ? " in " : "") + dir +
                                     ": " + strerror(e));
    }
    msgkit::tool::AddServerColumns(&rows);
    Print(c, c.json ? FormatListJson(dir, rows) : FormatList(rows));
    return kExitOk;
}

int Send(const Command& c) {
    IServer client;
    if (!Open(c, &client)) return kExitFailed;
    std::vector<uint8_t> msg(sizeof c.type);
    memcpy(msg.data(), &c.type, sizeof c.type);
    msg.insert(msg.end(), c.payload.begin(), c.payload.end());
    std::vector<uint8_t> reply(c.reply_size);
    ipc::iov_t siov, riov;
    ipc::SETIOV(&siov, msg.data(), msg.size());
    ipc::SETIOV(&riov, reply.data(), reply.size());
    size_t length = 0;
    const int status = ipc::MsgSendvl(client.coid, &siov, 1, &riov, 1, &length);
    if (status == -1)
        return Fail(kExitFailed, "send to '" + c.name + "' failed: " + ExchangeError(errno, c));
    // What the server replied, not the whole buffer.
    reply.resize(std::min(length, reply.size()));
    Print(c, c.json ? FormatReplyJson(c.name, c.type, status, reply, length)
                    : FormatReply(status, reply, length));
    if (status != STATUS_OK)
        return Fail(kExitStatus, "'" + c.name + "' replied status " + DescribeStatus(status));
    return kExitOk;
}

// Waits until the server `owner` no longer serves the name: the name is
// gone, left stale, or already taken by a new server.
bool WaitUntilGone(const Command& c, long owner) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.timeout_ms);
    for (;;) {
        NameRow row;
        if (!FindName(c.name, &row) || !row.live || row.pid != owner) return true;
        if (c.timeout_ms > 0 && Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// True while process `pid` runs; one that has ended but is not reaped yet
// (a zombie) has ended.
bool Running(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(in, stat)) return false;
    const size_t end = stat.rfind(')');  // the command name may hold anything
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
           stat[end + 2] != 'X';
}

// Waits until the server has ended, not only given up its name: a service
// manager that runs `stop` as the unit's stop command signals whatever is
// left once it returns, and the server would then end with status 1.
bool WaitUntilEnded(const Command& c, long pid) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.timeout_ms);
    while (Running(pid)) {
        if (c.timeout_ms > 0 && Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int Stop(const Command& c) {
    IServer client;
    if (!Open(c, &client)) return kExitFailed;
    NameRow served;
    FindName(c.name, &served);
    const int status = c.by_pulse ? client.CompleteByPulse() : client.Complete();
    if (status == -1 && errno == EPERM)
        return Fail(kExitFailed,
                    "'" + c.name +
                        "' refused the stop message: only the server's administrators may stop it");
    if (status == -1)
        return Fail(kExitFailed, std::string("cannot send the stop ") +
                                     (c.by_pulse ? "pulse" : "message") + " to '" + c.name +
                                     "': " + ExchangeError(errno, c));
    if (status != STATUS_OK)
        return Fail(kExitStatus, "'" + c.name + "' replied status " + DescribeStatus(status) +
                                     " to the stop message");
    Drop(&client);
    if (!WaitUntilGone(c, served.pid))
        return Fail(kExitFailed, "'" + c.name + "' is still attached after " +
                                     std::to_string(c.timeout_ms) + " ms");
    if (!WaitUntilEnded(c, served.pid))
        return Fail(kExitFailed, "the server of '" + c.name + "' (pid " +
                                     std::to_string(served.pid) + ") is still running after " +
                                     std::to_string(c.timeout_ms) + " ms");
    const char* by = c.by_pulse ? "pulse" : "message";
    Print(c, c.json
                 ? "{\"name\":" + JsonString(c.name) + ",\"stopped\":true,\"by\":\"" + by + "\"}\n"
                 : "stopped '" + c.name + "'\n");
    return kExitOk;
}

int Pulse(const Command& c) {
    IServer client;
    if (!Open(c, &client)) return kExitFailed;
    if (ipc::MsgSendPulse(client.coid, -1, c.code, c.value) == -1)
        return Fail(kExitFailed,
                    "cannot send a pulse to '" + c.name + "': " + ExchangeError(errno, c));
    Print(c, c.json ? "{\"name\":" + JsonString(c.name) + ",\"code\":" + std::to_string(c.code) +
                          ",\"value\":" + std::to_string(c.value) + "}\n"
                    : "sent pulse code=" + std::to_string(c.code) +
                          " value=" + std::to_string(c.value) + " to '" + c.name + "'\n");
    return kExitOk;
}

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

int Watch(const Command& c) {
    // The stop signals stay blocked except inside MsgReceive, so that one
    // arriving between two receives is not lost.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, sig);
        struct sigaction action = {};
        action.sa_handler = OnInterrupt;  // no SA_RESTART: the receive returns EINTR
        sigaction(sig, &action, nullptr);
    }
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    ipc::SetReceiveSignalMask(&stops);

    const int chid = ipc::ChannelCreate(0);
    const int self = chid == -1 ? -1 : ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
    if (self == -1)
        return Fail(kExitFailed, std::string("cannot create a channel: ") + strerror(errno));

    IServer client;
    if (!Open(c, &client)) return kExitFailed;
    NameRow served;
    FindName(c.name, &served);  // whose deliveries these are

    ipc::sigevent event;
    ipc::SIGEV_PULSE_INIT(&event, self, -1, kDeliveryCode, 0);
    const int status = client.EventForDelivering(event);
    if (status == -1 && errno == EBUSY)
        return Fail(
            kExitFailed,
            "'" + c.name +
                "' refused the registration: another user's client holds its events, and only "
                "the server's administrators may take them over");
    if (status == -1)
        return Fail(kExitFailed,
                    "cannot register with '" + c.name + "': " + ExchangeError(errno, c));
    if (status != STATUS_OK)
        return Fail(kExitStatus, "'" + c.name + "' replied status " + DescribeStatus(status) +
                                     " to the registration");
    // A kit server keeps one registration, the latest: the service's own
    // client has just lost it, and the user should know.
    if (!c.quiet)
        fprintf(stderr,
                "msgkit: warning: '%s' now delivers its events here only; the client that "
                "registered before gets none until it registers again\n",
                c.name.c_str());

    // A server that dies sends nothing: look for it once a second.
    ipc::sigevent tick;
    ipc::SIGEV_PULSE_INIT(&tick, self, -1, kCheckCode, 0);
    ipc::timer_t timer;
    const struct itimerspec every_second = {{1, 0}, {1, 0}};
    if (ipc::timer_create(CLOCK_MONOTONIC, &tick, &timer) == -1 ||
        ipc::timer_settime(timer, 0, &every_second, nullptr) == -1)
        return Fail(kExitFailed, std::string("cannot start a timer: ") + strerror(errno));

    long seen = 0;
    while (c.count == 0 || seen < c.count) {
        union {
            ipc::_pulse pulse;
            char bytes[64];
        } msg;
        const int rcvid = ipc::MsgReceive(chid, &msg, sizeof msg, nullptr);
        if (rcvid == -1) {
            if (errno != EINTR)
                return Fail(kExitFailed, std::string("receive failed: ") + strerror(errno));
            if (interrupted) break;
            continue;
        }
        if (rcvid > 0) {  // nobody is meant to send here
            ipc::MsgError(rcvid, ENOSYS);
            continue;
        }
        const int code = msg.pulse.code;
        if (code == kCheckCode) {
            NameRow now;
            if (!FindName(c.name, &now) || !now.live || now.pid != served.pid)
                return Fail(kExitFailed, "'" + c.name + "' went away");
            continue;
        }
        if (code < 0) continue;  // the platform's own pulses
        ++seen;
        const std::string value = std::to_string(msg.pulse.value.sival_int);
        Print(c, c.json ? "{\"code\":" + std::to_string(code) + ",\"value\":" + value + "}\n"
                        : "code=" + std::to_string(code) + " value=" + value + "\n");
    }
    ipc::timer_delete(timer);
    return kExitOk;
}

int Ping(const Command& c) {
    IServer client;
    if (!Open(c, &client)) return kExitFailed;
    const msg_header_t msg{c.type};
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(c.count));
    const bool tty = isatty(STDERR_FILENO);
    const auto start = Clock::now();
    auto next_progress = start + std::chrono::seconds(1);
    bool progress_shown = false;
    for (long i = 0; i < c.count; ++i) {
        const auto t0 = Clock::now();
        const int status = ipc::MsgSend(client.coid, &msg, sizeof msg, nullptr, 0);
        const auto t1 = Clock::now();
        if (status == -1 || status != STATUS_OK) {
            if (progress_shown && tty) fputc('\n', stderr);
            if (status == -1)
                return Fail(kExitFailed, "round trip " + std::to_string(i + 1) + " to '" + c.name +
                                             "' failed: " + ExchangeError(errno, c));
            char type[8];
            snprintf(type, sizeof type, "0x%x", c.type);
            return Fail(kExitStatus, "'" + c.name + "' replied status " + DescribeStatus(status) +
                                         " to type " + type);
        }
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (!c.quiet && t1 >= next_progress) {
            fprintf(stderr,
                    tty ? "\rmsgkit: ping '%s': %ld of %ld round trips"
                        : "msgkit: ping '%s': %ld of %ld round trips\n",
                    c.name.c_str(), i + 1, c.count);
            progress_shown = true;
            next_progress = t1 + std::chrono::seconds(1);
        }
    }
    if (progress_shown && tty) fputc('\n', stderr);
    const Stats stats = Summarize(samples);
    Print(c, c.json ? FormatStatsJson(c.name, c.type, samples.size(), stats)
                    : FormatStats(c.name, c.type, samples.size(), stats));
    return kExitOk;
}

// The whole usage text, or with `topic` what it says about that command.
void ShowUsage(const std::string& topic) {
    std::string text = topic.empty() ? kUsageText : CommandHelp(kUsageText, topic);
    for (size_t at = text.find("%C"); at != std::string::npos; at = text.find("%C", at))
        text.replace(at, 2, "msgkit");
    fputs(text.c_str(), stdout);
}

// Why the platform refuses `name` as a name, or "" when it takes it.  Asked
// before anything is sent, since such a name is a bad command line.
std::string NameRefused(const std::string& name) {
    ipc::name_entry entry;
    if (ipc::name_query(name.c_str(), &entry) == 0) return "";
    if (errno == EINVAL) return "not a valid name";
    if (errno == ENAMETOOLONG) return "too long for a name";
    return "";
}

int UsageError(const std::string& error) {
    Fail(kExitUsage, error);
    fputs("Try 'msgkit --help'.\n", stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    Command c;
    std::string error;
    if (!Parse(std::vector<std::string>(argv + 1, argv + argc), &c, &error))
        return UsageError(error);
    if (!c.name.empty()) {
        const std::string refused = NameRefused(c.name);
        if (!refused.empty()) return UsageError("bad NAME '" + Printable(c.name) + "': " + refused);
    }
    ipc::SetSendTimeout(c.timeout_ms);
    if (c.scope != Scope::kAny)
        ipc::name_scope(c.scope == Scope::kUser ? ipc::NAME_SCOPE_USER : ipc::NAME_SCOPE_SYSTEM);
    switch (c.verb) {
    case Verb::kHelp: ShowUsage(c.topic); return kExitOk;
    case Verb::kVersion: printf("msgkit %s\n", MSGKIT_VERSION); return kExitOk;
    case Verb::kList: return List(c);
    case Verb::kSend: return Send(c);
    case Verb::kStop: return Stop(c);
    case Verb::kPulse: return Pulse(c);
    case Verb::kWatch: return Watch(c);
    case Verb::kPing: return Ping(c);
    case Verb::kDescribe: msgkit::tool::StartIfActivatable(c); return Describe(c);
    case Verb::kCall: msgkit::tool::StartIfActivatable(c); return Call(c);
    case Verb::kMonitor: return RunMonitor(c);
    case Verb::kCapture: return RunCapture(c);
    case Verb::kStatus: msgkit::tool::StartIfActivatable(c); return msgkit::tool::Status(c);
    case Verb::kWait: msgkit::tool::StartIfActivatable(c); return msgkit::tool::Wait(c);
    }
    return kExitUsage;
}
