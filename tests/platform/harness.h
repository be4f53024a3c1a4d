// Helpers for tests of the message-passing layer: forked peer processes in
// the test's private name directory.
#pragma once

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "process.h"

namespace msgkit::test {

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
    // Exit status, or -1 when it did not end in time (it is killed then),
    // or 128 + signal when a signal ended it.
    int Wait(Millis timeout = kTimeout) {
        if (reaped_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int ws;
            const pid_t r = waitpid(pid_, &ws, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                status_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(Millis(2));
        }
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
    kEcho = 1,         // reply: status value, the received bytes after the request
    kReplyBytes,       // reply: `value` bytes 0,1,2,... (cut by the sender's capacity)
    kReadAll,          // MsgRead the whole message in 64 KiB pieces; reply: sum of bytes
    kReadAt,           // reply: 8 bytes read with MsgRead at offset `value`
    kReadWhole,        // one MsgRead of the whole message; reply: sum of bytes
    kWriteThenReply,   // MsgWrite "WXYZ" at `value`, then reply "ab"
    kError,            // MsgError with errno `value`
    kInfo,             // reply: the _msg_info of this message
    kRegister,         // keep the sigevent that follows; reply 0
    kDeliver,          // deliver the kept event with value `value`; reply the result
    kNoReply,          // keep the rcvid, reply at the next message (status 1)
    kQuit,             // reply 0, then the server detaches and exits 0
};

// A raw connection to a name's socket, for peers that break the protocol.
int RawConnect(const std::string& path);

// Serves `name` until kQuit; pulses are answered through `on_pulse`.
int RunTestServer(const char* name, std::function<void(const ipc::_pulse&)> on_pulse = nullptr);

}  // namespace msgkit::test
