// msgkit across nodes against bare NATS, in one run with short repetitions
// interleaved: the round trip of a 2-byte MsgSend from node B to a server on
// node A through both nodes' gateways and one nats-server on loopback,
// against a bare NATS request/reply between this process and a responder
// process on the same nats-server; and the bandwidth of a 16 MiB message
// that the server on A reads whole (MsgRead).  The client (this process) and
// the server or responder are pinned to two CPUs; the nats-server and the
// gateways run on the others.  Prints the medians and the ratio at the end.
//
//   gateway_bench [benchmark options]
//
// It starts everything itself (nats-server from PATH or /usr/sbin, the
// msgkit-gateway beside it) and removes it again at the end or on SIGINT,
// SIGTERM or SIGHUP.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include <msgkit/ipc.h>

#include "interleaved.h"

namespace {

constexpr const char* kSubject = "bench.echo";
constexpr const char* kName = "bench";

// --- pinning ----------------------------------------------------------------

std::vector<int> Cpus() {
    std::vector<int> found;
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) found.push_back(c);
    return found;
}

// The client runs on the first CPU, the server or responder on the second,
// and everything in between (nats-server, gateways) on the rest where there
// are more.
int ClientCpu() { return Cpus()[0]; }
int ServerCpu() { return Cpus().size() > 1 ? Cpus()[1] : Cpus()[0]; }

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void PinToTheRest() {
    const std::vector<int> cpus = Cpus();
    if (cpus.size() < 3) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 2; i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
    sched_setaffinity(0, sizeof set, &set);
}

// --- the two far ends, run as this executable with a role -------------------

// The msgkit server on node A: replies 0 to everything, after reading a
// message longer than its buffer whole in one MsgRead.
int Server() {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, kName, 0);
    if (attach == nullptr) {
        perror("gateway_bench: name_attach");
        return 1;
    }
    char buffer[64];
    std::vector<char> whole;
    for (;;) {
        ipc::_msg_info info;
        const int rcvid = ipc::MsgReceive(attach->chid, buffer, sizeof buffer, &info);
        if (rcvid <= 0) continue;
        if (info.srcmsglen > static_cast<int>(sizeof buffer)) {
            const size_t length = static_cast<size_t>(info.srcmsglen);
            if (whole.size() < length) whole.resize(length);
            if (ipc::MsgRead(rcvid, whole.data(), length, 0) != static_cast<ssize_t>(length)) {
                ipc::MsgError(rcvid, EIO);
                continue;
            }
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

natsOptions* FastOptions(const char* url) {
    natsOptions* options = nullptr;
    // Sent at once rather than by the library's flusher: the quickest a
    // NATS request can go, as the gateway sends.
    if (natsOptions_Create(&options) != NATS_OK || natsOptions_SetURL(options, url) != NATS_OK ||
        natsOptions_SetSendAsap(options, true) != NATS_OK)
        return nullptr;
    return options;
}

// The bare NATS responder: answers each request on kSubject with 4 bytes
// (a status, as a reply of the gateway carries one), receiving on its own
// thread with a synchronous subscription.
int Responder(const char* url) {
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    natsOptions* options = FastOptions(url);
    if (options == nullptr || natsConnection_Connect(&connection, options) != NATS_OK ||
        natsConnection_SubscribeSync(&subscription, connection, kSubject) != NATS_OK ||
        natsConnection_Flush(connection) != NATS_OK) {
        fprintf(stderr, "gateway_bench: the responder cannot subscribe at %s\n", url);
        return 1;
    }
    const int32_t status = 0;
    for (;;) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, subscription, 60000) != NATS_OK) continue;
        if (natsMsg_GetReply(msg) != nullptr)
            natsConnection_Publish(connection, natsMsg_GetReply(msg), &status, sizeof status);
        natsMsg_Destroy(msg);
    }
}

// --- the processes of the run ---------------------------------------------------

std::vector<pid_t> children;
std::string root;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void CleanUp() {
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    children.clear();
    if (!root.empty()) nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Starts `argv` with `env` added, its output in `log`, pinned to `cpu` (-1:
// the CPUs beyond the client's and the server's); it dies with the run.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
            int cpu) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) children.push_back(pid);
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cpu >= 0)
        PinTo(cpu);
    else
        PinToTheRest();
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out != -1) {
        dup2(out, 1);
        dup2(out, 2);
    }
    if (in != -1) dup2(in, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string SelfPath() {
    char path[PATH_MAX + 1];
    return ipc::_cmdname(path) != nullptr ? path : "";
}

std::string NatsServerPath() {
    const char* path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/nats-server";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool Listening(const sockaddr* addr, socklen_t length, int family) {
    const int fd = socket(family, (family == AF_UNIX ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    const bool ok = fd != -1 && connect(fd, addr, length) == 0;
    if (fd != -1) close(fd);
    return ok;
}

bool TcpListening(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Listening(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_INET);
}

bool UnixListening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return Listening(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_UNIX);
}

template <class Ready>
bool WaitFor(Ready ready, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// --- the benchmarks ------------------------------------------------------------

int remote = -1;                     // the connection to A/bench, from node B
natsConnection* nats = nullptr;      // this process's own NATS connection

void BM_GatewayMsgSend(benchmark::State& state) {
    const char msg[2] = {1, 3};
    for (auto _ : state)
        if (ipc::MsgSend(remote, msg, sizeof msg, nullptr, 0) != 0) state.SkipWithError("send failed");
}

void BM_NatsRequest(benchmark::State& state) {
    const char msg[2] = {1, 3};
    for (auto _ : state) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, nats, kSubject, msg, sizeof msg, 5000) != NATS_OK)
            state.SkipWithError("request failed");
        natsMsg_Destroy(reply);
    }
}

// The server on A reads the whole message in one MsgRead.
void BM_GatewayMsgRead(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    std::vector<char> data(length, 'x');
    for (auto _ : state)
        if (ipc::MsgSend(remote, data.data(), length, nullptr, 0) != 0) state.SkipWithError("send failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

BENCHMARK(BM_GatewayMsgSend)->UseRealTime();
BENCHMARK(BM_NatsRequest)->UseRealTime();
BENCHMARK(BM_GatewayMsgRead)->Arg(16 << 20)->UseRealTime();

// Keeps each benchmark's median time per iteration for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    double Find(const std::string& prefix) const {
        for (const auto& [name, t] : seconds)
            if (name.rfind(prefix, 0) == 0) return t;
        return 0;
    }
};

sigset_t Stops() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

std::string ReadLog(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        fclose(f);
    }
    return text;
}

// Starts the nats-server, both gateways, the server on A and the responder,
// and connects this process to A/bench and to NATS.  False (said why) when
// something is missing or does not come up.
bool SetUp(const std::string& self) {
    const std::string nats_server = NatsServerPath();
    const std::string gateway = self.substr(0, self.rfind('/') + 1) + "msgkit-gateway";
    if (nats_server.empty() || access(gateway.c_str(), X_OK) != 0) {
        fprintf(stderr, "gateway_bench: needs nats-server (%s) and msgkit-gateway (%s)\n",
                nats_server.empty() ? "missing" : nats_server.c_str(), gateway.c_str());
        return false;
    }
    char dir[] = "/tmp/msgkit-gwbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("gateway_bench: mkdtemp");
        return false;
    }
    root = dir;
    const std::string a = root + "/A", b = root + "/B";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);

    const int port = FreePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    Start({nats_server, "-a", "127.0.0.1", "-p", std::to_string(port)}, {}, root + "/nats.log", -1);
    if (!WaitFor([&] { return TcpListening(port); })) {
        fprintf(stderr, "gateway_bench: nats-server did not start:\n%s", ReadLog(root + "/nats.log").c_str());
        return false;
    }
    Start({gateway, "--node", "A", "--nats", url, "--export", kName}, {"MSGKIT_NAME_DIR=" + a}, root + "/A.log", -1);
    Start({gateway, "--node", "B", "--nats", url}, {"MSGKIT_NAME_DIR=" + b}, root + "/B.log", -1);
    Start({self, "--server"}, {"MSGKIT_NAME_DIR=" + a}, root + "/server.log", ServerCpu());
    Start({self, "--responder", url}, {}, root + "/responder.log", ServerCpu());
    if (!WaitFor([&] { return UnixListening(a + "/.gateway") && UnixListening(b + "/.gateway"); }) ||
        !WaitFor([&] { return UnixListening(a + "/" + kName); })) {
        fprintf(stderr, "gateway_bench: the gateways or the server did not start:\n%s%s%s",
                ReadLog(root + "/A.log").c_str(), ReadLog(root + "/B.log").c_str(),
                ReadLog(root + "/server.log").c_str());
        return false;
    }
    setenv("MSGKIT_NAME_DIR", b.c_str(), 1);
    const std::string target = std::string("A/") + kName;
    if (!WaitFor([&] { return (remote = ipc::name_open(target.c_str(), 0)) != -1; })) {
        fprintf(stderr, "gateway_bench: cannot open %s: %s\n%s%s", target.c_str(), strerror(errno),
                ReadLog(root + "/A.log").c_str(), ReadLog(root + "/B.log").c_str());
        return false;
    }
    natsOptions* options = FastOptions(url.c_str());
    if (options == nullptr || natsConnection_Connect(&nats, options) != NATS_OK) {
        fprintf(stderr, "gateway_bench: cannot connect to %s\n", url.c_str());
        return false;
    }
    natsOptions_Destroy(options);
    // The responder is there once a request gets through.
    if (!WaitFor([] {
            natsMsg* reply = nullptr;
            const bool ok = natsConnection_Request(&reply, nats, kSubject, "", 0, 200) == NATS_OK;
            natsMsg_Destroy(reply);
            return ok;
        })) {
        fprintf(stderr, "gateway_bench: the responder does not answer:\n%s", ReadLog(root + "/responder.log").c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--server") == 0) return Server();
    if (argc >= 3 && strcmp(argv[1], "--responder") == 0) return Responder(argv[2]);

    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only the waiter takes them.
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        CleanUp();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        raise(sig);
    }).detach();

    if (!InitializeInterleaved(&argc, &argv, "7", "0.2")) return 1;

    const bool ready = SetUp(SelfPath());
    if (!ready) {
        CleanUp();
        return 1;
    }
    PinTo(ClientCpu());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    const double kit = collector.Find("BM_GatewayMsgSend"), bare = collector.Find("BM_NatsRequest"),
                 bulk = collector.Find("BM_GatewayMsgRead/16777216");
    printf("\nacross nodes through two gateways and one nats-server on loopback (medians):\n");
    if (kit > 0 && bare > 0)
        printf("  2-byte round trip: MsgSend %.1f us, bare NATS request/reply %.1f us: %.2fx (bar: <= 1.5x)\n",
               kit * 1e6, bare * 1e6, kit / bare);
    if (bulk > 0) printf("  16 MiB MsgRead across nodes: %.1f ms, %.0f MiB/s\n", bulk * 1e3, 16 / bulk);
    ipc::name_close(remote);
    natsConnection_Destroy(nats);
    CleanUp();
    return 0;
}
