// The process-wide tables of the platform layer: channels, client
// connections (coids), server-side connections (receive ids, scoids).
// One mutex guards them; it is never held across a blocking call, so a
// signal handler that ends the process from a receive wait can still
// release everything.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <msgkit/ipc.h>
#include <msgkit/relay.h>

#include "connection.h"
#include "names.h"
#include "owned_fd.h"
#include "region.h"
#include "transport.h"
#include "wire.h"

namespace ipc::detail {

// A send started from an event loop (MsgSendStart) and not finished yet:
// the message, kept for the server's reads, and the reply as it comes.
struct StartedSend {
    std::vector<char> message;
    std::vector<char> reply;
    size_t extent = 0;     // how far the reply came
    bool writing = false;  // a write was announced; its bytes come next
    uint32_t write_at = 0;
    uint32_t write_len = 0;
};

// The client end of a connection.
struct ClientConn {
    explicit ClientConn(int fd) : link(fd) {}
    ~ClientConn();
    transport::Link link;
    std::mutex exchange;                   // one send-and-reply at a time on a connection
    bool broken = false;                   // guarded by `exchange`
    std::unique_ptr<StartedSend> started;  // guarded by `exchange`
    // The fast path (not ok when the server has none for us); guarded by
    // `exchange`, but for Abandon.
    region::Requester fast;
    // The region is made once the connection proves more than a short
    // visit (see MakeRegionWhenDue); until then, and when the fast path is
    // not wanted, its socket serves.  Guarded by `exchange`.
    bool region_due = false;
    uint32_t sends = 0;
    // The server said it took the region: requests may go through it.
    bool region_taken = false;
    // Pulses sent on the socket so far: a request through the region says
    // how many came before it, so that the server takes them first.
    std::atomic<uint32_t> pulses_sent{0};
    // The server runs as our own user (the kernel's word, at connect): only
    // such a server is told where our buffers lie.  Set once, at open.
    bool server_is_own_user = false;
    // Opened through the gateway, whose far session ends when we go: its
    // close waits (briefly) for the far server's answer.  Set once, at open.
    bool routed = false;
    // A gateway's connection for a client of another node (relay_open):
    // its own event socket, drained by channel `relay_chid`, whose events
    // go to `on_event` as they are.  Set once, under State::mu.
    int relay_events = -1;
    int relay_chid = 0;
    relay_event_fn on_event = nullptr;
    void* on_event_ctx = nullptr;
    // A connection to a channel of this process (ConnectAttach): which one,
    // and the scoid its pulses carry there.  Set once, under State::mu.
    int self_chid = 0;
    int self_scoid = 0;
};

struct QueuedPulse {
    _pulse pulse;
    PulseSender from;
    int priority = 0;  // orders the queue
    int lend = 0;      // what it raises its receiver to (0: nothing)
};

// A connection whose region the receiving thread looks at without being
// rung.
struct Hot {
    std::shared_ptr<ServerConn> conn;
    uint32_t idle = 0;        // looks in a row that found nothing
    uint64_t idle_since = 0;  // when those looks passed the count worth a look at the clock
};

struct Channel {
    ~Channel();
    int chid = 0;
    unsigned flags = 0;
    names::Claim claim;
    // Guarded by State::mu.
    std::deque<QueuedPulse> pending;  // pulses waiting for a receive, highest priority first
    int connections = 0;
    int own_connections = 0;                 // of them, this process's own (ConnectAttach)
    std::unordered_map<uid_t, int> per_uid;  // connections of each peer user
    bool destroyed = false;
    // Rung when the receiving thread must look although no descriptor of
    // the waiter says so: a pulse queued by another thread, the channel
    // destroyed, or (for ChannelFd) work left after a receive returned.
    // An eventfd in the waiter, written once until the receiver drains it.
    OwnedFd bell;
    std::atomic<bool> rung{false};
    // ChannelFd was asked for: a receive that returns with regions still
    // watched (or pulses queued) rings, so that the descriptor says so.
    std::atomic<bool> in_loop{false};
    // The receive scheduler's, used by the receiving thread only.
    std::mutex receiving;
    transport::Waiter waiter;
    std::vector<Hot> hot;
    size_t next_hot = 0;  // where the next look at the hot regions starts
    uint32_t fast_since_poll = 0;
    uint64_t last_poll_ns = 0;
    // How long receives waited for what they returned, and since when the
    // receive now running found nothing.
    region::Expected arrival{region::kMaxSpinNs};
    uint64_t idle_since = 0;
    // Messages of the channel that threads are handling now (receive.cpp).
    std::atomic<int> handling{0};
    uint64_t last_wait_ns = 0;
    // The priority its receiving thread waits at (see priority::WaitAt):
    // the highest lent to it within kCeilingHoldNs of `ceiling_ns`.
    int ceiling = 0;
    uint64_t ceiling_ns = 0;
    // When something of a priority above 0 last came: until kCeilingHoldNs
    // after, a receive looks at every source for the highest priority.
    uint64_t ranked_ns = 0;
    // Open connections whose client said at its open that it runs at a
    // priority above 0: while there is one, the channel ranks what waits
    // however long that client stays quiet.
    std::atomic<int> realtime_clients{0};
};

// How long a channel's receiving thread keeps waiting at the highest
// priority lent to it (Channel::ceiling) after it was last lent that much.
constexpr uint64_t kCeilingHoldNs = 1000000000;
// What a receiving thread of `ch` lends (0: nothing), noted for its next waits.
void NoteLent(Channel& ch, int lend);
// The priority a receiving thread of `ch` waits at now.
int CeilingOf(Channel& ch);
// Something of `priority` came on `ch`; Ranked: whether its sources are
// to be ranked by priority now (something above 0 came of late, or a
// client that opened at a priority above 0 is connected).
void NoteSeen(Channel& ch, int priority);
bool Ranked(const Channel& ch);

// One client process's side of a channel: all its connections share it.
struct Scoid {
    int chid = 0;
    pid_t pid = 0;
    uint64_t process = 0;  // the process's identity beyond its pid (0: not known)
    std::shared_ptr<OwnedFd> pidfd;
    int refs = 0;
    bool disconnected = false;
    bool own = false;  // one connection's alone (see ServerConn::routed_to); never shared
    OwnedFd events;    // where events for this client go (one per client process)
};

// Epoll tags: what a ready descriptor is.
enum Tag : uint64_t {
    kTagListen = 1,
    kTagEvents = 2,
    kTagConn = 3,
    kTagRelayEvents = 4,
    kTagBell = 5
};
inline uint64_t MakeTag(Tag t, int rcvid = 0) {
    return (static_cast<uint64_t>(t) << 48) | static_cast<uint32_t>(rcvid);
}
inline int TagRcvid(uint64_t tag) { return static_cast<int>(tag & 0x7fffffff); }
inline uint64_t MakeRelayTag(int coid) {
    return (static_cast<uint64_t>(kTagRelayEvents) << 48) | static_cast<uint32_t>(coid);
}
inline int TagCoid(uint64_t tag) { return static_cast<int>(tag & 0xffffffff); }

// The platform's locks, in the order they are taken (a lock is never
// taken while one below it is held):
//   1. ClientConn::exchange   one send-and-reply on a connection, held for
//                             the whole exchange (client.cpp)
//   2. Channel::receiving     the channel's receiving thread, held while it
//                             chooses what to serve (receive.cpp)
//   3. State::mu              these tables; never held across a blocking call
//   4. monitor's Table::mu    the taps of a channel (monitor.cpp), only ever
//                             under or after State::mu
// Leaves, each taken with nothing else under it: the timers' Timers::mu
// (released before the timer thread sends its pulse), a monitor Reader's
// mu and readers_mu (monitor.cpp), the published description's lock
// (names.cpp), the manager's passed sockets' passed_mu (service.cpp) and
// the access policy's current_mu (access.cpp).
struct State {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<ClientConn>> coids;
    int next_coid = 0;
    std::map<int, std::shared_ptr<Channel>> channels;
    int next_chid = 1;
    // Server-side connections by receive id.  Ids count up and are never
    // handed out again while the counter runs (2^31 connections), so a
    // receive id kept for a client that left never reaches another client.
    std::unordered_map<int, std::shared_ptr<ServerConn>> conns;
    int next_rcvid = 1;
    std::unordered_map<int, Scoid> scoids;
    int next_scoid = 1;
    int event_read = -1;   // events from servers arrive here
    int event_write = -1;  // handed to every server this process connects to
    bool has_receive_mask = false;
    sigset_t receive_unblocked;
    std::atomic<unsigned> receive_mask_gen{0};  // counts SetReceiveSignalMask calls
    int reserve_fd = -1;                        // spent when accept hits the descriptor limit
    // Nodes that gateways' clients came from: nd N is nodes[N - 1].
    std::vector<std::string> nodes;
    int gateway_chid = 0;  // the channel behind this process's gateway entry
    // Receive ids of closes whose senders, waiting for no answer, left
    // before the server answered: that answer succeeds quietly.  The
    // oldest go first past kMaxUnansweredGone.
    std::deque<int> unanswered_gone;
};

State& St();

constexpr int kMaxServerConns = 1 << 20;  // per process
constexpr int kMaxPendingPulses = 4096;   // per channel, platform pulses
constexpr size_t kMaxUnansweredGone = 1024;

// All of these expect St().mu to be held.
std::shared_ptr<ServerConn> FindRcvid(int rcvid);
std::shared_ptr<Channel> FindChannel(int chid);
// How many connections a channel takes, in all and from one user other
// than the server's own and root (MSGKIT_MAX_CONNECTIONS,
// MSGKIT_MAX_PER_UID; see ipc.h), and how many of them only those two may
// take.
struct ConnectionLimits {
    int total;
    int per_uid;
    int reserve;
    bool per_uid_set;  // MSGKIT_MAX_PER_UID was given
};
// What one connection costs the server in descriptors at most: its
// socket, and for a client process's first connection its event socket
// and pidfd.
constexpr int kDescriptorsPerConnection = 3;
// Descriptors kept for the server's own use beside its clients'
// connections (its names, channels, timers, files).
constexpr long kOwnDescriptors = 64;
const ConnectionLimits& Limits();
// The nd of `node` in this process, assigned at first sight.
uint32_t NodeNumber(const std::string& node);
// Keeps `event_fd` as the client's event socket, unless it has one already.
void SetEventSocket(const ServerConn& c, int event_fd);
_pulse MakePulse(int code, int value, int scoid);
// Queues a pulse for the channel's next receive: the platform's own, or
// one of a client (`from`) taken off its socket early.  False (and nothing
// queued) when the channel's queue is full.
// Among the queued, it goes behind those of its priority and above, ahead
// of the lower.
bool QueuePulse(Channel& ch, int code, int value, int scoid, const PulseSender& from = {},
                int priority = 0, int lend = 0);
// Rings the channel's bell (see Channel::bell), from any thread; Unring
// drains it (the receiving thread).
void Ring(Channel& ch);
void Unring(Channel& ch);
// True when the calling thread is the one receiving on `ch` now.
bool ReceivingOn(const Channel& ch);
// The errno of a receive on `chid`, which is no channel: EBADF one that
// was destroyed, EINVAL never one (expects St().mu held).
int NoChannelErrno(int chid);
// True (and the stream moved on) when `f` is the next frame of the bytes
// `c`'s sender sends ahead of its message.
bool TakeStream(ServerConn& c, const wire::ClientFrame& f);
int EnsureEventSocket();
void RegisterEventSocket(Channel& ch);
// Stops or resumes watching a connection for input (its stream is MsgRead's).
void Park(const std::shared_ptr<ServerConn>& c, bool parked);
std::shared_ptr<ClientConn> FindCoid(int coid);
int AddCoid(int fd);

// MsgReplyv, telling the sender that the reply is `given` bytes long when
// that is more than the parts hold (a gateway's reply, carried cut).
int ReplyGiven(int rcvid, int status, const iov_t* riov, size_t rparts, size_t given);

// Sends a pulse on a client connection (no lock held by the caller), as a
// sender of priority `own` (-1: the calling thread's).
int SendPulse(int coid, int priority, int code, int value, int own = -1);

}  // namespace ipc::detail
