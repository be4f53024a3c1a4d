#include "state.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <new>

#include "transport.h"

namespace ipc::detail {
namespace {

// Receiving threads and the threads that reply hold the lock for moments,
// hundreds of thousands of times a second: one that finds it taken spins a
// little before it sleeps (glibc's adaptive kind), rather than leave every
// later unlock a system call to wake it.
void MakeAdaptive(std::mutex& mu) {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0)
        pthread_mutex_init(mu.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
#else
    (void)mu;
#endif
}

// A forked child must not act on its parent's connections and names (and
// must not keep the parent's name lock alive): it starts with empty tables.
void AfterForkInChild() {
    State& s = St();
    new (&s.mu) std::mutex();
    MakeAdaptive(s.mu);
    for (auto& ch : s.channels) names::Forget(&ch.second->claim);
    s.channels.clear();
    s.coids.clear();
    for (auto& c : s.conns) c.second->ForceClose();
    s.conns.clear();
    s.scoids.clear();
    if (s.event_read != -1) close(s.event_read);
    if (s.event_write != -1) close(s.event_write);
    s.event_read = s.event_write = -1;
}

void Prepare() { St().mu.lock(); }
void Parent() { St().mu.unlock(); }

}  // namespace

State& St() {
    // Never destroyed: the exit hooks of a program may still call in.
    static State* state = [] {
        auto* s = new State;
        MakeAdaptive(s->mu);
        pthread_atfork(Prepare, Parent, AfterForkInChild);
        return s;
    }();
    return *state;
}

ClientConn::~ClientConn() {
    if (relay_events != -1) close(relay_events);
}

namespace {

int Setting(const char* name, int fallback, int most) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != '\0' || v < 1) return fallback;
    return v > most ? most : static_cast<int>(v);
}

}  // namespace

const ConnectionLimits& Limits() {
    static const ConnectionLimits limits = [] {
        ConnectionLimits l;
        l.total = Setting("MSGKIT_MAX_CONNECTIONS", kMaxConnectionsPerChannel, kMaxServerConns);
        l.per_uid = Setting("MSGKIT_MAX_PER_UID", l.total / 2, l.total);
        l.per_uid_set = Setting("MSGKIT_MAX_PER_UID", 0, l.total) != 0;
        l.reserve = l.total / 16 > 0 ? l.total / 16 : 1;
        return l;
    }();
    return limits;
}

void OwnedFd::reset(int fd) {
    if (fd_ != -1) close(fd_);
    fd_ = fd;
}

void SetEventSocket(const ServerConn& c, int event_fd) {
    auto sc = St().scoids.find(c.scoid);
    if (event_fd == -1) return;
    if (sc == St().scoids.end() || sc->second.events.get() != -1)
        close(event_fd);  // its process gave us one already
    else
        sc->second.events.reset(event_fd);
}

Channel::~Channel() { names::Forget(&claim); }

std::shared_ptr<ServerConn> FindRcvid(int rcvid) {
    State& s = St();
    if (rcvid <= 0) return nullptr;
    auto it = s.conns.find(rcvid);
    if (it == s.conns.end() || !it->second->open()) return nullptr;
    return it->second;
}

std::shared_ptr<Channel> FindChannel(int chid) {
    State& s = St();
    auto it = s.channels.find(chid);
    if (it == s.channels.end() || it->second->destroyed) return nullptr;
    return it->second;
}

uint32_t NodeNumber(const std::string& node) {
    State& s = St();
    for (size_t i = 0; i < s.nodes.size(); ++i)
        if (s.nodes[i] == node) return static_cast<uint32_t>(i + 1);
    s.nodes.push_back(node);
    return static_cast<uint32_t>(s.nodes.size());
}

_pulse MakePulse(int code, int value, int scoid) {
    _pulse p{};
    p.code = static_cast<int8_t>(code);
    p.value.sival_int = value;
    p.scoid = scoid;
    return p;
}

bool QueuePulse(Channel& ch, int code, int value, int scoid, const PulseSender& from, int priority,
                int lend) {
    if (ch.pending.size() >= static_cast<size_t>(kMaxPendingPulses)) return false;
    auto at = ch.pending.end();
    while (at != ch.pending.begin() && std::prev(at)->priority < priority) --at;
    ch.pending.insert(at, QueuedPulse{MakePulse(code, value, scoid), from, priority, lend});
    // The receiving thread looks at the queue before it waits; any other
    // thread must wake it.
    if (!ReceivingOn(ch)) Ring(ch);
    return true;
}

void NoteLent(Channel& ch, int lend) {
    if (lend <= 0 || lend < ch.ceiling) return;
    ch.ceiling = lend;
    ch.ceiling_ns = region::NowNs();
}

int CeilingOf(Channel& ch) {
    if (ch.ceiling > 0 && region::NowNs() - ch.ceiling_ns > kCeilingHoldNs) ch.ceiling = 0;
    return ch.ceiling;
}

void NoteSeen(Channel& ch, int priority) {
    if (priority > 0) ch.ranked_ns = region::NowNs();
}

bool Ranked(const Channel& ch) {
    if (ch.realtime_clients.load(std::memory_order_relaxed) > 0) return true;
    return ch.ranked_ns != 0 && region::NowNs() - ch.ranked_ns <= kCeilingHoldNs;
}

int NoChannelErrno(int chid) {
    // Channel ids count up and are not handed out again while the counter
    // runs: one below it was a channel.
    return chid > 0 && chid < St().next_chid ? EBADF : EINVAL;
}

void Ring(Channel& ch) {
    if (ch.rung.exchange(true) || ch.bell.get() == -1) return;
    const uint64_t one = 1;
    (void)!write(ch.bell.get(), &one, sizeof one);
}

void Unring(Channel& ch) {
    // Cleared first: a ring after this writes again, and is never lost.
    ch.rung.store(false);
    uint64_t count;
    (void)!read(ch.bell.get(), &count, sizeof count);
}

bool TakeStream(ServerConn& c, const wire::ClientFrame& f) {
    if (f.type != wire::ClientFrame::kStreamFrame || f.offset != c.stream_pos ||
        f.payload > c.stream_end - c.stream_pos)
        return false;
    c.stream_pos += static_cast<uint32_t>(f.payload);
    return true;
}

int EnsureEventSocket() {
    State& s = St();
    if (s.event_write != -1) return 0;
    int fds[2];
    if (transport::EventPair(fds) == -1) return -1;
    s.event_read = fds[0];
    s.event_write = fds[1];
    for (auto& ch : s.channels) RegisterEventSocket(*ch.second);
    return 0;
}

void RegisterEventSocket(Channel& ch) {
    State& s = St();
    if (s.event_read == -1) return;
    ch.waiter.Add(s.event_read, MakeTag(kTagEvents));
}

void Park(const std::shared_ptr<ServerConn>& c, bool parked) {
    if (c->parked == parked || !c->open()) return;
    auto ch = St().channels.find(c->chid);
    if (ch == St().channels.end()) return;
    if (ch->second->waiter.Watch(c->link.fd(), MakeTag(kTagConn, c->rcvid), !parked) == 0)
        c->parked = parked;
}

std::shared_ptr<ClientConn> FindCoid(int coid) {
    State& s = St();
    auto it = s.coids.find(coid);
    return it == s.coids.end() ? nullptr : it->second;
}

int AddCoid(int fd) {
    State& s = St();
    int n = s.next_coid;
    while (s.coids.count(static_cast<int>(_NTO_SIDE_CHANNEL) + n) != 0) n = (n + 1) & 0x3fffffff;
    s.next_coid = (n + 1) & 0x3fffffff;
    const int coid = static_cast<int>(_NTO_SIDE_CHANNEL) + n;
    s.coids[coid] = std::make_shared<ClientConn>(fd);
    return coid;
}

}  // namespace ipc::detail
