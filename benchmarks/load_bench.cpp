// The platform under the load it is for, each figure a ratio against its
// baseline measured in the same run, repetitions interleaved and every one
// printed, the worst named:
//
//   spread    N client processes on the client CPUs, one receiving thread on
//             the server CPU, back to back: msgs/s and Jain beside a raw
//             epoll SOCK_SEQPACKET echo server on the same CPUs;
//   receivers 16 client processes, a handler of about 1 us: two threads
//             receiving on one channel (on two server CPUs) against one;
//   spaced    one client sending every GAP us: client + server CPU per round
//             trip and the round trip's median beside the raw server's.
//
//   load_bench [--cpus=10,11,12,13] [--clients=16,64] [--gaps=100,1000] [--work=1000,3000]
//              [--receiver_clients=16] [--seconds=1] [--reps=5] [--only=spread|receivers|spaced]
//
// The first CPU of --cpus is the server's; the clients are spread over the
// rest (each pinned to one, round robin), but for `receivers`, where the
// second is the second receiving thread's.  --work: the receivers'
// handler in ns (on few CPUs, 16 clients cannot keep two 1 us handlers
// busy: the longer one shows the receivers rather than the clients).
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "forked.h"
#include "raw_echo.h"

namespace {

// A parent process measures the kit's channel server against a raw socket server, or two receiving
// threads against one, in paired short runs. For each run it clears a shared board and forks a
// fresh server and a set of clients. The clients connect, report ready and wait for the go flag,
// then record counts and latencies in their own slots until the end time. Once the clients have
// exited, the parent turns the slots into figures, and the three scenario functions print ratios
// from them. Settings and server arguments reach the children as copies made by fork, so they must
// be set before a run starts.
constexpr const char* kName = "load";

// The monotonic clock is shared by the whole machine, so a start or end time written by the parent
// can be compared directly with a reading taken in a client.
uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Counts the CPU time of the whole process, all its threads together, not that of the calling
// thread alone.
uint64_t CpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Sleeps to an absolute time, so a signal that interrupts the sleep neither lengthens nor shortens
// it: the loop waits for the same deadline again. A deadline already past returns at once.
void SleepUntil(uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Pid 0 means the calling thread, so receiving threads of one server can each pin themselves to a
// different CPU.
void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Reads "10,11" as {10, 11}. Text that is not a number discards the whole list, entries already
// read included: "10,x" gives an empty list. A trailing comma is accepted.
std::vector<int> ParseList(const char* p) {
    std::vector<int> out;
    while (*p != '\0') {
        char* end = nullptr;
        const long n = strtol(p, &end, 10);
        if (end == p) return {};
        out.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

struct Settings {
    std::vector<int> cpus{10, 11, 12, 13};
    std::vector<int> clients{16, 64};
    std::vector<int> gaps{100, 1000};
    std::vector<int> work{1000, 3000};  // the receivers' handler, ns
    int receiver_clients = 16;
    double seconds = 1;
    int reps = 5;
    std::string only;
};
Settings settings;

// --- what every process of a run shares --------------------------------------

constexpr int kMaxClients = 512;
constexpr int kSub = 16;  // histogram buckets per power of two
constexpr int kBuckets = kSub * 40;

// One client's results, in shared memory. The client writes them and the parent reads the totals
// after that client has exited.
struct Slot {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> cpu_ns{0};  // the client's CPU within the window (spaced)
    // Set after a failed connection too, because the parent waits for it without a time limit;
    // `failed` then tells the two cases apart.
    std::atomic<uint32_t> ready{0};
    std::atomic<uint32_t> failed{0};
    std::atomic<uint32_t> hist[kBuckets] = {};
};

// Lives in a shared anonymous mapping made before any fork, so parent, server and clients see the
// same object at the same address. It is built anew for every spell.
struct Board {
    std::atomic<uint32_t> go{0};
    std::atomic<uint32_t> stop{0};
    std::atomic<uint64_t> start_ns{0};
    std::atomic<uint64_t> end_ns{0};
    std::atomic<uint64_t> server_cpu_ns[2] = {};  // at the marks (spaced)
    Slot slots[kMaxClients];
};
Board* board = nullptr;

// Logarithmic histogram: values below 16 ns have a bucket each, and above that every power of two
// is cut into 16 equal parts, so a bucket is at most 1/16 of its value wide. For 1000 ns, e is 9
// and 1000 >> 5 is 31, which gives 16 + 5 * 16 + 15 = 111. Values past the range land in the last
// bucket.
int Bucket(uint64_t ns) {
    if (ns < kSub) return static_cast<int>(ns);
    const int e = 63 - __builtin_clzll(ns);
    const int i = kSub + (e - 4) * kSub + static_cast<int>((ns >> (e - 4)) - kSub);
    return std::min(i, kBuckets - 1);
}

// Inverse of Bucket, giving the lower bound of the bucket. For 111, e is 9 and sub is 15, so the
// result is 31 << 5 = 992 ns, the floor for the 1000 ns that went in.
double BucketNs(int i) {
    if (i < kSub) return i;
    const int e = (i - kSub) / kSub + 4, sub = (i - kSub) % kSub;
    return static_cast<double>(static_cast<uint64_t>(kSub + sub) << (e - 4));
}

// --- servers -----------------------------------------------------------------

// Messages: 'm' marks the server's CPU time (value: which mark), anything
// else gets an empty reply after `work_ns` of work.
struct ServerArgs {
    int threads = 1;
    uint64_t work_ns = 0;
};
// Read by the server process from its own copy, so a change made in the parent takes effect with
// the next server forked, not in a running one.
ServerArgs server_args;

// Spins rather than sleeps, so the handler keeps its CPU occupied. The time is wall-clock time:
// any spell in which the thread is off the CPU counts towards it.
void Work(uint64_t ns) {
    if (ns == 0) return;
    const uint64_t until = NowNs() + ns;
    while (NowNs() < until) {
    }
}

// Receive loop of one thread; several may run on the same channel. It never returns.
void KitReceiver(int chid, int cpu) {
    PinTo(cpu);
    char buf[64];
    ipc::_msg_info info;
    for (;;) {
        const int rcvid = ipc::MsgReceive(chid, buf, sizeof buf, &info);
        if (rcvid <= 0) {
            // A zero rcvid is a pulse, which gets no reply. The disconnect pulse names the
            // connection of a client that has gone, and detaching it releases the server's side of
            // it.
            if (rcvid == 0 &&
                reinterpret_cast<ipc::_pulse*>(buf)->code == ipc::_PULSE_CODE_DISCONNECT)
                ipc::ConnectDetach(reinterpret_cast<ipc::_pulse*>(buf)->scoid);
            continue;
        }
        // The mark is stored before the reply goes out, so once the client's round trip returns
        // the value is on the board. Masking with 1 keeps the index inside the two-element array.
        if (buf[0] == 'm')
            board->server_cpu_ns[buf[1] & 1].store(CpuNs());
        else
            Work(server_args.work_ns);
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

// Attaches the name first, then starts the additional receivers on the CPUs after the first and
// becomes the first receiver itself. KitReceiver does not return, so the vector of joinable
// threads is never destroyed, which would terminate the process.
void KitServer(int) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, kName, 0);
    if (attach == nullptr) _exit(1);
    std::vector<std::thread> more;
    for (int t = 1; t < server_args.threads; ++t)
        more.emplace_back(KitReceiver, attach->chid, settings.cpus[static_cast<size_t>(t)]);
    KitReceiver(attach->chid, settings.cpus[0]);
}

// Server and clients both build the path here from the same inherited environment, so they agree
// on it without passing it around.
std::string RawPath() {
    const char* dir = getenv("MSGKIT_NAME_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/raw-load";
}

// One thread, epoll over the listener and every connection, non-blocking,
// as an event-driven server is written by hand.
void RawServer(int) {
    // Pinning has to come first, as Serve does not return. The handler below runs before the
    // status is sent, so marks are on the board by the time the client has its answer, as with the
    // kit's server.
    PinTo(settings.cpus[0]);
    raw_echo::Serve(RawPath(), [](const char* buf, ssize_t) {
        if (buf[0] == 'm')
            board->server_cpu_ns[buf[1] & 1].store(CpuNs());
        else
            Work(server_args.work_ns);
    });
}

// --- clients -----------------------------------------------------------------

// A client's connection: the kit's or a raw socket.
class Conn {
public:
    // The server is forked just before the clients and may not be listening yet, so opening is
    // tried up to 2000 times with 1 ms between tries, about two seconds of pauses. If all fail,
    // id_ stays -1 and ok() is false.
    explicit Conn(bool kit) : kit_(kit) {
        for (int i = 0; i < 2000 && id_ == -1; ++i) {
            id_ = kit ? ipc::name_open(kName, 0) : ConnectRaw();
            if (id_ == -1) usleep(1000);
        }
    }
    ~Conn() {
        if (id_ != -1) kit_ ? ipc::name_close(id_) : close(id_);
    }
    // The destructor closes the connection, so a copy would close the same id twice.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return id_ != -1; }
    // Sends two bytes and waits for the answer. SOCK_SEQPACKET keeps message boundaries, so one
    // send and one recv make a whole exchange; MSG_NOSIGNAL turns a vanished server into a false
    // result instead of a fatal SIGPIPE.
    bool RoundTrip(char what = 'x', char which = 0) {
        const char msg[2] = {what, which};
        if (kit_) return ipc::MsgSend(id_, msg, sizeof msg, nullptr, 0) == 0;
        int status;
        return send(id_, msg, sizeof msg, MSG_NOSIGNAL) == sizeof msg &&
               recv(id_, &status, sizeof status, 0) == sizeof status;
    }

private:
    static int ConnectRaw() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", RawPath().c_str());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd == -1) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Limits a wait for the raw server's answer to five seconds, after which recv fails
            // and the round trip reports false rather than hanging the client.
            const timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return fd;
        }
        // The caller retries in a loop, so a failed attempt must give its descriptor back.
        close(fd);
        return -1;
    }
    bool kit_;
    int id_ = -1;
};

struct ClientArgs {
    bool kit = true;
    uint64_t gap_ns = 0;  // 0: back to back
    int slot = 0;
    int cpu = 0;
};

void Client(const ClientArgs& a) {
    PinTo(a.cpu);
    // A timeout makes each wait a poll before the receive: spaced clients
    // wait as a plain caller does (a dead server still ends the wait).
    if (a.gap_ns == 0) ipc::SetSendTimeout(10000);
    Slot& s = board->slots[a.slot];
    Conn conn(a.kit);
    // One round trip before reporting ready keeps connection setup and the first exchange out of
    // the measured figures.
    if (!conn.ok() || !conn.RoundTrip()) {
        s.failed = 1;
        s.ready = 1;
        return;
    }
    s.ready = 1;
    // The acquire load pairs with the parent's release store of `go`, so the start and end times
    // read below are the ones written for this spell.
    while (board->go.load(std::memory_order_acquire) == 0) {
        if (board->stop.load()) return;
        usleep(100);
    }
    const uint64_t start = board->start_ns.load(), end = board->end_ns.load();
    uint64_t cpu_from = 0;
    if (a.gap_ns > 0) {
        SleepUntil(start);
        // The server records its CPU time first, then the client reads its own, so the cost of
        // this marking trip is not charged to the client.
        conn.RoundTrip('m', 0);
        cpu_from = CpuNs();
    }
    uint64_t next = NowNs();
    for (;;) {
        if (a.gap_ns > 0) {
            // Send times follow a fixed schedule rather than the end of the last trip, so delays
            // do not add up. With a gap of 100 us, a trip from 100 to 350 us is followed at once
            // by the sends due at 200 and 300, and then the one at 400 is on time again.
            next += a.gap_ns;
            SleepUntil(next);
        }
        const uint64_t begin = NowNs();
        if (begin >= end) break;
        if (!conn.RoundTrip()) {
            s.failed = 1;
            return;
        }
        const uint64_t after = NowNs();
        s.hist[Bucket(after - begin)].fetch_add(1, std::memory_order_relaxed);
        // A trip that begins inside the window but ends after it is in the histogram, yet does not
        // count as done, so throughput holds completed trips only.
        if (after <= end) s.done.fetch_add(1, std::memory_order_relaxed);
    }
    if (a.gap_ns > 0) {
        // Taken before the closing mark is sent, which leaves that trip out of the client's CPU
        // time.
        s.cpu_ns = CpuNs() - cpu_from;
        conn.RoundTrip('m', 1);
    }
}

pid_t ForkClient(const ClientArgs& a) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Has the kernel kill the client when its parent dies, so an aborted benchmark leaves no
        // clients spinning on the CPUs.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Client(a);
        // Leaves without the parent's exit handlers and without flushing stdio buffers copied by
        // the fork.
        _exit(0);
    }
    return pid;
}

// --- one repetition ------------------------------------------------------------

struct Figures {
    double msgs_per_s = 0;
    double jain = 0;
    double p50_us = 0, p99_us = 0;
    double cpu_per_rt_us = 0;  // client + server (spaced)
    bool failed = false;
};

// One spell of `n` clients (on the client CPUs, from `first_client_cpu` on)
// against a fresh server.
Figures Spell(bool kit, int n, size_t first_client_cpu, uint64_t gap_ns) {
    // Clears all counters and flags of the spell before. This is sound because that spell waited
    // for its clients and reaped its server, and because main has already built a first Board to
    // destroy.
    board->~Board();
    new (board) Board;
    const pid_t server = forked::Fork(kit ? KitServer : RawServer, 0);
    std::vector<pid_t> clients;
    // Round robin over the client CPUs. With CPUs 10 to 13 and first_client_cpu 1, spread is 3 and
    // clients 0 to 3 go to 11, 12, 13 and 11. The callers pass at most 2 and TakeFlags demands
    // three CPUs, so spread is never zero.
    const size_t spread = settings.cpus.size() - first_client_cpu;
    for (int i = 0; i < n; ++i)
        clients.push_back(ForkClient(
            {kit, gap_ns, i, settings.cpus[first_client_cpu + static_cast<size_t>(i) % spread]}));
    for (int i = 0; i < n; ++i)
        while (board->slots[i].ready.load() == 0) usleep(200);
    const uint64_t start = NowNs() + 20000000;  // every client waiting first
    const uint64_t end = start + static_cast<uint64_t>(settings.seconds * 1e9);
    board->start_ns = start;
    board->end_ns = end;
    board->go.store(1, std::memory_order_release);
    SleepUntil(end);
    board->stop = 1;
    // Clients go before the server, since their last round trips and the closing mark still need
    // an answer. After this the slots no longer change.
    for (pid_t c : clients)
        while (waitpid(c, nullptr, 0) == -1 && errno == EINTR) {
        }
    forked::Reap(server);
    Figures f;
    double sum = 0, squares = 0;
    std::vector<uint64_t> hist(kBuckets, 0);
    uint64_t count = 0;
    double cpu = 0;
    for (int i = 0; i < n; ++i) {
        const Slot& s = board->slots[i];
        f.failed = f.failed || s.failed.load() != 0;
        const double d = static_cast<double>(s.done.load());
        sum += d;
        squares += d * d;
        for (int b = 0; b < kBuckets; ++b) {
            hist[static_cast<size_t>(b)] += s.hist[b].load();
            count += s.hist[b].load();
        }
        cpu += static_cast<double>(s.cpu_ns.load());
    }
    f.msgs_per_s = sum / settings.seconds;
    // Jain's fairness index: 1 when all clients got the same share, 1/n when one got everything.
    // Two clients with 30 and 10 messages give 40 * 40 / (2 * 1000) = 0.8.
    f.jain = squares > 0 ? sum * sum / (n * squares) : 0;
    // Finds the first bucket where the running count passes the rank and returns its lower bound
    // in us. With 101 samples the median has rank 50, so the bucket holding the 51st sample is
    // chosen. Without samples the result is 0.
    const auto percentile = [&](double q) {
        const uint64_t rank =
            static_cast<uint64_t>(q * static_cast<double>(count > 0 ? count - 1 : 0));
        uint64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += hist[static_cast<size_t>(b)];
            if (seen > rank) return BucketNs(b) / 1e3;
        }
        return 0.0;
    };
    f.p50_us = percentile(0.5);
    f.p99_us = percentile(0.99);
    // Nanoseconds of both processes over completed trips, then to us: 30 ms of client and 20 ms of
    // server CPU over 1000 trips give 50 us. It stays 0 for back to back runs, which send no
    // marks.
    if (gap_ns > 0 && sum > 0) {
        const double server_cpu =
            static_cast<double>(board->server_cpu_ns[1].load() - board->server_cpu_ns[0].load());
        f.cpu_per_rt_us = (cpu + server_cpu) / sum / 1e3;
    }
    return f;
}

// Takes a copy so that sorting leaves the caller's per-repetition order alone. An even count
// yields the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Summary(const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    printf("  %s: median %.2f [%.2f-%.2f] over %zu repetitions\n", what, Median(v),
           *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

// Each repetition runs the two sides back to back, in alternating order.
template <typename Side>
void Interleave(Side side) {
    // Repetition 0 runs true then false, repetition 1 false then true, so neither side always has
    // the machine first.
    for (int rep = 0; rep < settings.reps; ++rep)
        for (int k = 0; k < 2; ++k) side(rep, (rep + k) % 2 == 0);
}

void Spread() {
    for (int n : settings.clients) {
        printf("\n%d client processes back to back on CPUs", n);
        for (size_t i = 1; i < settings.cpus.size(); ++i) printf(" %d", settings.cpus[i]);
        printf(", one receiving thread on CPU %d:\n", settings.cpus[0]);
        printf(
            "  rep   kit msgs/s  Jain   p50us   p99us |   raw msgs/s  Jain   p50us   p99us | "
            "kit/raw\n");
        std::vector<Figures> kit(static_cast<size_t>(settings.reps)),
            raw(static_cast<size_t>(settings.reps));
        Interleave([&](int rep, bool is_kit) {
            (is_kit ? kit : raw)[static_cast<size_t>(rep)] = Spell(is_kit, n, 1, 0);
        });
        std::vector<double> ratio, jain;
        int worst = 0;
        for (int rep = 0; rep < settings.reps; ++rep) {
            const Figures& k = kit[static_cast<size_t>(rep)];
            const Figures& r = raw[static_cast<size_t>(rep)];
            // The two sides of one repetition are divided by each other, so slow drift between
            // repetitions largely cancels out. A baseline of zero gives 0 instead of a division by
            // zero.
            ratio.push_back(r.msgs_per_s > 0 ? k.msgs_per_s / r.msgs_per_s : 0);
            jain.push_back(k.jain);
            if (ratio.back() < ratio[static_cast<size_t>(worst)]) worst = rep;
            printf("  %3d %12.0f %5.3f %7.2f %7.2f | %12.0f %5.3f %7.2f %7.2f | %6.2f%s\n", rep,
                   k.msgs_per_s, k.jain, k.p50_us, k.p99_us, r.msgs_per_s, r.jain, r.p50_us,
                   r.p99_us, ratio.back(), k.failed || r.failed ? "  (a send failed)" : "");
        }
        // The bars here and in the other scenarios are printed for the reader; missing one does
        // not change the exit status.
        Summary("kit / raw msgs/s (bar: every repetition >= 5)", ratio);
        Summary("kit Jain (bar: >= 0.9)", jain);
        printf("  worst repetition: %d, kit / raw %.2f, Jain %.3f\n", worst,
               ratio[static_cast<size_t>(worst)], jain[static_cast<size_t>(worst)]);
    }
}

void Receivers(int work_ns) {
    // Clients start at the third CPU in both cases, even when a single thread receives, so the two
    // sides differ in receiving threads and not in client CPUs.
    const int kClients = settings.receiver_clients;
    server_args.work_ns = static_cast<uint64_t>(work_ns);
    printf("\n%d client processes on CPUs", kClients);
    for (size_t i = 2; i < settings.cpus.size(); ++i) printf(" %d", settings.cpus[i]);
    printf(
        ", a handler of %.1f us; one receiving thread on CPU %d against two on CPUs %d and %d:\n",
        work_ns / 1e3, settings.cpus[0], settings.cpus[0], settings.cpus[1]);
    printf(
        "  rep  1 thread msgs/s  Jain   p99us | 2 threads msgs/s  Jain   p99us | 2/1   p99 2/1\n");
    std::vector<Figures> one(static_cast<size_t>(settings.reps)),
        two(static_cast<size_t>(settings.reps));
    Interleave([&](int rep, bool first) {
        // Must be set before Spell, whose fork hands the value to the server.
        server_args.threads = first ? 1 : 2;
        (first ? one : two)[static_cast<size_t>(rep)] = Spell(true, kClients, 2, 0);
    });
    // Back to one thread and no work, or the servers of a later scenario would inherit this
    // handler.
    server_args = {};
    std::vector<double> ratio, p99, jain;
    int worst = 0;
    for (int rep = 0; rep < settings.reps; ++rep) {
        const Figures& a = one[static_cast<size_t>(rep)];
        const Figures& b = two[static_cast<size_t>(rep)];
        ratio.push_back(a.msgs_per_s > 0 ? b.msgs_per_s / a.msgs_per_s : 0);
        p99.push_back(a.p99_us > 0 ? b.p99_us / a.p99_us : 0);
        jain.push_back(b.jain);
        if (ratio.back() < ratio[static_cast<size_t>(worst)]) worst = rep;
        printf("  %3d %16.0f %5.3f %7.2f | %16.0f %5.3f %7.2f | %4.2f  %5.2f%s\n", rep,
               a.msgs_per_s, a.jain, a.p99_us, b.msgs_per_s, b.jain, b.p99_us, ratio.back(),
               p99.back(), a.failed || b.failed ? "  (a send failed)" : "");
    }
    Summary("2 threads / 1 thread msgs/s (bar: >= 1.5)", ratio);
    Summary("2 threads / 1 thread p99 (bar: <= 2)", p99);
    Summary("2 threads' Jain (bar: >= 0.9)", jain);
    printf("  worst repetition: %d, 2/1 %.2f\n", worst, ratio[static_cast<size_t>(worst)]);
}

void Spaced() {
    for (int gap : settings.gaps) {
        printf("\none client on CPU %d sending every %d us, the server on CPU %d:\n",
               settings.cpus[1], gap, settings.cpus[0]);
        printf("  rep  kit cpu/rt us  p50us | raw cpu/rt us  p50us | cpu kit/raw  p50 kit/raw\n");
        std::vector<Figures> kit(static_cast<size_t>(settings.reps)),
            raw(static_cast<size_t>(settings.reps));
        Interleave([&](int rep, bool is_kit) {
            (is_kit ? kit : raw)[static_cast<size_t>(rep)] =
                Spell(is_kit, 1, 1, static_cast<uint64_t>(gap) * 1000);
        });
        std::vector<double> cpu, lat;
        int worst = 0;
        for (int rep = 0; rep < settings.reps; ++rep) {
            const Figures& k = kit[static_cast<size_t>(rep)];
            const Figures& r = raw[static_cast<size_t>(rep)];
            cpu.push_back(r.cpu_per_rt_us > 0 ? k.cpu_per_rt_us / r.cpu_per_rt_us : 0);
            // Both medians are bucket floors, so close values can compare as equal: 1000 and 1020
            // ns both read 992 and give exactly 1.
            lat.push_back(r.p50_us > 0 ? k.p50_us / r.p50_us : 0);
            // Here a higher ratio is worse, the reverse of the throughput scenarios.
            if (cpu.back() > cpu[static_cast<size_t>(worst)]) worst = rep;
            printf("  %3d %12.2f %6.2f | %12.2f %6.2f | %10.2f %11.2f%s\n", rep, k.cpu_per_rt_us,
                   k.p50_us, r.cpu_per_rt_us, r.p50_us, cpu.back(), lat.back(),
                   k.failed || r.failed ? "  (a send failed)" : "");
        }
        Summary("CPU per round trip, kit / raw (bar: <= 1.05)", cpu);
        Summary("median round trip, kit / raw (bar: <= 1)", lat);
        printf("  worst repetition: %d, CPU kit / raw %.2f\n", worst,
               cpu[static_cast<size_t>(worst)]);
    }
}

bool TakeFlags(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returns the text after the flag, or null when the argument does not start with it. The
        // pointer goes into `a` and holds for this turn of the loop.
        const auto value = [&](const char* flag) {
            const size_t n = strlen(flag);
            return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--cpus="))
            settings.cpus = ParseList(v);
        else if (const char* v = value("--clients="))
            settings.clients = ParseList(v);
        else if (const char* v = value("--gaps="))
            settings.gaps = ParseList(v);
        else if (const char* v = value("--work="))
            settings.work = ParseList(v);
        else if (const char* v = value("--receiver_clients="))
            settings.receiver_clients = atoi(v);
        else if (const char* v = value("--seconds="))
            settings.seconds = atof(v);
        else if (const char* v = value("--reps="))
            settings.reps = atoi(v);
        else if (const char* v = value("--only="))
            settings.only = v;
        else
            return false;
    }
    // Client numbers index the board's fixed array of slots, hence the upper limit.
    for (int n : settings.clients)
        if (n < 1 || n > kMaxClients) return false;
    if (settings.receiver_clients < 1 || settings.receiver_clients > kMaxClients) return false;
    // Three CPUs are the least that give `receivers` two server CPUs and one for clients. Seconds
    // is a divisor, and the worst-repetition lines need at least one repetition.
    return settings.cpus.size() >= 3 && settings.seconds > 0 && settings.reps >= 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!TakeFlags(argc, argv)) {
        fprintf(stderr,
                "usage: %s [--cpus=S,S2,C,...] [--clients=N,...] [--gaps=US,...] [--seconds=S] "
                "[--reps=N]"
                " [--work=NS,...] [--receiver_clients=N] [--only=spread|receivers|spaced]\n",
                argv[0]);
        return 2;
    }
    forked::NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    // Mapped before the first fork, as children share only what exists by then.
    void* p =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    board = new (p) Board;
    forked::CleanUpOnStop(dir);
    // Line buffering writes rows out as they finish, also into a pipe or file, and leaves no
    // finished line in the buffer for a forked child to inherit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (settings.only.empty() || settings.only == "spread") Spread();
    if (settings.only.empty() || settings.only == "receivers")
        for (int work : settings.work) Receivers(work);
    if (settings.only.empty() || settings.only == "spaced") Spaced();
    return 0;
}
