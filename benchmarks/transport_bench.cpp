// Round trips and bulk transfers between two processes: the message-passing
// layer against raw Unix sockets doing the same work, measured in one run.
// Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

namespace {

// Signals that end the run; a thread of main's waits for them, so that the
// run cleans up after itself as it does at a normal end.
sigset_t Stops() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// The one server or peer running at a time.
std::atomic<pid_t> child{0};

pid_t Fork(void (*body)(int), int arg) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Die with the run, however it ends; the check covers a run that
        // ended before the prctl.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const sigset_t stops = Stops();
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        body(arg);
        _exit(0);
    }
    if (pid > 0) child = pid;
    return pid;
}

void Reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    child = 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// A private name directory for the run, removed with whatever the servers
// left in it (a killed server leaves its socket and lock files).
class NameDir {
public:
    NameDir() {
        char dir[] = "/tmp/msgkit-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr) path_ = dir;
    }
    NameDir(const NameDir&) = delete;
    NameDir& operator=(const NameDir&) = delete;
    ~NameDir() { Remove(); }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    void Remove() {
        if (ok()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
};

// --- raw sockets -----------------------------------------------------------

void RawEcho(int fd) {
    char buf[16];
    const int status = 0;
    while (recv(fd, buf, sizeof buf, 0) > 0) send(fd, &status, sizeof status, MSG_NOSIGNAL);
}

void BM_RawPingPong(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    const pid_t pid = Fork(RawEcho, sv[1]);
    close(sv[1]);
    const char msg[2] = {1, 3};
    int status;
    for (auto _ : state) {
        send(sv[0], msg, sizeof msg, MSG_NOSIGNAL);
        recv(sv[0], &status, sizeof status, 0);
    }
    close(sv[0]);
    Reap(pid);
}

void RawSink(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        uint64_t len;
        if (recv(fd, &len, sizeof len, MSG_WAITALL) != sizeof len) return;
        for (uint64_t got = 0; got < len;) {
            const ssize_t n = recv(fd, buf.data(), std::min<uint64_t>(buf.size(), len - got), 0);
            if (n <= 0) return;
            got += static_cast<uint64_t>(n);
        }
        const char ack = 1;
        send(fd, &ack, 1, MSG_NOSIGNAL);
    }
}

void BM_RawStream(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The same socket buffer the layer gives a bulk transfer, for a fair
    // baseline.
    const int buffer = 4 * 1024 * 1024;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const pid_t pid = Fork(RawSink, sv[1]);
    close(sv[1]);
    const uint64_t len = static_cast<uint64_t>(state.range(0));
    std::vector<char> data(len, 'x');
    for (auto _ : state) {
        send(sv[0], &len, sizeof len, MSG_NOSIGNAL);
        for (uint64_t sent = 0; sent < len;) {
            const ssize_t n = send(sv[0], data.data() + sent, len - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        char ack;
        recv(sv[0], &ack, 1, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    close(sv[0]);
    Reap(pid);
}

// --- the message-passing layer --------------------------------------------

void KitServer(int /*unused*/) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "bench", 0);
    if (attach == nullptr) _exit(1);
    char buf[64];
    std::vector<char> big;
    ipc::_msg_info info;
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, &info);
        if (rcvid <= 0) continue;
        if (info.srcmsglen > static_cast<int>(sizeof buf)) {
            // Bulk: read the whole message, as a server of large data would.
            if (big.size() < static_cast<size_t>(info.srcmsglen)) big.resize(static_cast<size_t>(info.srcmsglen));
            ipc::MsgRead(rcvid, big.data(), static_cast<size_t>(info.srcmsglen), 0);
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

int OpenBench() {
    for (int i = 0; i < 1000; ++i) {
        const int coid = ipc::name_open("bench", 0);
        if (coid != -1) return coid;
        usleep(2000);
    }
    return -1;
}

void BM_MsgSend(benchmark::State& state) {
    const pid_t pid = Fork(KitServer, 0);
    const int coid = OpenBench();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const char msg[2] = {1, 3};
    for (auto _ : state)
        if (ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0) state.SkipWithError("send failed");
    ipc::name_close(coid);
    Reap(pid);
}

void BM_MsgRead(benchmark::State& state) {
    const pid_t pid = Fork(KitServer, 0);
    const int coid = OpenBench();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<char> data(len, 'x');
    for (auto _ : state)
        if (ipc::MsgSend(coid, data.data(), len, nullptr, 0) != 0) state.SkipWithError("send failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    ipc::name_close(coid);
    Reap(pid);
}

BENCHMARK(BM_RawPingPong)->UseRealTime();
BENCHMARK(BM_MsgSend)->UseRealTime();
BENCHMARK(BM_RawStream)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_MsgRead)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

// Keeps each run's time per iteration so that the ratios can be printed.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

double Find(const Collector& c, const std::string& prefix) {
    for (const auto& [name, t] : c.seconds)
        if (name.rfind(prefix, 0) == 0) return t;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    setenv("MSGKIT_NAME_DIR", dir.path().c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only the waiter takes them.
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([&dir, stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        Reap(child.load());
        dir.Remove();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        raise(sig);
    }).detach();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const double raw = Find(collector, "BM_RawPingPong"), kit = Find(collector, "BM_MsgSend");
    if (raw > 0 && kit > 0)
        printf("round trip, 2 bytes: MsgSend %.2f us, raw socket %.2f us, ratio %.2f (bar: <= 1.30)\n",
               kit / 1e3, raw / 1e3, kit / raw);
    for (const char* size : {"1048576", "16777216"}) {
        const double r = Find(collector, std::string("BM_RawStream/") + size);
        const double k = Find(collector, std::string("BM_MsgRead/") + size);
        if (r > 0 && k > 0)
            printf("transfer of %s bytes: MsgRead bandwidth is %.2f of a raw stream's (bar: >= 0.70)\n", size,
                   r / k);
    }
    return 0;
}
