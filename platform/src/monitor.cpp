// Monitors: an administrator's view of a channel's traffic (msgkit/monitor.h).
//
// A monitor's hello (role kHelloMonitor) arrives on an ordinary connection;
// the server answers it with one end of a fresh socket pair and a sealed
// shared ring, and closes the connection, which was never a client (no
// disconnect pulse).  The server writes each record into the ring with
// plain stores and makes a system call only to wake a monitor that said it
// sleeps; a monitor that keeps up takes records in batches, and a record
// that finds the ring full is dropped and counted.  The socket pair tells
// each side when the other has gone.
#include <msgkit/monitor.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "monitor.h"
#include "names.h"
#include "state.h"
#include "transport.h"
#include "wire.h"

namespace ipc::monitor {
namespace {

// --- the ring, shared by the server (writer) and one monitor (reader) -------

// What the monitor said before it waited; the server clears it when it
// wakes the monitor, so a sleeping monitor costs at most one wake.
constexpr uint32_t kAwake = 0;
constexpr uint32_t kAsleep = 1;  // wake me at the next record
constexpr uint32_t kDozing = 2;  // I look again soon: wake me only when the ring is half full

// The ring's control words, each side's on its own cache line; the records
// follow at kDataOffset.  Positions count bytes since the start and never
// wrap; a record takes Footprint(caplen) bytes, 8-byte aligned, and may run
// over the ring's end.
struct Control {
    alignas(64) std::atomic<uint64_t> head{0};  // written by the server
    alignas(64) std::atomic<uint64_t> tail{0};  // written by the monitor
    std::atomic<uint32_t> waiting{kAwake};      // the monitor's, cleared by the server
    std::atomic<uint32_t> closed{0};            // the monitor let go (monitor_close)
};
constexpr size_t kDataOffset = 4096;
static_assert(sizeof(Control) <= kDataOffset, "the control words fit their page");

// Records are small; the ring holds thousands of them, and at least eight
// of the largest.
constexpr size_t kRingMin = 256 * 1024;
constexpr size_t kRingMax = 1024 * 1024;

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

size_t Footprint(size_t caplen) { return (sizeof(monitor_record) + caplen + 7) & ~size_t{7}; }

size_t RingBytes(size_t snaplen) {
    size_t bytes = kRingMin;
    while (bytes < 8 * Footprint(snaplen)) bytes *= 2;
    return bytes;
}

// A mapping of the ring file: `data` holds `capacity` bytes (a power of two).
struct Ring {
    Control* control = nullptr;
    char* data = nullptr;
    size_t capacity = 0;
    size_t Size() const { return kDataOffset + capacity; }
    void Unmap() {
        if (control != nullptr) munmap(control, Size());
        control = nullptr;
    }
};

bool MapRing(int fd, size_t capacity, Ring* ring) {
    void* p = mmap(nullptr, kDataOffset + capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    ring->control = static_cast<Control*>(p);
    ring->data = static_cast<char*>(p) + kDataOffset;
    ring->capacity = capacity;
    return true;
}

// Copies `n` bytes to ring position `at`, over the end where it must.
void CopyIn(const Ring& ring, uint64_t at, const void* from, size_t n) {
    if (n == 0) return;  // `from` may be null then
    const size_t i = static_cast<size_t>(at & (ring.capacity - 1));
    const size_t first = std::min(n, ring.capacity - i);
    memcpy(ring.data + i, from, first);
    if (n > first) memcpy(ring.data, static_cast<const char*>(from) + first, n - first);
}

void CopyOut(const Ring& ring, uint64_t at, void* to, size_t n) {
    if (n == 0) return;  // `to` may be null then
    const size_t i = static_cast<size_t>(at & (ring.capacity - 1));
    const size_t first = std::min(n, ring.capacity - i);
    memcpy(to, ring.data + i, first);
    if (n > first) memcpy(static_cast<char*>(to) + first, ring.data, n - first);
}

// --- the server's side ------------------------------------------------------

using detail::St;

// Monitors a process holds at most, on all its channels: each costs a
// descriptor and a ring.
constexpr size_t kMaxTaps = 16;

// A full ring makes the server look whether its monitor still lives at the
// first record it drops and then at every this many.
constexpr uint32_t kLookEvery = 16384;

struct Tap {
    int chid = 0;
    int fd = -1;
    size_t snaplen = 0;
    uint32_t dropped = 0;
    Ring ring;
    uint64_t head = 0;  // the server's own: what the ring says is the monitor's to read only
    uint64_t tail = 0;  // the monitor's, as last seen
};

// A message seen on a tapped channel, until its answer.
struct Seen {
    int rcvid = 0;
    uint64_t time_ns = 0;  // the message record's
    uint64_t serial = 0;   // messages seen before it, and it
    uint16_t type = 0;
};
// Messages kept unanswered at most: held ones of clients that went away
// would else pile up.
constexpr size_t kSeenMax = 4096;

// Messages seen so far on tapped channels, counted under T().mu.
std::atomic<uint64_t> messages_seen{0};

// Taken after St().mu where both are held, never before it.
struct Table {
    std::mutex mu;
    std::vector<Tap> list;
    std::vector<Seen> seen;
};

Table& T() {
    static Table* table = new Table;  // never destroyed: exit hooks may still reply
    return *table;
}

// A forked child serves nobody's monitors.
void AtForkPrepare() { T().mu.lock(); }
void AtForkParent() { T().mu.unlock(); }
void AtForkChild() {
    Table& t = T();
    new (&t.mu) std::mutex();
    for (Tap& tap : t.list) {
        close(tap.fd);
        tap.ring.Unmap();
    }
    t.list.clear();
    t.seen.clear();
    taps.store(0, std::memory_order_relaxed);
}

uint64_t WallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether the kernel keeps its own time by the time stamp counter: then the
// counter runs steadily on every CPU, and so may a record's stamp.
bool SteadyCounter() {
#if defined(__x86_64__)
    static const bool steady = [] {
        char name[16] = {};
        const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                            O_RDONLY | O_CLOEXEC);
        if (fd == -1) return false;
        const ssize_t n = read(fd, name, sizeof name - 1);
        close(fd);
        return n >= 3 && strncmp(name, "tsc", 3) == 0;
    }();
    return steady;
#else
    return false;
#endif
}

// The wall clock (nanoseconds since the epoch) for a record's stamp.  Two
// stamps a round trip are a good part of what a monitor costs the server:
// where the counter is steady, a stamp is the counter read against the
// clock as it was at most a millisecond before (a few tens of nanoseconds
// off at worst, and a step of the clock is seen within that millisecond).
uint64_t Stamp() {
#if defined(__x86_64__)
    if (!SteadyCounter()) return WallNs();
    thread_local uint64_t base_tsc = 0, base_ns = 0, span = 0;
    thread_local double ns_per_tick = 0;
    const uint64_t tsc = __rdtsc();
    if (ns_per_tick > 0 && tsc - base_tsc < span)
        return base_ns + static_cast<uint64_t>(static_cast<double>(tsc - base_tsc) * ns_per_tick);
    const uint64_t ns = WallNs();
    const uint64_t after = __rdtsc();
    constexpr uint64_t kMillisecond = 1000000;
    if (base_tsc == 0 || ns < base_ns || after <= base_tsc) {
        base_tsc = after;
        base_ns = ns;
    } else if (ns - base_ns >= kMillisecond) {
        ns_per_tick = static_cast<double>(ns - base_ns) / static_cast<double>(after - base_tsc);
        span = static_cast<uint64_t>(static_cast<double>(kMillisecond) / ns_per_tick);
        base_tsc = after;
        base_ns = ns;
    }
    return ns;
#else
    return WallNs();
#endif
}

// Closes tap `i`; T().mu held.
void Remove(Table& t, size_t i) {
    close(t.list[i].fd);
    t.list[i].ring.Unmap();
    t.list.erase(t.list.begin() + static_cast<long>(i));
    if (taps.fetch_sub(1, std::memory_order_relaxed) == 1) t.seen.clear();
}

bool HasTap(const Table& t, int chid) {
    return std::any_of(t.list.begin(), t.list.end(),
                       [chid](const Tap& tap) { return tap.chid == chid; });
}

// Reads the monitor's tail again; false when it is one the monitor never
// had (behind what it took before, or past what was written).
bool LookAtTail(Tap& tap) {
    const uint64_t tail = tap.ring.control->tail.load(std::memory_order_acquire);
    if (tail < tap.tail || tail > tap.head) return false;
    tap.tail = tail;
    return true;
}

// Writes `rec` and the first bytes of `data` into `tap`'s ring.  False
// when the monitor is gone (or broke the ring): the caller lets it go.
bool Write(Tap& tap, monitor_record rec, const iovec* data, int parts, size_t avail) {
    Control& control = *tap.ring.control;
    if (control.closed.load(std::memory_order_relaxed) != 0) return false;
    rec.caplen = static_cast<uint32_t>(std::min(avail, tap.snaplen));
    const size_t need = Footprint(rec.caplen);
    // The monitor's tail is read again only when the one seen last leaves
    // no room: its cache line then seldom moves between the two.
    if (tap.ring.capacity - (tap.head - tap.tail) < need && !LookAtTail(tap)) return false;
    const uint64_t used = tap.head - tap.tail;
    if (tap.ring.capacity - used < need) {
        // Full: lost and counted.  A stalled monitor is looked at now and
        // then, so that one that died does not hold its place for ever.
        const bool look = tap.dropped % kLookEvery == 0;
        tap.dropped += tap.dropped < UINT32_MAX ? 1 : 0;
        return !(look && transport::PeerGone(tap.fd));
    }
    rec.dropped = tap.dropped;
    CopyIn(tap.ring, tap.head, &rec, sizeof rec);
    uint64_t at = tap.head + sizeof rec;
    size_t left = rec.caplen;
    for (int i = 0; i < parts && left > 0; ++i) {
        const size_t n = std::min(left, data[i].iov_len);
        CopyIn(tap.ring, at, data[i].iov_base, n);
        at += n;
        left -= n;
    }
    tap.head += need;
    tap.dropped = 0;
    control.head.store(tap.head, std::memory_order_release);
    // The next record's lines, owned by the time it comes, so that no
    // fence or unlock waits for them.
    const size_t next = static_cast<size_t>(tap.head & (tap.ring.capacity - 1));
    __builtin_prefetch(tap.ring.data + next, 1);
    __builtin_prefetch(tap.ring.data + ((next + 64) & (tap.ring.capacity - 1)), 1);
    // Pairs with the monitor's store of `waiting` before its last look at
    // the head: one of the two sees the other's.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t waiting = control.waiting.load(std::memory_order_relaxed);
    if (waiting == kAwake) return true;
    if (waiting == kDozing) {
        // Half full by the tail seen last, perhaps not by the monitor's own.
        if (tap.head - tap.tail < tap.ring.capacity / 2) return true;
        if (!LookAtTail(tap)) return false;
        if (tap.head - tap.tail < tap.ring.capacity / 2) return true;
    }
    if (control.waiting.exchange(kAwake) == kAwake) return true;
    const char wake = 0;
    return send(tap.fd, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 || errno == EAGAIN ||
           errno == EINTR;
}

// Records `rec` for every monitor of `chid`; T().mu held.
void Publish(Table& t, int chid, const monitor_record& rec, const iovec* data, int parts,
             size_t avail) {
    for (size_t i = t.list.size(); i-- > 0;) {
        Tap& tap = t.list[i];
        if (tap.chid != chid) continue;
        // A ring too full for this record by the tail seen last, whose
        // monitor has given back nothing since (nor let go), is still too
        // full: counted at once, which is what stalled monitors cost.
        if (tap.dropped != 0 && tap.dropped % kLookEvery != 0 && tap.dropped < UINT32_MAX &&
            tap.ring.capacity - (tap.head - tap.tail) < Footprint(std::min(avail, tap.snaplen))) {
            const Control& control = *tap.ring.control;
            if (control.tail.load(std::memory_order_acquire) == tap.tail &&
                control.closed.load(std::memory_order_relaxed) == 0) {
                ++tap.dropped;
                continue;
            }
        }
        if (!Write(tap, rec, data, parts, avail)) Remove(t, i);
    }
}

// A ring for a monitor taking `snaplen` bytes of payload: its file, sealed
// so that the monitor can neither shrink it under the server nor grow it,
// and the server's mapping.  -1 with errno.
int CreateRing(size_t snaplen, Ring* ring) {
    const size_t capacity = RingBytes(snaplen);
    const int fd = memfd_create("msgkit-monitor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd == -1) return -1;
    if (ftruncate(fd, static_cast<off_t>(kDataOffset + capacity)) == -1 ||
        fcntl(fd, F_ADD_SEALS, kSeals) == -1 || !MapRing(fd, capacity, ring)) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    new (ring->control) Control;
    return fd;
}

// The snaplen a hello asks for, in decimal; false when it is not one.
bool ParseSnaplen(const std::string& said, size_t* snaplen) {
    if (said.empty() || said.size() > 6) return false;
    size_t v = 0;
    for (char ch : said) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<size_t>(ch - '0');
    }
    if (v > MONITOR_SNAPLEN_MAX) return false;
    *snaplen = v;
    return true;
}

}  // namespace

std::atomic<int> taps{0};

void Adopt(const std::shared_ptr<detail::ServerConn>& c, const std::string& said) {
    static std::once_flag forks;
    std::call_once(forks, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
    size_t snaplen = 0;
    if (!ParseSnaplen(said, &snaplen)) {
        detail::CloseServerConn(c);  // breaks the protocol
        return;
    }
    // The kernel's credentials, checked at accept against the server's
    // administrators, decide: the hello only asks.
    int err = c->admin ? 0 : EPERM;
    int fds[2] = {-1, -1};
    int ring_fd = -1;
    Ring ring;
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (err == 0 && t.list.size() >= kMaxTaps) err = EAGAIN;
    if (err == 0 && transport::EventPair(fds) == -1) err = errno;
    if (err == 0 && (ring_fd = CreateRing(snaplen, &ring)) == -1) err = errno;
    if (err != 0) {
        const wire::Header no{wire::kError, static_cast<uint32_t>(err), 0, 0};
        c->link.Send(no, nullptr, 0, MSG_DONTWAIT);
        for (int fd : fds)
            if (fd != -1) close(fd);
    } else {
        const wire::Header yes{wire::kReply, 0, 0, 0};
        if (c->link.Send(yes, nullptr, 0, MSG_DONTWAIT, fds[1], true, ring_fd) == 0) {
            Tap tap;
            tap.chid = c->chid;
            tap.fd = fds[0];
            tap.snaplen = snaplen;
            tap.ring = ring;
            t.list.push_back(tap);
            taps.fetch_add(1, std::memory_order_relaxed);
        } else {
            close(fds[0]);
            ring.Unmap();
        }
        close(fds[1]);
        close(ring_fd);
    }
    detail::CloseServerConn(c);  // still greeting: never a client, no pulse
}

void Received(int chid, int r, const void* msg, size_t bytes, const _msg_info* info) {
    monitor_record rec{};
    size_t avail = 0;
    if (info != nullptr) {
        rec.pid = info->pid;
        rec.uid = info->uid;
        rec.scoid = info->scoid;
        rec.flags = (info->flags & MSG_INFO_ADMIN) ? MONITOR_ADMIN : 0;
        rec.priority = info->priority;
    }
    if (r > 0) {
        rec.kind = MONITOR_MESSAGE;
        rec.rcvid = r;
        if (info != nullptr) {
            rec.length = static_cast<uint32_t>(info->srcmsglen);
            rec.capacity = static_cast<uint32_t>(info->dstmsglen);
            avail = static_cast<size_t>(info->msglen);
        } else {
            // The caller asked for no description: the connection tells.
            std::lock_guard<std::mutex> lock(St().mu);
            const auto c = detail::FindRcvid(r);
            if (!c) return;
            rec.pid = c->pid;
            rec.uid = c->uid;
            rec.scoid = c->scoid;
            rec.flags = c->admin ? MONITOR_ADMIN : 0;
            rec.priority = static_cast<int16_t>(c->priority);
            rec.length = c->srclen;
            rec.capacity = c->replycap;
            avail = std::min({static_cast<size_t>(c->srclen), bytes, wire::kInlineMax});
        }
        if (avail >= sizeof rec.type) memcpy(&rec.type, msg, sizeof rec.type);
    } else {
        _pulse p;
        memcpy(&p, msg, sizeof p);
        rec.kind = MONITOR_PULSE;
        rec.code = p.code;
        rec.status = p.value.sival_int;
        rec.scoid = p.scoid;
        rec.length = sizeof p;
        if (info == nullptr && p.scoid > 0) {
            std::lock_guard<std::mutex> lock(St().mu);
            for (const auto& [id, c] : St().conns)
                if (c->scoid == p.scoid && c->chid == chid) {
                    rec.pid = c->pid;
                    rec.uid = c->uid;
                    rec.flags = c->admin ? MONITOR_ADMIN : 0;
                    break;
                }
        }
    }
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!HasTap(t, chid)) return;
    rec.time_ns = Stamp();
    if (r > 0) {
        const uint64_t serial = messages_seen.load(std::memory_order_relaxed) + 1;
        messages_seen.store(serial, std::memory_order_relaxed);
        const Seen seen{r, rec.time_ns, serial, rec.type};
        const auto it =
            std::find_if(t.seen.begin(), t.seen.end(), [r](const Seen& s) { return s.rcvid == r; });
        if (it != t.seen.end()) {
            *it = seen;
        } else {
            if (t.seen.size() >= kSeenMax) t.seen.erase(t.seen.begin());
            t.seen.push_back(seen);
        }
    }
    const iovec data{const_cast<void*>(msg), avail};
    Publish(t, chid, rec, &data, 1, avail);
}

void Answer::Begin(int rcvid, uint8_t kind, int value) {
    tapped_ = true;
    rec_.kind = kind;
    rec_.status = value;
    rec_.rcvid = rcvid;
    rec_.length = static_cast<uint32_t>(len_);
    rec_.time_ns = Stamp();  // the answer goes now
    seen_before_ = messages_seen.load(std::memory_order_relaxed);
}

void Answer::End() {
    rec_.pid = c_.pid;
    rec_.uid = c_.uid;
    rec_.scoid = c_.scoid;
    rec_.flags |= c_.admin ? MONITOR_ADMIN : 0;
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!HasTap(t, c_.chid)) return;
    // Another thread may have received the client's next message, with the
    // same receive id, since the answer went: a message seen after it is
    // not the one answered.
    const int rcvid = rec_.rcvid;
    const auto it = std::find_if(t.seen.begin(), t.seen.end(),
                                 [rcvid](const Seen& s) { return s.rcvid == rcvid; });
    if (it != t.seen.end() && it->serial <= seen_before_) {
        rec_.type = it->type;
        // One clock for both stamps, read once a record: a step of the
        // wall clock between the two at worst shows a wrong time taken.
        rec_.server_ns = rec_.time_ns > it->time_ns ? rec_.time_ns - it->time_ns : 0;
        rec_.flags |= MONITOR_TIMED;
        *it = t.seen.back();
        t.seen.pop_back();
    }
    Publish(t, c_.chid, rec_, data_, parts_, len_);
}

void ChannelGone(int chid) {
    if (!Tapping()) return;
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    for (size_t i = t.list.size(); i-- > 0;)
        if (t.list[i].chid == chid) Remove(t, i);
}

// --- the monitor's side -----------------------------------------------------

namespace {

// How long a monitor that just took records waits before it looks again
// without asking to be woken: records that come meanwhile cost the server
// no system call, and a live view lags by no more than this.
constexpr int kDozeMs = 1;

struct Reader {
    std::mutex mu;  // one reader at a time takes from the ring
    int fd = -1;
    Ring ring;
    uint64_t tail = 0;   // taken so far
    uint64_t head = 0;   // the server's, as last seen
    uint64_t given = 0;  // the tail the server was last given
    bool busy = false;   // the last look found records: doze before sleeping
    bool hung = false;   // the server has gone: what is left in the ring, then the end
    ~Reader() { ring.Unmap(); }
};

std::mutex readers_mu;
std::map<int, std::shared_ptr<Reader>>& Readers() {
    static auto* readers = new std::map<int, std::shared_ptr<Reader>>;  // outlives exit hooks
    return *readers;
}

// Bumped by every open and close of a monitor in this process.
std::atomic<uint64_t> readers_changed{0};

// The reader of `fd`, or null.  A thread that reads one monitor finds it
// again without a lock while no monitor came or went meanwhile; the one it
// holds stays mapped until then, whoever closes it.
Reader* FindReader(int fd) {
    thread_local struct {
        int fd = -1;
        uint64_t changed = 0;
        std::shared_ptr<Reader> reader;
    } last;
    const uint64_t changed = readers_changed.load(std::memory_order_acquire);
    if (last.reader && last.fd == fd && last.changed == changed) return last.reader.get();
    std::lock_guard<std::mutex> lock(readers_mu);
    const auto it = Readers().find(fd);
    last.fd = fd;
    last.changed = changed;
    last.reader = it == Readers().end() ? nullptr : it->second;
    return last.reader.get();
}

// Maps the ring the server passed, if it is one: sealed (so that the
// server cannot shrink it under us) and of a size a ring has.
bool TakeRing(int ring_fd, Ring* ring) {
    struct stat st;
    const int seals = fcntl(ring_fd, F_GET_SEALS);
    if (seals == -1 || (seals & kSeals) != kSeals || fstat(ring_fd, &st) == -1 ||
        !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kDataOffset + kRingMin) ||
        st.st_size > static_cast<off_t>(kDataOffset + kRingMax))
        return false;
    const size_t capacity = static_cast<size_t>(st.st_size) - kDataOffset;
    if ((capacity & (capacity - 1)) != 0) return false;
    return MapRing(ring_fd, capacity, ring);
}

constexpr ssize_t kNothing = -2;

// The next record from the ring, or kNothing.  The server's head is read
// again only once the records it showed are taken, and the tail given back
// in steps, so that the two sides' cache lines seldom move.
ssize_t Take(Reader& r, monitor_record* record, void* payload, size_t size) {
    Control& control = *r.ring.control;
    if (r.tail == r.head) {
        if (r.given != r.tail) control.tail.store(r.given = r.tail, std::memory_order_release);
        r.head = control.head.load(std::memory_order_acquire);
        if (r.head == r.tail) return kNothing;
    }
    const uint64_t have = r.head - r.tail;
    if (have < sizeof *record || have > r.ring.capacity) {
        errno = EBADMSG;
        return -1;
    }
    CopyOut(r.ring, r.tail, record, sizeof *record);
    const size_t need = Footprint(record->caplen);
    if (record->caplen > MONITOR_SNAPLEN_MAX || need > have) {
        errno = EBADMSG;
        return -1;
    }
    const size_t n = std::min<size_t>(record->caplen, size);
    CopyOut(r.ring, r.tail + sizeof *record, payload, n);
    r.tail += need;
    if (r.tail - r.given >= r.ring.capacity / 8)
        control.tail.store(r.given = r.tail, std::memory_order_release);
    return static_cast<ssize_t>(n);
}

// Says how it waits (`how`), then waits at most `ms` for the server's wake
// or its end.  0, or -1 with errno (EINTR).
int Wait(Reader& r, uint32_t how, int ms) {
    Control& control = *r.ring.control;
    control.tail.store(r.given = r.tail, std::memory_order_release);
    control.waiting.store(how, std::memory_order_seq_cst);
    int ready = 0;
    pollfd p{r.fd, POLLIN, 0};
    if (control.head.load(std::memory_order_seq_cst) == r.tail) ready = poll(&p, 1, ms);
    const int e = errno;
    control.waiting.store(kAwake, std::memory_order_relaxed);
    if (ready == -1) {
        errno = e;
        return -1;
    }
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    char wakes[64];
    ssize_t n;
    while ((n = recv(r.fd, wakes, sizeof wakes, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) r.hung = true;
    return 0;
}

}  // namespace

}  // namespace ipc::monitor

namespace ipc {

int monitor_open(const char* name, size_t snaplen, int timeout_ms) {
    if (name == nullptr || snaplen > MONITOR_SNAPLEN_MAX || timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    names::Address to;
    if (names::Route(name, &to) == -1) return -1;
    if (!to.target.empty()) {  // through the gateway: another node's, or nobody's here
        errno = strchr(name, '/') != nullptr ? ENOTSUP : ENOENT;
        return -1;
    }
    const long started = transport::NowMs();
    const int fd = transport::Connect(to.path, timeout_ms);
    if (fd == -1) return -1;
    const std::string said =
        std::string(1, static_cast<char>(wire::kHelloMonitor)) + std::to_string(snaplen);
    const iovec payload{const_cast<char*>(said.data()), said.size()};
    const wire::Header hello{wire::kHello, 0, static_cast<uint32_t>(gettid()), 0};
    // A send that fails may follow a refusal at accept: the answer tells.
    transport::Send(fd, hello, &payload, 1, MSG_DONTWAIT);
    const long left = timeout_ms > 0 ? timeout_ms - (transport::NowMs() - started) : -1;
    const int ready =
        transport::WaitReadable(fd, timeout_ms > 0 ? static_cast<int>(std::max(left, 1L)) : -1);
    if (ready != 1) {
        const int e = ready == 0 ? ETIMEDOUT : errno;
        close(fd);
        errno = e;
        return -1;
    }
    wire::Header h{};
    int passed = -1, ring_fd = -1;
    ssize_t n;
    int tries = 0;
    // A server that hung up with our hello unread reports that once before
    // what it said.
    do n = transport::Receive(fd, &h, nullptr, 0, MSG_DONTWAIT, &passed, &ring_fd);
    while (n == -1 && errno == ECONNRESET && ++tries < 3);
    close(fd);
    if (n >= static_cast<ssize_t>(sizeof h) && h.kind == wire::kReply && h.a == 0 && passed != -1 &&
        ring_fd != -1) {
        auto reader = std::make_shared<monitor::Reader>();
        const bool mapped = monitor::TakeRing(ring_fd, &reader->ring);
        close(ring_fd);
        if (!mapped) {
            close(passed);
            errno = EBADMSG;
            return -1;
        }
        reader->fd = passed;
        std::lock_guard<std::mutex> lock(monitor::readers_mu);
        monitor::Readers()[passed] = reader;
        monitor::readers_changed.fetch_add(1, std::memory_order_release);
        return passed;
    }
    if (passed != -1) close(passed);
    if (ring_fd != -1) close(ring_fd);
    if (n >= static_cast<ssize_t>(sizeof h) && h.kind == wire::kError && h.a != 0) {
        errno = static_cast<int>(h.a);
        return -1;
    }
    // Hung up without a word: at its connection cap, or gone meanwhile.
    errno = names::LiveEntry(to.entry) ? EAGAIN : ENOENT;
    return -1;
}

ssize_t monitor_read(int fd, monitor_record* record, void* payload, size_t size, int timeout_ms) {
    if (record == nullptr || (payload == nullptr && size > 0)) {
        errno = EFAULT;
        return -1;
    }
    monitor::Reader* const reader = monitor::FindReader(fd);
    if (reader == nullptr) {
        errno = EBADF;
        return -1;
    }
    monitor::Reader& r = *reader;
    std::lock_guard<std::mutex> lock(r.mu);
    long deadline = -1;  // read only when it comes to a wait
    for (bool expired = false;;) {
        const ssize_t n = monitor::Take(r, record, payload, size);
        if (n != monitor::kNothing) {
            r.busy = n >= 0;
            return n;
        }
        if (r.hung) {
            errno = ESRCH;
            return -1;
        }
        if (expired) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (timeout_ms >= 0 && deadline == -1) deadline = transport::NowMs() + timeout_ms;
        const long left = timeout_ms >= 0 ? std::max(deadline - transport::NowMs(), 0L) : -1;
        const bool doze = r.busy;
        r.busy = false;
        const int ms = doze ? static_cast<int>(left >= 0 ? std::min<long>(left, monitor::kDozeMs)
                                                         : monitor::kDozeMs)
                            : static_cast<int>(left);
        if (monitor::Wait(r, doze ? monitor::kDozing : monitor::kAsleep, ms) == -1) return -1;
        expired = timeout_ms >= 0 && transport::NowMs() >= deadline;
    }
}

int monitor_close(int fd) {
    std::shared_ptr<monitor::Reader> reader;
    {
        std::lock_guard<std::mutex> lock(monitor::readers_mu);
        const auto it = monitor::Readers().find(fd);
        if (it != monitor::Readers().end()) {
            reader = it->second;
            monitor::Readers().erase(it);
            monitor::readers_changed.fetch_add(1, std::memory_order_release);
        }
    }
    // The server lets the monitor go at its next record.
    if (reader) reader->ring.control->closed.store(1, std::memory_order_relaxed);
    return close(fd) == -1 ? -1 : 0;
}

}  // namespace ipc
