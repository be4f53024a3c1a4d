// The started sends: MsgSendStart, ConnectFd and MsgSendFinish, a send
// whose reply is taken later.
#include <errno.h>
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
        if (ServeRead(conn.link, &all, 1, st.message.size(), f.offset, f.length,
                      NowMs() + kPeerStallTimeoutMs) == -1)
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
    case wire::ServerFrame::kRingFrame: return 0;  // late, from an exchange through the region
    default: errno = ESRCH; return -1;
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
    const wire::Header h{wire::kMsg, static_cast<uint32_t>(total),
                         static_cast<uint32_t>(kStartReplyMax),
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

}  // namespace ipc
