// The server's side of monitors (msgkit/monitor.h): who may tap a channel,
// and the records written for those that do.  The receive and reply paths
// do more than one relaxed load only while Tapping() holds.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <string>

#include <msgkit/ipc.h>
#include <msgkit/monitor.h>

namespace ipc::detail {
struct ServerConn;
}

namespace ipc::monitor {

// Monitors held in this process, on any channel.
extern std::atomic<int> taps;
inline bool Tapping() { return taps.load(std::memory_order_relaxed) != 0; }

// A hello that asks for a monitor (`said`: the snaplen in decimal), read
// from connection `c`, still greeting.  The connection is answered and
// closed either way; an administrator gets the monitor's socket.  Called
// with St().mu held.
void Adopt(const std::shared_ptr<detail::ServerConn>& c, const std::string& said);

// MsgReceive returned `r` (a receive id, or 0 for a pulse) on `chid`;
// `info` may be null.
void Received(int chid, int r, const void* msg, size_t bytes, const _msg_info* info);

// The server answers the message of `rcvid`: `kind` MONITOR_REPLY with
// `value` the status and `len` bytes of `data`, or MONITOR_ERROR with
// `value` the errno.  Made before the answer goes and ended after it, so
// that the record costs the waiting client nothing; `data` must outlive it.
class Answer {
public:
    Answer(const detail::ServerConn& c, int rcvid, uint8_t kind, int value, const iovec* data,
           int parts, size_t len)
        : c_(c), data_(data), parts_(parts), len_(len) {
        if (Tapping()) Begin(rcvid, kind, value);
    }
    ~Answer() {
        if (tapped_) End();
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

private:
    void Begin(int rcvid, uint8_t kind, int value);
    void End();
    const detail::ServerConn& c_;
    const iovec* data_;
    int parts_;
    size_t len_;
    monitor_record rec_{};
    uint64_t seen_before_ = 0;  // messages the tap had seen when the answer went
    bool tapped_ = false;
};

// The channel is gone: its monitors are told so (their socket ends).
void ChannelGone(int chid);

}  // namespace ipc::monitor
