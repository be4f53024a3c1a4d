// The client side: connections, sends and pulses.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client.h"
#include "names.h"
#include "region.h"
#include "priority.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

constexpr int kMaxIov = wire::kMaxParts;
using transport::NowMs;

thread_local int send_timeout_ms = 0;
// How far the server filled the reply buffer of this thread's last send,
// and that send's reply length for MsgSendvl (0 but for a reply).
thread_local size_t reply_extent = 0;
thread_local size_t reply_bytes = 0;

void Filled(size_t end) {
    if (end > reply_extent) reply_extent = end;
}

int32_t ThreadId() {
    thread_local const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
    return tid;
}

// The client connection `coid`, or null with EBADF.
std::shared_ptr<ClientConn> OpenConnection(int coid) {
    std::lock_guard<std::mutex> lock(St().mu);
    auto conn = FindCoid(coid);
    if (!conn) errno = EBADF;
    return conn;
}

size_t Total(const iov_t* iov, size_t parts) {
    size_t n = 0;
    for (size_t i = 0; i < parts; ++i) n += iov[i].iov_len;
    return n;
}

// Sends one frame, waiting for room at most until `deadline_ms` (0: as long
// as it takes).  ETIMEDOUT when the deadline passed.
int SendBy(const transport::Link& link, const wire::Header& h, const iovec* parts, int count, long deadline_ms) {
    if (deadline_ms == 0) return link.Send(h, parts, count, 0);
    const long left = deadline_ms - NowMs();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return link.SendWithin(h, parts, count, static_cast<int>(left));
}

// Streams [offset, offset + length) of the message back to the server.
int ServeRead(const transport::Link& link, const iovec* send, int sparts, size_t total, uint32_t offset, uint32_t length,
              long deadline_ms) {
    const size_t end = static_cast<size_t>(offset) + length < total ? static_cast<size_t>(offset) + length : total;
    if (offset >= end) return 0;
    return link.SendChunks(wire::kData, send, sparts, offset, end - offset, offset,
                                 [&](const wire::Header& h, const iovec* part, int n) {
                                     return SendBy(link, h, part, n, deadline_ms);
                                 });
}

// Sends the first `length` bytes of the message ahead of any request.
int SendStream(const transport::Link& link, const iovec* send, int sparts, size_t length, long deadline_ms) {
    return link.SendChunks(wire::kStream, send, sparts, 0, length, 0,
                                 [&](const wire::Header& h, const iovec* part, int n) {
                                     return SendBy(link, h, part, n, deadline_ms);
                                 });
}

// Receives the next frame from the server, placing reply bytes where they
// belong.  Returns the decoded frame, or kBad with errno on a failure.
wire::ServerFrame NextFrame(const transport::Link& link, const iovec* reply, int rparts, size_t cap, bool* interrupted,
                            long deadline_ms) {
    wire::Header h;
    ssize_t n;
    if (deadline_ms != 0) {
        const long left = deadline_ms - NowMs();
        if (left <= 0 || link.WaitReadable(static_cast<int>(left)) == 0) {
            errno = ETIMEDOUT;
            return wire::ServerFrame{};
        }
    }
    iovec part[kMaxIov];
    // A reply's bytes go to offset 0, taken with the frame in one call; a
    // write is announced by a frame of its own, so that its bytes, which
    // follow, can go straight to their offset.
    const int count = cap > 0 ? transport::Slice(reply, rparts, 0, cap, part, kMaxIov) : 0;
    n = link.Receive(&h, part, count, 0);
    if (n > static_cast<ssize_t>(sizeof h) && h.kind == wire::kReply) {
        const size_t got = static_cast<size_t>(n) - sizeof h;
        Filled(got < cap ? got : cap);
    }
    if (n == static_cast<ssize_t>(sizeof h) && h.kind == wire::kWrite) {
        wire::ServerFrame f = wire::DecodeServerFrame(h, sizeof h);
        if (f.type != wire::ServerFrame::kWriteFrame || f.offset >= cap || f.length > cap - f.offset) {
            errno = ESRCH;
            return wire::ServerFrame{};
        }
        const int at = transport::Slice(reply, rparts, f.offset, f.length, part, kMaxIov);
        wire::Header d;
        do n = link.Receive(&d, part, at, 0);
        while (n == -1 && errno == EINTR && (*interrupted = true));
        if (n != static_cast<ssize_t>(sizeof d + f.length) || d.kind != wire::kWriteData || d.a != f.offset) {
            errno = ESRCH;
            return wire::ServerFrame{};
        }
        Filled(f.offset + f.length);
        return f;
    }
    if (n == -1 && errno == EINTR) {
        *interrupted = true;
        wire::ServerFrame f;
        errno = EINTR;
        return f;
    }
    if (n <= 0) {
        errno = ESRCH;
        return wire::ServerFrame{};
    }
    wire::ServerFrame f = wire::DecodeServerFrame(h, static_cast<size_t>(n));
    if (f.type == wire::ServerFrame::kBad) errno = ESRCH;
    return f;
}

// A signal interrupted the wait for a reply, but the server has the
// message: ask it (once) to let the sender go, and keep waiting.
void AskToUnblock(const transport::Link& link, bool* asked) {
    if (*asked) return;
    const wire::Header u{wire::kUnblock, 0, 0, 0};
    if (link.Send(u, nullptr, 0, MSG_DONTWAIT) == 0) *asked = true;
}

// The next frame of the server's answer.  A signal that interrupts the
// wait asks the server (once) to unblock the sender, and the wait goes on:
// a reply left in the region meanwhile is rung for, since the sender said
// it sleeps.
wire::ServerFrame NextAnswerFrame(const transport::Link& link, const iovec* reply, int rparts, size_t cap, long deadline,
                                  bool* unblock_sent) {
    for (;;) {
        bool interrupted = false;
        const wire::ServerFrame f = NextFrame(link, reply, rparts, cap, &interrupted, deadline);
        if (interrupted) AskToUnblock(link, unblock_sent);
        if (!interrupted || f.type != wire::ServerFrame::kBad) return f;
    }
}

// What a reply or error frame makes of the send.
int Outcome(const wire::ServerFrame& f) {
    if (f.type == wire::ServerFrame::kReplyFrame) return f.status;
    if (f.err == EOK) return 0;
    errno = f.err;
    return -1;
}

// How long a client that gives up waits for a direct write into its reply
// buffer that its server began before it could see the client go.
constexpr int kWriteDrainMs = 100;

// Ends an exchange whose connection can no longer be trusted.
int GiveUp(ClientConn& conn) {
    const int e = errno == ETIMEDOUT ? ETIMEDOUT : ESRCH;
    conn.broken = true;
    if (conn.fast.ok()) conn.fast.Abandon(kWriteDrainMs);
    conn.link.Hangup();
    errno = e;
    return -1;
}

// Takes the answer the server left in the region.
int TakeFastReply(ClientConn& conn, const iovec* reply, int rparts, size_t cap) {
    int result;
    size_t extent;
    size_t full;
    if (!conn.fast.TakeAnswer(reply, rparts, cap, &result, &extent, &full)) return GiveUp(conn);
    Filled(extent);
    if (full != SIZE_MAX) reply_bytes = full > reply_extent ? full : reply_extent;
    return result;
}

// What a reply frame makes of the send, with the bytes the server wrote
// directly counted when the reply buffer was offered.
int SocketOutcome(const wire::ServerFrame& f, size_t cap, bool offered) {
    if (f.type == wire::ServerFrame::kReplyFrame) {
        if (offered) Filled(f.length < cap ? f.length : cap);
        reply_bytes = f.full > reply_extent ? f.full : reply_extent;
    }
    return Outcome(f);
}

// A thread whose exchanges keep being answered while it spins never gives
// up its CPU, and other threads there (other clients of the same server,
// often) wait for the scheduler's next tick, milliseconds away: after a
// while of such exchanges in a row it lets them run first.
constexpr uint64_t kTurnNs = 100000;
thread_local uint32_t spun_in_a_row = 0;
thread_local uint64_t turn_started_ns = 0;

void TakeTurns(bool spun) {
    if (!spun) {
        spun_in_a_row = 0;
        return;
    }
    if (spun_in_a_row++ == 0) {
        turn_started_ns = region::NowNs();
    } else if ((spun_in_a_row & 7) == 0 && region::NowNs() - turn_started_ns >= kTurnNs) {
        spun_in_a_row = 0;
        sched_yield();
    }
}

// A message that fits the region goes through it; the reply comes back
// through it, or through the socket when the server needed the socket.
int SendFast(ClientConn& conn, const iovec* send, int sparts, const iovec* reply, int rparts, size_t total,
             size_t cap, long deadline, bool offered) {
    const bool ring = conn.fast.Post(send, sparts, total, cap, conn.pulses_sent.load(std::memory_order_acquire),
                                     priority::Own());
    if (ring) {
        // The ring says the request's priority, so that a server that has
        // seen none above 0 of late ranks what waits from now on.
        const wire::Header h{wire::kRing, 0, 0, static_cast<uint32_t>(priority::Own())};
        if (SendBy(conn.link, h, nullptr, 0, deadline) == -1) {
            if (errno == EINTR) errno = ESRCH;
            return GiveUp(conn);
        }
    }
    const uint64_t posted = ring ? 0 : region::NowNs();
    // How soon an unrung request was answered, however it was waited for.
    struct Learnt {
        region::Requester& fast;
        uint64_t posted;
        ~Learnt() {
            if (posted != 0) fast.Learn(region::NowNs() - posted);
        }
    } learnt{conn.fast, posted};
    // A send that times out does not spin past its time.
    const bool spun = conn.fast.Spin(ring, deadline > 0 ? static_cast<uint64_t>(deadline) * 1000000u : 0);
    TakeTurns(spun);
    if (spun) return TakeFastReply(conn, reply, rparts, cap);
    // Sleep on the socket; the server rings it once it sees the flag.
    conn.fast.Sleep();
    struct Awake {
        region::Requester& fast;
        ~Awake() { fast.Wake(); }
    } awake{conn.fast};
    bool unblock_sent = false;
    for (;;) {
        if (conn.fast.Answered()) return TakeFastReply(conn, reply, rparts, cap);
        const wire::ServerFrame f = NextAnswerFrame(conn.link, reply, rparts, cap, deadline, &unblock_sent);
        switch (f.type) {
        case wire::ServerFrame::kRingFrame:
        case wire::ServerFrame::kWriteFrame:  // its bytes are in place already
            continue;
        case wire::ServerFrame::kReplyFrame:
        case wire::ServerFrame::kErrorFrame:
            return SocketOutcome(f, cap, offered);
        default:  // a server never asks to read what it holds already
            return GiveUp(conn);
        }
    }
}

// Tells a server that reads senders' memory itself where the message lies
// (it then needs no bytes sent ahead: the result says whether it does).
bool OfferDirectRead(ClientConn& conn, const iovec* send, int sparts, size_t total) {
    if (!conn.fast.ok() || !conn.server_is_own_user || total <= wire::kInlineMax) return false;
    return conn.fast.OfferMessage(send, sparts, total);
}

// A message that does not go through the region: its head with the first
// frame, the start streamed ahead (unless the server reads it directly),
// the rest as the server asks; the reply by socket.
int SendBySocket(ClientConn& conn, const iovec* send, int sparts, const iovec* reply, int rparts, size_t total,
                 size_t cap, long deadline, bool offered) {
    const size_t head = total < wire::kInlineMax ? total : wire::kInlineMax;
    iovec part[kMaxIov];
    const int n = transport::Slice(send, sparts, 0, head, part, kMaxIov);
    const bool direct = OfferDirectRead(conn, send, sparts, total);
    const size_t stream =
        total > wire::kInlineMax && !direct ? (total < wire::kStreamMax ? total : wire::kStreamMax) : 0;
    const wire::Header h{wire::kMsg, static_cast<uint32_t>(total), static_cast<uint32_t>(cap),
                         wire::PackPriority(static_cast<uint32_t>(stream), priority::Fresh(), wire::kMsgPriorityShift)};
    // Interrupted here, the message was never queued: the server never sees it.
    const int sent = deadline != 0 ? SendBy(conn.link, h, part, n, deadline)
                                   : conn.link.Send(h, part, n, 0, -1, false);
    if (sent == -1) {
        if (errno == EINTR || errno == ETIMEDOUT) return -1;
        conn.broken = true;
        errno = ESRCH;
        return -1;
    }
    // Past the first frame the server holds part of the message: a failure
    // from here on ends the connection.
    if (stream > 0 && SendStream(conn.link, send, sparts, stream, deadline) == -1) return GiveUp(conn);
    bool unblock_sent = false;
    for (;;) {
        const wire::ServerFrame f = NextAnswerFrame(conn.link, reply, rparts, cap, deadline, &unblock_sent);
        switch (f.type) {
        case wire::ServerFrame::kReplyFrame:
        case wire::ServerFrame::kErrorFrame:
            return SocketOutcome(f, cap, offered);
        case wire::ServerFrame::kReadFrame:
            if (ServeRead(conn.link, send, sparts, total, f.offset, f.length, deadline) == -1) return GiveUp(conn);
            continue;
        case wire::ServerFrame::kWriteFrame:
            continue;  // its bytes are in place already
        case wire::ServerFrame::kRingFrame:
            continue;  // late, from an exchange through the region
        default:
            // A server that broke the protocol, vanished, or did not answer
            // in time: this connection is done.
            return GiveUp(conn);
        }
    }
}

}  // namespace

int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int /*flags*/) {
    if (nd != 0 || (index & _NTO_SIDE_CHANNEL) == 0) {
        errno = EINVAL;
        return -1;
    }
    if (pid != 0 && pid != getpid()) {
        errno = ESRCH;  // channels of other processes are reached by name
        return -1;
    }
    State& s = St();
    int fds[2];
    if (transport::Pair(fds) == -1) return -1;
    std::lock_guard<std::mutex> lock(s.mu);
    auto ch = FindChannel(chid);
    if (!ch) {
        close(fds[0]);
        close(fds[1]);
        errno = ESRCH;
        return -1;
    }
    int event_fd = -1;
    if (EnsureEventSocket() == 0) event_fd = fcntl(s.event_write, F_DUPFD_CLOEXEC, 0);
    std::shared_ptr<ServerConn> conn;
    if (AddServerConn(ch, fds[1], getpid(), geteuid(), true, event_fd, -1, &conn) == -1) {
        const int e = errno;
        close(fds[0]);
        errno = e;
        return -1;
    }
    const int coid = AddCoid(fds[0]);
    conn->client_coid = coid;
    conn->gid = getegid();
    conn->admin = true;  // this process itself
    const auto self = FindCoid(coid);
    self->self_chid = chid;
    self->self_scoid = conn->scoid;
    return coid;
}

int ConnectDetach(int id) {
    State& s = St();
    std::lock_guard<std::mutex> lock(s.mu);
    if (id >= static_cast<int>(_NTO_SIDE_CHANNEL)) {
        auto it = s.coids.find(id);
        if (it == s.coids.end()) {
            errno = EINVAL;
            return -1;
        }
        // Wakes a thread of ours still waiting on it; the fd closes with the
        // last reference.
        if (it->second->fast.ok()) it->second->fast.MarkGone();
        it->second->link.Hangup();
        if (it->second->relay_events != -1) {
            auto ch = FindChannel(it->second->relay_chid);
            if (ch) ch->waiter.Remove(it->second->relay_events);
        }
        s.coids.erase(it);
        return 0;
    }
    auto sc = s.scoids.find(id);
    if (id <= 0 || sc == s.scoids.end()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::shared_ptr<ServerConn>> conns;
    for (auto& c : s.conns)
        if (c.second->scoid == id) conns.push_back(c.second);
    sc->second.disconnected = true;  // no disconnect pulse for a detach
    for (auto& c : conns) CloseServerConn(c);
    s.scoids.erase(id);
    return 0;
}

namespace {

// MSGKIT_FAST_PATH=0 keeps new connections on their sockets.
bool FastPathWanted() {
    const char* wanted = getenv("MSGKIT_FAST_PATH");
    return wanted == nullptr || strcmp(wanted, "0") != 0;
}

}  // namespace

namespace detail {

int Open(const names::Address& to, const Introduction& intro, int flags, const std::function<int(int)>& prepare) {

    const int timeout = send_timeout_ms;
    const long started = NowMs();
    const int fd = transport::Connect(to.path, timeout);
    if (fd == -1) return -1;
    State& s = St();
    int coid;
    int event_fd;
    std::shared_ptr<ClientConn> conn;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (intro.event_fd == -1 && EnsureEventSocket() == -1) {
            close(fd);
            return -1;
        }
        event_fd = intro.event_fd != -1 ? intro.event_fd : s.event_write;
        coid = AddCoid(fd);
        conn = FindCoid(coid);
        conn->routed = intro.role == wire::kHelloRouted;
        if (prepare(coid) == -1) {
            const int e = errno;
            s.coids.erase(coid);
            errno = e;
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> exchange(conn->exchange);
        pid_t server_pid;
        uid_t server_uid;
        conn->server_is_own_user =
            transport::PeerCredentials(fd, &server_pid, &server_uid) == 0 && server_uid == geteuid();
        conn->region_due = FastPathWanted();
    }
    // A server that takes the connection and drops it at once is alive but
    // cannot take us now (out of descriptors, or at its connection cap):
    // that is worth another try, unlike a name nobody serves.
    // A server that refuses us says so before it hangs up.  When it hung
    // up with our frames unread, the kernel reports that (ECONNRESET) once
    // before it hands over what the server said.
    const std::string entry = to.entry;
    const transport::Link& link = conn->link;
    const auto refused = [&entry, &link] {
        wire::Header h;
        ssize_t n;
        int tries = 0;
        do n = link.Receive(&h, nullptr, 0, MSG_DONTWAIT);
        while (n == -1 && errno == ECONNRESET && ++tries < 3);
        if (n > 0 && h.kind == wire::kError && h.a == EACCES) return EACCES;
        return names::LiveEntry(entry) ? EAGAIN : ENOENT;
    };
    char said[1 + wire::kHelloTextMax];
    iovec payload{said, 0};
    if (intro.role != 0) {
        said[0] = static_cast<char>(intro.role);
        memcpy(said + 1, intro.text.data(), intro.text.size());
        payload.iov_len = 1 + intro.text.size();
    }
    const wire::Header hello{wire::kHello, static_cast<uint32_t>(coid), static_cast<uint32_t>(ThreadId()),
                             static_cast<uint32_t>(priority::Fresh())};
    const int sent = link.Send(hello, &payload, payload.iov_len > 0 ? 1 : 0, MSG_DONTWAIT, event_fd, true);
    if (sent == -1) {
        const int e = refused();
        ConnectDetach(coid);
        errno = e;
        return -1;
    }
    // The whole open keeps within the caller's send timeout.
    if (timeout > 0) {
        const long left = timeout - (NowMs() - started);
        send_timeout_ms = left > 0 ? static_cast<int>(left) : 1;
    }
    const _io_connect msg{_IO_CONNECT, intro.request, static_cast<uint32_t>(flags)};
    int status;
    if (intro.reply == nullptr) {
        status = MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    } else {
        intro.reply->resize(RELAY_DESCRIBE_MAX);
        iov_t siov, riov;
        SETIOV(&siov, &msg, sizeof msg);
        SETIOV(&riov, &(*intro.reply)[0], intro.reply->size());
        size_t length = 0;
        status = MsgSendvl(coid, &siov, 1, &riov, 1, &length);
        intro.reply->resize(status == 0 ? std::min(length, intro.reply->size()) : 0);
    }
    send_timeout_ms = timeout;
    if (status != 0) {
        const int e = (status == -1) ? (errno == ESRCH ? refused() : errno) : (status > 0 ? status : EIO);
        ConnectDetach(coid);
        errno = e;
        return -1;
    }
    return coid;
}

size_t ReplyExtent() { return reply_extent; }

}  // namespace detail

int name_open(const char* name, int flags) {
    names::Address to;
    if (names::Route(name, &to) == -1) return -1;
    Introduction intro;
    if (!to.target.empty()) {
        intro.role = wire::kHelloRouted;
        intro.text = to.target;
    }
    return Open(to, intro, flags, [](int) { return 0; });
}

namespace {

// Asks the gateway for the description of "NODE/NAME" on a connection of
// its own, which serves that one question and is dropped.
int DescribeRemote(const char* name, std::string* text) {
    names::Address to;
    if (names::Route(name, &to) == -1) return -1;
    Introduction intro;
    intro.role = wire::kHelloRouted;
    intro.text = to.target;
    intro.request = RELAY_DESCRIBE;
    intro.reply = text;
    const int coid = Open(to, intro, 0, [](int) { return 0; });
    if (coid == -1) return -1;
    ConnectDetach(coid);
    if (text->empty()) {
        errno = ENODATA;
        return -1;
    }
    return 0;
}

}  // namespace

ssize_t name_describe(const char* name, char* out, size_t size) {
    if (out == nullptr && size > 0) {
        errno = EFAULT;
        return -1;
    }
    std::string text;
    const bool remote = name != nullptr && strchr(name, '/') != nullptr;
    if ((remote ? DescribeRemote(name, &text) : names::ReadInterface(name, &text)) == -1) {
        // A global name that no server here holds: the gateway asks a node
        // that serves it.
        names::Entry global;
        if (remote || errno != ENOENT || !names::FindGlobal(name, &global) || DescribeRemote(name, &text) == -1)
            return -1;
    }
    const size_t n = std::min(size, text.size());
    if (n > 0) memcpy(out, text.data(), n);
    if (n < size) out[n] = '\0';
    return static_cast<ssize_t>(text.size());
}

namespace {

// A short visit (open, one exchange, close) costs less without a region:
// it is made at the connection's second send after the connect message, or
// at once for a message or reply buffer larger than a frame's head (which
// a server may reach directly through it).  The fast path is worth having,
// not needing: without a region the socket serves.  The caller holds
// `conn.exchange`.
void MakeRegionWhenDue(ClientConn& conn, size_t total, size_t cap) {
    if (!conn.region_due) return;
    if (conn.sends++ < 2 && total <= wire::kInlineMax && cap <= wire::kInlineMax) return;
    region::Layout* made = nullptr;
    const int fd = region::Create(&made);
    if (fd == -1) {
        conn.region_due = false;
        return;
    }
    // Its frame goes ahead of the message: the server has the region first.
    const int sent = conn.link.Send(wire::Header{wire::kRegion, 0, 0, 0}, nullptr, 0, MSG_DONTWAIT, fd);
    close(fd);
    if (sent == -1) {  // not queued (a full socket): tried again next time
        region::Unmap(made);
        return;
    }
    conn.region_due = false;
    // Others look at the region (a detach) under the state lock.
    std::lock_guard<std::mutex> lock(St().mu);
    conn.fast.Adopt(made);
}

// Requests go through the region once the server says it took it (one out
// of descriptors could not); where buffers lie may be told at once, as a
// server without the region never looks.
bool ServerTookRegion(ClientConn& conn) {
    if (!conn.region_taken && conn.fast.ok()) conn.region_taken = conn.fast.Taken();
    return conn.region_taken;
}

// Whether a send waits for a send of another thread on the same connection.
enum class Turn { kWait, kOrSkip };

int Exchange(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts, Turn turn) {
    reply_extent = 0;
    reply_bytes = 0;
    if ((siov == nullptr && sparts > 0) || (riov == nullptr && rparts > 0) || sparts > kMaxIov ||
        rparts > kMaxIov) {
        errno = EINVAL;
        return -1;
    }
    const size_t total = Total(siov, sparts);
    const size_t cap = Total(riov, rparts);
    for (size_t i = 0; i < sparts; ++i)
        if (siov[i].iov_base == nullptr && siov[i].iov_len > 0) {
            errno = EFAULT;
            return -1;
        }
    if (total > kMaxMessageSize || cap > kMaxMessageSize) {
        errno = EINVAL;
        return -1;
    }
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    if (!conn) return -1;
    // iov_t and iovec share their layout.
    static_assert(sizeof(iov_t) == sizeof(iovec), "iov_t is an iovec");
    const iovec* send = reinterpret_cast<const iovec*>(siov);
    const iovec* reply = reinterpret_cast<const iovec*>(riov);
    const int sp = static_cast<int>(sparts);
    const int rp = static_cast<int>(rparts);
    for (int i = 0; i < rp; ++i)
        if (reply[i].iov_base == nullptr && reply[i].iov_len > 0) {
            errno = EFAULT;
            return -1;
        }

    std::unique_lock<std::mutex> exchange(conn->exchange, std::defer_lock);
    if (turn == Turn::kWait)
        exchange.lock();
    else if (!exchange.try_lock()) {
        errno = EBUSY;
        return -1;
    }
    if (conn->broken) {
        errno = EBADF;
        return -1;
    }
    if (conn->started) {  // its answer is MsgSendFinish's
        errno = EBUSY;
        return -1;
    }
    MakeRegionWhenDue(*conn, total, cap);
    const long deadline = send_timeout_ms > 0 ? NowMs() + send_timeout_ms : 0;
    // A sender that may not return before its reply (no deadline) lets a
    // server of its own user write the reply buffer directly.
    const bool offer = conn->fast.ok() && conn->server_is_own_user && deadline == 0 && cap > 0;
    if (offer) conn->fast.OfferReply(reply, rp, cap);
    struct Withdraw {
        ClientConn& conn;
        bool offered;
        ~Withdraw() {
            if (offered && conn.fast.ok()) conn.fast.OfferReply(nullptr, 0, 0);
        }
    } withdraw{*conn, offer};
    if (total <= region::kDataMax && ServerTookRegion(*conn))
        return SendFast(*conn, send, sp, reply, rp, total, cap, deadline, offer);
    return SendBySocket(*conn, send, sp, reply, rp, total, cap, deadline, offer);
}

}  // namespace

namespace {

// How long the close of a connection through the gateway waits for the
// far server's answer: the gateway ends the far session when we go, and
// the close message must reach the far server first.
constexpr int kCloseAcrossWaitMs = 200;

// The close message goes ahead of the hang-up on the socket, so that the
// server takes it first; nobody waits for its answer.  It is left out
// while another thread's send holds the connection (the detach wakes that
// send) and when the server's socket is full.
void CloseHere(ClientConn& conn) {
    std::unique_lock<std::mutex> exchange(conn.exchange, std::try_to_lock);
    if (!exchange.owns_lock() || conn.broken || conn.started) return;
    const _io_close msg{_IO_CLOSE, 0};
    const iovec part{const_cast<_io_close*>(&msg), sizeof msg};
    conn.link.Send(wire::Header{wire::kClose, 0, 0, 0}, &part, 1, MSG_DONTWAIT);
}

// A send of the close message; a busy or stopped gateway gets
// kCloseAcrossWaitMs, and a send of another thread on the connection
// (which the detach wakes) none.
void CloseAcross(int coid) {
    const _io_close msg{_IO_CLOSE, 0};
    const iov_t part{const_cast<_io_close*>(&msg), sizeof msg};
    const int timeout = send_timeout_ms;
    send_timeout_ms = timeout > 0 && timeout < kCloseAcrossWaitMs ? timeout : kCloseAcrossWaitMs;
    Exchange(coid, &part, 1, nullptr, 0, Turn::kOrSkip);
    send_timeout_ms = timeout;
}

}  // namespace

int name_close(int coid) {
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    if (!conn) return -1;
    const int saved = errno;
    if (conn->routed)
        CloseAcross(coid);
    else
        CloseHere(*conn);
    errno = saved;
    ConnectDetach(coid);
    return 0;
}

int MsgSend(int coid, const void* smsg, size_t sbytes, void* rmsg, size_t rbytes) {
    const iov_t s{const_cast<void*>(smsg), sbytes};
    const iov_t r{rmsg, rbytes};
    return Exchange(coid, &s, 1, &r, 1, Turn::kWait);
}

int MsgSendv(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts) {
    return Exchange(coid, siov, sparts, riov, rparts, Turn::kWait);
}

int MsgSendvl(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts, size_t* rbytes) {
    const int r = Exchange(coid, siov, sparts, riov, rparts, Turn::kWait);
    if (rbytes != nullptr) *rbytes = r == -1 ? 0 : reply_bytes;
    return r;
}

namespace {

// Checks receive or send parts as the sends do: EINVAL, EFAULT.
bool PartsOk(const iov_t* iov, size_t parts) {
    if ((iov == nullptr && parts > 0) || parts > kMaxIov) {
        errno = EINVAL;
        return false;
    }
    for (size_t i = 0; i < parts; ++i)
        if (iov[i].iov_base == nullptr && iov[i].iov_len > 0) {
            errno = EFAULT;
            return false;
        }
    return true;
}

// Ends a started send: the connection is no longer trusted (ESRCH).
int GiveUpStarted(ClientConn& conn) {
    conn.started.reset();
    errno = ESRCH;
    return GiveUp(conn);
}

// Takes the next frame of a started send's answer, if one is there: 1 the
// answer came (`*result` holds the send's result), 0 a frame was taken and
// more is to come, -1 with errno (EAGAIN: nothing there yet).
int TakeStartedFrame(ClientConn& conn, int* result, size_t* full) {
    StartedSend& st = *conn.started;
    wire::Header h;
    const ssize_t n = conn.link.Peek(&h, MSG_DONTWAIT);
    if (n == -1) return -1;
    if (n < static_cast<ssize_t>(sizeof h)) {  // the server hung up, or broke the frame
        errno = ESRCH;
        return -1;
    }
    const size_t payload = static_cast<size_t>(n) - sizeof h;
    if (st.writing) {
        // The bytes of an announced write, straight to their offset.
        if (h.kind != wire::kWriteData || h.a != st.write_at || payload != st.write_len) {
            errno = ESRCH;
            return -1;
        }
        const size_t end = static_cast<size_t>(st.write_at) + st.write_len;
        if (st.reply.size() < end) st.reply.resize(end);
        const iovec part{st.reply.data() + st.write_at, st.write_len};
        if (conn.link.Receive(&h, &part, 1, MSG_DONTWAIT) != n) {
            errno = ESRCH;
            return -1;
        }
        st.writing = false;
        if (end > st.extent) st.extent = end;
        return 0;
    }
    // A reply's head lands at offset 0; nothing else carries bytes.
    const bool reply = h.kind == wire::kReply && payload <= kStartReplyMax;
    if (reply && st.reply.size() < payload) st.reply.resize(payload);
    const iovec part{st.reply.data(), reply ? payload : 0};
    if (conn.link.Receive(&h, &part, reply ? 1 : 0, MSG_DONTWAIT) != n) {
        errno = ESRCH;
        return -1;
    }
    const wire::ServerFrame f = wire::DecodeServerFrame(h, static_cast<size_t>(n));
    switch (f.type) {
    case wire::ServerFrame::kReplyFrame:
        if (!reply) {  // more than it may carry
            errno = ESRCH;
            return -1;
        }
        if (payload > st.extent) st.extent = payload;
        *full = f.full;
        *result = f.status;
        return 1;
    case wire::ServerFrame::kErrorFrame:
        *full = SIZE_MAX;  // no reply
        *result = Outcome(f);
        return 1;
    case wire::ServerFrame::kReadFrame: {
        const iovec all{st.message.data(), st.message.size()};
        if (ServeRead(conn.link, &all, 1, st.message.size(), f.offset, f.length, NowMs() + kPeerStallTimeoutMs) == -1)
            return -1;
        return 0;
    }
    case wire::ServerFrame::kWriteFrame:
        if (static_cast<size_t>(f.offset) + f.length > kStartReplyMax) {
            errno = ESRCH;
            return -1;
        }
        st.writing = true;
        st.write_at = f.offset;
        st.write_len = f.length;
        return 0;
    case wire::ServerFrame::kRingFrame:
        return 0;  // late, from an exchange through the region
    default:
        errno = ESRCH;
        return -1;
    }
}

}  // namespace

int MsgSendStart(int coid, const iov_t* siov, size_t sparts) {
    if (!PartsOk(siov, sparts)) return -1;
    const size_t total = Total(siov, sparts);
    if (total > kMaxMessageSize) {
        errno = EINVAL;
        return -1;
    }
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    if (!conn) return -1;
    std::unique_lock<std::mutex> exchange(conn->exchange, std::try_to_lock);
    if (!exchange.owns_lock() || conn->started) {
        errno = EBUSY;
        return -1;
    }
    if (conn->broken) {
        errno = EBADF;
        return -1;
    }
    MakeRegionWhenDue(*conn, total, kStartReplyMax);
    auto st = std::make_unique<StartedSend>();
    st->message.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < sparts; ++i) {
        if (siov[i].iov_len > 0) memcpy(st->message.data() + at, siov[i].iov_base, siov[i].iov_len);
        at += siov[i].iov_len;
    }
    // Always by socket, whose descriptor is what the loop waits on; the rest
    // of a large message goes as the server reads it (never streamed ahead,
    // which could block the loop).
    // A server that reads senders' memory looks in the region for where
    // the message lies: our copy, for a server of our own user; nowhere
    // (never a list left from an earlier send) for any other.
    const iovec all{st->message.data(), total};
    if (conn->fast.ok()) {
        if (conn->server_is_own_user)
            conn->fast.OfferMessage(&all, 1, total);
        else
            conn->fast.WithdrawMessage();
    }
    const size_t head = total < wire::kInlineMax ? total : wire::kInlineMax;
    const iovec part{st->message.data(), head};
    const wire::Header h{wire::kMsg, static_cast<uint32_t>(total), static_cast<uint32_t>(kStartReplyMax),
                         wire::PackPriority(0, priority::Fresh(), wire::kMsgPriorityShift)};
    if (conn->link.Send(h, &part, 1, MSG_DONTWAIT) == -1) {
        if (errno == EAGAIN || errno == EINTR) {
            errno = EAGAIN;  // nothing was sent
            return -1;
        }
        conn->broken = true;
        errno = ESRCH;
        return -1;
    }
    conn->started = std::move(st);
    return 0;
}

int ConnectFd(int coid) {
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    return conn ? conn->link.fd() : -1;
}

int MsgSendFinish(int coid, const iov_t* riov, size_t rparts, size_t* rbytes) {
    if (rbytes != nullptr) *rbytes = 0;
    if (!PartsOk(riov, rparts)) return -1;
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    if (!conn) return -1;
    std::unique_lock<std::mutex> exchange(conn->exchange, std::try_to_lock);
    if (!exchange.owns_lock()) {
        errno = EAGAIN;  // another thread takes it now
        return -1;
    }
    if (!conn->started) {
        errno = conn->broken ? EBADF : EINVAL;
        return -1;
    }
    int result = 0;
    size_t full = 0;
    for (;;) {
        const int r = TakeStartedFrame(*conn, &result, &full);
        if (r == 1) break;
        if (r == 0) continue;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return -1;
        return GiveUpStarted(*conn);
    }
    const std::unique_ptr<StartedSend> st = std::move(conn->started);
    if (full == SIZE_MAX) return result;  // MsgError: errno is the server's
    const char* from = st->reply.data();
    size_t left = st->extent;
    for (size_t i = 0; i < rparts && left > 0; ++i) {
        const size_t n = riov[i].iov_len < left ? riov[i].iov_len : left;
        if (n > 0) memcpy(riov[i].iov_base, from, n);
        from += n;
        left -= n;
    }
    if (rbytes != nullptr) *rbytes = full > st->extent ? full : st->extent;
    return result;
}

int SetSendTimeout(int timeout_ms) {
    const int previous = send_timeout_ms;
    send_timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
    return previous;
}

int MsgSendPulse(int coid, int priority, int code, int value) {
    // The platform's own codes mean what the platform says (an unblock
    // names a receive id, a disconnect a client): nobody may forge them.
    if (code < -128 || code > 127 || wire::IsPlatformPulseCode(code)) {
        errno = EINVAL;
        return -1;
    }
    return SendPulse(coid, priority, code, value);
}

namespace detail {

int SendPulse(int coid, int priority, int code, int value, int own) {
    const std::shared_ptr<ClientConn> conn = OpenConnection(coid);
    if (!conn) return -1;
    if (priority < -1 || priority > 255) priority = -1;
    // The pulse's priority orders it; the sender's own says how far it may
    // raise its receiver.
    if (own < 0 || own > priority::kMax) own = priority::Fresh();
    const wire::Header h{wire::kPulse, static_cast<uint32_t>(code), static_cast<uint32_t>(value),
                         wire::PackPriority(static_cast<uint16_t>(priority), own, wire::kPulseSenderShift)};
    if (conn->link.Send(h, nullptr, 0, MSG_DONTWAIT) == -1) {
        if (errno != EAGAIN) errno = ESRCH;
        return -1;
    }
    conn->pulses_sent.fetch_add(1, std::memory_order_release);
    return 0;
}

}  // namespace detail
}  // namespace ipc
