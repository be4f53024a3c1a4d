// How one receiving thread shares itself among many clients that send back
// to back, against a raw epoll server over SOCK_SEQPACKET doing the same
// work, measured in one run with short repetitions interleaved, the server
// pinned to the second CPU of those the run is given and the clients
// (threads of this process) placed two ways: "one_cpu", all on the first
// CPU, and "spread", free on every CPU given but the server's.  Per
// placement and count of clients: messages per second, Jain's fairness
// index over the round trips each client completed, the median, 99th
// percentile and worst round trip; then every repetition's messages per
// second and Jain beside the raw server's of the same repetition, and the
// worst repetition.  (load_bench measures client processes, each pinned.)
//
// Then, beside a few busy clients (on the first CPU, then free on both):
// whether timer pulses still arrive, how long a newcomer's name_open and
// first send take, and how late a pulse sent by socket is received.  And two costs against their
// baselines: MsgWrite in 64 KiB pieces against MsgRead in 64 KiB pieces, and name_open + a round
// trip + name_close against a raw connect + send/recv + close.
//
//   fairness_bench [--clients=1,4,16,64,256] [--seconds=0.5] [--timer_seconds=3]
//                  [--busy=4] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "forked.h"
#include "interleaved.h"
#include "raw_echo.h"

namespace {

using forked::Cpu;
using forked::Fork;
using forked::Pinned;
using forked::PinTo;
using forked::Reap;

constexpr const char* kName = "fairness";

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void SleepUntil(uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void SleepMs(int ms) { SleepUntil(NowNs() + static_cast<uint64_t>(ms) * 1000000u); }

// --- settings ----------------------------------------------------------------

struct Settings {
    std::vector<int> clients{1, 4, 16, 64, 256};
    double seconds = 0.5;      // one repetition of a count of clients
    double timer_seconds = 3;  // how long timer pulses are counted
    int busy = 4;              // the busy clients beside timers, newcomers, pulses
};
Settings settings;

// Takes this benchmark's own flags out of the command line.  False when
// one of them does not parse.
bool TakeFlags(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* a = argv[i];
        if (strncmp(a, "--clients=", 10) == 0) {
            settings.clients.clear();
            for (const char* p = a + 10; *p != '\0';) {
                char* end = nullptr;
                const long n = strtol(p, &end, 10);
                if (end == p || n < 1 || n > 4000) return false;
                settings.clients.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0') return false;
            }
        } else if (strncmp(a, "--seconds=", 10) == 0) {
            settings.seconds = atof(a + 10);
            if (settings.seconds <= 0) return false;
        } else if (strncmp(a, "--timer_seconds=", 16) == 0) {
            settings.timer_seconds = atof(a + 16);
            if (settings.timer_seconds <= 0) return false;
        } else if (strncmp(a, "--busy=", 7) == 0) {
            settings.busy = atoi(a + 7);
            if (settings.busy < 1 || settings.busy > 4000) return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return true;
}

// --- what the servers tell the run ----------------------------------------

// Shared with the forked server: when its timer pulses and the probe
// pulses arrived (CLOCK_MONOTONIC, the same for every process).
constexpr int kMaxTicks = 4096;
constexpr int kProbes = 64;
struct Board {
    std::atomic<uint32_t> ticks{0};
    std::atomic<uint64_t> tick_ns[kMaxTicks] = {};
    std::atomic<uint64_t> probe_ns[kProbes] = {};
};
Board* board = nullptr;

Board* MapBoard() {
    void* p =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Board;
}

void ClearBoard() {
    board->ticks = 0;
    for (auto& t : board->tick_ns) t = 0;
    for (auto& p : board->probe_ns) p = 0;
}

// --- the message-passing server --------------------------------------------

// Messages: the first 16 bits say what the server does.  Anything else
// (the busy clients' 2 bytes, name_open's connect message) gets an empty
// reply at once; a message longer than the receive buffer is read whole
// first, as a server of large data would.
constexpr uint16_t kReadPieces = 0x7201;   // read the message in 64 KiB pieces
constexpr uint16_t kWritePieces = 0x7202;  // fill the reply buffer in 64 KiB pieces
constexpr size_t kPiece = 64 * 1024;
constexpr int kTickCode = 1;   // the server's own timer
constexpr int kProbeCode = 2;  // a client's pulse; its value indexes probe_ns
constexpr int kTickMs = 50;

// Server modes (the argument of the forked body).
constexpr int kPlain = 0;
constexpr int kTicking = 1;  // a timer pulses the server's channel every 50 ms

void KitServer(int mode) {
    PinTo(Cpu(1));
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, kName, 0);
    if (attach == nullptr) _exit(1);
    if (mode == kTicking) {
        const int self = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
        ipc::sigevent tick;
        ipc::SIGEV_PULSE_INIT(&tick, self, -1, kTickCode, 0);
        ipc::timer_t timer;
        struct itimerspec every = {};
        every.it_value.tv_nsec = every.it_interval.tv_nsec = kTickMs * 1000000L;
        if (self == -1 || ipc::timer_create(CLOCK_MONOTONIC, &tick, &timer) == -1 ||
            ipc::timer_settime(timer, 0, &every, nullptr) == -1)
            _exit(1);
    }
    union {
        uint16_t type;
        ipc::_pulse pulse;
        char bytes[64];
    } buf;
    std::vector<char> big;
    ipc::_msg_info info;
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, &buf, sizeof buf, &info);
        if (rcvid == -1) continue;
        if (rcvid == 0) {
            const uint64_t now = NowNs();
            if (buf.pulse.code == kTickCode) {
                const uint32_t n = board->ticks.load(std::memory_order_relaxed);
                board->tick_ns[n % kMaxTicks].store(now, std::memory_order_relaxed);
                board->ticks.store(n + 1, std::memory_order_release);
            } else if (buf.pulse.code == kProbeCode) {
                const int i = buf.pulse.value.sival_int;
                if (i >= 0 && i < kProbes) board->probe_ns[i].store(now, std::memory_order_release);
            } else if (buf.pulse.code == ipc::_PULSE_CODE_DISCONNECT) {
                ipc::ConnectDetach(buf.pulse.scoid);
            }
            continue;
        }
        if (info.msglen >= 2 && buf.type == kWritePieces) {
            const size_t len = static_cast<size_t>(info.dstmsglen);
            if (big.size() < len) big.resize(len, 'w');
            for (size_t at = 0; at < len; at += kPiece)
                ipc::MsgWrite(rcvid, big.data() + at, std::min(kPiece, len - at), at);
        } else if (info.srcmsglen > info.msglen) {
            const size_t len = static_cast<size_t>(info.srcmsglen);
            if (big.size() < len) big.resize(len);
            const size_t piece = buf.type == kReadPieces ? kPiece : len;
            for (size_t at = 0; at < len; at += piece)
                ipc::MsgRead(rcvid, big.data() + at, std::min(piece, len - at), at);
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

int OpenKit() {
    for (int i = 0; i < 1000; ++i) {
        const int coid = ipc::name_open(kName, 0);
        if (coid != -1) return coid;
        usleep(2000);
    }
    return -1;
}

// --- the raw epoll server ----------------------------------------------------

// main sets MSGKIT_NAME_DIR for the run.
std::string RawPath() {
    const char* dir = getenv("MSGKIT_NAME_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/raw-echo";
}

// One thread, epoll over the listening socket and every connection, all
// non-blocking: each message gets a 4-byte status back.
void RawServer(int) {
    PinTo(Cpu(1));
    raw_echo::Serve(RawPath(), [](const char*, ssize_t) {});
}

int ConnectRaw(int tries = 1000) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", RawPath().c_str());
    for (int i = 0; i < tries; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd == -1) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const timeval limit{5, 0};  // a server that does not answer ends the run's wait
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return fd;
        }
        close(fd);
        usleep(2000);
    }
    return -1;
}

bool RawRoundTrip(int fd) {
    const char msg[2] = {1, 3};
    int status;
    return send(fd, msg, sizeof msg, MSG_NOSIGNAL) == sizeof msg &&
           recv(fd, &status, sizeof status, 0) == sizeof status;
}

// --- round-trip times ------------------------------------------------------

// A histogram of nanoseconds, 32 buckets per power of two (within 3%), and
// the exact worst.  No allocation once made.
class Latencies {
public:
    Latencies() : counts_(kBuckets, 0) {}
    void Add(uint64_t ns) {
        ++counts_[Bucket(ns)];
        ++count_;
        worst_ = std::max(worst_, ns);
    }
    void Merge(const Latencies& other) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        count_ += other.count_;
        worst_ = std::max(worst_, other.worst_);
    }
    uint64_t count() const { return count_; }
    uint64_t worst() const { return worst_; }
    // The middle of the bucket where fraction `q` of the round trips is.
    double Percentile(double q) const {
        if (count_ == 0) return 0;
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen > rank) return std::min(Middle(i), static_cast<double>(worst_));
        }
        return static_cast<double>(worst_);
    }

private:
    static constexpr int kSub = 32;
    static constexpr size_t kBuckets = kSub * 60;
    static size_t Bucket(uint64_t ns) {
        if (ns < kSub) return static_cast<size_t>(ns);
        const int e = 63 - __builtin_clzll(ns);  // at least 5
        const size_t i = kSub + static_cast<size_t>(e - 5) * kSub + ((ns >> (e - 5)) - kSub);
        return std::min(i, kBuckets - 1);
    }
    static double Middle(size_t i) {
        if (i < kSub) return static_cast<double>(i);
        const size_t e = (i - kSub) / kSub + 5, sub = (i - kSub) % kSub;
        const double low = static_cast<double>((kSub + sub) << (e - 5));
        return low + static_cast<double>(uint64_t{1} << (e - 5)) / 2;
    }
    std::vector<uint64_t> counts_;
    uint64_t count_ = 0;
    uint64_t worst_ = 0;
};

// --- clients ---------------------------------------------------------------

// What a spell of clients did.
struct Result {
    double seconds = 0;
    uint64_t total = 0;  // round trips completed within the spell
    double jain = 0;     // over the round trips each client completed
    double p50_us = 0, p99_us = 0, worst_us = 0;
    int failed = 0;  // clients whose send failed
};

// `n` clients, each on its own connection (the layer's, or a raw socket to
// the raw server) and thread, sending 2 bytes back to back with an empty
// reply.  The threads run on the CPU of the thread that starts them.
class Clients {
public:
    Clients(bool kit, int n)
        : kit_(kit), ids_(static_cast<size_t>(n), -1), tallies_(static_cast<size_t>(n)) {
        for (int& id : ids_)
            if ((id = kit ? OpenKit() : ConnectRaw()) == -1) return;
        ok_ = true;
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;
    ~Clients() {
        Stop();
        for (int id : ids_)
            if (id != -1) kit_ ? ipc::name_close(id) : close(id);
    }
    bool ok() const { return ok_; }

    // Lets every client go now, for `ns` (0: until Stop).
    void Start(uint64_t ns) {
        for (size_t i = 0; i < ids_.size(); ++i) threads_.emplace_back(&Clients::Loop, this, i);
        std::lock_guard<std::mutex> lock(mu_);
        start_ns_ = NowNs();
        end_ns_ = ns > 0 ? start_ns_ + ns : UINT64_MAX;
        go_ = true;
        gate_.notify_all();
    }

    // Waits out the spell Start gave (or ends it now), waits for every
    // client's last round trip and sums up.  A round trip counts where it
    // completed within the spell; its time counts where it started within
    // it (one that a client waited for past the end counts too).
    Result Stop() {
        if (threads_.empty()) return {};
        if (end_ns_ != UINT64_MAX)
            SleepUntil(end_ns_);
        else
            end_ns_.store(NowNs());
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        Result r;
        r.seconds = static_cast<double>(end_ns_ - start_ns_) / 1e9;
        Latencies all;
        double sum = 0, squares = 0;
        for (const Tally& t : tallies_) {
            all.Merge(t.latencies);
            r.total += t.done;
            sum += static_cast<double>(t.done);
            squares += static_cast<double>(t.done) * static_cast<double>(t.done);
            r.failed += t.failed ? 1 : 0;
        }
        r.jain = squares > 0 ? sum * sum / (static_cast<double>(tallies_.size()) * squares) : 0;
        r.p50_us = all.Percentile(0.5) / 1e3;
        r.p99_us = all.Percentile(0.99) / 1e3;
        r.worst_us = static_cast<double>(all.worst()) / 1e3;
        return r;
    }

private:
    struct Tally {
        uint64_t done = 0;
        bool failed = false;
        Latencies latencies;
    };

    void Loop(size_t i) {
        ipc::SetSendTimeout(10000);  // a server that hangs ends the client, not the run
        {
            std::unique_lock<std::mutex> lock(mu_);
            gate_.wait(lock, [this] { return go_; });
        }
        Tally& t = tallies_[i];
        const int id = ids_[i];
        const char msg[2] = {1, 3};
        while (!stop_.load(std::memory_order_relaxed)) {
            const uint64_t begin = NowNs();
            const bool ok =
                kit_ ? ipc::MsgSend(id, msg, sizeof msg, nullptr, 0) == 0 : RawRoundTrip(id);
            const uint64_t end = NowNs();
            if (!ok) {
                t.failed = true;
                return;
            }
            const uint64_t until = end_ns_.load(std::memory_order_relaxed);
            if (begin >= until) return;
            t.latencies.Add(end - begin);
            if (end <= until) ++t.done;
        }
    }

    const bool kit_;
    bool ok_ = false;
    std::vector<int> ids_;
    std::vector<Tally> tallies_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable gate_;
    bool go_ = false;
    uint64_t start_ns_ = 0;
    std::atomic<uint64_t> end_ns_{UINT64_MAX};
    std::atomic<bool> stop_{false};
};

// --- the benchmarks ----------------------------------------------------------

// One spell of `n` back-to-back clients against the server, for the
// settings' seconds.
// The clients' CPUs for the spread placement: every CPU of the run but the
// server's, for the lifetime of this (and the threads started meanwhile).
struct Spread {
    Spread() {
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t set = saved;
        if (CPU_COUNT(&set) > 1) CPU_CLR(Cpu(1), &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Spread() { sched_setaffinity(0, sizeof saved, &saved); }
    cpu_set_t saved;
};

void BM_Fairness(benchmark::State& state, bool spread, bool kit, int n) {
    std::unique_ptr<Pinned> one_cpu = spread ? nullptr : std::make_unique<Pinned>();
    std::unique_ptr<Spread> everywhere = spread ? std::make_unique<Spread>() : nullptr;
    const pid_t pid = Fork(kit ? KitServer : RawServer, kPlain);
    Result r;
    {
        Clients clients(kit, n);
        if (!clients.ok()) {
            state.SkipWithError("no server");
            Reap(pid);
            return;
        }
        for (auto _ : state) {
            clients.Start(static_cast<uint64_t>(settings.seconds * 1e9));
            r = clients.Stop();
            state.SetIterationTime(r.seconds);
        }
    }
    Reap(pid);
    if (r.failed > 0) state.SkipWithError("a send failed");
    state.counters["msgs_per_s"] = static_cast<double>(r.total) / r.seconds;
    state.counters["jain"] = r.jain;
    state.counters["p50_us"] = r.p50_us;
    state.counters["p99_us"] = r.p99_us;
    state.counters["worst_us"] = r.worst_us;
}

// 16 MiB from client to server, which the server reads in 64 KiB pieces,
// or (`write`) from server to client, written in 64 KiB pieces into the
// client's reply buffer.
void BM_Pieces(benchmark::State& state, bool write) {
    Pinned pin;
    const pid_t pid = Fork(KitServer, kPlain);
    const int coid = OpenKit();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const size_t len = 16 << 20;
    std::vector<char> data(len, 'x');
    const uint16_t type = write ? kWritePieces : kReadPieces;
    memcpy(data.data(), &type, sizeof type);
    for (auto _ : state) {
        const int r = write ? ipc::MsgSend(coid, &type, sizeof type, data.data(), len)
                            : ipc::MsgSend(coid, data.data(), len, nullptr, 0);
        if (r != 0) state.SkipWithError("send failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    ipc::name_close(coid);
    Reap(pid);
}

// A client's whole visit: open the name, one round trip, close; or the
// same on a raw socket to the raw server.
void BM_Visit(benchmark::State& state, bool kit) {
    Pinned pin;
    const pid_t pid = Fork(kit ? KitServer : RawServer, kPlain);
    const int first = kit ? OpenKit() : ConnectRaw();  // waits for the server
    if (first == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    kit ? ipc::name_close(first) : close(first);
    const char msg[2] = {1, 3};
    for (auto _ : state) {
        if (kit) {
            const int coid = ipc::name_open(kName, 0);
            if (coid == -1 || ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0)
                state.SkipWithError("visit failed");
            ipc::name_close(coid);
        } else {
            const int fd = ConnectRaw(1);
            if (fd == -1 || !RawRoundTrip(fd)) state.SkipWithError("visit failed");
            close(fd);
        }
    }
    Reap(pid);
}

const char* Placement(bool spread) { return spread ? "spread" : "one_cpu"; }

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void Register() {
    for (bool spread : {false, true})
        for (int n : settings.clients)
            for (bool kit : {true, false})
                benchmark::RegisterBenchmark(
                    (std::string("BM_Fairness/") + Placement(spread) + (kit ? "/kit/" : "/raw/") +
                     std::to_string(n))
                        .c_str(),
                    [spread, kit, n](benchmark::State& s) { BM_Fairness(s, spread, kit, n); })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->ComputeStatistics("max", Max)
                    ->ReportAggregatesOnly(false);
    for (bool write : {false, true})
        benchmark::RegisterBenchmark(write ? "BM_Pieces/write" : "BM_Pieces/read",
                                     [write](benchmark::State& s) { BM_Pieces(s, write); })
            ->UseRealTime();
    for (bool kit : {true, false})
        benchmark::RegisterBenchmark(kit ? "BM_Visit/kit" : "BM_Visit/raw",
                                     [kit](benchmark::State& s) { BM_Visit(s, kit); })
            ->UseRealTime();
}

// --- beside busy clients -----------------------------------------------------

// A server with `mode`, and the settings' busy clients sending to it back to
// back from the clients' CPU for as long as this lives.
class Busy {
public:
    explicit Busy(int mode) : pid_(Fork(KitServer, mode)) {
        control_ = OpenKit();  // opened before the clients are busy
        clients_ = std::make_unique<Clients>(true, settings.busy);
        if (control_ == -1 || !clients_->ok()) return;
        clients_->Start(0);
        SleepMs(100);  // every client hot
        ok_ = true;
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
        Stop();
        if (control_ != -1) ipc::name_close(control_);
        Reap(pid_);
    }
    bool ok() const { return ok_; }
    int control() const { return control_; }
    // Ends the busy clients; their messages per second.
    double Stop() {
        if (!clients_) return 0;
        const Result r = clients_->Stop();
        clients_.reset();
        return r.seconds > 0 ? static_cast<double>(r.total) / r.seconds : 0;
    }

private:
    pid_t pid_;
    int control_ = -1;
    std::unique_ptr<Clients> clients_;
    bool ok_ = false;
};

// Puts the calling thread, and the threads it starts meanwhile, on the
// clients' CPU alone or on both CPUs of the run (the server's too), for its
// lifetime.
struct Placed {
    explicit Placed(bool both) {
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(Cpu(0), &set);
        if (both) CPU_SET(Cpu(1), &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Placed() { sched_setaffinity(0, sizeof saved, &saved); }
    cpu_set_t saved;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// (a) The server's timer pulses every 50 ms: how many of those due arrive.
void TimerBesideBusy() {
    ClearBoard();
    Busy busy(kTicking);
    if (!busy.ok()) {
        printf("  timer pulses: no server\n");
        return;
    }
    const uint32_t first = board->ticks.load(std::memory_order_acquire);
    const uint64_t from = NowNs();
    SleepUntil(from + static_cast<uint64_t>(settings.timer_seconds * 1e9));
    const uint32_t last = board->ticks.load(std::memory_order_acquire);
    const uint64_t to = NowNs();
    const double rate = busy.Stop();
    const double due = static_cast<double>(to - from) / (kTickMs * 1e6);
    // The longest time without a pulse within the window.
    uint64_t gap = 0, before = from;
    for (uint32_t i = first; i < last && i - first < kMaxTicks; ++i) {
        const uint64_t at = board->tick_ns[i % kMaxTicks].load();
        gap = std::max(gap, at > before ? at - before : 0);
        before = std::max(before, at);
    }
    gap = std::max(gap, to - before);
    printf(
        "  timer pulses every %d ms for %.1f s: %u of %.0f due arrived (%.0f%%) (bar: >= 95%%); "
        "longest without one"
        " %.0f ms; busy clients %.0f msgs/s\n",
        kTickMs, settings.timer_seconds, last - first, due, 100.0 * (last - first) / due,
        static_cast<double>(gap) / 1e6, rate);
}

// (b) A newcomer's name_open and first send of 32 KiB.
void NewcomerBesideBusy() {
    Busy busy(kPlain);
    if (!busy.ok()) {
        printf("  newcomers: no server\n");
        return;
    }
    constexpr int kTries = 10, kLimitMs = 1000;
    std::vector<char> data(32 * 1024, 'n');
    std::vector<double> ms;
    int failed = 0;
    const int before = ipc::SetSendTimeout(kLimitMs);
    for (int i = 0; i < kTries; ++i) {
        const uint64_t t0 = NowNs();
        const int coid = ipc::name_open(kName, 0);
        const bool ok = coid != -1 && ipc::MsgSend(coid, data.data(), data.size(), nullptr, 0) == 0;
        const uint64_t t1 = NowNs();
        if (coid != -1) ipc::name_close(coid);
        if (ok)
            ms.push_back(static_cast<double>(t1 - t0) / 1e6);
        else
            ++failed;
        SleepMs(100);
    }
    ipc::SetSendTimeout(before);
    const double rate = busy.Stop();
    const long within = std::count_if(ms.begin(), ms.end(), [](double m) { return m <= 10; });
    printf(
        "  a newcomer's name_open + 32 KiB MsgSend: %ld of %d within 10 ms (bar: within 10 ms); "
        "median %.2f ms, worst"
        " %.2f ms, %d gave up after %d ms; busy clients %.0f msgs/s\n",
        within, kTries, Median(ms), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()),
        failed, kLimitMs, rate);
}

// (c) A pulse by socket from another client: from its send to its receipt.
void PulseBesideBusy() {
    ClearBoard();
    Busy busy(kPlain);
    if (!busy.ok()) {
        printf("  socket pulses: no server\n");
        return;
    }
    constexpr int kPulses = 20;
    uint64_t sent[kPulses] = {};
    for (int i = 0; i < kPulses; ++i) {
        sent[i] = NowNs();
        if (ipc::MsgSendPulse(busy.control(), -1, kProbeCode, i) == -1) sent[i] = 0;
        SleepMs(50);
    }
    SleepMs(100);
    int while_busy = 0;
    for (int i = 0; i < kPulses; ++i) while_busy += board->probe_ns[i].load() != 0 ? 1 : 0;
    const double rate = busy.Stop();
    // Those still queued arrive once the busy clients stop.
    for (int waited = 0; waited < 2000; waited += 10) {
        bool all = true;
        for (int i = 0; i < kPulses; ++i)
            all = all && (sent[i] == 0 || board->probe_ns[i].load() != 0);
        if (all) break;
        SleepMs(10);
    }
    std::vector<double> ms;
    for (int i = 0; i < kPulses; ++i) {
        const uint64_t at = board->probe_ns[i].load();
        if (sent[i] != 0 && at != 0) ms.push_back(static_cast<double>(at - sent[i]) / 1e6);
    }
    const long within = std::count_if(ms.begin(), ms.end(), [](double m) { return m <= 1; });
    printf(
        "  a pulse by socket from another client: %ld of %d received within 1 ms (bar: within 1 "
        "ms); median %.3f ms,"
        " worst %.3f ms, %d only after the busy clients stopped; busy clients %.0f msgs/s\n",
        within, kPulses, Median(ms), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()),
        kPulses - while_busy, rate);
}

// --- the summary ---------------------------------------------------------------

// Counter `counter` of every single repetition of benchmark `name`, in the
// order they ran.
std::vector<double> Repetitions(const forked::Collector& c, const std::string& name,
                                const std::string& counter) {
    std::vector<double> out;
    for (const auto& f : c.figures)
        if (f.aggregate.empty() && f.counter == counter && forked::Named(f.name, name))
            out.push_back(f.value);
    return out;
}

// Each repetition's kit figures beside the raw server's of the same
// repetition, and the worst by the ratio of messages per second.
void PrintRepetitions(const forked::Collector& c, const std::string& kit, const std::string& raw) {
    const std::vector<double> kit_rate = Repetitions(c, kit, "msgs_per_s"),
                              kit_jain = Repetitions(c, kit, "jain");
    const std::vector<double> raw_rate = Repetitions(c, raw, "msgs_per_s"),
                              raw_jain = Repetitions(c, raw, "jain");
    const size_t reps =
        std::min({kit_rate.size(), kit_jain.size(), raw_rate.size(), raw_jain.size()});
    if (reps == 0) return;
    size_t worst = 0;
    std::vector<double> ratio;
    for (size_t i = 0; i < reps; ++i) {
        ratio.push_back(raw_rate[i] > 0 ? kit_rate[i] / raw_rate[i] : 0);
        if (ratio[i] < ratio[worst]) worst = i;
        printf(
            "  repetition %zu: kit %.0f msgs/s, Jain %.3f; raw %.0f msgs/s, Jain %.3f; kit / raw "
            "%.2f\n",
            i, kit_rate[i], kit_jain[i], raw_rate[i], raw_jain[i], ratio[i]);
    }
    printf("  worst repetition: %zu (kit / raw %.2f, Jain %.3f)\n", worst, ratio[worst],
           kit_jain[worst]);
}

void PrintFairness(const forked::Collector& c) {
    printf(
        "\nback-to-back clients of one receiving thread, 2-byte messages, empty replies (medians "
        "of the runs of"
        " %.1f s; worst: of every run):\n",
        settings.seconds);
    for (bool spread : {false, true})
        for (int n : settings.clients) {
            const std::string base = std::string("BM_Fairness/") + Placement(spread) + "/";
            const auto figure = [&](const char* who, const char* aggregate, const char* counter) {
                return forked::Counter(c, base + who + "/" + std::to_string(n), aggregate, counter);
            };
            if (figure("kit", "median", "msgs_per_s") < 0 &&
                figure("raw", "median", "msgs_per_s") < 0)
                continue;  // not run (--benchmark_filter)
            printf("\n%d client%s (%s) msgs/s     Jain    p50 us    p99 us    worst us\n", n,
                   n == 1 ? " " : "s", Placement(spread));
            double rate[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                const char* who = k == 0 ? "kit" : "raw";
                rate[k] = figure(who, "median", "msgs_per_s");
                printf("  %-10s %12.0f   %6.3f  %8.2f  %8.2f  %10.1f\n",
                       k == 0 ? "kit" : "raw epoll", rate[k], figure(who, "median", "jain"),
                       figure(who, "median", "p50_us"), figure(who, "median", "p99_us"),
                       figure(who, "max", "worst_us"));
            }
            printf("  (bar: Jain >= 0.95; worst <= 50x p50 or <= 10 ms)\n");
            if (rate[0] > 0 && rate[1] > 0)
                printf("  kit / raw msgs/s: %.2f%s\n", rate[0] / rate[1],
                       n == 16 ? " (bar: >= 10)" : "");
            PrintRepetitions(c, base + "kit/" + std::to_string(n),
                             base + "raw/" + std::to_string(n));
        }
    printf("\n");
    const double read = forked::Find(c, "BM_Pieces/read"),
                 write = forked::Find(c, "BM_Pieces/write");
    if (read > 0 && write > 0)
        printf(
            "16 MiB in 64 KiB pieces: MsgWrite runs at %.2f of MsgRead's bandwidth (bar: >= 0.8)"
            " (MsgRead %.2f ms, MsgWrite %.2f ms)\n",
            read / write, read / 1e6, write / 1e6);
    const double kit = forked::Find(c, "BM_Visit/kit"), raw = forked::Find(c, "BM_Visit/raw");
    if (kit > 0 && raw > 0)
        printf(
            "name_open + round trip + name_close: %.2f of a raw connect + send/recv + close (bar: "
            "<= 2)"
            " (%.1f us against %.1f us)\n",
            kit / raw, kit / 1e3, raw / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    forked::NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    if (!TakeFlags(&argc, argv)) {
        fprintf(stderr,
                "usage: %s [--clients=N,N,...] [--seconds=S] [--timer_seconds=S] [--busy=N] "
                "[benchmark flags]\n",
                argv[0]);
        return 2;
    }
    board = MapBoard();
    if (board == nullptr) {
        perror("mmap");
        return 1;
    }
    forked::CleanUpOnStop(dir);
    ipc::SetSendTimeout(10000);  // a server that hangs fails the run, not hangs it

    Register();
    if (!InitializeInterleaved(&argc, &argv, "5", "0.1")) return 1;
    forked::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    PrintFairness(collector);
    // The busy clients on the first CPU, as above; then free to run on both
    // (as the threads of a client process would), beside the server.
    for (bool both : {false, true}) {
        Placed placed(both);
        printf("\n%d busy clients on %s, the server on the second:\n", settings.busy,
               both ? "both CPUs" : "the first CPU");
        TimerBesideBusy();
        NewcomerBesideBusy();
        PulseBesideBusy();
    }
    return 0;
}
