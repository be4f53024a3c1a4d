// The server's side of a connection: as a source of traffic (its hello, the
// frames on its socket and the requests in its region), and how it is
// added to and closed in the platform's tables.
#include "connection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "monitor.h"
#include "priority.h"
#include "sources.h"
#include "state.h"
#include "transport.h"

namespace ipc::detail {

namespace {

void FillInfo(_msg_info* info, const ServerConn& c, int msglen) {
    if (info == nullptr) return;
    memset(info, 0, sizeof *info);
    info->nd = c.nd;
    info->pid = c.pid;
    info->tid = c.tid;
    info->chid = c.chid;
    info->scoid = c.scoid;
    info->coid = c.client_coid;
    info->msglen = msglen;
    info->srcmsglen = static_cast<int32_t>(c.srclen);
    info->dstmsglen = static_cast<int32_t>(c.replycap);
    info->priority = static_cast<int16_t>(c.priority);
    info->uid = c.uid;
    info->gid = c.gid;
    info->flags = c.admin ? MSG_INFO_ADMIN : 0;
}

// A request waits behind this many frames at most (its pulses, an earlier
// message's unread stream): a client that claims more is lying.
constexpr int kMaxFramesAhead = 4096;

// What a message lends the thread that serves it: its sender's priority,
// when its client may lend at all.
void Lends(const ServerConn& c) { priority::Took(c.lends ? c.priority : 0, c.priority); }

// Pulses a client queued on its socket behind one just read, taken at once
// (at most this many, while the channel's queue has room), so that the
// channel's queue orders them by priority.
constexpr int kPulsesAhead = 256;

// A pulse read from `conn`'s socket joins the channel's queue.  False when
// the queue is full.
bool Queue(Channel& ch, ServerConn& conn, const wire::ClientFrame& f) {
    NoteSeen(ch, f.priority);
    const int lend = conn.lends ? std::min(f.priority, f.sender_priority) : 0;
    return QueuePulse(ch, f.code, f.value, conn.scoid, SenderOf(conn), f.priority, lend);
}

// Takes the pulses queued right behind the first on `conn`'s socket (its
// other frames stay there, in their order behind them).  False when one of
// them breaks the protocol.
bool TakePulsesAhead(Channel& ch, ServerConn& conn) {
    for (int i = 0; i < kPulsesAhead && ch.pending.size() < static_cast<size_t>(kMaxPendingPulses);
         ++i) {
        wire::Header h;
        if (conn.link.Peek(&h, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof h) ||
            h.kind != wire::kPulse)
            return true;
        const ssize_t n = conn.link.Receive(&h, nullptr, 0, MSG_DONTWAIT);
        if (n <= 0) return true;
        const wire::ClientFrame f = wire::DecodeClientFrame(h, static_cast<size_t>(n), sizeof h);
        if (f.type != wire::ClientFrame::kPulseFrame) return false;
        conn.pulses_taken++;
        Queue(ch, conn, f);
    }
    return true;
}

}  // namespace

namespace {

void Deliver(Channel& ch, std::deque<QueuedPulse>::iterator at, void* msg, _msg_info* info) {
    const QueuedPulse p = *at;
    ch.pending.erase(at);
    memcpy(msg, &p.pulse, sizeof p.pulse);
    PulseInfo(info, ch.chid, p.pulse.scoid, p.from, p.priority);
    priority::Took(p.lend, p.priority);
}

}  // namespace

int TakeQueuedPulse(Channel& ch, void* msg, _msg_info* info) {
    Deliver(ch, ch.pending.begin(), msg, info);
    return 0;
}

bool TakeQueuedPulseOf(Channel& ch, int rcvid, void* msg, _msg_info* info) {
    for (auto at = ch.pending.begin(); at != ch.pending.end(); ++at)
        if (at->from.rcvid == rcvid) {
            Deliver(ch, at, msg, info);
            return true;
        }
    return false;
}

void PulseInfo(_msg_info* info, int chid, int scoid, const PulseSender& from, int priority) {
    if (info == nullptr) return;
    memset(info, 0, sizeof *info);
    info->pid = from.pid;
    info->chid = chid;
    info->scoid = scoid;
    info->msglen = sizeof(_pulse);
    info->srcmsglen = sizeof(_pulse);
    info->priority = static_cast<int16_t>(priority);
    info->flags = from.admin ? MSG_INFO_ADMIN : 0;
    info->uid = from.uid;
    info->gid = from.gid;
}

void ReadHello(const std::shared_ptr<ServerConn>& c) {
    wire::Header h;
    int passed = -1;
    int region_fd = -1;
    char said[1 + wire::kHelloTextMax];
    const iovec payload{said, sizeof said};
    const ssize_t n = c->link.Receive(&h, &payload, 1, MSG_DONTWAIT, &passed, &region_fd);
    State& s = St();
    if (n == -1 && errno == EAGAIN) return;
    // The region is mapped only once its seals and size are checked.
    bool bad_region = false;
    if (region_fd != -1) {
        bad_region = c->fast.Attach(region_fd) == -1;
        close(region_fd);
    }
    const size_t copied = n > 0 ? std::min(static_cast<size_t>(n), sizeof h + sizeof said) : 0;
    wire::ClientFrame f =
        n > 0 ? wire::DecodeClientFrame(h, static_cast<size_t>(n), copied) : wire::ClientFrame{};
    if (f.type != wire::ClientFrame::kHelloFrame) f.payload = 0;
    // What the connection is for, when the hello says: a name opened
    // through the gateway, or a gateway's client of another node.
    const uint8_t role = f.payload > 0 ? static_cast<uint8_t>(said[0]) : 0;
    const std::string text = f.payload > 0 ? std::string(said + 1, f.payload - 1) : std::string();
    const bool bad_role =
        f.payload > 0 && ((role != wire::kHelloRouted && role != wire::kHelloFromNode &&
                           role != wire::kHelloMonitor) ||
                          text.find('\0') != std::string::npos);
    // A descriptor that is not the client's own event socket is refused
    // with its sender.
    const bool bad_fd = passed != -1 && !transport::IsEventSocketOf(passed, c->pid, c->link.fd());
    std::lock_guard<std::mutex> lock(s.mu);
    if (role == wire::kHelloMonitor && !bad_role && !bad_fd && !bad_region) {
        if (passed != -1) close(passed);
        monitor::Adopt(c, text);  // never a client of the channel
        return;
    }
    if (f.type != wire::ClientFrame::kHelloFrame || bad_fd || bad_region || bad_role ||
        !c->Enter(Phase::kIdle)) {
        if (passed != -1) close(passed);
        CloseServerConn(c);
        return;
    }
    if (role == wire::kHelloRouted) c->routed_to = text;
    if (role == wire::kHelloFromNode) c->nd = NodeNumber(text);
    if (role != 0) GiveOwnScoid(*c);
    c->client_coid = f.coid;
    c->tid = f.tid;
    // A client that may lend a real-time priority is likely to: the
    // channel's receiver waits at it from now on.
    if (auto ch = FindChannel(c->chid)) {
        NoteSeen(*ch, f.sender_priority);
        if (c->lends) NoteLent(*ch, f.sender_priority);
        if (f.sender_priority > 0 && !c->realtime_client) {
            c->realtime_client = true;
            ch->realtime_clients.fetch_add(1, std::memory_order_relaxed);
        }
    }
    SetEventSocket(*c, passed);
}

int FromClient(Channel& ch, const std::shared_ptr<ServerConn>& conn, bool hangup, void* msg,
               size_t bytes, _msg_info* info) {
    State& s = St();
    bool leftovers;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!conn->open()) return kGone;
        if (conn->parked || conn->reading) {
            // Its stream is MsgRead's; only a hang-up is ours.
            if (hangup) CloseServerConn(conn);
            return kGoOn;
        }
        leftovers = conn->stream_pos < conn->stream_end;
    }
    wire::Header h;
    iovec body{msg, bytes};
    int passed = -1;
    // Streamed bytes nobody read are dropped without a copy.
    const ssize_t n = conn->link.Receive(&h, &body, leftovers ? 0 : 1, MSG_DONTWAIT, &passed);
    if (n == -1 && (errno == EAGAIN || errno == EINTR) && !hangup) return kEmpty;
    // A region that could not be handed over (we are out of descriptors)
    // is not taken: its client stays on the socket.
    if (n == -1 && errno == EMFILE && h.kind == wire::kRegion && !hangup) return kGoOn;
    // A region is mapped (once its seals and size are checked) outside the
    // lock; a descriptor with any other frame is dropped.
    region::Layout* mapped = nullptr;
    if (passed != -1) {
        if (n > 0 && h.kind == wire::kRegion) mapped = region::Map(passed);
        close(passed);
    }
    struct Unused {
        region::Layout*& mapped;
        ~Unused() { region::Unmap(mapped); }
    } unused{mapped};
    std::lock_guard<std::mutex> lock(s.mu);
    if (!conn->open()) return kGone;
    if (n <= 0) {  // the client went away
        CloseServerConn(conn);
        return kGone;
    }
    const size_t record = static_cast<size_t>(n);
    const size_t received = record < sizeof h + bytes ? record : sizeof h + bytes;
    const wire::ClientFrame f = wire::DecodeClientFrame(h, record, received);
    switch (f.type) {
    case wire::ClientFrame::kMsgFrame: {
        // A second message without waiting, or before the first one's
        // stream is through, breaks the protocol.
        if (leftovers || !conn->Enter(Phase::kSocket)) break;
        conn->srclen = f.srclen;
        conn->replycap = f.replycap;
        conn->written = 0;
        conn->serial++;
        conn->stream_pos = 0;
        conn->stream_end = f.stream;
        conn->priority = f.sender_priority;
        conn->unanswered = f.unanswered;
        if (f.unanswered) {
            // Its sender is gone soon: what MsgRead gives comes from here.
            conn->unanswered_len =
                static_cast<uint32_t>(std::min(received - sizeof h, sizeof conn->unanswered_msg));
            memcpy(conn->unanswered_msg, msg, conn->unanswered_len);
        }
        if (f.stream > 0) Park(conn, true);
        FillInfo(info, *conn, static_cast<int>(received - sizeof h));
        Lends(*conn);
        return conn->rcvid;
    }
    case wire::ClientFrame::kPulseFrame: {
        conn->pulses_taken++;
        if (Queue(ch, *conn, f)) {
            if (!TakePulsesAhead(ch, *conn)) CloseServerConn(conn);
            return TakeQueuedPulse(ch, msg, info);
        }
        // The channel's queue is full: this one goes straight through.
        const _pulse p = MakePulse(f.code, f.value, conn->scoid);
        memcpy(msg, &p, sizeof p);
        PulseInfo(info, ch.chid, conn->scoid, SenderOf(*conn), f.priority);
        priority::Took(conn->lends ? std::min(f.priority, f.sender_priority) : 0, f.priority);
        return 0;
    }
    case wire::ClientFrame::kStreamFrame:
        // Leftovers of a message answered already: dropped.
        if (conn->pending() || !leftovers || !TakeStream(*conn, f)) break;
        return kGoOn;
    case wire::ClientFrame::kUnblockFrame:
        if (conn->pending()) {
            if (ch.flags & _NTO_CHF_UNBLOCK)
                QueuePulse(ch, _PULSE_CODE_UNBLOCK, conn->rcvid, conn->scoid, {}, conn->priority,
                           conn->lends ? conn->priority : 0);
            return kGoOn;
        }
        // It is about a request still waiting in the region: the unblock
        // follows the request once that is taken.
        if (!conn->fast.ok() || !conn->fast.Posted()) return kGoOn;
        conn->unblock_asked = true;
        return kRung;
    case wire::ClientFrame::kRingFrame:
        if (!conn->fast.ok()) break;  // a doorbell without a region
        NoteSeen(ch, f.sender_priority);
        return kRung;
    case wire::ClientFrame::kRegionFrame:
        // A connection's one region comes between its exchanges.
        if (mapped == nullptr || conn->fast.ok() || conn->pending()) break;
        conn->fast.Adopt(mapped);
        mapped = nullptr;
        return kGoOn;
    default: break;
    }
    // Anything else breaks the protocol: that client is dropped.
    CloseServerConn(conn);
    return kGone;
}

int FromRegion(Channel& ch, const std::shared_ptr<ServerConn>& c, void* msg, size_t bytes,
               _msg_info* info) {
    State& s = St();
    for (int frames = 0;; ++frames) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (!c->open()) return kGone;
            if (!c->fast.Posted()) return kGoOn;
            // A second request while one waits for its reply, or while a
            // message's stream is still queued, or one that lies about
            // itself breaks the protocol.
            region::Responder::Request rq;
            if (c->pending() || !c->fast.Peek(&rq)) {
                CloseServerConn(c);
                return kGone;
            }
            const bool behind = static_cast<int32_t>(rq.pulses - c->pulses_taken) > 0 ||
                                c->stream_pos < c->stream_end;
            // Pulses its client sent before the request may wait in the
            // channel's queue: they go first.
            if (!behind && TakeQueuedPulseOf(ch, c->rcvid, msg, info)) return 0;
            if (!behind) {
                if (!c->Enter(Phase::kFast)) {  // a request only comes to an idle connection
                    CloseServerConn(c);
                    return kGone;
                }
                c->unanswered = false;
                c->srclen = rq.len;
                c->replycap = rq.cap;
                c->written = 0;
                c->serial++;
                c->priority = rq.priority;
                const size_t copied = c->fast.Take(rq, msg, bytes);
                FillInfo(info, *c, static_cast<int>(copied));
                Lends(*c);
                if (c->unblock_asked) {
                    c->unblock_asked = false;
                    if (ch.flags & _NTO_CHF_UNBLOCK)
                        QueuePulse(ch, _PULSE_CODE_UNBLOCK, c->rcvid, c->scoid, {}, c->priority,
                                   c->lends ? c->priority : 0);
                }
                return c->rcvid;
            }
            if (frames >= kMaxFramesAhead) {
                CloseServerConn(c);
                return kGone;
            }
        }
        // Pulses its client sent before this request, or the rest of an
        // earlier message's stream, are still on the socket (they went
        // there first): they go first here too.
        const int r = FromClient(ch, c, false, msg, bytes, info);
        if (r == kEmpty) {  // it claims pulses it never sent
            std::lock_guard<std::mutex> lock(s.mu);
            CloseServerConn(c);
            return kGone;
        }
        if (r != kGoOn && r != kRung) return r;
    }
}

namespace {

// What a pidfd's process is beyond its pid: where pidfds live in their own
// file system, each process has an inode of its own there.  0 elsewhere.
uint64_t ProcessIdentity(int pidfd) {
    constexpr long kPidfsMagic = 0x50494446;
    struct statfs fs;
    struct stat st;
    if (pidfd == -1 || fstatfs(pidfd, &fs) == -1 || fs.f_type != kPidfsMagic ||
        fstat(pidfd, &st) == -1)
        return 0;
    return static_cast<uint64_t>(st.st_ino);
}

// The descriptors the server's clients' connections may take in all:
// what RLIMIT_NOFILE leaves beside the server's own.
long DescriptorRoom() {
    rlimit lim;
    constexpr rlim_t kMost = rlim_t{1} << 30;
    const rlim_t nofile =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min(lim.rlim_cur, kMost) : kMost;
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

bool ServerConn::ClientAlive() const {
    if (link.PeerGone()) return false;
    if (!pidfd || pidfd->get() == -1) return true;
    // A pidfd turns readable when its process ends; until then the pid is
    // that process's, whoever else holds the connection.
    pollfd p{pidfd->get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

int AddServerConn(const std::shared_ptr<Channel>& ch, int fd, const Peer& peer, bool hello,
                  int event_fd, std::shared_ptr<ServerConn>* out) {
    const pid_t pid = peer.pid;
    const uid_t uid = peer.uid;
    const int pidfd = peer.pidfd;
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
        const long descriptors =
            static_cast<long>(s.conns.size()) + 2 * static_cast<long>(s.scoids.size());
        others_may = held < others.per_uid && ch->connections < others.total - others.reserve &&
                     descriptors + kDescriptorsPerConnection * (1L + others.reserve) <= room;
    }
    if (ch->connections >= limits.total || static_cast<int>(s.conns.size()) >= kMaxServerConns ||
        !others_may) {
        close(fd);
        if (event_fd != -1) close(event_fd);
        if (pidfd != -1) close(pidfd);
        errno = EAGAIN;
        return -1;
    }
    int rcvid = s.next_rcvid;
    while (rcvid <= 0 || s.conns.count(rcvid) != 0)
        rcvid = rcvid <= 0 || rcvid == INT32_MAX ? 1 : rcvid + 1;
    s.next_rcvid = rcvid == INT32_MAX ? 1 : rcvid + 1;

    auto c = std::make_shared<ServerConn>(hello);
    c->link.Reset(fd);
    c->rcvid = rcvid;
    c->chid = ch->chid;
    c->pid = pid;
    c->uid = uid;
    c->gid = peer.gid;
    c->admin = peer.admin;
    c->lends = privileged && (ch->flags & _NTO_CHF_FIXED_PRIORITY) == 0;

    // All connections of one client process to a channel share a scoid:
    // the same pid, and where the kernel tells, the same process (not one
    // that took the pid of a client whose connections outlived it).  A
    // peer whose pid our namespace cannot see (pid 0) is told apart from
    // no other: it gets a scoid of its own.
    const uint64_t process = ProcessIdentity(pidfd);
    int scoid = 0;
    for (auto& [id, sc] : s.scoids)
        if (pid > 0 && sc.chid == ch->chid && sc.pid == pid && sc.process == process &&
            !sc.disconnected && !sc.own) {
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
        c->ForceClose();  // its destructor closes fd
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
        if (c->realtime_client)
            ch->second->realtime_clients.fetch_sub(1, std::memory_order_relaxed);
        names::published::SetConnections(ch->second->claim.record,
                                         ch->second->connections - ch->second->own_connections);
        auto held = ch->second->per_uid.find(c->uid);
        if (held != ch->second->per_uid.end() && --held->second == 0)
            ch->second->per_uid.erase(held);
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

}  // namespace ipc::detail
