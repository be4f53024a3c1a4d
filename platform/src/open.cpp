// Opening and closing a client connection: ConnectAttach and
// ConnectDetach, name_open and its hello, name_close.
#include <errno.h>
#include <fcntl.h>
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
#include "priority.h"
#include "region.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

using transport::NowMs;

int32_t ThreadId() {
    thread_local const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
    return tid;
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
    // This process itself: an administrator of its own channels.
    const Peer itself{getpid(), geteuid(), getegid(), true, -1};
    if (AddServerConn(ch, fds[1], itself, true, event_fd, &conn) == -1) {
        const int e = errno;
        close(fds[0]);
        errno = e;
        return -1;
    }
    const int coid = AddCoid(fds[0]);
    conn->client_coid = coid;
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

int Open(const names::Address& to, const Introduction& intro, int flags,
         const std::function<int(int)>& prepare) {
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
        conn->server_is_own_user = transport::PeerCredentials(fd, &server_pid, &server_uid) == 0 &&
                                   server_uid == geteuid();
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
    const wire::Header hello{wire::kHello, static_cast<uint32_t>(coid),
                             static_cast<uint32_t>(ThreadId()),
                             static_cast<uint32_t>(priority::Fresh())};
    const int sent =
        link.Send(hello, &payload, payload.iov_len > 0 ? 1 : 0, MSG_DONTWAIT, event_fd, true);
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
        const int e =
            (status == -1) ? (errno == ESRCH ? refused() : errno) : (status > 0 ? status : EIO);
        ConnectDetach(coid);
        errno = e;
        return -1;
    }
    return coid;
}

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

}  // namespace ipc
