// Transport of a connection: how frames move between its two ends.  Every
// connection has one connected SOCK_SEQPACKET Unix socket, owned by its
// Link; everything that touches a connection's socket goes through here.
// It carries the control path (hello and credentials, descriptors, pulses,
// hang-ups, doorbells) and every message and reply that does not go through
// the connection's shared region.  The region, beside it, is region.h's
// alone: its Requester and Responder own every word of it, and the socket
// is only the region's doorbell.  Neither knows which frame or request a
// receive serves next: that is receive.cpp's.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <string>

#include "wire.h"

namespace ipc::transport {

// Listening socket bound at `path` (non-blocking); -1 and errno.
int Listen(const std::string& path);

// Connects to a listening socket; ENOENT when nobody listens there.  With
// `timeout_ms` > 0 it waits at most that long for a server whose backlog
// is full (ETIMEDOUT), else as long as it takes.  The socket is blocking.
int Connect(const std::string& path, int timeout_ms = 0);

// A connected pair: [0] stays blocking (client end), [1] is non-blocking.
int Pair(int fds[2]);

// Accepts one connection (non-blocking, close-on-exec); -1 and errno.
int Accept(int listen_fd);

// The peer's kernel credentials.
int PeerCredentials(int fd, pid_t* pid, uid_t* uid);

// Sends one frame: header plus `iovcnt` parts (and an fd when `pass_fd` is
// not -1).  `flags` adds MSG_DONTWAIT.  Never raises SIGPIPE.  Returns 0 or
// -1 with errno.  Blocking sends retry EINTR only when `retry_eintr`.
int Send(int fd, const wire::Header& h, const iovec* parts, int iovcnt, int flags, int pass_fd = -1,
         bool retry_eintr = true, int pass_fd2 = -1);

// As Send on a non-blocking socket, waiting at most `timeout_ms` for room.
int SendWithin(int fd, const wire::Header& h, const iovec* parts, int iovcnt, int timeout_ms);

// Receives one frame into the header and `iovcnt` parts.  Returns the whole
// record length (which may exceed what fitted), 0 at end of stream, or -1.
// `*received_fd` (if given) receives a passed descriptor or -1, and
// `*second_fd` (if given) a second one; any other passed descriptors are
// closed.  -1 EMFILE when passed descriptors were lost for want of room.
ssize_t Receive(int fd, wire::Header* h, const iovec* parts, int iovcnt, int flags,
                int* received_fd = nullptr, int* second_fd = nullptr);

// Waits until `fd` is readable (or hung up) for at most `timeout_ms`;
// 1 ready, 0 timed out, -1 error.
int WaitReadable(int fd, int timeout_ms);

// Looks at the next frame's header without taking it; as Receive.
// `flags` adds MSG_DONTWAIT.
ssize_t Peek(int fd, wire::Header* h, int flags = 0);

// Receives one record into `buf` (at most `size` bytes); the record's whole
// length, 0 at the end, or -1.  Never waits.
ssize_t ReceiveRecord(int fd, void* buf, size_t size);

// Ends both directions at once: a peer waiting on it wakes.
void Hangup(int fd);

// True when the peer of `fd` has gone (or the socket broke).
bool PeerGone(int fd);

// True when `fd`, passed to us on connection `conn_fd` by process `pid`, is
// what a genuine client passes as its event socket: a Unix frame socket
// that `pid` itself created, never an end of the connection itself (which
// would keep the connection alive after its client is gone).
bool IsEventSocketOf(int fd, pid_t pid, int conn_fd);

// A connected pair for events, both ends non-blocking.
int EventPair(int fds[2]);

// The largest frame payload `fd` can send for a transfer of `total` bytes:
// small frames go as they are; for larger ones the socket buffer grows (best
// effort) so that several chunks are in flight, and the limit follows what
// the kernel granted.
size_t FrameLimit(int fd, size_t total);

// Waits until `fd` can be read (when `read`) or written (when `write`), at
// most `timeout_ms`.  Returns a mask (1 readable or hung up, 2 writable), 0
// on timeout, -1 on error.
int Wait(int fd, bool read, bool write, int timeout_ms);

// Builds the iovecs that cover [offset, offset + len) of the parts `src`.
int Slice(const iovec* src, int count, size_t offset, size_t len, iovec* out, int max_out);

// What a channel waits on: the descriptors of its connections, its listening
// socket, the event socket; each reports readiness (or a hang-up) with the
// tag it was added with.
class Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    bool ok() const { return fd_ != -1; }
    // The epoll descriptor itself: readable while something it watches is.
    int fd() const { return fd_; }
    // Watches `fd` for input (and hang-ups); 0 or -1 and errno.
    int Add(int fd, uint64_t tag);
    // Watches `fd` for input, or (`input` false) only for its hang-up.
    int Watch(int fd, uint64_t tag, bool input);
    void Remove(int fd);
    // Waits at most `timeout_ms` (-1 forever) with `mask` as the signal mask
    // (null: the thread's own) and takes what became ready; the count, or
    // -1 (EINTR: a signal's handler ran).
    int Wait(int timeout_ms, const sigset_t* mask);
    // The next ready descriptor's tag, and whether it hung up; false when
    // nothing is left of the last wait.
    bool Next(uint64_t* tag, bool* hangup);
    // The ready descriptors of the last wait that Next has not given yet,
    // and the i-th of them, without taking it.
    int Left() const { return count_ - pos_; }
    void At(int i, uint64_t* tag, bool* hangup) const;

private:
    static constexpr int kBatch = 64;
    int fd_ = -1;
    int count_ = 0;
    int pos_ = 0;
    struct Ready {
        uint32_t events;
        uint64_t tag;
    } ready_[kBatch];
};

// Monotonic milliseconds, for deadlines.
long NowMs();

template <class SendFrame>
int SendChunks(int fd, uint32_t kind, const iovec* data, int parts, size_t from, size_t len,
               size_t at, SendFrame send);

// One connection's socket, which it owns: every frame of the connection
// moves through its link, so that what carries a connection is decided
// here alone.
class Link {
public:
    Link() = default;
    explicit Link(int fd) : fd_(fd) {}
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Takes `fd` (closing the one held before).
    void Reset(int fd);
    // For the channel's Waiter and for checks of descriptors passed on it.
    int fd() const { return fd_; }

    int Send(const wire::Header& h, const iovec* parts, int iovcnt, int flags, int pass_fd = -1,
             bool retry_eintr = true, int pass_fd2 = -1) const {
        return transport::Send(fd_, h, parts, iovcnt, flags, pass_fd, retry_eintr, pass_fd2);
    }
    int SendWithin(const wire::Header& h, const iovec* parts, int iovcnt, int timeout_ms) const {
        return transport::SendWithin(fd_, h, parts, iovcnt, timeout_ms);
    }
    ssize_t Receive(wire::Header* h, const iovec* parts, int iovcnt, int flags,
                    int* received_fd = nullptr, int* second_fd = nullptr) const {
        return transport::Receive(fd_, h, parts, iovcnt, flags, received_fd, second_fd);
    }
    ssize_t Peek(wire::Header* h, int flags = 0) const { return transport::Peek(fd_, h, flags); }
    int WaitReadable(int timeout_ms) const { return transport::WaitReadable(fd_, timeout_ms); }
    int Wait(bool read, bool write, int timeout_ms) const {
        return transport::Wait(fd_, read, write, timeout_ms);
    }
    void Hangup() const { transport::Hangup(fd_); }
    bool PeerGone() const { return transport::PeerGone(fd_); }
    size_t FrameLimit(size_t total) const { return transport::FrameLimit(fd_, total); }
    template <class SendFrame>
    int SendChunks(uint32_t kind, const iovec* data, int parts, size_t from, size_t len, size_t at,
                   SendFrame send) const {
        return transport::SendChunks(fd_, kind, data, parts, from, len, at, send);
    }

private:
    int fd_ = -1;
};

// Sends [from, from + len) of the parts `data` as frames of `kind`, each as
// large as `fd` takes, with header field a = the frame's offset (`at` for
// the first byte).  `send(header, parts, count)` sends one frame, 0 or -1.
template <class SendFrame>
int SendChunks(int fd, uint32_t kind, const iovec* data, int parts, size_t from, size_t len,
               size_t at, SendFrame send) {
    const size_t limit = FrameLimit(fd, len);
    for (size_t done = 0; done < len;) {
        const size_t chunk = len - done < limit ? len - done : limit;
        iovec part[wire::kMaxParts];
        const int n = Slice(data, parts, from + done, chunk, part, wire::kMaxParts);
        size_t sliced = 0;
        for (int i = 0; i < n; ++i) sliced += part[i].iov_len;
        if (sliced == 0) {  // the parts hold less than they claim
            errno = EINVAL;
            return -1;
        }
        const wire::Header h{kind, static_cast<uint32_t>(at + done), 0, 0};
        if (send(h, part, n) == -1) return -1;
        done += sliced;
    }
    return 0;
}

}  // namespace ipc::transport
