// The server side of an exchange: reply, error, read, write, events.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "monitor.h"
#include "region.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

constexpr int kMaxIov = wire::kMaxParts;
using transport::NowMs;

// Claims the pending message of `rcvid` (for a reply) or only checks it;
// `*phase` says where it was, or kClosed for a close whose sender waits
// for no answer: its reply succeeds without a word sent, also once the
// sender has gone (null then).
std::shared_ptr<ServerConn> Pending(int rcvid, bool claim, Phase* phase) {
    std::lock_guard<std::mutex> lock(St().mu);
    auto c = FindRcvid(rcvid);
    if (!c || !c->pending()) {
        auto& gone = St().unanswered_gone;
        const auto it = std::find(gone.begin(), gone.end(), rcvid);
        if (claim && it != gone.end()) {
            gone.erase(it);
            *phase = Phase::kClosed;
        } else {
            errno = ESRCH;
        }
        return nullptr;
    }
    *phase = c->unanswered && claim ? Phase::kClosed : c->phase();
    if (claim) {
        if (!c->Enter(Phase::kIdle)) {  // pending, so it may: else it is no longer the caller's
            errno = ESRCH;
            return nullptr;
        }
        // Streamed bytes nobody read are dropped by the receive loop.
        Park(c, false);
    }
    return c;
}

// A client that stops reading (or writing) mid-exchange is dropped.
int Drop(const std::shared_ptr<ServerConn>& c, int err) {
    std::lock_guard<std::mutex> lock(St().mu);
    CloseServerConn(c);
    errno = err;
    return -1;
}

int Fail(const std::shared_ptr<ServerConn>& c) {
    const int e = errno;
    if (e == ETIMEDOUT) return Drop(c, ETIMEDOUT);
    return Drop(c, ESRCH);  // the client is gone
}

bool KeepAside(const std::shared_ptr<ServerConn>& c, const wire::ClientFrame& f, int rcvid);

// The deadline of one call that moves `bytes` to or from a client: the
// stall timeout plus the time the bytes take at a slow rate.  One deadline
// per call, fixed when it starts: pulses, unblock requests and bytes
// dribbled one by one do not move it, so a client cannot hold a server
// longer than that.
constexpr size_t kSlowBytesPerMs = 16 * 1024;  // 16 MiB/s
long CallDeadline(size_t bytes) {
    return NowMs() + kPeerStallTimeoutMs + static_cast<long>(bytes / kSlowBytesPerMs);
}

// Milliseconds left until `deadline`, at least 0.
int Left(long deadline) {
    const long left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sends one frame to a client, waiting at most until `deadline` for room.
// A client may still be pushing the stream of its message, and reads our
// frames only after that: its stream is dropped meanwhile, so that neither
// side waits for the other.
int SendToClient(const std::shared_ptr<ServerConn>& c, const wire::Header& h, const iovec* parts,
                 int count, long deadline) {
    for (;;) {
        if (c->link.Send(h, parts, count, MSG_DONTWAIT) == 0) return 0;
        if (errno != EAGAIN) return -1;
        bool streaming;
        {
            std::lock_guard<std::mutex> lock(St().mu);
            streaming = c->stream_pos < c->stream_end;
        }
        const int left = Left(deadline);
        const int ready = left > 0 ? c->link.Wait(streaming, true, left) : 0;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready == -1 || (ready & 1) == 0) continue;
        wire::Header in;
        const ssize_t n = c->link.Receive(&in, nullptr, 0, MSG_DONTWAIT);
        if (n == -1 && errno == EAGAIN) continue;
        if (n <= 0) {
            errno = ESRCH;
            return -1;
        }
        const wire::ClientFrame f = wire::DecodeClientFrame(in, static_cast<size_t>(n), sizeof in);
        std::lock_guard<std::mutex> lock(St().mu);
        if (TakeStream(*c, f) || KeepAside(c, f, 0)) continue;
        errno = EBADMSG;
        return -1;
    }
}

// Sends [from, from + len) of `data` as writes: each chunk announced
// (where it goes, how long it is), then its bytes.
int SendWrites(const std::shared_ptr<ServerConn>& c, const iovec* data, int parts, size_t from,
               size_t len, size_t at, long deadline) {
    return c->link.SendChunks(
        wire::kWriteData, data, parts, from, len, at,
        [&](const wire::Header& h, const iovec* part, int n) {
            size_t bytes = 0;
            for (int i = 0; i < n; ++i) bytes += part[i].iov_len;
            const wire::Header announce{wire::kWrite, h.a, static_cast<uint32_t>(bytes), 0};
            if (SendToClient(c, announce, nullptr, 0, deadline) == -1) return -1;
            return SendToClient(c, h, part, n, deadline);
        });
}

// Answers a message that came through the region the same way: the answer
// goes into the region, and the socket rings only for a client that said
// it sleeps.
int ReplyFast(const std::shared_ptr<ServerConn>& c, region::ReplyKind kind, int value,
              const iovec* data, int parts, size_t len, uint32_t given) {
    const region::Responder::Delivery d =
        c->fast.Answer(kind, value, data, parts, len, c->written, given);
    if (d == region::Responder::kDelivered) return 0;
    if (d == region::Responder::kGone) return Drop(c, ESRCH);
    // A socket too full for the ring holds frames the client wakes for
    // anyway: the ring can go.
    const wire::Header ring{wire::kRing, 0, 0, 0};
    if (c->link.Send(ring, nullptr, 0, MSG_DONTWAIT) == -1 && errno != EAGAIN) return Fail(c);
    return 0;
}

// The reply's length as the server gave it, which the sender learns
// (MsgSendvl) even when it takes less.
uint32_t GivenLength(size_t len) {
    return static_cast<uint32_t>(std::min<size_t>(len, kMaxMessageSize));
}

}  // namespace

namespace detail {

int ReplyGiven(int rcvid, int status, const iov_t* riov, size_t rparts, size_t given) {
    if ((riov == nullptr && rparts > 0) || rparts > kMaxIov) {
        errno = EINVAL;
        return -1;
    }
    Phase phase = Phase::kIdle;
    auto c = Pending(rcvid, true, &phase);
    if (!c) return phase == Phase::kClosed ? 0 : -1;
    const iovec* data = reinterpret_cast<const iovec*>(riov);
    const int parts = static_cast<int>(rparts);
    size_t len = 0;
    for (size_t i = 0; i < rparts; ++i) len += riov[i].iov_len;
    const uint32_t full = GivenLength(std::max(len, given));
    if (len > c->replycap) len = c->replycap;  // the sender takes no more
    const monitor::Answer tap(*c, rcvid, MONITOR_REPLY, status, data, parts, len);
    if (phase == Phase::kClosed) return 0;  // nobody waits for it
    if (phase == Phase::kFast && len <= region::kDataMax)
        return ReplyFast(c, region::kReply, status, data, parts, len, full);
    const long deadline = CallDeadline(len);
    // Bytes beyond the first frame go ahead as writes; the reply frame,
    // which ends the exchange, carries the head.
    const size_t limit = c->link.FrameLimit(len);
    const size_t head = len < limit ? len : limit;
    if (len > head && SendWrites(c, data, parts, head, len - head, head, deadline) == -1)
        return Fail(c);
    iovec part[kMaxIov];
    const int n = transport::Slice(data, parts, 0, head, part, kMaxIov);
    const wire::Header h{wire::kReply, static_cast<uint32_t>(status), c->written, full};
    if (SendToClient(c, h, part, n, deadline) == -1) return Fail(c);
    return 0;
}

}  // namespace detail

int MsgReplyv(int rcvid, int status, const iov_t* riov, size_t rparts) {
    return ReplyGiven(rcvid, status, riov, rparts, 0);
}

int MsgReply(int rcvid, int status, const void* msg, size_t bytes) {
    const iov_t iov{const_cast<void*>(msg), msg ? bytes : 0};
    return MsgReplyv(rcvid, status, &iov, 1);
}

int MsgError(int rcvid, int err) {
    if (err < 0) {
        errno = EINVAL;
        return -1;
    }
    Phase phase = Phase::kIdle;
    auto c = Pending(rcvid, true, &phase);
    if (!c) return phase == Phase::kClosed ? 0 : -1;
    const monitor::Answer tap(*c, rcvid, MONITOR_ERROR, err, nullptr, 0, 0);
    if (phase == Phase::kClosed) return 0;  // nobody waits for it
    if (phase == Phase::kFast) return ReplyFast(c, region::kError, err, nullptr, 0, 0, 0);
    const wire::Header h{wire::kError, static_cast<uint32_t>(err), 0, 0};
    if (SendToClient(c, h, nullptr, 0, CallDeadline(0)) == -1) return Fail(c);
    return 0;
}

namespace {

// Keeps a pulse or unblock request that arrived in the middle of a transfer
// (from another thread of the client) for the next receive.  False when the
// frame is neither: the caller drops the client.
bool KeepAside(const std::shared_ptr<ServerConn>& c, const wire::ClientFrame& f, int rcvid) {
    auto ch = FindChannel(c->chid);
    if (!ch) return false;
    if (f.type == wire::ClientFrame::kPulseFrame) {
        c->pulses_taken++;
        return QueuePulse(*ch, f.code, f.value, c->scoid, SenderOf(*c), f.priority,
                          c->lends ? std::min(f.priority, f.sender_priority) : 0);
    }
    if (f.type == wire::ClientFrame::kUnblockFrame) {
        if (ch->flags & _NTO_CHF_UNBLOCK)
            QueuePulse(*ch, _PULSE_CODE_UNBLOCK, rcvid, c->scoid, {}, c->priority,
                       c->lends ? c->priority : 0);
        return true;
    }
    return f.type == wire::ClientFrame::kRingFrame;  // a late doorbell: nothing to do
}

// Receives the next frame of a transfer into `parts`, waiting at most until
// `deadline`.  Returns the record length, or -1 with the connection dropped
// (errno set).
ssize_t NextClientFrame(const std::shared_ptr<ServerConn>& c, wire::Header* h, const iovec* parts,
                        int count, long deadline) {
    for (;;) {
        const ssize_t n = c->link.Receive(h, parts, count, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
            // The sender is behind; a sender that does not keep up is dropped.
            const int left = Left(deadline);
            const int ready = left > 0 ? c->link.WaitReadable(left) : 0;
            if (ready == 0) return Drop(c, ETIMEDOUT);
            if (ready == -1) return Fail(c);
            continue;
        }
        return Drop(c, ESRCH);
    }
}

// The rest of a streamed frame that a read did not need, kept for the
// next read of the same message (reads often go in pieces, in order).
struct Carry {
    int rcvid = 0;
    uint32_t serial = 0;  // which message of the connection
    size_t at = 0;        // offset in the message of buf[0]
    size_t len = 0;
    std::vector<char> buf;
};
thread_local Carry carry;

size_t TakeCarried(int rcvid, uint32_t serial, size_t pos, size_t end, char* out) {
    if (carry.rcvid != rcvid || carry.serial != serial || pos < carry.at ||
        pos >= carry.at + carry.len)
        return 0;
    const size_t n = std::min(carry.at + carry.len - pos, end - pos);
    memcpy(out, carry.buf.data() + (pos - carry.at), n);
    return n;
}

}  // namespace

namespace {

// Whether `c`'s sender lets the server reach its memory directly: a
// sender of our own user only (a privileged server serving other users
// could otherwise be led to another process's memory), still the process
// that connected, and where the kernel allows it.
bool MayReachSender(const ServerConn& c) {
    return c.fast.ok() && c.uid == geteuid() && !c.no_direct && c.ClientAlive();
}

// Not allowed here (tracing restricted, no such call): not tried again on
// this connection.
void NoteRefusal(ServerConn& c) {
    if (errno == EPERM || errno == ENOSYS) c.no_direct = true;
}

// Reads [offset, offset + len) of a large message straight from the
// blocked sender's memory, where its part list says it lies.  False when
// that cannot be done (no list, not allowed): the caller asks the sender.
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes `out` through an iovec
bool ReadDirectly(const std::shared_ptr<ServerConn>& c, Phase phase, char* out, size_t offset,
                  size_t len) {
    region::PartList list;
    if (phase != Phase::kSocket || !MayReachSender(*c) || !c->fast.MessageParts(c->srclen, &list))
        return false;
    iovec remote[region::kMaxParts];
    const int n = region::SliceParts(list, offset, len, remote);
    const iovec local{out, len};
    const ssize_t got =
        process_vm_readv(c->pid, &local, 1, remote, static_cast<unsigned long>(n), 0);
    if (got == -1) NoteRefusal(*c);
    // The sender must still be there after the copy: a pid of a sender that
    // died may already name another process.
    if (got != static_cast<ssize_t>(len) || !c->ClientAlive()) return false;
    c->fast.SayReadsDirectly();
    return true;
}

// Writes `len` bytes at `offset` of the blocked sender's reply buffer,
// where its part list says it lies.  False when that cannot be done: the
// caller sends the bytes.
bool WriteDirectly(const std::shared_ptr<ServerConn>& c, const char* from, size_t offset,
                   size_t len) {
    region::PartList list;
    if (!MayReachSender(*c) || !c->fast.ReplyParts(c->replycap, &list)) return false;
    iovec remote[region::kMaxParts];
    const int n = region::SliceParts(list, offset, len, remote);
    const iovec local{const_cast<char*>(from), len};
    // Between these two the client does not let its buffer go.
    if (!c->fast.BeginWrite()) return false;
    const ssize_t got =
        process_vm_writev(c->pid, &local, 1, remote, static_cast<unsigned long>(n), 0);
    c->fast.EndWrite();
    if (got == -1) NoteRefusal(*c);
    return got == static_cast<ssize_t>(len);
}

}  // namespace

namespace {

// Takes what the sender streamed ahead for [*pos, end) of the message, in
// order, into `out` (which holds [base, end)).  0, or -1 with the sender
// dropped.
int ReadStreamed(const std::shared_ptr<ServerConn>& c, int rcvid, char* out, size_t base,
                 size_t* pos, size_t end, long deadline) {
    *pos += TakeCarried(rcvid, c->serial, *pos, end, out + (*pos - base));
    while (*pos < end && c->stream_pos < c->stream_end && c->stream_pos <= *pos) {
        const size_t at = c->stream_pos;
        // The sender chose the frame's size: look before taking it.
        wire::Header peeked;
        ssize_t record = c->link.Peek(&peeked);
        if (record == -1 && (errno == EAGAIN || errno == EINTR)) {
            const int left = Left(deadline);
            const int ready = left > 0 ? c->link.WaitReadable(left) : 0;
            if (ready == 0) return Drop(c, ETIMEDOUT);
            if (ready == -1) return Fail(c);
            continue;
        }
        if (record <= 0) return Drop(c, ESRCH);
        const size_t frame =
            peeked.kind == wire::kStream && static_cast<size_t>(record) > sizeof peeked
                ? std::min(static_cast<size_t>(record) - sizeof peeked, wire::kChunkMax)
                : 0;
        // A frame that lies wholly inside the read goes straight to the
        // caller, one wholly before it is dropped without a copy, and any
        // other is kept aside, so that its rest serves the next read.
        const bool direct = at == *pos && frame <= end - *pos;
        const bool before = at + frame <= *pos;
        if (!direct && !before && carry.buf.size() < wire::kChunkMax)
            carry.buf.resize(wire::kChunkMax);
        iovec into = direct ? iovec{out + (*pos - base), frame} : iovec{carry.buf.data(), frame};
        wire::Header h;
        const ssize_t n = NextClientFrame(c, &h, &into, before ? 0 : 1, deadline);
        if (n == -1) return -1;
        const wire::ClientFrame f = wire::DecodeClientFrame(h, static_cast<size_t>(n), sizeof h);
        std::lock_guard<std::mutex> lock(St().mu);
        if (!c->open()) {
            errno = ESRCH;
            return -1;
        }
        if (f.offset == at && f.payload == frame && TakeStream(*c, f)) {
            if (c->stream_pos == c->stream_end) Park(c, false);
            if (direct) {
                *pos += frame;
            } else if (!before) {
                carry.rcvid = rcvid;
                carry.serial = c->serial;
                carry.at = at;
                carry.len = frame;
                *pos += TakeCarried(rcvid, c->serial, *pos, end, out + (*pos - base));
            }
            continue;
        }
        if (KeepAside(c, f, rcvid)) continue;
        CloseServerConn(c);
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

// Asks the sender for [pos, end) of its message and takes the answer into
// `out` (which holds [base, end)); streamed frames still queued ahead of
// it are dropped on the way.  0, or -1 with the sender dropped.
// NOLINTNEXTLINE(readability-non-const-parameter): the socket writes `out` through an iovec
int ReadAsked(const std::shared_ptr<ServerConn>& c, int rcvid, char* out, size_t base, size_t pos,
              size_t end, long deadline) {
    const wire::Header req{wire::kRead, static_cast<uint32_t>(pos),
                           static_cast<uint32_t>(end - pos), 0};
    if (c->link.SendWithin(req, nullptr, 0, Left(deadline)) == -1) return Fail(c);
    while (pos < end) {
        wire::Header h;
        iovec into{out + (pos - base), end - pos};
        const ssize_t n = NextClientFrame(c, &h, &into, 1, deadline);
        if (n == -1) return -1;
        const size_t record = static_cast<size_t>(n);
        const size_t room = sizeof h + (end - pos);
        const wire::ClientFrame f =
            wire::DecodeClientFrame(h, record, record < room ? record : room);
        std::lock_guard<std::mutex> lock(St().mu);
        if (!c->open()) {
            errno = ESRCH;
            return -1;
        }
        if (f.type == wire::ClientFrame::kDataFrame && f.offset == pos && f.payload <= end - pos) {
            pos += f.payload;  // exactly the bytes asked for, in order
            continue;
        }
        if (TakeStream(*c, f)) {
            if (c->stream_pos == c->stream_end) Park(c, false);
            continue;
        }
        if (KeepAside(c, f, rcvid)) continue;
        CloseServerConn(c);
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

}  // namespace

ssize_t MsgRead(int rcvid, void* msg, size_t bytes, size_t offset) {
    Phase phase;
    auto c = Pending(rcvid, false, &phase);
    if (!c) return -1;
    if (msg == nullptr && bytes > 0) {
        errno = EFAULT;
        return -1;
    }
    if (offset >= c->srclen || bytes == 0) return 0;
    size_t len = c->srclen - offset;
    if (bytes < len) len = bytes;
    {
        // A close that waits for no answer: its sender reads nothing more.
        std::lock_guard<std::mutex> lock(St().mu);
        if (c->unanswered && c->pending()) {
            len =
                offset < c->unanswered_len ? std::min<size_t>(len, c->unanswered_len - offset) : 0;
            if (len > 0) memcpy(msg, c->unanswered_msg + offset, len);
            return static_cast<ssize_t>(len);
        }
    }
    if (phase != Phase::kSocket) {
        // All of it is in the region (its length was checked when taken).
        memcpy(msg, c->fast.data() + offset, len);
        return static_cast<ssize_t>(len);
    }
    {
        std::lock_guard<std::mutex> lock(St().mu);
        if (c->reading) {
            errno = EBUSY;
            return -1;
        }
        c->reading = true;
    }
    struct Unbusy {
        ServerConn* c;
        ~Unbusy() {
            std::lock_guard<std::mutex> lock(St().mu);
            c->reading = false;
        }
    } unbusy{c.get()};
    char* out = static_cast<char*>(msg);
    if (ReadDirectly(c, phase, out, offset, len)) return static_cast<ssize_t>(len);
    // What the sender streamed ahead first, then the rest asked for.
    const long deadline = CallDeadline(len);
    const size_t end = offset + len;
    size_t pos = offset;
    if (ReadStreamed(c, rcvid, out, offset, &pos, end, deadline) == -1) return -1;
    if (pos < end && ReadAsked(c, rcvid, out, offset, pos, end, deadline) == -1) return -1;
    return static_cast<ssize_t>(len);
}

ssize_t MsgWrite(int rcvid, const void* msg, size_t bytes, size_t offset) {
    Phase phase;
    auto c = Pending(rcvid, false, &phase);
    if (!c) return -1;
    if (msg == nullptr && bytes > 0) {
        errno = EFAULT;
        return -1;
    }
    if (offset >= c->replycap) return 0;
    size_t len = c->replycap - offset;
    if (bytes < len) len = bytes;
    // Straight into the sender's reply buffer where it may be reached;
    // the reply says how far that went.
    if (WriteDirectly(c, static_cast<const char*>(msg), offset, len)) {
        std::lock_guard<std::mutex> lock(St().mu);
        const size_t end = offset + len;
        if (end > c->written) c->written = static_cast<uint32_t>(end);
        return static_cast<ssize_t>(len);
    }
    // Else by socket, straight to their place in the sender's buffer; the
    // reply must then follow them there.
    bool moved = true;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        // A reply pending by region moves to the socket; one pending by
        // socket is there already.
        if (c->phase() == Phase::kFast) moved = c->Enter(Phase::kFastBySocket);
    }
    if (!moved) {
        errno = ESRCH;
        return Fail(c);
    }
    const iovec data{const_cast<void*>(msg), len};
    if (SendWrites(c, &data, 1, 0, len, offset, CallDeadline(len)) == -1) return Fail(c);
    return static_cast<ssize_t>(len);
}

namespace {

// Signals the client process itself: through its pidfd, which names that
// process and no other, also once its pid is reused; a client whose pid
// this namespace cannot see is never signalled (kill(0) would signal our
// own process group).
int SignalClient(const ServerConn& c, int signo) {
    if (c.pidfd && c.pidfd->get() != -1) {
        if (syscall(SYS_pidfd_send_signal, c.pidfd->get(), signo, nullptr, 0) == 0) return 0;
        if (errno != ENOSYS) return -1;  // ESRCH: that process is gone
    }
    if (c.pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(c.pid, signo) == -1 ? -1 : 0;
}

}  // namespace

int MsgDeliverEvent(int rcvid, const sigevent* event) {
    if (event == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::shared_ptr<ServerConn> c;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        c = FindRcvid(rcvid);
    }
    // A client that has gone, but whose end the receive loop has not seen
    // yet, is gone all the same.
    if (!c || c->link.PeerGone()) {
        errno = ESRCH;
        return -1;
    }
    switch (event->sigev_notify) {
    case SIGEV_NONE: return 0;
    case SIGEV_SIGNAL:
        if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX) {
            errno = EINVAL;
            return -1;
        }
        // A gateway's client is elsewhere: the gateway carries the signal on.
        if (c->nd == 0) return SignalClient(*c, event->sigev_signo);
        break;
    case SIGEV_PULSE:
        if (event->sigev_code < -128 || event->sigev_code > 127 ||
            wire::IsPlatformPulseCode(event->sigev_code)) {
            errno = EINVAL;
            return -1;
        }
        break;
    default: errno = EINVAL; return -1;
    }
    {
        const wire::Header h{wire::kEvent, 0, 0, 0};
        const iovec body{const_cast<sigevent*>(event), sizeof *event};
        std::lock_guard<std::mutex> lock(St().mu);
        auto sc = St().scoids.find(c->scoid);
        if (sc == St().scoids.end() || sc->second.events.get() == -1) {
            errno = ESRCH;
            return -1;
        }
        if (transport::Send(sc->second.events.get(), h, &body, 1, MSG_DONTWAIT) == -1) {
            if (errno != EAGAIN) errno = ESRCH;
            return -1;
        }
        return 0;
    }
}

}  // namespace ipc
