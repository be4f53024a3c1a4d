// The server's side of monitors (msgkit/monitor.h): who may tap a channel,
// and the records sent to those that do.  The receive and reply paths call
// in only while Tapping() holds, so a server nobody monitors pays one
// relaxed load.
#pragma once

#include <stddef.h>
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
// `value` the errno.
void Answered(const detail::ServerConn& c, int rcvid, uint8_t kind, int value, const iovec* data, int parts,
              size_t len);

// The channel is gone: its monitors are told so (their socket ends).
void ChannelGone(int chid);

}  // namespace ipc::monitor
