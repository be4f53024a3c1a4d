// msgkit across nodes against bare NATS, in one run with repetitions
// interleaved.  Each repetition measures, one after the other in turns:
//   - bare NATS request/reply of 2 bytes between this process and a
//     responder process (libnats, SendAsap, a synchronous subscription);
//   - a 2-byte MsgSend from node B to a server on node A through both
//     nodes' gateways and the same nats-server on loopback;
//   - with --baseline=PATH, the same through a second pair of gateways
//     run from PATH (another build, e.g. before a change), on their own
//     prefix and name directories;
// from 1, 16 and 64 client threads, and the bandwidth of a 16 MiB message
// that the server on A reads whole.  It reports, per repetition and as the
// median with the spread (min-max) over the repetitions: the round trip of
// one client and its ratio to bare NATS, the CPU time per round trip of
// the two gateway processes against that of the two bare NATS processes
// (requester and responder), and the throughput at 16 and 64 clients as a
// fraction of bare NATS's.  Client threads run on the first CPU of this
// process's affinity, the server and responder on the second, nats-server
// and the gateways on the rest:
//
//   taskset -c 8-14 gateway_bench [--reps=7] [--seconds=0.4] [--clients=1,16,64]
//                                 [--baseline=PATH/msgkit-gateway]
//
// With --flood it measures instead how one node's flood costs another:
// the 1-client round trip from B to A alone, and while a NATS client that
// speaks as node C publishes opens of A's name to A as fast as NATS takes
// them (C's gateway would do no more for a hostile node), interleaved,
// and the ratio of the two in each repetition (bar: median <= 3x):
//
//   taskset -c 4,5 gateway_bench --flood [--reps=7] [--seconds=0.4] [--flood-cpu=N]
//
// --flood-cpu puts the flooding node on a CPU of its own, as the other
// machine it stands for would be; without it, it shares the run's CPUs.
//
// It starts everything itself (nats-server from /usr/sbin, /usr/bin or
// PATH, the msgkit-gateway beside it) and removes it again at the end or on
// SIGINT, SIGTERM or SIGHUP.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include <msgkit/gateway/envelope.h>
#include <msgkit/ipc.h>

#include "local_nats.h"

namespace {

using msgkit::test::Accepts;
using msgkit::test::FreePort;
using msgkit::test::NatsServerPath;

constexpr const char* kSubject = "bench.echo";
constexpr const char* kName = "bench";

// --- pinning ----------------------------------------------------------------

// The CPUs the run was given, as they were at its start (before this
// process pinned itself).
const std::vector<int>& Cpus() {
    static const std::vector<int> found = [] {
        std::vector<int> cpus;
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        return cpus;
    }();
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
    const std::vector<int>& cpus = Cpus();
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
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log, int cpu) {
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

bool Listening(const sockaddr* addr, socklen_t length, int family) {
    const int fd =
        socket(family, (family == AF_UNIX ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    const bool ok = fd != -1 && connect(fd, addr, length) == 0;
    if (fd != -1) close(fd);
    return ok;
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

// --- what is measured ---------------------------------------------------------

natsConnection* nats = nullptr;  // this process's own NATS connection

// A pair of gateways (A serving, B this process's node) and what this
// process opened through them.
struct Pair {
    std::string label;
    pid_t a = -1, b = -1, server = -1;
    std::vector<int> coids;  // connections to A/bench from node B
};

// CPU time a process used so far, in seconds, from all its live threads
// (/proc/PID/task/*/schedstat: nanoseconds, finer than utime and stime).
double ProcessCpu(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            FILE* f = fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
            if (f == nullptr) continue;
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) * 1e-9;
            fclose(f);
        }
        closedir(d);
    }
    return total;
}

double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
    double per_second = 0;  // round trips
    double cpu_per_rt = 0;  // seconds of the two processes compared
    bool ok = true;
};

// `clients` threads send back to back for `seconds`; `cpu` tells the CPU
// used so far by the processes whose cost is compared.
template <class Send, class Cpu>
Result Measure(int clients, double seconds, Send send, Cpu cpu) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<long> counts(static_cast<size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            long n = 0;
            while (!stop) {
                if (!send(i)) {
                    failed = true;
                    break;
                }
                ++n;
            }
            counts[static_cast<size_t>(i)] = n;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpu_before = cpu();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_used = cpu() - cpu_before;
    long total = 0;
    for (long n : counts) total += n;
    Result r;
    r.ok = !failed && total > 0;
    r.per_second = static_cast<double>(total) / elapsed;
    r.cpu_per_rt = total > 0 ? cpu_used / static_cast<double>(total) : 0;
    return r;
}

Result MeasureBare(int clients, double seconds, pid_t responder) {
    return Measure(
        clients, seconds,
        [](int) {
            const char msg[2] = {1, 3};
            natsMsg* reply = nullptr;
            const bool ok =
                natsConnection_Request(&reply, nats, kSubject, msg, sizeof msg, 5000) == NATS_OK;
            natsMsg_Destroy(reply);
            return ok;
        },
        [responder] { return SelfCpu() + ProcessCpu(responder); });
}

Result MeasurePair(const Pair& p, int clients, double seconds) {
    return Measure(
        clients, seconds,
        [&p](int i) {
            const char msg[2] = {1, 3};
            return ipc::MsgSend(p.coids[static_cast<size_t>(i)], msg, sizeof msg, nullptr, 0) == 0;
        },
        [&p] { return ProcessCpu(p.a) + ProcessCpu(p.b); });
}

// Seconds for one 16 MiB message that the server reads whole (median of 3).
double MeasureBulk(const Pair& p) {
    const size_t length = 16u << 20;
    static std::vector<char> data(length, 'x');
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (ipc::MsgSend(p.coids[0], data.data(), length, nullptr, 0) != 0) return 0;
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

struct Spread {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        if (v.empty()) return 0;
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double Min() const {
        return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double Max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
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

std::string url;
pid_t responder = -1;

// Whether `gateway` knows --insecure (a baseline build may be older): the
// bench's nats-server has no logins.
bool TakesInsecure(const std::string& gateway) {
    const std::string log = root + "/help.log";
    const pid_t pid = Start({gateway, "--help"}, {}, log, -1);
    if (pid <= 0) return false;
    waitpid(pid, nullptr, 0);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return ReadLog(log).find("--insecure") != std::string::npos;
}

// Starts a pair of gateways from `gateway` on `prefix`, with node
// directories under the run's root, and the server on its node A; opens
// `clients` connections to A/bench from its node B.
bool StartPair(const std::string& self, const std::string& gateway, const std::string& prefix,
               int clients, Pair* p) {
    const std::string a = root + "/" + prefix + "-A", b = root + "/" + prefix + "-B";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    const std::string log = root + "/" + prefix;
    std::vector<std::string> common{gateway, "--nats", url, "--prefix", prefix};
    if (TakesInsecure(gateway)) common.push_back("--insecure");
    std::vector<std::string> args_a = common, args_b = common;
    args_a.insert(args_a.end(), {"--node", "A", "--export", kName});
    args_b.insert(args_b.end(), {"--node", "B"});
    p->a = Start(args_a, {"MSGKIT_NAME_DIR=" + a}, log + "-A.log", -1);
    p->b = Start(args_b, {"MSGKIT_NAME_DIR=" + b}, log + "-B.log", -1);
    p->server =
        Start({self, "--server"}, {"MSGKIT_NAME_DIR=" + a}, log + "-server.log", ServerCpu());
    if (!WaitFor(
            [&] { return UnixListening(a + "/.gateway") && UnixListening(b + "/.gateway"); }) ||
        !WaitFor([&] { return UnixListening(a + "/" + kName); })) {
        fprintf(stderr, "gateway_bench: the gateways or the server of %s did not start:\n%s%s%s",
                p->label.c_str(), ReadLog(log + "-A.log").c_str(), ReadLog(log + "-B.log").c_str(),
                ReadLog(log + "-server.log").c_str());
        return false;
    }
    setenv("MSGKIT_NAME_DIR", b.c_str(), 1);
    const std::string target = std::string("A/") + kName;
    for (int i = 0; i < clients; ++i) {
        int coid = -1;
        if (!WaitFor([&] { return (coid = ipc::name_open(target.c_str(), 0)) != -1; })) {
            fprintf(stderr, "gateway_bench: cannot open %s through %s: %s\n%s%s", target.c_str(),
                    p->label.c_str(), strerror(errno), ReadLog(log + "-A.log").c_str(),
                    ReadLog(log + "-B.log").c_str());
            return false;
        }
        p->coids.push_back(coid);
    }
    return true;
}

// Starts the nats-server and the responder and connects this process to
// NATS.  False (said why) when something is missing or does not come up.
bool StartNats() {
    const std::string nats_server = NatsServerPath();
    if (nats_server.empty()) {
        fprintf(stderr, "gateway_bench: needs nats-server\n");
        return false;
    }
    char dir[] = "/tmp/msgkit-gwbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("gateway_bench: mkdtemp");
        return false;
    }
    root = dir;
    const int port = FreePort();
    url = "nats://127.0.0.1:" + std::to_string(port);
    Start({nats_server, "-a", "127.0.0.1", "-p", std::to_string(port)}, {}, root + "/nats.log", -1);
    if (!WaitFor([&] { return Accepts(port); })) {
        fprintf(stderr, "gateway_bench: nats-server did not start:\n%s",
                ReadLog(root + "/nats.log").c_str());
        return false;
    }
    responder = Start({SelfPath(), "--responder", url}, {}, root + "/responder.log", ServerCpu());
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
        fprintf(stderr, "gateway_bench: the responder does not answer:\n%s",
                ReadLog(root + "/responder.log").c_str());
        return false;
    }
    return true;
}

const char* Option(int argc, char** argv, const char* name, const char* fallback) {
    const size_t n = strlen(name);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    return fallback;
}

std::vector<int> Counts(const char* list) {
    std::vector<int> found;
    for (const char* at = list; *at;) {
        char* end = nullptr;
        const long n = strtol(at, &end, 10);
        if (end == at || n < 1 || n > 1024) return {};
        found.push_back(static_cast<int>(n));
        at = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return {};
    }
    return found;
}

}  // namespace

// The flood of node C: opens of A's name on A's open subject, each of a
// session of its own, as fast as NATS takes them, until killed.
int Flooder(const char* url, const char* prefix) {
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url) != NATS_OK) {
        fprintf(stderr, "gateway_bench: the flooder cannot connect to %s\n", url);
        return 1;
    }
    const std::string subject = std::string(prefix) + ".open.A.C";
    msgkit::gateway::Envelope e;
    e.type = msgkit::gateway::Type::kOpen;
    e.from = "C";
    e.value = 1;
    e.pieces = 1;
    e.payload = reinterpret_cast<const uint8_t*>(kName);
    e.total = e.payload_len = static_cast<uint32_t>(strlen(kName));
    std::vector<uint8_t> bytes;
    for (uint32_t i = 1;; ++i) {
        e.src_session = i;
        e.cap = i;
        msgkit::gateway::Encode(e, &bytes);
        if (natsConnection_Publish(nc, subject.c_str(), bytes.data(),
                                   static_cast<int>(bytes.size())) != NATS_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// --flood: B's round trip to A alone and under C's flood, interleaved.
int MeasureFlood(const Pair& p, const std::string& self, int reps, double seconds, int flood_cpu) {
    Spread alone_us, flooded_us, ratio;
    long failures = 0;
    for (int rep = 0; rep < reps; ++rep) {
        double us[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const bool flood = (k + rep) % 2 == 1;
            pid_t flooder = -1;
            if (flood) {
                flooder =
                    Start({self, "--flooder", url, "msgkit"}, {}, root + "/flooder.log", flood_cpu);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // under way
            }
            const Result r = MeasurePair(p, 1, seconds);
            if (flood) {
                kill(flooder, SIGKILL);
                waitpid(flooder, nullptr, 0);
                children.erase(std::remove(children.begin(), children.end(), flooder),
                               children.end());
            }
            if (!r.ok) failures++;
            us[flood ? 1 : 0] = r.per_second > 0 ? 1e6 / r.per_second : 0;
        }
        alone_us.Add(us[0]);
        flooded_us.Add(us[1]);
        ratio.Add(us[0] > 0 ? us[1] / us[0] : 0);
        printf("rep %d: B to A alone %.1f us, under C's flood of opens %.1f us (%.2fx)\n", rep + 1,
               us[0], us[1], us[0] > 0 ? us[1] / us[0] : 0);
        fflush(stdout);
    }
    printf("\nB's 2-byte MsgSend round trip to A, medians (min-max) of %d repetitions:\n", reps);
    printf("  alone: %.1f us (%.1f-%.1f)\n", alone_us.Median(), alone_us.Min(), alone_us.Max());
    printf("  under node C's flood of opens: %.1f us (%.1f-%.1f)\n", flooded_us.Median(),
           flooded_us.Min(), flooded_us.Max());
    printf("  ratio: %.2f x (%.2f-%.2f) (bar: median <= 3x)%s\n", ratio.Median(), ratio.Min(),
           ratio.Max(), failures ? ", with failed sends" : "");
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--server") == 0) return Server();
    if (argc >= 4 && strcmp(argv[1], "--flooder") == 0) return Flooder(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "--responder") == 0) return Responder(argv[2]);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--reps=", 7) != 0 && strncmp(argv[i], "--seconds=", 10) != 0 &&
            strncmp(argv[i], "--clients=", 10) != 0 && strncmp(argv[i], "--baseline=", 11) != 0 &&
            strcmp(argv[i], "--flood") != 0 && strncmp(argv[i], "--flood-cpu=", 12) != 0) {
            fprintf(stderr,
                    "usage: gateway_bench [--reps=7] [--seconds=0.4] [--clients=1,16,64] "
                    "[--baseline=GATEWAY]"
                    " [--flood [--flood-cpu=N]]\n");
            return 2;
        }
    const int reps = std::max(1, atoi(Option(argc, argv, "--reps", "7")));
    const double seconds = std::max(0.05, atof(Option(argc, argv, "--seconds", "0.4")));
    const std::vector<int> clients = Counts(Option(argc, argv, "--clients", "1,16,64"));
    const std::string baseline = Option(argc, argv, "--baseline", "");
    if (clients.empty()) {
        fprintf(stderr, "gateway_bench: --clients takes counts from 1 to 1024, e.g. 1,16,64\n");
        return 2;
    }
    const int most = *std::max_element(clients.begin(), clients.end());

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

    Cpus();
    const std::string self = SelfPath();
    const std::string gateway = self.substr(0, self.rfind('/') + 1) + "msgkit-gateway";
    if (access(gateway.c_str(), X_OK) != 0 ||
        (!baseline.empty() && access(baseline.c_str(), X_OK) != 0)) {
        fprintf(stderr, "gateway_bench: needs msgkit-gateway at %s%s%s\n", gateway.c_str(),
                baseline.empty() ? "" : " and ", baseline.c_str());
        return 1;
    }
    std::vector<Pair> pairs(baseline.empty() ? 1 : 2);
    pairs[0].label = "gateways";
    if (!baseline.empty()) pairs[1].label = "baseline gateways";
    bool flood = false;
    for (int i = 1; i < argc; ++i) flood = flood || strcmp(argv[i], "--flood") == 0;
    if (flood) {
        const int status =
            StartNats() && StartPair(self, gateway, "msgkit", 1, &pairs[0])
                ? (PinTo(ClientCpu()), MeasureFlood(pairs[0], self, reps, seconds,
                                                    atoi(Option(argc, argv, "--flood-cpu", "-1"))))
                : 1;
        CleanUp();
        return status;
    }
    bool ready = StartNats() && StartPair(self, gateway, "msgkit", most, &pairs[0]) &&
                 (baseline.empty() || StartPair(self, baseline, "base", most, &pairs[1]));
    if (!ready) {
        CleanUp();
        return 1;
    }
    PinTo(ClientCpu());
    printf(
        "gateway_bench: %d repetitions of %.2f s per measurement, interleaved; client CPU %d, "
        "server CPU %d\n",
        reps, seconds, ClientCpu(), ServerCpu());
    if (!baseline.empty()) printf("baseline gateways: %s\n", baseline.c_str());

    // Per pair: the one-client round trip ratio, the CPU ratio (at one
    // client), the throughput ratio per client count, and the bulk time.
    struct Figures {
        Spread latency_us, ratio, cpu_us, cpu_ratio, bulk_ms;
        std::map<int, Spread> throughput;
    };
    std::vector<Figures> figures(pairs.size());
    Spread bare_latency_us, bare_cpu_us;
    std::map<int, Spread> bare_throughput;
    const size_t configs = pairs.size() + 1;  // 0: bare NATS
    for (int rep = 0; rep < reps; ++rep) {
        for (int n : clients) {
            std::vector<Result> results(configs);
            // Each repetition starts with another of them, so that drift
            // hits each alike.
            for (size_t k = 0; k < configs; ++k) {
                const size_t c = (k + static_cast<size_t>(rep)) % configs;
                results[c] = c == 0 ? MeasureBare(n, seconds, responder)
                                    : MeasurePair(pairs[c - 1], n, seconds);
                if (!results[c].ok) {
                    fprintf(stderr, "gateway_bench: sends failed (%s, %d clients)\n",
                            c == 0 ? "bare NATS" : pairs[c - 1].label.c_str(), n);
                    CleanUp();
                    return 1;
                }
            }
            const Result& bare = results[0];
            printf("rep %d, %2d clients: bare NATS %7.0f/s %6.1f us CPU/rt", rep + 1, n,
                   bare.per_second, bare.cpu_per_rt * 1e6);
            bare_throughput[n].Add(bare.per_second);
            if (n == 1) {
                bare_latency_us.Add(1e6 / bare.per_second);
                bare_cpu_us.Add(bare.cpu_per_rt * 1e6);
            }
            for (size_t i = 0; i < pairs.size(); ++i) {
                const Result& r = results[i + 1];
                Figures& f = figures[i];
                f.throughput[n].Add(r.per_second / bare.per_second);
                if (n == 1) {
                    f.latency_us.Add(1e6 / r.per_second);
                    f.ratio.Add(bare.per_second / r.per_second);
                    f.cpu_us.Add(r.cpu_per_rt * 1e6);
                    f.cpu_ratio.Add(r.cpu_per_rt / bare.cpu_per_rt);
                }
                printf(" | %s %7.0f/s (%.2fx) %6.1f us CPU/rt (%.2fx)", pairs[i].label.c_str(),
                       r.per_second, r.per_second / bare.per_second, r.cpu_per_rt * 1e6,
                       r.cpu_per_rt / bare.cpu_per_rt);
            }
            printf("\n");
            fflush(stdout);
        }
        for (size_t i = 0; i < pairs.size(); ++i)
            figures[i].bulk_ms.Add(MeasureBulk(pairs[i]) * 1e3);
    }

    // "median (min-max)" of `s`, each printed with `format`.
    auto text = [](const Spread& s, const char* format) {
        auto one = [format](double v) {
            char out[32];
            snprintf(out, sizeof out, format, v);
            return std::string(out);
        };
        return one(s.Median()) + " (" + one(s.Min()) + "-" + one(s.Max()) + ")";
    };
    printf(
        "\nacross nodes through two gateways and one nats-server on loopback: medians (min-max) of "
        "%d repetitions\n",
        reps);
    printf(
        "  bare NATS request/reply: %s us round trip, %s us CPU per round trip (requester + "
        "responder)\n",
        text(bare_latency_us, "%.1f").c_str(), text(bare_cpu_us, "%.1f").c_str());
    for (int n : clients)
        printf("  bare NATS, %d clients: %s round trips/s\n", n,
               text(bare_throughput[n], "%.0f").c_str());
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Figures& f = figures[i];
        printf("  %s:\n", pairs[i].label.c_str());
        printf("    2-byte MsgSend round trip: %s us, %s x bare NATS (bar: median <= 1.5x)\n",
               text(f.latency_us, "%.1f").c_str(), text(f.ratio, "%.2f").c_str());
        printf(
            "    CPU of the two gateways per round trip: %s us, %s x the two bare NATS processes "
            "(bar: <= 1.5x)\n",
            text(f.cpu_us, "%.1f").c_str(), text(f.cpu_ratio, "%.2f").c_str());
        for (int n : clients) {
            const bool bar = n == 64;
            printf("    throughput at %d clients: %s x bare NATS%s\n", n,
                   text(f.throughput.at(n), "%.2f").c_str(), bar ? " (bar: >= 0.9x)" : "");
        }
        const double bulk = f.bulk_ms.Median();
        if (bulk > 0)
            printf("    16 MiB MsgRead across nodes: %s ms, %.0f MiB/s\n",
                   text(f.bulk_ms, "%.1f").c_str(), 16e3 / bulk);
    }
    for (Pair& p : pairs)
        for (int coid : p.coids) ipc::name_close(coid);
    natsConnection_Destroy(nats);
    CleanUp();
    return 0;
}
