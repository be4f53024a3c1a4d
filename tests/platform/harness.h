// Helpers for tests of the message-passing layer: forked peer processes in
// the test's private name directory, and waits that end in a failure naming
// what they waited for instead of hanging.
#pragma once

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "process.h"
#include "region.h"
#include "wire.h"

namespace msgkit::test {

using Clock = std::chrono::steady_clock;

// When a wait of a test gives up at the latest.
inline Clock::time_point Deadline(Millis timeout = kTimeout) { return Clock::now() + timeout; }

// A forked peer: runs `body` and exits with its result.
class Peer {
public:
    explicit Peer(std::function<int()> body) {
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);  // a layer that raised it would kill the peer
            _exit(body());
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void Kill() {
        kill(pid_, SIGKILL);
        Wait();
    }
    // Exit status, or -1 when it did not end in time (it is killed then, and
    // the test fails), or 128 + signal when a signal ended it.
    int Wait(Millis timeout = kTimeout) {
        if (reaped_) return status_;
        int ws = 0;
        reaped_ = true;
        if (WaitUntil([&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }, timeout, Millis(2))) {
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            return status_;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        ADD_FAILURE() << "peer " << pid_ << " did not end within " << timeout.count()
                      << " ms; killed";
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Request of the test server: an op and a value, then any payload.
struct Request {
    uint32_t op;
    int32_t value;
};

enum Op : uint32_t {
    kEcho = 1,        // reply: status value, the received bytes after the request
    kReplyBytes,      // reply: `value` bytes 0,1,2,... (cut by the sender's capacity)
    kReadAll,         // MsgRead the whole message in 64 KiB pieces; reply: sum of bytes
    kReadAt,          // reply: 8 bytes read with MsgRead at offset `value`
    kReadWhole,       // one MsgRead of the whole message; reply: sum of bytes
    kWriteThenReply,  // MsgWrite "WXYZ" at `value`, then reply "ab"
    kError,           // MsgError with errno `value`
    kInfo,            // reply: the _msg_info of this message
    kRegister,        // keep the sigevent that follows; reply 0
    kDeliver,         // deliver the kept event with value `value`; reply the result
    kNoReply,         // keep the rcvid, reply at the next message (status 1)
    kQuit,            // reply 0, then the server detaches and exits 0
    kHolding,         // reply: 1 while a kNoReply message is kept, else 0 (it stays kept)
};

// What Receiver::Receive returns when its deadline passed first.
constexpr int kTimedOut = -2;

// Runs `expire` on a thread of its own if not stopped by `deadline`.
// The thread lives only as long as the object, so that peers are never
// forked from a process with a thread of the harness in it (a forked child
// of a threaded process may not start threads under the thread sanitizer).
class Watchdog {
public:
    Watchdog(Clock::time_point deadline, std::function<void()> expire);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { Stop(); }
    // Disarms it; true when `expire` ran.
    bool Stop();

private:
    std::mutex mu_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    bool expired_ = false;
    std::thread thread_;  // last: it uses the members above
};

// Receives on a channel of this process, never past a deadline: a watchdog
// sends the channel a pulse of a private code when a wait runs out, so a
// message or pulse that never comes fails the test instead of hanging it.
// (Not a timer of the layer: the timers are under test too.)
class Receiver {
public:
    explicit Receiver(int chid);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    bool ok() const { return coid_ != -1; }
    // MsgReceive's result, or kTimedOut.
    int Receive(void* msg, size_t bytes, ipc::_msg_info* info, Clock::time_point deadline);

private:
    const int chid_;
    int coid_ = -1;  // to the channel itself, for the alarm pulse
};

// The test process itself is the server: it owns the name "own" and
// receives on its channel, every wait bounded.
class OwnServer : public ProcessTest {
protected:
    void SetUp() override;
    void TearDown() override;

    int Receive(void* msg, size_t bytes, ipc::_msg_info* info = nullptr,
                Clock::time_point deadline = Deadline());
    // The next pulse; messages on the way are answered with status 0 (and
    // counted in `messages`).  Fails naming `what` when none comes in time.
    ::testing::AssertionResult NextPulse(ipc::_pulse* out, const std::string& what,
                                         int* messages = nullptr,
                                         Clock::time_point deadline = Deadline());
    // The next message other than a connect message (those are answered);
    // pulses on the way are passed over.
    ::testing::AssertionResult NextMessage(int* rcvid, void* msg, size_t bytes,
                                           ipc::_msg_info* info, const std::string& what,
                                           Clock::time_point deadline = Deadline());

    ipc::name_attach_t* attach_ = nullptr;

private:
    std::unique_ptr<Receiver> receiver_;
};

// Bounds the sends on `coid` made while it lives: if they are not through
// by the timeout, the connection is detached, which ends a send waiting on
// it with an error, and the test fails naming `what` it waited for.
class SendBound {
public:
    SendBound(int coid, std::string what, Millis timeout = kTimeout);
    ~SendBound();

private:
    const std::string what_;
    const Millis timeout_;
    Watchdog watchdog_;
};

// A raw connection to a name's socket, for peers that break the protocol.
int RawConnect(const std::string& path);

// True when the peer of raw connection `fd` hung up within `timeout`
// (frames before that are read and thrown away).
bool HungUp(int fd, Millis timeout);

// True once a frame of `kind` came on raw connection `fd` within `timeout`
// (other frames before it are read and thrown away).
bool FrameCame(int fd, uint32_t kind, Millis timeout = kTimeout);

// Sends one raw frame on `fd`: a header, an optional payload, and the
// descriptors `pass` (-1 for none) with it.  True when it went.
bool SendFrame(int fd, const ipc::wire::Header& h, const void* payload = nullptr, size_t len = 0,
               int pass = -1, int pass2 = -1);

// A raw client with a region of its own making, which it then abuses (or
// uses by the rules, to see what the server does in it).
class RawRegionClient {
public:
    explicit RawRegionClient(const std::string& path) : fd_(RawConnect(path)) {}
    ~RawRegionClient();
    RawRegionClient(const RawRegionClient&) = delete;
    RawRegionClient& operator=(const RawRegionClient&) = delete;
    // Says hello with `region_fd` as its region (-1: none); the event
    // socket is a pair of its own.
    bool Hello(int region_fd);
    // Creates a region, maps it as `region_` and says hello with it.
    bool HelloWithRegion();
    bool Ring();
    // True when the server hung up within a few seconds.
    bool Dropped() { return HungUp(fd_, Millis(3000)); }
    // Posts request `seq` (`len` bytes of `data`, reply capacity `cap`,
    // after `pulses` pulses by socket) as a sleeping client and rings.
    bool Post(uint32_t seq, const void* data, uint32_t len, uint32_t cap, uint32_t pulses = 0,
              uint32_t priority = 0);
    // The same, ringing only as a client does: when the server does not
    // watch the region.
    bool PostUnlessWatched(uint32_t seq, const void* data, uint32_t len, uint32_t cap);
    // True once request `seq` is answered in the region (the reply head's
    // value in `*status`).
    bool Answered(uint32_t seq, int* status) const;
    // Waits until request `seq` is answered in the region, and copies the
    // answer's head; false when the server hung up, sent any frame but a
    // ring, or did not answer in time.
    bool WaitAnswer(uint32_t seq, ipc::region::ReplyHead* head, Millis timeout = kTimeout);
    int fd() const { return fd_; }
    ipc::region::Layout* region_ = nullptr;

private:
    int fd_;
    int events_ = -1;
};

// For test servers of their own: the next request on `chid`, with a
// disconnect pulse (its scoid released) and connect and close messages
// handled on the way.  Returns its rcvid, the request in `*rq` and the
// message in `buf`; retries a failed receive.
int NextRequest(int chid, char* buf, size_t size, ipc::_msg_info* info, Request* rq);

// Asks the server behind `coid` to quit and expects it to end with 0.
void Quit(Peer& server, int coid);

// Serves `name` until kQuit; pulses are answered through `on_pulse`.
int RunTestServer(const char* name, std::function<void(const ipc::_pulse&)> on_pulse = nullptr);

// A one-way handshake between processes (or threads), over a pipe: a side
// Tell()s when it has reached a point, another has Heard() it, never past
// a deadline.  Made before a Peer is forked, so that both have its ends.
class Handshake {
public:
    Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake();
    // One word; each is heard once.
    void Tell();
    // True when a word came by `deadline`; false when none did, or when
    // every side has hung up (or ended) without one.
    bool Heard(Clock::time_point deadline = Deadline());
    // Drops this side's end for telling: a side that only listens hangs
    // up first thing, and the last side to hang up tells every listener
    // at once (their Heard() returns false).
    void Hangup();

private:
    int fds_[2] = {-1, -1};
};

// True once thread or process `tid` sleeps in the kernel (state 'S' in
// /proc/<tid>/stat), as a receive or a send waits; false at the deadline,
// or when it is gone.  Of a thread that does nothing else that may sleep
// on the way, this tells it is in its wait.
bool WaitAsleep(pid_t tid, Clock::time_point deadline = Deadline());

}  // namespace msgkit::test
