// Round trips and bulk transfers between two processes: the message-passing
// layer against baselines doing the same work, measured in one run with
// short repetitions interleaved, client and server pinned to two CPUs
// (argument 2) or sharing one (argument 1).  Baselines: a raw Unix socket
// ping-pong, a futex ping-pong over shared memory, a shared-memory spin
// ping-pong (the floor: no kernel at all), and where built with them a D-Bus
// peer call and a ZeroMQ REQ/REP round trip.  Also: the round trip beside
// monitors of the name (none, one reading, sixteen that never read), and 16
// MiB moved with MsgRead and MsgWrite beside process_vm_readv and
// process_vm_writev between the same buffers, page-aligned or not.  Prints
// the ratios at the end (medians, when repeated).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>
#include <msgkit/monitor.h>

#ifdef MSGKIT_BENCH_SDBUS
#include <systemd/sd-bus.h>
#endif
#ifdef MSGKIT_BENCH_ZMQ
#include <zmq.h>
#endif

// Every allocation of the process (the client's, and in a forked server the
// server's), to show that a message costs none.
std::atomic<long> allocations{0};

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc, so free is its
// match (the compiler cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

#include "forked.h"
#include "interleaved.h"

namespace {

using forked::Cpu;
using forked::Fork;
using forked::Pinned;
using forked::PinTo;
using forked::Reap;

// The client runs on the first CPU; the server on the second (argument 2)
// or on the same one (argument 1).
int ServerCpu(const benchmark::State& state) { return state.range(0) == 2 ? Cpu(1) : Cpu(0); }

// --- shared memory: the floor and a futex ping-pong -------------------------

struct Shared {
    alignas(64) std::atomic<uint32_t> ping{0};
    alignas(64) std::atomic<uint32_t> pong{0};
};

Shared* shared = nullptr;

Shared* MapShared() {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared;
}

void SpinEcho(int cpu) {
    PinTo(cpu);
    for (uint32_t seen = 0;;) {
        uint32_t now;
        while ((now = shared->ping.load(std::memory_order_acquire)) == seen) {
        }
        seen = now;
        shared->pong.store(now, std::memory_order_release);
    }
}

void BM_SpinFloor(benchmark::State& state) {
    Pinned pin;
    shared = MapShared();
    const pid_t pid = Fork(SpinEcho, ServerCpu(state));
    uint32_t n = 0;
    for (auto _ : state) {
        shared->ping.store(++n, std::memory_order_release);
        while (shared->pong.load(std::memory_order_acquire) != n) {
        }
    }
    Reap(pid);
    munmap(shared, sizeof(Shared));
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

void FutexEcho(int cpu) {
    PinTo(cpu);
    for (uint32_t seen = 0;;) {
        uint32_t now;
        while ((now = shared->ping.load(std::memory_order_acquire)) == seen)
            Futex(&shared->ping, FUTEX_WAIT, seen);
        seen = now;
        shared->pong.store(now, std::memory_order_release);
        Futex(&shared->pong, FUTEX_WAKE, 1);
    }
}

void BM_FutexPingPong(benchmark::State& state) {
    Pinned pin;
    shared = MapShared();
    const pid_t pid = Fork(FutexEcho, ServerCpu(state));
    uint32_t n = 0;
    for (auto _ : state) {
        shared->ping.store(++n, std::memory_order_release);
        Futex(&shared->ping, FUTEX_WAKE, 1);
        uint32_t now;
        while ((now = shared->pong.load(std::memory_order_acquire)) != n)
            Futex(&shared->pong, FUTEX_WAIT, now);
    }
    Reap(pid);
    munmap(shared, sizeof(Shared));
}

// --- D-Bus between two peers (sd-bus, no daemon), when built with it --------

#ifdef MSGKIT_BENCH_SDBUS
int sdbus_cpu = 0;

int OnPing(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kPingTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Ping", "q", "", OnPing, 0),
    SD_BUS_VTABLE_END,
};

void DbusPeer(int fd) {
    PinTo(sdbus_cpu);
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_id128_randomize(&id) < 0 || sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/bench", "org.msgkit.Bench", kPingTable, nullptr) <
            0)
        _exit(1);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) _exit(0);
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) _exit(0);
    }
}

void BM_DbusCall(benchmark::State& state) {
    Pinned pin;
    sdbus_cpu = ServerCpu(state);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const pid_t pid = Fork(DbusPeer, sv[1]);
    close(sv[1]);
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, sv[0], sv[0]) < 0 || sd_bus_start(bus) < 0) {
        state.SkipWithError("no bus");
        Reap(pid);
        return;
    }
    for (auto _ : state) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, nullptr, "/bench", "org.msgkit.Bench", "Ping", &error, &reply,
                               "q", 0x0301) < 0)
            state.SkipWithError("call failed");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    Reap(pid);
}
BENCHMARK(BM_DbusCall)->Arg(2)->Arg(1)->UseRealTime();
#endif

// --- ZeroMQ REQ/REP over ipc://, when built with it -------------------------

#ifdef MSGKIT_BENCH_ZMQ
// The server's endpoint: a socket file in the run's name directory.
std::string zmq_endpoint;

// A context starts its I/O threads with its first socket, and they inherit
// the affinity of the thread that creates it: each side's I/O thread runs on
// that side's CPU.
void ZmqEcho(int cpu) {
    PinTo(cpu);
    void* context = zmq_ctx_new();
    void* rep = context != nullptr ? zmq_socket(context, ZMQ_REP) : nullptr;
    if (rep == nullptr || zmq_bind(rep, zmq_endpoint.c_str()) != 0) _exit(1);
    char buf[16];
    for (;;) {
        if (zmq_recv(rep, buf, sizeof buf, 0) < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        zmq_send(rep, nullptr, 0, 0);
    }
}

void BM_ZmqReqRep(benchmark::State& state) {
    Pinned pin;
    const char* dir = getenv("MSGKIT_NAME_DIR");  // main sets it for the run
    if (dir == nullptr) {
        state.SkipWithError("no name directory");
        return;
    }
    const std::string path = std::string(dir) + "/zmq-bench";
    zmq_endpoint = "ipc://" + path;
    const pid_t pid = Fork(ZmqEcho, ServerCpu(state));
    void* context = zmq_ctx_new();
    void* req = context != nullptr ? zmq_socket(context, ZMQ_REQ) : nullptr;
    // Connect again soon while the server is still binding; give up on a
    // server that does not answer rather than hang the run.
    const int reconnect_ms = 1, timeout_ms = 5000, linger_ms = 0;
    if (req != nullptr) {
        zmq_setsockopt(req, ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof reconnect_ms);
        zmq_setsockopt(req, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
        zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        zmq_setsockopt(req, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    }
    const char msg[2] = {1, 3};
    char reply[16];
    const auto round_trip = [&] {
        return zmq_send(req, msg, sizeof msg, 0) == sizeof msg &&
               zmq_recv(req, reply, sizeof reply, 0) == 0;
    };
    // One round trip before the clock starts: it waits out the connection.
    if (req == nullptr || zmq_connect(req, zmq_endpoint.c_str()) != 0 || !round_trip()) {
        state.SkipWithError("no server");
    } else {
        for (auto _ : state)
            if (!round_trip()) {
                state.SkipWithError("round trip failed");
                break;  // a REQ socket that lost its reply sends no more
            }
    }
    if (req != nullptr) zmq_close(req);
    if (context != nullptr) zmq_ctx_term(context);
    Reap(pid);
    unlink(path.c_str());
}
BENCHMARK(BM_ZmqReqRep)->Arg(2)->Arg(1)->UseRealTime();
#endif

// --- raw sockets -----------------------------------------------------------

int raw_cpu = 0;

void RawEcho(int fd) {
    PinTo(raw_cpu);
    char buf[16];
    const int status = 0;
    while (recv(fd, buf, sizeof buf, 0) > 0) send(fd, &status, sizeof status, MSG_NOSIGNAL);
}

void BM_RawPingPong(benchmark::State& state) {
    Pinned pin;
    raw_cpu = ServerCpu(state);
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

void KitServer(int cpu) {
    PinTo(cpu);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "bench", 0);
    if (attach == nullptr) _exit(1);
    char buf[64];
    std::vector<char> big;
    ipc::_msg_info info;
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, &info);
        if (rcvid <= 0) continue;
        if (info.srcmsglen > static_cast<int>(sizeof buf)) {
            // Bulk: read the whole message, as a server of large data would,
            // in one read or (when the first byte says so) in 64 KiB pieces.
            const size_t len = static_cast<size_t>(info.srcmsglen);
            if (big.size() < len) big.resize(len);
            const size_t piece = buf[0] == 'p' ? 64 * 1024 : len;
            for (size_t at = 0; at < len; at += piece)
                ipc::MsgRead(rcvid, big.data() + at, std::min(piece, len - at), at);
        }
        if (buf[0] == 'h') continue;  // held: never answered
        if (buf[0] == 'c') {          // how many allocations so far
            ipc::MsgReply(rcvid, static_cast<int>(allocations.load()), nullptr, 0);
            continue;
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

// CPU time of process `pid` so far, in milliseconds.
double CpuMs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // After the name: state and eleven fields, then utime and stime.
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int OpenBench();

// What a server that waits for clients and a client that waits for its
// reply cost while nothing happens: once their spinning is over, nothing.
void IdleCosts() {
    const pid_t pid = Fork(KitServer, Cpu(1));
    const int coid = OpenBench();
    if (coid == -1) {
        Reap(pid);
        return;
    }
    const char msg[2] = {1, 3};
    for (int i = 0; i < 1000; ++i) ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0);  // hot first
    const char count[2] = {'c', 0};
    const long client_allocs = allocations.load();
    const int server_allocs = ipc::MsgSend(coid, count, sizeof count, nullptr, 0);
    for (int i = 0; i < 100000; ++i) ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0);
    printf("allocations in 100000 round trips: client %ld, server %d (bar: 0)\n",
           allocations.load() - client_allocs,
           ipc::MsgSend(coid, count, sizeof count, nullptr, 0) - server_allocs);
    const double server_before = CpuMs(pid);
    double client_ms = -1;
    std::thread([&] {
        ipc::SetSendTimeout(2000);
        const char hold[2] = {'h', 0};
        timespec a, b;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        ipc::MsgSend(coid, hold, sizeof hold, nullptr, 0);  // times out after 2 s
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        client_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    }).join();
    printf(
        "idle for 2 s after a hot spell: server %.0f ms of CPU, blocked client %.1f ms (bar: "
        "none)\n",
        CpuMs(pid) - server_before, client_ms);
    ipc::name_close(coid);
    Reap(pid);
}

int OpenBench() {
    for (int i = 0; i < 1000; ++i) {
        const int coid = ipc::name_open("bench", 0);
        if (coid != -1) return coid;
        usleep(2000);
    }
    return -1;
}

// A 2-byte message with an empty reply; `fast` false keeps the connection
// on its socket.
void MsgSendRoundTrip(benchmark::State& state, bool fast) {
    Pinned pin;
    const pid_t pid = Fork(KitServer, ServerCpu(state));
    if (!fast) setenv("MSGKIT_FAST_PATH", "0", 1);
    const int coid = OpenBench();
    unsetenv("MSGKIT_FAST_PATH");
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const char msg[2] = {1, 3};
    for (auto _ : state)
        if (ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0)
            state.SkipWithError("send failed");
    ipc::name_close(coid);
    Reap(pid);
}

void BM_MsgSend(benchmark::State& state) { MsgSendRoundTrip(state, true); }

// A pulse, then a round trip on the same connection: the send that follows
// a pulse stays on the fast path.
void BM_PulseThenSend(benchmark::State& state) {
    Pinned pin;
    const pid_t pid = Fork(KitServer, ServerCpu(state));
    const int coid = OpenBench();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const char msg[2] = {1, 3};
    for (auto _ : state) {
        if (ipc::MsgSendPulse(coid, -1, 1, 0) != 0 ||
            ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0)
            state.SkipWithError("send failed");
    }
    ipc::name_close(coid);
    Reap(pid);
}
void BM_MsgSendSocket(benchmark::State& state) { MsgSendRoundTrip(state, false); }

// The server reads the whole message (range 0 bytes) in one read, or in
// 64 KiB pieces when range 1 is 1.
void BM_MsgRead(benchmark::State& state) {
    Pinned pin;
    const pid_t pid = Fork(KitServer, Cpu(1));
    const int coid = OpenBench();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<char> data(len, 'x');
    if (state.range(1) == 1) data[0] = 'p';
    for (auto _ : state)
        if (ipc::MsgSend(coid, data.data(), len, nullptr, 0) != 0)
            state.SkipWithError("send failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    ipc::name_close(coid);
    Reap(pid);
}

// An in-process copy of the same size: what reading another process's
// message is measured against.
void BM_Memcpy(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<char> from(len, 'x'), to(len);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), len);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// --- monitors --------------------------------------------------------------

// BM_MsgSend's round trip with range(0) monitors on the server's name, each
// read by a thread of the client's (range 1 is 1; they share the client's
// CPU) or never read at all (0): what a tap costs the traffic it watches.
void BM_MsgSendMonitored(benchmark::State& state) {
    Pinned pin;
    const pid_t pid = Fork(KitServer, Cpu(1));
    const int coid = OpenBench();
    if (coid == -1) {
        state.SkipWithError("no server");
        Reap(pid);
        return;
    }
    std::vector<int> monitors;
    for (int i = 0; i < state.range(0); ++i) {
        const int fd = ipc::monitor_open("bench", 64, 5000);
        if (fd == -1) break;
        monitors.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::atomic<long> taken{0}, lost{0};
    std::vector<std::thread> readers;
    if (state.range(1) == 1)
        for (const int fd : monitors)
            readers.emplace_back([&, fd] {
                ipc::monitor_record r;
                char payload[64];
                while (!done.load(std::memory_order_relaxed))
                    if (ipc::monitor_read(fd, &r, payload, sizeof payload, 20) >= 0) {
                        taken.fetch_add(1, std::memory_order_relaxed);
                        lost.fetch_add(r.dropped, std::memory_order_relaxed);
                    }
            });
    if (static_cast<long>(monitors.size()) != state.range(0)) state.SkipWithError("no monitor");
    const char msg[2] = {1, 3};
    for (auto _ : state)
        if (ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0)
            state.SkipWithError("send failed");
    done = true;
    for (auto& t : readers) t.join();
    // Of the records the readers were told of, the share they lost.
    if (!readers.empty())
        state.counters["lost"] =
            static_cast<double>(lost.load()) / std::max(1L, taken.load() + lost.load());
    for (const int fd : monitors) ipc::monitor_close(fd);
    ipc::name_close(coid);
    Reap(pid);
}

// --- bulk copies into aligned and misaligned buffers ------------------------

// What the client asks the copy server: a copy of `len` bytes between the
// client's page-aligned buffer at `addr` and the server's buffer, which
// starts on a page (misaligned 0) or 16 bytes past one (1), as a
// std::vector of that size would.
struct CopyAsk {
    uint32_t op;  // the kCopy* below
    uint32_t misaligned;
    uint64_t addr;
    uint64_t len;
};
constexpr uint32_t kCopyMsgRead = 0;     // the message's data, taken with MsgRead
constexpr uint32_t kCopyReadv = 1;       // the same bytes, taken with process_vm_readv
constexpr uint32_t kCopyMsgWrite = 2;    // the reply's data, put with MsgWrite
constexpr uint32_t kCopyWritev = 3;      // the same bytes, put with process_vm_writev
constexpr size_t kCopyBytes = 16 << 20;  // large enough that the copy is all that counts
constexpr size_t kPage = 4096;

char* PageAligned(size_t len) {
    return static_cast<char*>(aligned_alloc(kPage, (len + kPage - 1) / kPage * kPage));
}

void CopyServer(int cpu) {
    PinTo(cpu);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "bench", 0);
    char* base = PageAligned(kCopyBytes + kPage);
    if (attach == nullptr || base == nullptr) _exit(1);
    memset(base, 'y', kCopyBytes + kPage);
    CopyAsk ask;
    ipc::_msg_info info;
    for (;;) {
        ask = CopyAsk{};
        const int rcvid = ipc::MsgReceive(attach->chid, &ask, sizeof ask, &info);
        if (rcvid <= 0) continue;
        const size_t len = std::min<uint64_t>(ask.len, kCopyBytes);
        char* mine = base + (ask.misaligned != 0 ? 16 : 0);
        const iovec local{mine, len};
        const iovec remote{reinterpret_cast<void*>(ask.addr), len};
        ssize_t done =
            static_cast<ssize_t>(len);  // anything else (the connect message, type 0x100) gets 0
        switch (ask.op) {
        case kCopyMsgRead: done = ipc::MsgRead(rcvid, mine, len, sizeof ask); break;
        case kCopyReadv: done = process_vm_readv(info.pid, &local, 1, &remote, 1, 0); break;
        case kCopyMsgWrite: done = ipc::MsgWrite(rcvid, mine, len, 0); break;
        case kCopyWritev: done = process_vm_writev(info.pid, &local, 1, &remote, 1, 0); break;
        default: break;
        }
        ipc::MsgReply(rcvid, done == static_cast<ssize_t>(len) ? 0 : 1, nullptr, 0);
    }
}

// 16 MiB from or to the client's page-aligned buffer (range 0: one of the
// kCopy*) into the server's buffer, aligned or not (range 1).
void BM_BulkCopy(benchmark::State& state) {
    Pinned pin;
    const pid_t pid = Fork(CopyServer, Cpu(1));
    const int coid = OpenBench();
    char* buffer = PageAligned(kCopyBytes);
    if (coid == -1 || buffer == nullptr) {
        state.SkipWithError("no server");
        free(buffer);
        Reap(pid);
        return;
    }
    memset(buffer, 'x', kCopyBytes);
    const CopyAsk ask{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                      reinterpret_cast<uint64_t>(buffer), kCopyBytes};
    // The data travels in the message (MsgRead), in the reply (MsgWrite),
    // or beside the exchange (the kernel's copy alone).
    const bool in_message = ask.op == kCopyMsgRead, in_reply = ask.op == kCopyMsgWrite;
    const ipc::iov_t send[2] = {{const_cast<CopyAsk*>(&ask), sizeof ask},
                                {buffer, in_message ? kCopyBytes : 0}};
    const ipc::iov_t reply{buffer, in_reply ? kCopyBytes : 0};
    for (auto _ : state)
        if (ipc::MsgSendv(coid, send, 2, &reply, 1) != 0) state.SkipWithError("copy failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
    ipc::name_close(coid);
    free(buffer);
    Reap(pid);
}

BENCHMARK(BM_SpinFloor)->Arg(2)->UseRealTime();
BENCHMARK(BM_FutexPingPong)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_MsgSend)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_MsgSendSocket)->Arg(2)->Arg(1)->UseRealTime();
BENCHMARK(BM_PulseThenSend)->Arg(2)->UseRealTime();
BENCHMARK(BM_RawStream)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_MsgRead)->Args({1 << 20, 0})->Args({16 << 20, 0})->Args({16 << 20, 1})->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_MsgSendMonitored)->Args({0, 0})->Args({1, 1})->Args({16, 0})->UseRealTime();
BENCHMARK(BM_BulkCopy)
    ->ArgsProduct({{kCopyMsgRead, kCopyReadv, kCopyMsgWrite, kCopyWritev}, {0, 1}})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    forked::NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    forked::CleanUpOnStop(dir);

    if (!InitializeInterleaved(&argc, &argv, "5", "0.1")) return 1;
    forked::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printf("\nround trips of 2 bytes (medians, us):\n");
    for (const char* cores : {"2", "1"}) {
        const auto t = [&](const char* name) {
            return forked::Find(collector, std::string(name) + "/" + cores + "/");
        };
        const double kit = t("BM_MsgSend"), sock = t("BM_MsgSendSocket"), raw = t("BM_RawPingPong"),
                     futex = t("BM_FutexPingPong"), spin = t("BM_SpinFloor");
        printf("  %s: MsgSend %.2f, MsgSend by socket %.2f, raw socket %.2f, futex %.2f",
               cores[0] == '2' ? "two CPUs" : "one CPU ", kit / 1e3, sock / 1e3, raw / 1e3,
               futex / 1e3);
        if (spin > 0) printf(", spin floor %.2f", spin / 1e3);
        const double dbus = t("BM_DbusCall");
        if (dbus > 0) printf(", D-Bus peer call %.2f", dbus / 1e3);
        const double zmq = t("BM_ZmqReqRep");
        if (zmq > 0) printf(", ZeroMQ REQ/REP %.2f", zmq / 1e3);
        printf("\n");
        if (dbus > 0 && kit > 0) printf("    MsgSend / D-Bus peer call: %.3f\n", kit / dbus);
        if (zmq > 0 && kit > 0) printf("    MsgSend / ZeroMQ REQ/REP: %.3f\n", kit / zmq);
        if (spin > 0 && kit > 0) printf("    MsgSend / spin floor: %.2f (bar: <= 2)\n", kit / spin);
        if (raw > 0 && kit > 0)
            printf("    MsgSend / raw socket: %.2f%s\n", kit / raw,
                   cores[0] == '1' ? " (bar: <= 1.1)" : "");
    }
    const double pulse_send = Find(collector, "BM_PulseThenSend/2/"),
                 send2 = Find(collector, "BM_MsgSend/2/");
    if (pulse_send > 0 && send2 > 0)
        printf("a pulse then a send: %.2f us, a send alone %.2f us\n", pulse_send / 1e3,
               send2 / 1e3);
    for (const char* size : {"1048576", "16777216"}) {
        const double r = forked::Find(collector, std::string("BM_RawStream/") + size + "/");
        const double k = forked::Find(collector, std::string("BM_MsgRead/") + size + "/0/");
        if (r > 0 && k > 0)
            printf("transfer of %s bytes: MsgRead bandwidth is %.2f of a raw stream's\n", size,
                   r / k);
    }
    const double one = forked::Find(collector, "BM_MsgRead/16777216/0/"),
                 pieces = forked::Find(collector, "BM_MsgRead/16777216/1/"),
                 copy = forked::Find(collector, "BM_Memcpy/16777216/");
    if (one > 0 && copy > 0)
        printf("16 MiB: one MsgRead runs at %.2f of an in-process memcpy (bar: >= 0.9)\n",
               copy / one);
    if (one > 0 && pieces > 0)
        printf("16 MiB in 64 KiB reads: %.2f of one read (bar: >= 0.8)\n", one / pieces);
    const double bare = forked::Find(collector, "BM_MsgSendMonitored/0/0/"),
                 reading = forked::Find(collector, "BM_MsgSendMonitored/1/1/"),
                 stalled = forked::Find(collector, "BM_MsgSendMonitored/16/0/");
    if (bare > 0 && reading > 0 && stalled > 0)
        printf(
            "round trip with monitors: none %.2f us; one reading %.2f (%.2fx), 16 stalled %.2f "
            "(%.2fx) (bar: <= 1.5x)\n",
            bare / 1e3, reading / 1e3, reading / bare, stalled / 1e3, stalled / bare);
    for (const char* misaligned : {"0", "1"}) {
        const auto copy = [&](uint32_t op) {
            return forked::Find(collector,
                                "BM_BulkCopy/" + std::to_string(op) + "/" + misaligned + "/");
        };
        const double msg_read = copy(kCopyMsgRead), readv = copy(kCopyReadv),
                     msg_write = copy(kCopyMsgWrite), writev = copy(kCopyWritev);
        const auto gbps = [](double ns) { return static_cast<double>(kCopyBytes) / ns; };
        if (msg_read > 0 && readv > 0 && msg_write > 0 && writev > 0)
            printf(
                "16 MiB into a %s buffer: MsgRead %.2f GB/s, %.2f of process_vm_readv's %.2f; "
                "MsgWrite %.2f GB/s, "
                "%.2f of process_vm_writev's %.2f (bar: >= 0.9)\n",
                misaligned[0] == '0' ? "page-aligned" : "misaligned (16 bytes past a page)",
                gbps(msg_read), readv / msg_read, gbps(readv), gbps(msg_write), writev / msg_write,
                gbps(writev));
    }
    IdleCosts();
    return 0;
}
