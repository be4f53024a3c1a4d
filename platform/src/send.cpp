// The client side: sends (through the socket or the region) and pulses.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client.h"
#include "names.h"
#include "priority.h"
#include "region.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

using transport::NowMs;

// How far the server filled the reply buffer of this thread's last send,
// and that send's reply length for MsgSendvl (0 but for a reply).
thread_local size_t reply_extent = 0;
thread_local size_t reply_bytes = 0;

void Filled(size_t end) {
    if (end > reply_extent) reply_extent = end;
}

// Sends one frame, waiting for room at most until `deadline_ms` (0: as long
// as it takes).  ETIMEDOUT when the deadline passed.
int SendBy(const transport::Link& link, const wire::Header& h, const iovec* parts, int count,
           long deadline_ms) {
    if (deadline_ms == 0) return link.Send(h, parts, count, 0);
    const long left = deadline_ms - NowMs();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return link.SendWithin(h, parts, count, static_cast<int>(left));
}

// Sends the first `length` bytes of the message ahead of any request.
int SendStream(const transport::Link& link, const iovec* send, int sparts, size_t length,
               long deadline_ms) {
    return link.SendChunks(wire::kStream, send, sparts, 0, length, 0,
                           [&](const wire::Header& h, const iovec* part, int n) {
                               return SendBy(link, h, part, n, deadline_ms);
                           });
}

// Receives the next frame from the server, placing reply bytes where they
// belong.  Returns the decoded frame, or kBad with errno on a failure.
wire::ServerFrame NextFrame(const transport::Link& link, const iovec* reply, int rparts, size_t cap,
                            bool* interrupted, long deadline_ms) {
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
        if (f.type != wire::ServerFrame::kWriteFrame || f.offset >= cap ||
            f.length > cap - f.offset) {
            errno = ESRCH;
            return wire::ServerFrame{};
        }
        const int at = transport::Slice(reply, rparts, f.offset, f.length, part, kMaxIov);
        wire::Header d;
        do n = link.Receive(&d, part, at, 0);
        while (n == -1 && errno == EINTR && (*interrupted = true));
        if (n != static_cast<ssize_t>(sizeof d + f.length) || d.kind != wire::kWriteData ||
            d.a != f.offset) {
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
wire::ServerFrame NextAnswerFrame(const transport::Link& link, const iovec* reply, int rparts,
                                  size_t cap, long deadline, bool* unblock_sent) {
    for (;;) {
        bool interrupted = false;
        const wire::ServerFrame f = NextFrame(link, reply, rparts, cap, &interrupted, deadline);
        if (interrupted) AskToUnblock(link, unblock_sent);
        if (!interrupted || f.type != wire::ServerFrame::kBad) return f;
    }
}

// How long a client that gives up waits for a direct write into its reply
// buffer that its server began before it could see the client go.
constexpr int kWriteDrainMs = 100;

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
int SendFast(ClientConn& conn, const iovec* send, int sparts, const iovec* reply, int rparts,
             size_t total, size_t cap, long deadline, bool offered) {
    const bool ring =
        conn.fast.Post(send, sparts, total, cap, conn.pulses_sent.load(std::memory_order_acquire),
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
    const bool spun =
        conn.fast.Spin(ring, deadline > 0 ? static_cast<uint64_t>(deadline) * 1000000u : 0);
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
        const wire::ServerFrame f =
            NextAnswerFrame(conn.link, reply, rparts, cap, deadline, &unblock_sent);
        switch (f.type) {
        case wire::ServerFrame::kRingFrame:
        case wire::ServerFrame::kWriteFrame:  // its bytes are in place already
            continue;
        case wire::ServerFrame::kReplyFrame:
        case wire::ServerFrame::kErrorFrame: return SocketOutcome(f, cap, offered);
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
int SendBySocket(ClientConn& conn, const iovec* send, int sparts, const iovec* reply, int rparts,
                 size_t total, size_t cap, long deadline, bool offered) {
    const size_t head = total < wire::kInlineMax ? total : wire::kInlineMax;
    iovec part[kMaxIov];
    const int n = transport::Slice(send, sparts, 0, head, part, kMaxIov);
    const bool direct = OfferDirectRead(conn, send, sparts, total);
    const size_t stream = total > wire::kInlineMax && !direct
                              ? (total < wire::kStreamMax ? total : wire::kStreamMax)
                              : 0;
    const wire::Header h{wire::kMsg, static_cast<uint32_t>(total), static_cast<uint32_t>(cap),
                         wire::PackPriority(static_cast<uint32_t>(stream), priority::Fresh(),
                                            wire::kMsgPriorityShift)};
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
    if (stream > 0 && SendStream(conn.link, send, sparts, stream, deadline) == -1)
        return GiveUp(conn);
    bool unblock_sent = false;
    for (;;) {
        const wire::ServerFrame f =
            NextAnswerFrame(conn.link, reply, rparts, cap, deadline, &unblock_sent);
        switch (f.type) {
        case wire::ServerFrame::kReplyFrame:
        case wire::ServerFrame::kErrorFrame: return SocketOutcome(f, cap, offered);
        case wire::ServerFrame::kReadFrame:
            if (ServeRead(conn.link, send, sparts, total, f.offset, f.length, deadline) == -1)
                return GiveUp(conn);
            continue;
        case wire::ServerFrame::kWriteFrame: continue;  // its bytes are in place already
        case wire::ServerFrame::kRingFrame: continue;   // late, from an exchange through the region
        default:
            // A server that broke the protocol, vanished, or did not answer
            // in time: this connection is done.
            return GiveUp(conn);
        }
    }
}

}  // namespace

namespace detail {

thread_local int send_timeout_ms = 0;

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

// Streams [offset, offset + length) of the message back to the server.
int ServeRead(const transport::Link& link, const iovec* send, int sparts, size_t total,
              uint32_t offset, uint32_t length, long deadline_ms) {
    const size_t end =
        static_cast<size_t>(offset) + length < total ? static_cast<size_t>(offset) + length : total;
    if (offset >= end) return 0;
    return link.SendChunks(wire::kData, send, sparts, offset, end - offset, offset,
                           [&](const wire::Header& h, const iovec* part, int n) {
                               return SendBy(link, h, part, n, deadline_ms);
                           });
}

// What a reply or error frame makes of the send.
int Outcome(const wire::ServerFrame& f) {
    if (f.type == wire::ServerFrame::kReplyFrame) return f.status;
    if (f.err == EOK) return 0;
    errno = f.err;
    return -1;
}

// Ends an exchange whose connection can no longer be trusted.
int GiveUp(ClientConn& conn) {
    const int e = errno == ETIMEDOUT ? ETIMEDOUT : ESRCH;
    conn.broken = true;
    if (conn.fast.ok()) conn.fast.Abandon(kWriteDrainMs);
    conn.link.Hangup();
    errno = e;
    return -1;
}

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
    const int sent =
        conn.link.Send(wire::Header{wire::kRegion, 0, 0, 0}, nullptr, 0, MSG_DONTWAIT, fd);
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

}  // namespace detail

namespace {

// Requests go through the region once the server says it took it (one out
// of descriptors could not); where buffers lie may be told at once, as a
// server without the region never looks.
bool ServerTookRegion(ClientConn& conn) {
    if (!conn.region_taken && conn.fast.ok()) conn.region_taken = conn.fast.Taken();
    return conn.region_taken;
}

}  // namespace

namespace detail {

int Exchange(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts,
             Turn turn) {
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

}  // namespace detail

int MsgSend(int coid, const void* smsg, size_t sbytes, void* rmsg, size_t rbytes) {
    const iov_t s{const_cast<void*>(smsg), sbytes};
    const iov_t r{rmsg, rbytes};
    return Exchange(coid, &s, 1, &r, 1, Turn::kWait);
}

int MsgSendv(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts) {
    return Exchange(coid, siov, sparts, riov, rparts, Turn::kWait);
}

int MsgSendvl(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts,
              size_t* rbytes) {
    const int r = Exchange(coid, siov, sparts, riov, rparts, Turn::kWait);
    if (rbytes != nullptr) *rbytes = r == -1 ? 0 : reply_bytes;
    return r;
}

namespace detail {

size_t ReplyExtent() { return reply_extent; }

}  // namespace detail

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
    const wire::Header h{
        wire::kPulse, static_cast<uint32_t>(code), static_cast<uint32_t>(value),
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
