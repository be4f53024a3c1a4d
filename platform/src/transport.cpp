/*
 * Moves framed records over Unix SOCK_SEQPACKET sockets and waits for them with poll or epoll.
 * Listen, Connect, Accept and Pair produce the sockets; Send and Receive then carry a header, its
 * data parts and up to two passed descriptors as one record. Larger transfers ask FrameLimit how
 * much one record may hold and use Slice to cut the caller's buffers without copying them. Waiter
 * keeps the results of its last wait, which Next hands out one at a time. Failures come back as -1
 * with errno, so cleanup paths save errno before closing a descriptor.
 */
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace ipc::transport {
namespace {

constexpr int kMaxParts = 64;

// The path must leave room for its terminating NUL: with the 108-byte sun_path of Linux, 107
// characters fit and 108 fail with ENAMETOOLONG.
int Address(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace

Waiter::Waiter() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

Waiter::~Waiter() {
    if (fd_ != -1) close(fd_);
}

int Waiter::Add(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = tag;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev);
}

int Waiter::Watch(int fd, uint64_t tag, bool input) {
    epoll_event ev{};
    // Without input a descriptor still reports its hang-up, always.
    ev.events = input ? (EPOLLIN | EPOLLRDHUP) : 0;
    ev.data.u64 = tag;
    return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev);
}

void Waiter::Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

// A successful wait replaces the previous batch, including entries Next has not handed out. A
// failed one leaves that batch and its position as they were.
int Waiter::Wait(int timeout_ms, const sigset_t* mask) {
    epoll_event events[kBatch];
    const int n = epoll_pwait(fd_, events, kBatch, timeout_ms, mask);
    if (n == -1) return -1;
    for (int i = 0; i < n; ++i) ready_[i] = {events[i].events, events[i].data.u64};
    count_ = n;
    pos_ = 0;
    return n;
}

// Only EPOLLHUP and EPOLLERR count as a hang-up. A peer that merely shut down its sending side
// raises EPOLLRDHUP, which reaches the caller as readiness with hangup false.
bool Waiter::Next(uint64_t* tag, bool* hangup) {
    if (pos_ >= count_) return false;
    const Ready& r = ready_[pos_++];
    *tag = r.tag;
    *hangup = (r.events & (EPOLLHUP | EPOLLERR)) != 0;
    return true;
}

// The index counts from the first entry Next has not taken and is not checked here, so the caller
// must keep it below Left().
void Waiter::At(int i, uint64_t* tag, bool* hangup) const {
    const Ready& r = ready_[pos_ + i];
    *tag = r.tag;
    *hangup = (r.events & (EPOLLHUP | EPOLLERR)) != 0;
}

long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int Listen(const std::string& path) {
    sockaddr_un addr;
    if (Address(path, &addr) == -1) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    // The path must not exist yet: bind fails on an existing socket file, even one whose owner is
    // gone, and the caller sees EEXIST.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 || listen(fd, 128) == -1) {
        const int e = errno;
        close(fd);
        errno = (e == EADDRINUSE) ? EEXIST : e;
        return -1;
    }
    return fd;
}

int Connect(const std::string& path, int timeout_ms) {
    sockaddr_un addr;
    if (Address(path, &addr) == -1) return -1;
    // The socket is non-blocking only while a timed connect is under way; the flag is taken off
    // again before the descriptor is returned.
    const int fd =
        socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (timeout_ms > 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd == -1) return -1;
    const long deadline = NowMs() + timeout_ms;
    int pause_ms = 1;
    int r;
    for (;;) {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // EISCONN means that an earlier attempt, interrupted or still in progress, has completed
        // in the meantime, so it counts as success.
        if (r == 0 || errno == EISCONN) {
            r = 0;
            break;
        }
        if (errno == EINTR) continue;
        // A full backlog (a server that stopped accepting) answers EAGAIN
        // at once to a non-blocking connect: try again until the deadline.
        if (timeout_ms <= 0 || (errno != EAGAIN && errno != EINPROGRESS && errno != EALREADY))
            break;
        const long left = deadline - NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        if (errno == EAGAIN) {
            // Pauses grow as 1, 2, 4, 8, 16 and 32 ms and then stay at 32, each cut to the time
            // left. That also keeps the nanoseconds below one second, as nanosleep requires.
            const timespec pause{0, (pause_ms < left ? pause_ms : left) * 1000000L};
            nanosleep(&pause, nullptr);
            if (pause_ms < 32) pause_ms *= 2;
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }
    if (r == -1) {
        const int e = errno;
        close(fd);
        // A socket file without a listener is a name whose owner died.
        errno = (e == ECONNREFUSED || e == ENOTSOCK) ? ENOENT : e;
        return -1;
    }
    if (timeout_ms > 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int Pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == -1) return -1;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return 0;
}

int Accept(int listen_fd) {
    int fd;
    do fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    return fd;
}

int PeerCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1) return -1;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

int Send(int fd, const wire::Header& h, const iovec* parts, int iovcnt, int flags, int pass_fd,
         bool retry_eintr, int pass_fd2) {
    // The header takes one of the 64 slots, so a caller can pass at most 63 parts.
    if (iovcnt + 1 > kMaxParts) {
        errno = EINVAL;
        return -1;
    }
    iovec iov[kMaxParts];
    iov[0].iov_base = const_cast<wire::Header*>(&h);
    iov[0].iov_len = sizeof h;
    for (int i = 0; i < iovcnt; ++i) iov[i + 1] = parts[i];
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(iovcnt + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    // The second descriptor travels only along with a first: pass_fd2 is ignored when pass_fd is
    // -1.
    if (pass_fd != -1) {
        const int fds[2] = {pass_fd, pass_fd2};
        const size_t count = pass_fd2 != -1 ? 2 : 1;
        memset(control, 0, sizeof control);
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    ssize_t n;
    do n = sendmsg(fd, &m, flags | MSG_NOSIGNAL);
    while (n == -1 && errno == EINTR && retry_eintr);
    // A SOCK_SEQPACKET record is sent whole or not at all, so there is no partial count to report.
    return n == -1 ? -1 : 0;
}

int SendWithin(int fd, const wire::Header& h, const iovec* parts, int iovcnt, int timeout_ms) {
    const long deadline = NowMs() + timeout_ms;
    for (;;) {
        if (Send(fd, h, parts, iovcnt, MSG_DONTWAIT) == 0) return 0;
        if (errno != EAGAIN) return -1;
        // The time left is worked out afresh on each round, so interrupted polls do not stretch
        // the limit. With a timeout of 0 the frame gets one attempt before ETIMEDOUT.
        const long left = deadline - NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) == -1 && errno != EINTR) return -1;
    }
}

ssize_t Receive(int fd, wire::Header* h, const iovec* parts, int iovcnt, int flags,
                int* received_fd, int* second_fd) {
    if (iovcnt + 1 > kMaxParts) {
        errno = EINVAL;
        return -1;
    }
    iovec iov[kMaxParts];
    iov[0].iov_base = h;
    iov[0].iov_len = sizeof *h;
    for (int i = 0; i < iovcnt; ++i) iov[i + 1] = parts[i];
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(iovcnt + 1);
    // Room for a few descriptors, so that extra ones are seen and closed
    // rather than silently kept.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    if (second_fd != nullptr) *second_fd = -1;
    // Without received_fd no control buffer is offered, so the caller gets no descriptors from the
    // record.
    if (received_fd != nullptr) {
        *received_fd = -1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    // A record shorter than the header leaves the remaining fields zero instead of stale.
    memset(h, 0, sizeof *h);
    // MSG_TRUNC makes the result the record's full length, so a value above the space given tells
    // the caller that the tail was cut off.
    ssize_t n = recvmsg(fd, &m, flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n >= 0 && received_fd != nullptr) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The descriptor count comes from the payload size. If three arrive and second_fd is
            // given, the first two are handed out and the third is closed.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (*received_fd == -1)
                    *received_fd = passed;
                else if (second_fd != nullptr && *second_fd == -1)
                    *second_fd = passed;
                else
                    close(passed);
            }
        }
        // Descriptors the kernel could not hand over (we are at our limit)
        // make the frame useless: report it rather than half of it.
        if (m.msg_flags & MSG_CTRUNC) {
            // Descriptors that did arrive are already open in this process, so they are closed
            // here; the caller gets only an error and could not release them.
            if (*received_fd != -1) close(*received_fd);
            if (second_fd != nullptr && *second_fd != -1) close(*second_fd);
            *received_fd = -1;
            if (second_fd != nullptr) *second_fd = -1;
            errno = EMFILE;
            return -1;
        }
    }
    return n;
}

int WaitReadable(int fd, int timeout_ms) {
    // A fixed deadline keeps repeated signals from extending the wait. A zero or negative timeout
    // polls once without blocking, unlike Wait, where a negative one waits without limit.
    const long deadline = NowMs() + timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const long left = deadline - NowMs();
        const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r == -1 && errno == EINTR) continue;
        return r;
    }
}

ssize_t Peek(int fd, wire::Header* h, int flags) {
    return recv(fd, h, sizeof *h, flags | MSG_PEEK | MSG_TRUNC);
}

// The rest of a record longer than size is lost, which the caller can tell from a result greater
// than size.
ssize_t ReceiveRecord(int fd, void* buf, size_t size) {
    return recv(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
}

// This shuts down the socket itself, so duplicates of the descriptor are affected too. The
// descriptor stays open and its owner must still close it.
void Hangup(int fd) { shutdown(fd, SHUT_RDWR); }

// Polls without waiting and takes nothing from the socket. The answer can be true while frames the
// peer sent earlier are still queued.
bool PeerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

bool IsEventSocketOf(int fd, pid_t pid, int conn_fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1 || type != SOCK_SEQPACKET)
        return false;
    // The client's end of the connection has the server (the listener's
    // creator) as its peer, and the server's end the client; a client's
    // event pair has the client itself.
    ucred cred;
    len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1 || cred.pid != pid) return false;
    // Only a Unix socket has a peer's pid, and only a client that is this
    // process itself can pass an end of the connection whose peer it is:
    // the rest is asked of clients we cannot see or that are ourselves.
    if (pid > 0 && pid != getpid()) return true;
    int domain = 0;
    len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == -1 || domain != AF_UNIX)
        return false;
    struct stat a, b;
    if (fstat(fd, &a) == -1 || fstat(conn_fd, &b) == -1) return false;
    // Two descriptors with the same device and inode refer to the same socket, so this rejects a
    // duplicate of conn_fd.
    return a.st_ino != b.st_ino || a.st_dev != b.st_dev;
}

int EventPair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds);
}

size_t FrameLimit(int fd, size_t total) {
    // A record must fit the sender's buffer with room to spare (the kernel
    // counts its own overhead against it too).
    constexpr size_t kSlack = 4096;
    constexpr size_t kAlwaysFits = 64 * 1024;
    if (total <= kAlwaysFits) return kAlwaysFits;
    int size = 0;
    socklen_t len = sizeof size;
    // The buffer is only ever raised, and its size is read back because the kernel may grant
    // something other than what was asked. If the first query fails, size stays 0 and the 64 KiB
    // default applies.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size < wire::kBulkBuffer) {
        const int want = wire::kBulkBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        len = sizeof size;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    }
    // A buffer of 212992 bytes leaves 208896 after the slack, or kChunkMax if that is smaller. At
    // 69632 bytes or less the result falls back to 64 KiB under the same cap.
    const size_t room = size > static_cast<int>(kSlack + kAlwaysFits)
                            ? static_cast<size_t>(size) - kSlack
                            : kAlwaysFits;
    return room < wire::kChunkMax ? room : wire::kChunkMax;
}

int Wait(int fd, bool read, bool write, int timeout_ms) {
    pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int r;
    do r = poll(&p, 1, timeout_ms);
    while (r == -1 && errno == EINTR);
    if (r <= 0) return r;
    // A hang-up or error sets the readable bit even if only writing was asked for, so the caller
    // goes on to read and finds out. Readable and writable together give 3.
    return ((p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0) | ((p.revents & POLLOUT) ? 2 : 0);
}

// For parts of 10 and 20 bytes, offset 5 and length 10, the result is the last 5 bytes of the
// first and the first 5 of the second. The entries point into the caller's memory, which must
// outlive them.
int Slice(const iovec* src, int count, size_t offset, size_t len, iovec* out, int max_out) {
    int n = 0;
    for (int i = 0; i < count && len > 0; ++i) {
        size_t part = src[i].iov_len;
        if (offset >= part) {
            offset -= part;
            continue;
        }
        // When out is full the slices cover less than len, so a caller has to add up their
        // lengths, as SendChunks does, rather than assume the whole range.
        if (n == max_out) break;
        const size_t take = (part - offset < len) ? part - offset : len;
        out[n].iov_base = static_cast<char*>(src[i].iov_base) + offset;
        out[n].iov_len = take;
        ++n;
        len -= take;
        offset = 0;
    }
    return n;
}

Link::~Link() {
    if (fd_ != -1) close(fd_);
}

// Ownership of fd passes to the link. It must not be the descriptor already held, which is closed
// first; passing -1 just closes and leaves the link empty.
void Link::Reset(int fd) {
    if (fd_ != -1) close(fd_);
    fd_ = fd;
}

}  // namespace ipc::transport
