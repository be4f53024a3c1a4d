#include "state.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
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
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) pthread_mutex_init(mu.native_handle(), &attr);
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
    for (auto& c : s.conns) c.second->phase = Phase::kClosed;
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

bool ServerConn::Enter(Phase next) {
    bool allowed = false;
    switch (phase) {
    case Phase::kGreeting:
        allowed = next == Phase::kIdle || next == Phase::kClosed;
        break;
    case Phase::kIdle:
        allowed = next == Phase::kFast || next == Phase::kSocket || next == Phase::kClosed;
        break;
    case Phase::kFast:
        allowed = next == Phase::kFastBySocket || next == Phase::kIdle || next == Phase::kClosed;
        break;
    case Phase::kFastBySocket:
    case Phase::kSocket:
        allowed = next == Phase::kIdle || next == Phase::kClosed;
        break;
    case Phase::kClosed:
        break;
    }
    if (allowed) phase = next;
    return allowed;
}

bool ServerConn::ClientAlive() const {
    if (link.PeerGone()) return false;
    if (!pidfd || pidfd->get() == -1) return true;
    // A pidfd turns readable when its process ends; until then the pid is
    // that process's, whoever else holds the connection.
    pollfd p{pidfd->get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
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

// What a pidfd's process is beyond its pid: where pidfds live in their own
// file system, each process has an inode of its own there.  0 elsewhere.
uint64_t ProcessIdentity(int pidfd) {
    constexpr long kPidfsMagic = 0x50494446;
    struct statfs fs;
    struct stat st;
    if (pidfd == -1 || fstatfs(pidfd, &fs) == -1 || fs.f_type != kPidfsMagic || fstat(pidfd, &st) == -1) return 0;
    return static_cast<uint64_t>(st.st_ino);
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

namespace {

// The descriptors the server's clients' connections may take in all:
// what RLIMIT_NOFILE leaves beside the server's own.
long DescriptorRoom() {
    rlimit lim;
    constexpr rlim_t kMost = rlim_t{1} << 30;
    const rlim_t nofile = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min(lim.rlim_cur, kMost) : kMost;
    return static_cast<long>(nofile) - kOwnDescriptors;
}

// The limits for users other than the server's own and root now: the
// configured ones, shrunk to what the descriptor limit lets connections
// take, so that however low it is, those users stop while the reserve's
// descriptors are still free.
ConnectionLimits OthersLimits(const ConnectionLimits& configured, long room) {
    ConnectionLimits l = configured;
    const long fit = room / kDescriptorsPerConnection;
    if (fit >= l.total) return l;
    l.total = fit > 1 ? static_cast<int>(fit) : 1;
    l.reserve = std::max(1, l.total / 16);
    l.per_uid = l.per_uid_set ? std::min(l.per_uid, l.total) : std::max(1, l.total / 2);
    return l;
}

}  // namespace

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

Channel::~Channel() {
    names::Forget(&claim);
}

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

namespace {

// A fresh scoid of `chid` for client process `pid`.
int NewScoid(int chid, pid_t pid) {
    State& s = St();
    while (s.scoids.count(s.next_scoid) != 0 || s.next_scoid <= 0 ||
           s.next_scoid >= static_cast<int>(_NTO_SIDE_CHANNEL))
        s.next_scoid = (s.next_scoid <= 0 || s.next_scoid >= static_cast<int>(_NTO_SIDE_CHANNEL))
                           ? 1
                           : s.next_scoid + 1;
    const int scoid = s.next_scoid++;
    Scoid fresh;
    fresh.chid = chid;
    fresh.pid = pid;
    s.scoids.emplace(scoid, std::move(fresh));
    return scoid;
}

}  // namespace

int AddServerConn(const std::shared_ptr<Channel>& ch, int fd, pid_t pid, uid_t uid, bool hello,
                  int event_fd, int pidfd, std::shared_ptr<ServerConn>* out) {
    State& s = St();
    const ConnectionLimits& limits = Limits();
    // The server's own user and root keep a reserve that others cannot
    // take, in connections and in descriptors (of all channels together),
    // and no other user takes more than its share.
    const bool privileged = uid == geteuid() || uid == 0;
    bool others_may = true;
    if (!privileged) {
        const long room = DescriptorRoom();
        const ConnectionLimits others = OthersLimits(limits, room);
        const auto mine = ch->per_uid.find(uid);
        const int held = mine == ch->per_uid.end() ? 0 : mine->second;
        // At most: a socket per connection, an event socket and a pidfd per
        // client process.
        const long descriptors = static_cast<long>(s.conns.size()) + 2 * static_cast<long>(s.scoids.size());
        others_may = held < others.per_uid && ch->connections < others.total - others.reserve &&
                     descriptors + kDescriptorsPerConnection * (1L + others.reserve) <= room;
    }
    if (ch->connections >= limits.total || static_cast<int>(s.conns.size()) >= kMaxServerConns || !others_may) {
        close(fd);
        if (event_fd != -1) close(event_fd);
        if (pidfd != -1) close(pidfd);
        errno = EAGAIN;
        return -1;
    }
    int rcvid = s.next_rcvid;
    while (rcvid <= 0 || s.conns.count(rcvid) != 0) rcvid = rcvid <= 0 || rcvid == INT32_MAX ? 1 : rcvid + 1;
    s.next_rcvid = rcvid == INT32_MAX ? 1 : rcvid + 1;

    auto c = std::make_shared<ServerConn>();
    c->link.Reset(fd);
    c->rcvid = rcvid;
    c->chid = ch->chid;
    c->pid = pid;
    c->uid = uid;
    if (hello) c->Enter(Phase::kIdle);

    // All connections of one client process to a channel share a scoid:
    // the same pid, and where the kernel tells, the same process (not one
    // that took the pid of a client whose connections outlived it).  A
    // peer whose pid our namespace cannot see (pid 0) is told apart from
    // no other: it gets a scoid of its own.
    const uint64_t process = ProcessIdentity(pidfd);
    int scoid = 0;
    for (auto& [id, sc] : s.scoids)
        if (pid > 0 && sc.chid == ch->chid && sc.pid == pid && sc.process == process && !sc.disconnected &&
            !sc.own) {
            scoid = id;
            break;
        }
    if (scoid == 0) {
        scoid = NewScoid(ch->chid, pid);
        Scoid& fresh = s.scoids[scoid];
        fresh.process = process;
        if (pidfd != -1) fresh.pidfd = std::make_shared<OwnedFd>();
        if (fresh.pidfd) fresh.pidfd->reset(pidfd);
    } else if (pidfd != -1) {
        close(pidfd);  // the process's own is kept already
    }
    Scoid& shared = s.scoids[scoid];
    shared.refs++;
    c->scoid = scoid;
    c->pidfd = shared.pidfd;

    if (ch->waiter.Add(fd, MakeTag(kTagConn, rcvid)) == -1) {
        const int e = errno;
        c->phase = Phase::kClosed;  // its destructor closes fd
        if (event_fd != -1) close(event_fd);
        if (--s.scoids[scoid].refs == 0) s.scoids.erase(scoid);
        errno = e;
        return -1;
    }
    SetEventSocket(*c, event_fd);
    s.conns[rcvid] = c;
    ch->connections++;
    ch->per_uid[uid]++;
    // Published: the clients' connections, not those of the server's own
    // timers and events.
    c->own = hello;
    if (c->own) ch->own_connections++;
    names::published::SetConnections(ch->claim.record, ch->connections - ch->own_connections);
    if (out) *out = c;
    return 0;
}

void GiveOwnScoid(ServerConn& c) {
    State& s = St();
    auto old = s.scoids.find(c.scoid);
    if (old != s.scoids.end() && --old->second.refs == 0) s.scoids.erase(old);
    c.scoid = NewScoid(c.chid, c.pid);
    Scoid& own = s.scoids[c.scoid];
    own.own = true;
    own.refs = 1;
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

bool QueuePulse(Channel& ch, int code, int value, int scoid, const PulseSender& from) {
    if (ch.pending.size() >= static_cast<size_t>(kMaxPendingPulses)) return false;
    ch.pending.push_back({MakePulse(code, value, scoid), from});
    // The receiving thread looks at the queue before it waits; any other
    // thread must wake it.
    if (!ReceivingOn(ch)) Ring(ch);
    return true;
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

void CloseServerConn(const std::shared_ptr<ServerConn>& c) {
    State& s = St();
    const bool greeted = c->greeted();
    if (c->unanswered && c->pending()) {
        s.unanswered_gone.push_back(c->rcvid);
        if (s.unanswered_gone.size() > kMaxUnansweredGone) s.unanswered_gone.pop_front();
    }
    if (!c->Enter(Phase::kClosed)) return;
    c->closed.store(true, std::memory_order_relaxed);
    auto it = s.conns.find(c->rcvid);
    if (it != s.conns.end() && it->second == c) s.conns.erase(it);
    // Wake the client at once; the descriptor itself goes with the last
    // reference (a thread may still be reading it).
    c->link.Hangup();
    auto ch = s.channels.find(c->chid);
    if (ch != s.channels.end()) {
        ch->second->waiter.Remove(c->link.fd());
        ch->second->connections--;
        if (c->own) ch->second->own_connections--;
        names::published::SetConnections(ch->second->claim.record,
                                         ch->second->connections - ch->second->own_connections);
        auto held = ch->second->per_uid.find(c->uid);
        if (held != ch->second->per_uid.end() && --held->second == 0) ch->second->per_uid.erase(held);
    }
    auto sc = s.scoids.find(c->scoid);
    if (sc == s.scoids.end() || --sc->second.refs > 0) return;
    // A peer that never introduced itself was never a client (a probe).
    const bool report = greeted && ch != s.channels.end() && !ch->second->destroyed &&
                        (ch->second->flags & _NTO_CHF_DISCONNECT) && !sc->second.disconnected;
    if (report) {
        // The scoid stays reserved until the server detaches it.
        sc->second.disconnected = true;
        sc->second.events.reset();
        QueuePulse(*ch->second, _PULSE_CODE_DISCONNECT, 0, c->scoid);
    } else if (!sc->second.disconnected) {
        s.scoids.erase(sc);
    }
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
    if (ch->second->waiter.Watch(c->link.fd(), MakeTag(kTagConn, c->rcvid), !parked) == 0) c->parked = parked;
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
