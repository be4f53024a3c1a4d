// The server end of one client connection: where it is in its life (the
// phases and the moves between them), what it holds, and how it is added
// to and closed in the platform's tables (state.h, which includes this
// header: this one must not include it).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include <msgkit/ipc.h>

#include "owned_fd.h"
#include "region.h"
#include "transport.h"

namespace ipc::detail {

struct Channel;

// Where a server-side connection is.  Every change goes through
// ServerConn::Enter, which allows only the moves of kMoves:
//   kGreeting -> kIdle (its hello was read) | kClosed
//   kIdle -> kFast (a request taken from the region) | kSocket (a message
//            taken from the socket) | kClosed
//   kFast -> kFastBySocket (reply bytes went by socket: the reply follows
//            them there) | kIdle (answered) | kClosed
//   kFastBySocket, kSocket -> kIdle | kClosed
//   kClosed: final.
enum class Phase : uint8_t { kGreeting, kIdle, kFast, kFastBySocket, kSocket, kClosed };
constexpr int kPhases = 6;
constexpr uint8_t PhaseBit(Phase p) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(p)); }
// kMoves[from]: the phases a connection may enter from `from`.
constexpr uint8_t kMoves[kPhases] = {
    PhaseBit(Phase::kIdle) | PhaseBit(Phase::kClosed),                             // kGreeting
    PhaseBit(Phase::kFast) | PhaseBit(Phase::kSocket) | PhaseBit(Phase::kClosed),  // kIdle
    PhaseBit(Phase::kFastBySocket) | PhaseBit(Phase::kIdle) | PhaseBit(Phase::kClosed),  // kFast
    PhaseBit(Phase::kIdle) | PhaseBit(Phase::kClosed),  // kFastBySocket
    PhaseBit(Phase::kIdle) | PhaseBit(Phase::kClosed),  // kSocket
    0,                                                  // kClosed
};
constexpr bool MoveAllowed(Phase from, Phase to) {
    return (kMoves[static_cast<uint8_t>(from)] & PhaseBit(to)) != 0;
}

// The server end of one client connection.
struct ServerConn {
    // A connection whose hello came with its connect (this process's own)
    // starts greeted; any other waits for its hello.
    explicit ServerConn(bool greeted = false) : phase_(greeted ? Phase::kIdle : Phase::kGreeting) {}
    transport::Link link;
    region::Responder fast;  // its region, when the client passed one
    // The client process itself (null or -1: not known), shared by the
    // connections of one process to a channel.
    std::shared_ptr<OwnedFd> pidfd;
    int rcvid = 0;
    int chid = 0;
    int scoid = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool admin = false;  // an administrator of the server (MSG_INFO_ADMIN), decided at accept
    // Its client may lend its priority to the thread that serves it: root
    // (which may set any thread's scheduling) or the server's own user
    // (which may set the server's, within the server's own limits).  Any
    // other client's priority orders its messages and lends nothing.
    bool lends = false;
    bool own = false;  // this process's own (ConnectAttach), not a client's
    int client_coid = -1;
    int32_t tid = 0;
    // Guarded by State::mu.
    bool reading = false;  // a MsgRead holds the socket
    uint32_t srclen = 0;
    uint32_t replycap = 0;
    int priority = 0;  // the pending message's sender's, as it said
    // Bytes the sender streams ahead: [stream_pos, stream_end) of its
    // message are still queued on the socket.  While the message is
    // pending they are MsgRead's; after the reply they are dropped.
    uint32_t serial = 0;  // counts the connection's messages
    uint32_t stream_pos = 0;
    uint32_t stream_end = 0;
    bool parked = false;         // not watched for input while its stream waits for MsgRead
    uint32_t pulses_taken = 0;   // pulses read from the socket
    uint32_t written = 0;        // how far this exchange's reply buffer was written directly
    bool no_direct = false;      // reaching the sender's memory was refused once
    bool unblock_asked = false;  // an unblock came before its request was taken from the region
    // The pending message is a close whose sender waits for no answer:
    // answered without a word to it, and MsgRead serves its copy here.
    bool unanswered = false;
    char unanswered_msg[sizeof(_io_close)] = {};
    uint32_t unanswered_len = 0;
    bool hot = false;              // in its channel's hot list (the receiving thread's)
    bool realtime_client = false;  // counted in its channel's realtime_clients
    // Set once it is closed, for the receive scheduler, which lets such a
    // connection go from its hot list without taking State::mu.
    std::atomic<bool> closed{false};
    // Set by the hello.  The name a client opened through name_open's
    // routing (at a gateway), or the node a gateway's client is on (then nd
    // is not 0): either way the connection is a client of its own.
    std::string routed_to;
    uint32_t nd = 0;

    // Moves to `next` where kMoves allows it; false (and nothing changed)
    // where it does not: the connection is not where the caller thinks.
    [[nodiscard]] bool Enter(Phase next) {
        if (!MoveAllowed(phase_, next)) return false;
        phase_ = next;
        return true;
    }
    // Closed whatever its phase, for a connection dropped without the
    // release CloseServerConn does (a forked child's copy, a failed add).
    void ForceClose() { phase_ = Phase::kClosed; }
    Phase phase() const { return phase_; }
    bool open() const { return phase_ != Phase::kClosed; }
    bool greeted() const { return phase_ != Phase::kGreeting; }
    bool pending() const {
        return phase_ == Phase::kFast || phase_ == Phase::kFastBySocket || phase_ == Phase::kSocket;
    }
    bool came_fast() const { return phase_ == Phase::kFast || phase_ == Phase::kFastBySocket; }
    // True while the client process that connected is still there (and,
    // where the kernel tells, provably that process).
    bool ClientAlive() const;

private:
    Phase phase_ = Phase::kGreeting;  // guarded by State::mu
};

// Who sent a pulse: a client, as its connection was accepted, or nobody
// (all zero) for the platform's own pulses.
struct PulseSender {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool admin = false;
    int rcvid = 0;  // the connection it came through
};
inline PulseSender SenderOf(const ServerConn& c) { return {c.pid, c.uid, c.gid, c.admin, c.rcvid}; }

// Who connected, as the kernel (or this process, for its own connections)
// vouches for it: the same for all the connections of one client process.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool admin = false;  // an administrator of the server (MSG_INFO_ADMIN)
    int pidfd = -1;      // the client process itself (-1: not known)
};

// These expect St().mu to be held.
// Adds the connection on socket `fd` from `peer` to `ch`; `hello`: its
// hello came with its connect (this process's own).  Takes `fd`,
// `event_fd` and `peer.pidfd` (either may be -1), also when it fails.
// EAGAIN: the channel holds all the connections it may, or all that
// `peer.uid` may.
int AddServerConn(const std::shared_ptr<Channel>& ch, int fd, const Peer& peer, bool hello,
                  int event_fd, std::shared_ptr<ServerConn>* out);
// Moves `c` to a scoid of its own (its hello said it is a client apart).
void GiveOwnScoid(ServerConn& c);
// Closes the connection; the disconnect pulse follows when it was the
// client's last connection to the channel.
void CloseServerConn(const std::shared_ptr<ServerConn>& c);

}  // namespace ipc::detail
