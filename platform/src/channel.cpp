// Channels: creation, names, and the receive side.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "access.h"
#include "region.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

thread_local volatile sig_atomic_t waiting = 0;

// A server holds a descriptor or two per client: let it use all the
// descriptors it may, not the default soft limit of 1024 (about 500
// clients).  At every name it attaches, since a limit may have been
// lowered meanwhile.
void RaiseDescriptorLimit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int NewChannel(unsigned flags, names::Claim* claim) {
    State& s = St();
    auto ch = std::make_shared<Channel>();
    ch->flags = flags;
    if (!ch->waiter.ok()) return -1;
    if (claim != nullptr) {
        if (ch->waiter.Add(claim->listen_fd, MakeTag(kTagListen)) == -1) return -1;
        ch->claim = *claim;
        *claim = names::Claim{};
    }
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.reserve_fd == -1) s.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int chid = s.next_chid;
    while (s.channels.count(chid) != 0 || chid <= 0) chid = chid <= 0 ? 1 : chid + 1;
    s.next_chid = chid + 1;
    ch->chid = chid;
    RegisterEventSocket(*ch);
    s.channels[chid] = ch;
    return chid;
}

int DestroyChannel(int chid, bool remove_name) {
    State& s = St();
    std::shared_ptr<Channel> ch;
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ch = FindChannel(chid);
        if (!ch) {
            errno = EINVAL;
            return -1;
        }
        ch->destroyed = true;
        for (auto& c : s.conns)
            if (c.second->chid == chid) conns.push_back(c.second);
        // Clients blocked on this channel see the end of their connection.
        for (auto& c : conns) CloseServerConn(c);
        for (auto it = s.scoids.begin(); it != s.scoids.end();)
            it = (it->second.chid == chid) ? s.scoids.erase(it) : std::next(it);
        if (remove_name)
            names::Detach(&ch->claim);
        else
            names::Forget(&ch->claim);
        s.channels.erase(chid);
    }
    return 0;
}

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
    info->priority = 10;
    info->uid = c.uid;
    info->gid = c.gid;
}

void PulseInfo(_msg_info* info, int chid, int scoid) {
    if (info == nullptr) return;
    memset(info, 0, sizeof *info);
    info->chid = chid;
    info->scoid = scoid;
    info->msglen = sizeof(_pulse);
    info->srcmsglen = sizeof(_pulse);
    info->priority = 10;
}

void AcceptClients(const std::shared_ptr<Channel>& ch) {
    State& s = St();
    for (int i = 0; i < 16; ++i) {
        int fd = transport::Accept(ch->claim.listen_fd);
        if (fd == -1) {
            if ((errno == EMFILE || errno == ENFILE) && s.reserve_fd != -1) {
                // Out of descriptors: take the client with the spare one and
                // let it go, rather than leave it ready forever.
                close(s.reserve_fd);
                fd = transport::Accept(ch->claim.listen_fd);
                if (fd != -1) close(fd);
                s.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            return;
        }
        // The server's own user, and whoever its policy allows; the kernel
        // vouches for the peer, not the peer for itself.
        access::Peer peer;
        if (access::Check(fd, ch->claim.policy, &peer) != 1) {
            // Told why, so that its name_open says EACCES, not "try again".
            const wire::Header no{wire::kError, EACCES, 0, 0};
            transport::Send(fd, no, nullptr, 0, MSG_DONTWAIT);
            close(fd);
            ch->claim.refused.Note(ch->claim.name.c_str(), peer);
            continue;
        }
        std::lock_guard<std::mutex> lock(s.mu);
        std::shared_ptr<ServerConn> conn;
        if (ch->destroyed)
            close(fd);
        else if (AddServerConn(ch, fd, peer.pid, peer.uid, false, -1, &conn) == 0)  // takes fd, also on failure
            conn->gid = peer.gid;
    }
}

// Turns the events servers delivered to this process into pulses.  One
// aimed at a connection to the draining channel itself (the usual case: a
// client waiting on its own channel) is queued there at once, not sent
// through the connection's socket for a second wake-up.
void DrainEvents(Channel& ch) {
    State& s = St();
    int fd;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fd = s.event_read;
    }
    if (fd == -1) return;
    for (int i = 0; i < 64; ++i) {
        alignas(8) char buf[sizeof(wire::Header) + sizeof(sigevent)];
        const ssize_t n = transport::ReceiveRecord(fd, buf, sizeof buf);
        if (n <= 0) return;
        sigevent ev;
        if (!wire::DecodeEventFrame(buf, static_cast<size_t>(n), &ev) || ev.sigev_notify != SIGEV_PULSE) continue;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto conn = FindCoid(ev.sigev_coid);
            if (conn && conn->self_chid == ch.chid) {
                QueuePulse(ch, ev.sigev_code, ev.sigev_value.sival_int, conn->self_scoid);
                continue;
            }
        }
        SendPulse(ev.sigev_coid, ev.sigev_priority, ev.sigev_code, ev.sigev_value.sival_int);
    }
}

// Hands what the server of a gateway's connection delivered to the
// gateway, as it came; a server that hung up is no longer watched.
void DrainRelayEvents(Channel& ch, int coid, bool hangup) {
    State& s = St();
    std::shared_ptr<ClientConn> conn;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        conn = FindCoid(coid);
        if (!conn || conn->relay_events == -1 || conn->relay_chid != ch.chid) return;
    }
    for (int i = 0; i < 64; ++i) {
        alignas(8) char buf[sizeof(wire::Header) + sizeof(sigevent)];
        const ssize_t n = transport::ReceiveRecord(conn->relay_events, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (hangup && errno == EAGAIN)) {
                std::lock_guard<std::mutex> lock(s.mu);
                ch.waiter.Remove(conn->relay_events);
            }
            return;
        }
        sigevent ev;
        if (wire::DecodeEventFrame(buf, static_cast<size_t>(n), &ev) && conn->on_event != nullptr)
            conn->on_event(coid, &ev, conn->on_event_ctx);
    }
}

// Reads the hello of a new client: who it is and where its events go.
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
    region::Layout* fast = nullptr;
    bool bad_region = false;
    if (region_fd != -1) {
        fast = region::Map(region_fd);
        bad_region = fast == nullptr;
        close(region_fd);
    }
    const size_t copied = n > 0 ? std::min(static_cast<size_t>(n), sizeof h + sizeof said) : 0;
    wire::ClientFrame f = n > 0 ? wire::DecodeClientFrame(h, static_cast<size_t>(n), copied) : wire::ClientFrame{};
    if (f.type != wire::ClientFrame::kHelloFrame) f.payload = 0;
    // What the connection is for, when the hello says: a name opened
    // through the gateway, or a gateway's client of another node.
    const uint8_t role = f.payload > 0 ? static_cast<uint8_t>(said[0]) : 0;
    const std::string text = f.payload > 0 ? std::string(said + 1, f.payload - 1) : std::string();
    const bool bad_role = f.payload > 0 && ((role != wire::kHelloRouted && role != wire::kHelloFromNode) ||
                                            text.find('\0') != std::string::npos);
    // A descriptor that is not the client's own event socket is refused
    // with its sender.
    const bool bad_fd = passed != -1 && !transport::IsEventSocketOf(passed, c->pid, c->link.fd());
    std::lock_guard<std::mutex> lock(s.mu);
    if (f.type != wire::ClientFrame::kHelloFrame || !c->open || bad_fd || bad_region || bad_role) {
        if (passed != -1) close(passed);
        region::Unmap(fast);
        CloseServerConn(c);
        return;
    }
    c->hello = true;
    if (role == wire::kHelloRouted) c->routed_to = text;
    if (role == wire::kHelloFromNode) c->nd = NodeNumber(text);
    if (role != 0) GiveOwnScoid(*c);
    c->region = fast;  // its requests count from 1 (taken_seq starts at 0)
    c->client_coid = f.coid;
    c->tid = f.tid;
    SetEventSocket(*c, passed);
}

// How often a busy receiver looks for the signals it lets through.
constexpr uint64_t kSignalLookMs = 10;

// The signal mask MsgReceive waits with: the thread's own mask, as it was at
// its first wait after SetReceiveSignalMask, less the signals let through
// (worked out once, not at every wait).  Null: the thread's mask as it is.
const sigset_t* WaitMask() {
    State& s = St();
    thread_local unsigned seen = 0;
    thread_local bool has = false;
    thread_local sigset_t mask;
    const unsigned gen = s.receive_mask_gen.load(std::memory_order_acquire);
    if (gen != seen) {
        std::lock_guard<std::mutex> lock(s.mu);
        has = s.has_receive_mask;
        if (has) {
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            for (int sig = 1; sig <= SIGRTMAX; ++sig)
                if (sigismember(&s.receive_unblocked, sig) == 1) sigdelset(&mask, sig);
        }
        seen = gen;
    }
    return has ? &mask : nullptr;
}

// Waits for the channel's descriptors (at most `timeout_ms`, -1 forever)
// and takes what is ready; -1 EINTR when a signal's handler ran.
int Wait(Channel& ch, int timeout_ms, const sigset_t* mask) {
    waiting = 1;
    const int n = ch.waiter.Wait(timeout_ms, mask);
    waiting = 0;
    ch.last_wait_ns = region::NowNs();
    return n;
}

// Lets pending signals of those a receive lets through reach their
// handlers now, as a wait would (a wait that does not sleep delivers
// none).  True, with errno EINTR, when there were any.
bool LetSignalsIn(Channel& ch, const sigset_t* wait_mask) {
    ch.last_wait_ns = region::NowNs();
    sigset_t pending, blocked;
    if (sigpending(&pending) == -1 || pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == -1) return false;
    bool any = false;
    for (int sig = 1; sig <= SIGRTMAX && !any; ++sig)
        any = sigismember(&pending, sig) == 1 && sigismember(wait_mask, sig) == 0 && sigismember(&blocked, sig) == 1;
    if (!any) return false;
    waiting = 1;
    pthread_sigmask(SIG_SETMASK, wait_mask, nullptr);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    waiting = 0;
    errno = EINTR;
    return true;
}

// The fast path, receiving side.

// True (and the sequence number in `*seq`) when `c`'s client posted a
// request in its region that is not taken yet.
bool Posted(const ServerConn& c, uint32_t* seq) {
    if (c.region == nullptr) return false;
    *seq = c.region->client.req_seq.load(std::memory_order_acquire);
    return *seq != c.taken_seq;
}

// Keeps spinning on `c`'s region between messages, and tells its client so
// (it need not ring then).
void Watch(Channel& ch, const std::shared_ptr<ServerConn>& c) {
    constexpr size_t kMaxHot = 64;
    if (c->watched || ch.hot.size() >= kMaxHot) return;
    c->watched = true;
    c->region->server.watching.store(1, std::memory_order_relaxed);
    ch.hot.push_back(c);
}

// Takes the request `seq` out of `c`'s region into `msg`.  Its head is
// copied once and only the copy is believed.  Returns the receive id, or 0
// when the request broke the rules (the client is dropped).  St().mu held.
int TakeFast(Channel& ch, const std::shared_ptr<ServerConn>& c, uint32_t seq, void* msg, size_t bytes,
             _msg_info* info) {
    region::RequestHead head;
    memcpy(&head, &c->region->req, sizeof head);
    if (head.seq != seq || head.len > region::kDataMax || head.cap > kMaxMessageSize || c->pending ||
        c->stream_pos < c->stream_end) {
        CloseServerConn(c);
        return 0;
    }
    c->taken_seq = seq;
    c->pending = true;
    c->fast = true;
    c->fast_reply = true;
    c->srclen = head.len;
    c->replycap = head.cap;
    c->serial++;
    const size_t copied = head.len < bytes ? head.len : bytes;
    memcpy(msg, c->region->request, copied);
    c->region->server.cpu.store(region::CurrentCpu(), std::memory_order_relaxed);
    FillInfo(info, *c, static_cast<int>(copied));
    Watch(ch, c);
    return c->rcvid;
}

// Spins over the hot regions for the channel's budget.  The receive id of
// a request taken, or 0.
int SpinOnHot(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    if (ch.hot.empty() || !region::CanSpin()) return 0;
    // Only clients that run elsewhere can post while we spin.
    const int cpu = region::CurrentCpu();
    bool elsewhere = false;
    for (auto& c : ch.hot) elsewhere = elsewhere || c->region->client.cpu.load(std::memory_order_relaxed) != cpu;
    const uint32_t budget = elsewhere ? ch.spin.Next() : 0;
    if (budget == 0) return 0;
    const uint64_t until = region::NowNs() + budget;
    for (int i = 0;; ++i) {
        for (auto& c : ch.hot) {
            uint32_t seq;
            if (!Posted(*c, &seq)) continue;
            std::lock_guard<std::mutex> lock(St().mu);
            if (!c->open) continue;
            ch.spin.Paid();
            return TakeFast(ch, c, seq, msg, bytes, info);
        }
        if ((i & 15) == 15 && region::NowNs() > until) break;
        region::Pause();
    }
    ch.spin.Wasted();
    return 0;
}

// Before the channel sleeps: tells every hot client to ring again, then
// looks once more for what was posted meanwhile.  The receive id of a
// request taken, or 0.
int Unwatch(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    if (ch.hot.empty()) return 0;
    for (auto& c : ch.hot) {
        c->region->server.watching.store(0, std::memory_order_relaxed);
        c->watched = false;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Both lists keep their room: no allocation per wait.
    std::vector<std::shared_ptr<ServerConn>>& hot = ch.cooling;
    hot.swap(ch.hot);
    struct Clear {
        std::vector<std::shared_ptr<ServerConn>>& v;
        ~Clear() { v.clear(); }
    } clear{hot};
    int rcvid = 0;
    std::lock_guard<std::mutex> lock(St().mu);
    for (auto& c : hot) {
        uint32_t seq;
        if (!c->open || !Posted(*c, &seq)) continue;
        // One is taken now; the others posted without ringing, so they
        // stay watched for the next receive.
        if (rcvid == 0)
            rcvid = TakeFast(ch, c, seq, msg, bytes, info);
        else
            Watch(ch, c);
    }
    return rcvid;
}

}  // namespace

int ChannelCreate(unsigned flags) { return NewChannel(flags, nullptr); }

int ChannelDestroy(int chid) { return DestroyChannel(chid, true); }

namespace {

// The record and the channel behind a claimed entry; the claim is given up
// when they cannot be had.
name_attach_t* AttachChannel(names::Claim* claim) {
    RaiseDescriptorLimit();
    auto* attach = new (std::nothrow) name_attach_t{};
    const int chid = attach ? NewChannel(_NTO_CHF_DISCONNECT | _NTO_CHF_UNBLOCK, claim) : -1;
    if (chid == -1) {
        const int e = attach ? errno : ENOMEM;
        names::Detach(claim);
        delete attach;
        errno = e;
        return nullptr;
    }
    attach->chid = chid;
    return attach;
}

}  // namespace

name_attach_t* name_attach(void* dpp, const char* name, unsigned flags) {
    if (dpp != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    names::Claim claim;
    const bool system = (flags & NAME_FLAG_SYSTEM) != 0 || names::CurrentChoice() == names::Choice::kSystem;
    const access::Policy policy = access::Current();
    // Other users never look names up in a user's own directory: a policy
    // that lets them in is for the system scope only.
    if (!system && !policy.OwnerOnly()) {
        errno = EINVAL;
        return nullptr;
    }
    if (names::Attach(name, system ? names::Scope::kSystem : names::Scope::kUser, policy, &claim) == -1)
        return nullptr;
    return AttachChannel(&claim);
}

name_attach_t* relay_attach(unsigned flags) {
    names::Claim claim;
    const bool system = (flags & NAME_FLAG_SYSTEM) != 0 || names::CurrentChoice() == names::Choice::kSystem;
    if (names::AttachGateway(system ? names::Scope::kSystem : names::Scope::kUser, access::Current(), &claim) == -1)
        return nullptr;
    name_attach_t* attach = AttachChannel(&claim);
    if (attach != nullptr) {
        std::lock_guard<std::mutex> lock(St().mu);
        St().gateway_chid = attach->chid;
    }
    return attach;
}

int name_detach(name_attach_t* attach, unsigned /*flags*/) {
    if (attach == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int r = DestroyChannel(attach->chid, true);
    if (r == 0) delete attach;
    return r;
}

int ReceiveWaiting() { return waiting; }

int SetReceiveSignalMask(const sigset_t* unblocked) {
    State& s = St();
    std::lock_guard<std::mutex> lock(s.mu);
    s.has_receive_mask = unblocked != nullptr;
    if (unblocked) s.receive_unblocked = *unblocked;
    s.receive_mask_gen.fetch_add(1, std::memory_order_release);
    return 0;
}

namespace {

// What a step of a receive gives its caller besides a receive id (> 0), a
// pulse (0) or a failure (-1): nothing yet, look again.
constexpr int kGoOn = -2;

// Nothing is ready: lets pending signals in now and then, spins over the
// hot regions, then sleeps until something is.
int WhenIdle(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    // A server kept busy by its hot regions would never wait, and the
    // signals let through only in the wait would never come: look in now
    // and then.
    const sigset_t* wait_mask = WaitMask();
    if (wait_mask != nullptr && region::NowNs() - ch.last_wait_ns > kSignalLookMs * 1000000u &&
        LetSignalsIn(ch, wait_mask))
        return -1;
    int rcvid = SpinOnHot(ch, msg, bytes, info);
    if (rcvid == 0) rcvid = Unwatch(ch, msg, bytes, info);
    if (rcvid > 0) return rcvid;
    if (Wait(ch, -1, wait_mask) == -1) return -1;  // EINTR: a signal whose handler returned
    return kGoOn;
}

// Takes one frame from a client's connection and acts on it.
int FromClient(Channel& ch, const std::shared_ptr<ServerConn>& conn, bool hangup, void* msg, size_t bytes,
               _msg_info* info) {
    State& s = St();
    bool leftovers;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (conn->parked) {
            // Its stream is MsgRead's; only a hang-up is ours.
            if (hangup) CloseServerConn(conn);
            return kGoOn;
        }
        leftovers = conn->stream_pos < conn->stream_end;
    }
    wire::Header h;
    iovec body{msg, bytes};
    // Streamed bytes nobody read are dropped without a copy.
    const ssize_t n = conn->link.Receive(&h, &body, leftovers ? 0 : 1, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EINTR) && !hangup) return kGoOn;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!conn->open) return kGoOn;
    if (n <= 0) {  // the client went away
        CloseServerConn(conn);
        return kGoOn;
    }
    const size_t record = static_cast<size_t>(n);
    const size_t received = record < sizeof h + bytes ? record : sizeof h + bytes;
    const wire::ClientFrame f = wire::DecodeClientFrame(h, record, received);
    switch (f.type) {
    case wire::ClientFrame::kMsgFrame: {
        // A second message without waiting, or before the first one's
        // stream is through, breaks the protocol.
        if (conn->pending || leftovers) break;
        conn->pending = true;
        conn->fast = false;
        conn->fast_reply = false;
        conn->srclen = f.srclen;
        conn->replycap = f.replycap;
        conn->serial++;
        conn->stream_pos = 0;
        conn->stream_end = f.stream;
        if (f.stream > 0) Park(conn, true);
        FillInfo(info, *conn, static_cast<int>(received - sizeof h));
        return conn->rcvid;
    }
    case wire::ClientFrame::kPulseFrame: {
        const _pulse p = MakePulse(f.code, f.value, conn->scoid);
        memcpy(msg, &p, sizeof p);
        PulseInfo(info, ch.chid, conn->scoid);
        if (info) info->pid = conn->pid;
        return 0;
    }
    case wire::ClientFrame::kStreamFrame:
        // Leftovers of a message answered already: dropped.
        if (conn->pending || !leftovers || !TakeStream(*conn, f)) break;
        return kGoOn;
    case wire::ClientFrame::kUnblockFrame: {
        // The request it is about may still wait in the region.
        uint32_t seq;
        int rcvid = kGoOn;
        if (!conn->pending && Posted(*conn, &seq)) rcvid = TakeFast(ch, conn, seq, msg, bytes, info);
        if (conn->pending && (ch.flags & _NTO_CHF_UNBLOCK))
            QueuePulse(ch, _PULSE_CODE_UNBLOCK, conn->rcvid, conn->scoid);
        return rcvid > 0 ? rcvid : kGoOn;
    }
    case wire::ClientFrame::kRingFrame: {
        if (conn->region == nullptr) break;  // a doorbell without a region
        uint32_t seq;
        if (!Posted(*conn, &seq)) return kGoOn;  // taken already, while spinning
        const int rcvid = TakeFast(ch, conn, seq, msg, bytes, info);
        return rcvid > 0 ? rcvid : kGoOn;
    }
    default:
        break;
    }
    // Anything else breaks the protocol: that client is dropped.
    CloseServerConn(conn);
    return kGoOn;
}

}  // namespace

int MsgReceive(int chid, void* msg, size_t bytes, _msg_info* info) {
    if (msg == nullptr || bytes < sizeof(_pulse)) {
        errno = EFAULT;
        return -1;
    }
    State& s = St();
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ch = FindChannel(chid);
    }
    if (!ch) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> receiving(ch->receiving);
    for (;;) {
        std::shared_ptr<ServerConn> conn;
        uint64_t tag = 0;
        bool hangup = false;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (ch->destroyed) {
                errno = EINVAL;
                return -1;
            }
            if (!ch->pending.empty()) {
                const _pulse p = ch->pending.front();
                ch->pending.pop_front();
                memcpy(msg, &p, sizeof p);
                PulseInfo(info, chid, p.scoid);
                return 0;
            }
            if (ch->waiter.Next(&tag, &hangup) && (tag >> 48) == kTagConn) {
                conn = FindRcvid(TagRcvid(tag));
                if (!conn || conn->busy) continue;
            }
        }
        int result = kGoOn;
        switch (tag >> 48) {
        case 0:
            result = WhenIdle(*ch, msg, bytes, info);
            break;
        case kTagListen:
            AcceptClients(ch);
            break;
        case kTagEvents:
            DrainEvents(*ch);
            break;
        case kTagRelayEvents:
            DrainRelayEvents(*ch, TagCoid(tag), hangup);
            break;
        default:
            if (!conn->hello)
                ReadHello(conn);
            else
                result = FromClient(*ch, conn, hangup, msg, bytes, info);
            break;
        }
        if (result != kGoOn) return result;
    }
}

}  // namespace ipc
