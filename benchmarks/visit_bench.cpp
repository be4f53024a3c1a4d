// What a short visit costs: a client that opens a server's name, makes one
// round trip and closes again, against a raw SOCK_SEQPACKET Unix socket
// doing the same (connect, send, receive, close) to an epoll server.  Both
// servers run in a child pinned to the second CPU (argument 2) or to the
// client's (argument 1); short repetitions interleaved, every repetition
// printed, and the ratio of the medians at the end.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "forked.h"
#include "interleaved.h"

namespace {

using forked::Cpu;
using forked::Fork;
using forked::Pinned;
using forked::PinTo;
using forked::Reap;

int ServerCpu(const benchmark::State& state) { return state.range(0) == 2 ? Cpu(1) : Cpu(0); }

int server_cpu = 0;

// --- the raw socket ----------------------------------------------------------

// Beside the names of the run (forked::CleanUpOnStop set the directory).
std::string RawPath() {
    const char* dir = getenv("MSGKIT_NAME_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/raw.sock";
}

// An epoll server of one thread: accepts, answers every message with a
// 4-byte status, closes what its client closed.
void RawServer(int listen_fd) {
    PinTo(server_cpu);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event add{};
    add.events = EPOLLIN;
    add.data.fd = listen_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &add);
    for (;;) {
        epoll_event ready[16];
        const int n = epoll_wait(ep, ready, 16, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listen_fd) {
                int c;
                while ((c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) !=
                       -1) {
                    epoll_event conn{};
                    conn.events = EPOLLIN;
                    conn.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &conn);
                }
                continue;
            }
            char buf[16];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                const int status = 0;
                send(fd, &status, sizeof status, MSG_NOSIGNAL);
            } else if (got == 0 || errno != EAGAIN) {
                close(fd);
            }
        }
    }
}

void BM_RawVisit(benchmark::State& state) {
    Pinned pin;
    server_cpu = ServerCpu(state);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = RawPath();
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    const int listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == -1 ||
        listen(listen_fd, 128) == -1) {
        state.SkipWithError("no socket");
        close(listen_fd);
        return;
    }
    const pid_t pid = Fork(RawServer, listen_fd);
    close(listen_fd);
    const char msg[2] = {1, 3};
    for (auto _ : state) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        int status = -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == -1 ||
            send(fd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg ||
            recv(fd, &status, sizeof status, 0) != sizeof status)
            state.SkipWithError("raw visit failed");
        close(fd);
    }
    Reap(pid);
    unlink(path.c_str());
}

// --- the message-passing layer ---------------------------------------------

// Answers every message (the connect and close messages too) with status
// 0, and lets each client that left go.
void KitServer(int /*unused*/) {
    PinTo(server_cpu);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "visit", 0);
    if (attach == nullptr) _exit(1);
    char buf[64];
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, nullptr);
        if (rcvid > 0) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
        } else if (rcvid == 0) {
            ipc::_pulse pulse;
            memcpy(&pulse, buf, sizeof pulse);
            if (pulse.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(pulse.scoid);
        }
    }
}

// Argument 2, when 0, keeps the connection on its socket (no region).
void BM_Visit(benchmark::State& state) {
    Pinned pin;
    server_cpu = ServerCpu(state);
    if (state.range(1) == 0) setenv("MSGKIT_FAST_PATH", "0", 1);
    const pid_t pid = Fork(KitServer, 0);
    if (ipc::name_wait("visit", 5000) == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const char msg[2] = {1, 3};
    // Visits that fail are counted, not hidden: a run that has any says so.
    long failed = 0;
    for (auto _ : state) {
        const int coid = ipc::name_open("visit", 0);
        if (coid == -1 || ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0) ++failed;
        if (coid != -1) ipc::name_close(coid);
    }
    state.counters["failed"] = static_cast<double>(failed);
    unsetenv("MSGKIT_FAST_PATH");
    Reap(pid);
}

std::vector<double> Sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}
double Min(const std::vector<double>& v) { return Sorted(v).front(); }
double Max(const std::vector<double>& v) { return Sorted(v).back(); }

BENCHMARK(BM_RawVisit)
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_Visit)
    ->Args({2, 1})
    ->Args({1, 1})
    ->Args({2, 0})
    ->UseRealTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

// Keeps the median, min and max time per iteration of each benchmark.
class Figures : public benchmark::ConsoleReporter {
public:
    Figures() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> us;  // "BM_Visit/2/real_time median" -> microseconds
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate &&
                run.aggregate_unit == benchmark::StatisticUnit::kTime)
                us[run.run_name.str() + " " + run.aggregate_name] = run.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
    double Get(const std::string& name, const char* aggregate) const {
        const auto it = us.find(name + " " + aggregate);
        return it == us.end() ? 0 : it->second;
    }
};

}  // namespace

int main(int argc, char** argv) {
    forked::NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    forked::CleanUpOnStop(dir);
    if (!InitializeInterleaved(&argc, &argv, "9", "0.2")) return 1;
    Figures figures;
    benchmark::RunSpecifiedBenchmarks(&figures);
    printf(
        "\na visit: open, one 2-byte round trip, close (us, median [min-max] of the "
        "repetitions):\n");
    for (const char* cores : {"2", "1"}) {
        const std::string raw = std::string("BM_RawVisit/") + cores + "/real_time";
        const std::string kit = std::string("BM_Visit/") + cores + "/1/real_time";
        const double r = figures.Get(raw, "median"), k = figures.Get(kit, "median");
        if (r <= 0 || k <= 0) continue;
        printf(
            "  %s: msgkit %.1f [%.1f-%.1f], raw socket %.1f [%.1f-%.1f]; msgkit / raw socket "
            "%.2f%s\n",
            cores[0] == '2' ? "two CPUs" : "one CPU ", k, figures.Get(kit, "min"),
            figures.Get(kit, "max"), r, figures.Get(raw, "min"), figures.Get(raw, "max"), k / r,
            cores[0] == '2' ? " (bar: <= 2)" : "");
    }
    const double r = figures.Get("BM_RawVisit/2/real_time", "median"),
                 k = figures.Get("BM_Visit/2/0/real_time", "median");
    if (r > 0 && k > 0)
        printf("  two CPUs, by socket alone: msgkit %.1f [%.1f-%.1f]; msgkit / raw socket %.2f\n",
               k, figures.Get("BM_Visit/2/0/real_time", "min"),
               figures.Get("BM_Visit/2/0/real_time", "max"), k / r);
    return 0;
}
