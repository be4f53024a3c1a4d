// The server side of an exchange: reply, error, read, write, events.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

constexpr int kMaxIov = 62;

// Claims the pending message of `rcvid` (for a reply) or only checks it.
std::shared_ptr<ServerConn> Pending(int rcvid, bool claim) {
    std::lock_guard<std::mutex> lock(St().mu);
    auto c = FindRcvid(rcvid);
    if (!c || !c->pending) {
        errno = ESRCH;
        return nullptr;
    }
    if (claim) c->pending = false;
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

// Sends [from, from + len) of `data` as write frames.
int SendWrites(const std::shared_ptr<ServerConn>& c, const iovec* data, int parts, size_t from,
               size_t len, size_t at) {
    size_t done = 0;
    if (len > wire::kChunkMax) transport::PrepareBulk(c->fd);
    while (done < len) {
        const size_t chunk = (len - done < wire::kChunkMax) ? len - done : wire::kChunkMax;
        iovec part[kMaxIov];
        const int n = transport::Slice(data, parts, from + done, chunk, part, kMaxIov);
        size_t sliced = 0;
        for (int i = 0; i < n; ++i) sliced += part[i].iov_len;
        if (sliced == 0) break;
        const wire::Header h{wire::kWrite, static_cast<uint32_t>(at + done), 0, 0};
        if (transport::SendWithin(c->fd, h, part, n, kPeerStallTimeoutMs) == -1) return -1;
        done += sliced;
    }
    return 0;
}

}  // namespace

int MsgReplyv(int rcvid, int status, const iov_t* riov, size_t rparts) {
    if ((riov == nullptr && rparts > 0) || rparts > kMaxIov) {
        errno = EINVAL;
        return -1;
    }
    auto c = Pending(rcvid, true);
    if (!c) return -1;
    const iovec* data = reinterpret_cast<const iovec*>(riov);
    const int parts = static_cast<int>(rparts);
    size_t len = 0;
    for (size_t i = 0; i < rparts; ++i) len += riov[i].iov_len;
    if (len > c->replycap) len = c->replycap;  // the sender takes no more
    // Bytes beyond the first frame go ahead as writes; the reply frame,
    // which ends the exchange, carries the head.
    const size_t head = len < wire::kChunkMax ? len : wire::kChunkMax;
    if (len > head && SendWrites(c, data, parts, head, len - head, head) == -1) return Fail(c);
    iovec part[kMaxIov];
    const int n = transport::Slice(data, parts, 0, head, part, kMaxIov);
    const wire::Header h{wire::kReply, static_cast<uint32_t>(status), 0, 0};
    if (transport::SendWithin(c->fd, h, part, n, kPeerStallTimeoutMs) == -1) return Fail(c);
    return 0;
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
    auto c = Pending(rcvid, true);
    if (!c) return -1;
    const wire::Header h{wire::kError, static_cast<uint32_t>(err), 0, 0};
    if (transport::SendWithin(c->fd, h, nullptr, 0, kPeerStallTimeoutMs) == -1) return Fail(c);
    return 0;
}

ssize_t MsgRead(int rcvid, void* msg, size_t bytes, size_t offset) {
    auto c = Pending(rcvid, false);
    if (!c) return -1;
    if (msg == nullptr && bytes > 0) {
        errno = EFAULT;
        return -1;
    }
    if (offset >= c->srclen || bytes == 0) return 0;
    size_t len = c->srclen - offset;
    if (bytes < len) len = bytes;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        if (c->busy) {
            errno = EBUSY;
            return -1;
        }
        c->busy = true;
    }
    struct Unbusy {
        ServerConn* c;
        ~Unbusy() {
            std::lock_guard<std::mutex> lock(St().mu);
            c->busy = false;
        }
    } unbusy{c.get()};

    const wire::Header req{wire::kRead, static_cast<uint32_t>(offset), static_cast<uint32_t>(len), 0};
    if (transport::SendWithin(c->fd, req, nullptr, 0, kPeerStallTimeoutMs) == -1) return Fail(c);
    char* out = static_cast<char*>(msg);
    size_t got = 0;
    while (got < len) {
        wire::Header h;
        iovec into{out + got, len - got};
        const ssize_t n = transport::Receive(c->fd, &h, &into, 1, MSG_DONTWAIT);
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
            // The sender is behind; a sender that stops is dropped.
            const int ready = transport::WaitReadable(c->fd, kPeerStallTimeoutMs);
            if (ready == 0) return Drop(c, ETIMEDOUT);
            if (ready == -1) return Fail(c);
            continue;
        }
        if (n <= 0) return Drop(c, ESRCH);
        const size_t record = static_cast<size_t>(n);
        const size_t room = sizeof h + (len - got);
        const wire::ClientFrame f = wire::DecodeClientFrame(h, record, record < room ? record : room);
        std::lock_guard<std::mutex> lock(St().mu);
        if (!c->open) {
            errno = ESRCH;
            return -1;
        }
        auto ch = FindChannel(c->chid);
        switch (f.type) {
        case wire::ClientFrame::kDataFrame:
            // Exactly the bytes asked for, in order; anything else is a lie.
            if (f.offset != offset + got || f.payload > len - got) break;
            got += f.payload;
            continue;
        case wire::ClientFrame::kPulseFrame:
            // Another thread of the client sent a pulse meanwhile: keep it.
            if (ch && ch->pending.size() < static_cast<size_t>(kMaxPendingPulses)) {
                _pulse p{};
                p.code = static_cast<int8_t>(f.code);
                p.value.sival_int = f.value;
                p.scoid = c->scoid;
                ch->pending.push_back(p);
                continue;
            }
            break;
        case wire::ClientFrame::kUnblockFrame:
            if (ch && (ch->flags & _NTO_CHF_UNBLOCK))
                QueuePulse(*ch, _PULSE_CODE_UNBLOCK, rcvid, c->scoid);
            continue;
        default:
            break;
        }
        CloseServerConn(c);
        errno = EBADMSG;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

ssize_t MsgWrite(int rcvid, const void* msg, size_t bytes, size_t offset) {
    auto c = Pending(rcvid, false);
    if (!c) return -1;
    if (msg == nullptr && bytes > 0) {
        errno = EFAULT;
        return -1;
    }
    if (offset >= c->replycap) return 0;
    size_t len = c->replycap - offset;
    if (bytes < len) len = bytes;
    const iovec data{const_cast<void*>(msg), len};
    if (SendWrites(c, &data, 1, 0, len, offset) == -1) return Fail(c);
    return static_cast<ssize_t>(len);
}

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
    if (!c || transport::PeerGone(c->fd)) {
        errno = ESRCH;
        return -1;
    }
    switch (event->sigev_notify) {
    case SIGEV_NONE:
        return 0;
    case SIGEV_SIGNAL:
        if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX) {
            errno = EINVAL;
            return -1;
        }
        return kill(c->pid, event->sigev_signo) == -1 ? -1 : 0;
    case SIGEV_PULSE: {
        if (event->sigev_code < -128 || event->sigev_code > 127) {
            errno = EINVAL;
            return -1;
        }
        if (c->event_fd == -1) {
            errno = ESRCH;
            return -1;
        }
        const wire::Header h{wire::kEvent, 0, 0, 0};
        const iovec body{const_cast<sigevent*>(event), sizeof *event};
        if (transport::Send(c->event_fd, h, &body, 1, MSG_DONTWAIT) == -1) {
            if (errno != EAGAIN) errno = ESRCH;
            return -1;
        }
        return 0;
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

}  // namespace ipc
