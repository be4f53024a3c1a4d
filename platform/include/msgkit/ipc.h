// msgkit message-passing platform: send/receive/reply between processes.
//
// A server attaches a name (or creates an unnamed channel) and receives
// messages and pulses on the channel; a client opens the name, gets a
// connection id (coid) and sends messages that block until the server
// replies.  Everything here is implemented on Unix domain sockets
// (SOCK_SEQPACKET, one connected socket per connection), so servers and
// clients are separate processes with real blocking semantics.
//
// Conventions of every call below:
//   - on failure it returns -1 (or null) and sets errno; it never throws;
//   - it never raises SIGPIPE and never changes a signal disposition;
//   - a thread the layer starts for itself (timers) blocks every signal;
//   - calls on distinct connections may be made from several threads.
//
// The records keep the byte layout that peers and the kit rely on; they are
// named like the system records they stand in for, so they live in the
// namespace ipc and must be named through it (ipc::sigevent is not
// ::sigevent).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace ipc {

// ---------------------------------------------------------------------------
// Records

union sigval {
    int sival_int;
};

// Notification that a server keeps and delivers later (MsgDeliverEvent), or
// that a timer delivers at each expiry.
struct sigevent {
    int sigev_notify;  // SIGEV_PULSE or SIGEV_SIGNAL
    union {
        int sigev_coid;   // SIGEV_PULSE: connection the pulse is sent on
        int sigev_signo;  // SIGEV_SIGNAL: signal number
    };
    sigval sigev_value;      // pulse value
    int16_t sigev_code;      // pulse code
    int16_t sigev_priority;  // pulse priority; -1 means the sender's own (a timer's: its creator's)
};

// What MsgReceive places in the buffer when it returns 0.
struct _pulse {
    uint16_t type;     // always 0
    uint16_t subtype;  // always 0
    int8_t code;       // user codes 0..127, system codes are negative
    uint8_t zero[3];
    sigval value;
    int32_t scoid;  // server-side connection of the sender
};

// Description of a received message or pulse.
struct _msg_info {
    uint32_t nd;     // node of the sender: 0 this machine, else see node_name
    uint32_t srcnd;  // always 0
    pid_t pid;  // sender's process id, from the kernel (0: in a pid namespace this one cannot see)
    int32_t tid;        // sender's thread id (as seen by the sender)
    int32_t chid;       // channel the message arrived on
    int32_t scoid;      // server-side connection id of the sender
    int32_t coid;       // the sender's connection id (in its own process)
    int32_t msglen;     // bytes copied into the receive buffer
    int32_t srcmsglen;  // whole length of the message the sender sent
    int32_t dstmsglen;  // the sender's reply capacity
    int16_t priority;   // the message's or pulse's priority (see below)
    int16_t flags;      // MSG_INFO_ADMIN or 0 (see below)
    uid_t uid;          // sender's user id, from the kernel
    gid_t gid;          // sender's group id, from the kernel
};
// A pulse from a client tells its pid, uid, gid and flags like a message;
// one the platform made itself (disconnect, unblock) has them all 0.
//
// _msg_info.priority.  A thread's priority is its Linux scheduling as one
// number: SCHED_FIFO or SCHED_RR priority p is p (1..99), and every other
// policy (SCHED_OTHER, SCHED_BATCH, SCHED_IDLE, whatever their nice value)
// is 0, below every real-time priority, as Linux runs them.  A message's
// priority is its sending thread's at the moment it sent (taken at each
// send: a thread may change its scheduling between sends, and the threads
// that share a connection each send their own); a pulse's is the one it was
// sent with, where -1 is the sending thread's own; an unblock pulse has its
// blocked sender's, a disconnect pulse 0.  A receive takes what waits on its
// channel highest priority first, and within one priority in turn (see
// MsgReceive).  Ranking costs a look at every source per receive, so a
// channel ranks from the moment it sees a priority above 0 (a client's
// open, a request, a pulse) until a second after the last: the very first
// request of a client that turned real-time only after it opened, when
// nothing above 0 came for a second, is taken in its turn.
//
// While a thread handles a message or pulse it runs at the higher of its
// own scheduling and the priority the sender lends it: SCHED_FIFO p for a
// message of priority p, and for a pulse its priority, but never above its
// sending thread's own; it is back at its own when it next receives
// something that lends it less.  Between a real-time message and the next
// receive's take, the receiving thread waits at the highest priority lent
// on its channel within the last second, so that it runs to take the next
// message while a lower real-time thread holds its CPU.  Only clients of
// the server's own user and of root lend: any other user's priority orders
// its messages and raises nothing.  A server without CAP_SYS_NICE runs at
// most at its RLIMIT_RTPRIO (with 0, at its own scheduling), and still
// receives in priority order.  A channel created with
// _NTO_CHF_FIXED_PRIORITY lends nothing: its receivers keep their own.

// _msg_info.flags: the sender is an administrator of this server: the
// server's own user, root, or one its administrators' policy names
// (name_admin).  The platform decides when it accepts the connection, from
// the kernel's credentials of the peer (its supplementary groups included);
// a process's connections to its own channels (ConnectAttach), and so the
// pulses its timers and events deliver there, always have it.  The kit
// takes its control messages (stop) only from administrators.  A gateway's
// client of another node is what its gateway is.  Every other bit is 0.
constexpr int16_t MSG_INFO_ADMIN = 0x0001;

struct iov_t {
    void* iov_base;
    size_t iov_len;
};

struct name_attach_t {
    void* dpp;  // always null
    int chid;   // the channel behind the name
    int mntid;  // unused, 0
};

using timer_t = int;

static_assert(sizeof(sigval) == 4, "sigval holds an int");
static_assert(sizeof(sigevent) == 16, "sigevent is 16 bytes");
static_assert(offsetof(sigevent, sigev_coid) == 4, "sigev_coid at 4");
static_assert(offsetof(sigevent, sigev_value) == 8, "sigev_value at 8");
static_assert(offsetof(sigevent, sigev_code) == 12, "sigev_code at 12");
static_assert(offsetof(sigevent, sigev_priority) == 14, "sigev_priority at 14");
static_assert(sizeof(_pulse) == 16, "_pulse is 16 bytes");
static_assert(offsetof(_pulse, code) == 4, "code at 4");
static_assert(offsetof(_pulse, value) == 8, "value at 8");
static_assert(offsetof(_pulse, scoid) == 12, "scoid at 12");

// ---------------------------------------------------------------------------
// Constants

constexpr int EOK = 0;

constexpr unsigned _NTO_SIDE_CHANNEL = 0x40000000u;  // ConnectAttach index

// ChannelCreate flags.
constexpr unsigned _NTO_CHF_UNBLOCK = 0x0002u;     // unblock pulses
constexpr unsigned _NTO_CHF_DISCONNECT = 0x0004u;  // disconnect pulses
constexpr unsigned _NTO_CHF_COID_DISCONNECT = 0x0040u;
constexpr unsigned _NTO_CHF_FIXED_PRIORITY = 0x0008u;  // receivers keep their own priority

// sigevent notify types.
constexpr int SIGEV_NONE = 0;
constexpr int SIGEV_SIGNAL = 1;
constexpr int SIGEV_PULSE = 4;

// System pulse codes.
constexpr int _PULSE_CODE_UNBLOCK = -32;     // value: receive id of the sender
constexpr int _PULSE_CODE_DISCONNECT = -33;  // scoid: the client that left
constexpr int _PULSE_CODE_THREADDEATH = -34;
constexpr int _PULSE_CODE_COIDDEATH = -35;  // value: the coid that died
constexpr int _PULSE_CODE_NET_ACK = -36;
constexpr int _PULSE_CODE_NET_UNBLOCK = -37;
constexpr int _PULSE_CODE_NET_DETACH = -38;
constexpr int _PULSE_CODE_MINAVAIL = 0;
constexpr int _PULSE_CODE_MAXAVAIL = 127;

// Platform messages that name_open and name_close send.
constexpr uint16_t _IO_CONNECT = 0x100;
constexpr uint16_t _IO_CLOSE = 0x116;

struct _io_connect {   // sent by name_open; the server replies status 0
    uint16_t type;     // _IO_CONNECT
    uint16_t subtype;  // 0: open
    uint32_t ioflag;   // the flags given to name_open
};

struct _io_close {  // sent by name_close, which waits for no answer
    uint16_t type;  // _IO_CLOSE
    uint16_t combine_len;
};
static_assert(sizeof(_io_close) == 4, "the close message is 4 bytes");

// Limits (see the calls below).
constexpr size_t kMaxMessageSize = 0x7fffffff;  // one message or reply
// Connections one channel holds at most (MSGKIT_MAX_CONNECTIONS in the
// server's environment sets another number).  A user other than the
// server's own and root holds at most half of them (MSGKIT_MAX_PER_UID sets
// another share), and those users together leave the last sixteenth to the
// server's own user and root.  Beyond these, and beyond the server's
// descriptor limit (a server raises its soft limit to the hard one; each
// connection holds one descriptor, each client process one more for its
// events and one that names the process), a new client's name_open fails
// with EAGAIN while connected clients go on being served.
constexpr int kMaxConnectionsPerChannel = 16384;
// How long one MsgRead, MsgWrite, MsgReply or MsgError may wait for a peer
// mid-transfer, plus 1 ms per 16 KiB it moves; fixed when the call starts.
// A peer that does not keep up is disconnected (ETIMEDOUT).
constexpr int kPeerStallTimeoutMs = 5000;

// ---------------------------------------------------------------------------
// Names
//
// Names live as sockets in a name directory: $MSGKIT_NAME_DIR when set,
// else $XDG_RUNTIME_DIR/msgkit when that is a private directory of the user,
// else /tmp/msgkit-<uid>.  The directory is created with mode 0700; one
// owned by another user, or writable by group or others, is refused
// (EACCES), as is a symbolic link or anything but a directory (ENOTDIR).
// One that others may only read or search is accepted: nobody but its
// owner can add, replace or remove a name in it, and servers refuse other
// users' peers themselves.  name_directory_problem says what is wrong.
// Listing the directory shows the attached names.
//
// A name is one path component of UTF-8 text: not empty, no '/', no "..",
// not starting with '.', no control characters; otherwise EINVAL.  A name
// too long for a socket address gives ENAMETOOLONG (never truncated).
//
// Beside the user's own directory (the user scope) there is the system
// scope: $MSGKIT_SYSTEM_DIR, else /run/msgkit.  It must be a directory
// owned by root that other users may not write into (else EACCES, or
// ENOTDIR for a link or a file); root creates it when it is missing.  Only
// processes that may write into it attach names there (root, and the
// members of its group when it is group-writable: the administrator's
// choice); others get EPERM.  Every local user may look names up in it.
// Its servers still let in only the users their access policy allows
// (name_allow).
//
// name_open, name_list and name_query look in the user scope first, then
// in the system scope, unless name_scope chose one.

// Attach flag: attach the name in the system scope.
constexpr unsigned NAME_FLAG_SYSTEM = 0x1000u;

// Scopes, for name_scope and name_entry.
constexpr int NAME_SCOPE_ANY = 0;  // attach: user; look up: user, then system
constexpr int NAME_SCOPE_USER = 1;
constexpr int NAME_SCOPE_SYSTEM = 2;
constexpr int NAME_SCOPE_REMOTE = 3;  // name_list: a name of another node, as its gateway told

// Chooses the scope of every name call of this process from now on.
// Returns the previous choice, or -1 EINVAL for an unknown scope.
int name_scope(int scope);

// Sets who beside the server's own user may connect to the names this
// process attaches from now on: "*" everyone, "" nobody else (the
// default), or a comma-separated list of "uid:N", "uid:USER", "gid:N",
// "gid:GROUP" (a group admits its members, by the peer's primary or
// supplementary groups).  The kernel's credentials of each peer are
// checked when its connection is accepted, before anything of it is read;
// a peer that is refused gets EACCES and a closed connection (its
// name_open fails with EACCES), and the server's standard error gets one
// line per refused process.  A name's
// socket file is opened (mode, group) to whoever the policy may allow.
// Other users never look names up in a user's own directory (it is
// private to its owner), so a policy beyond the own user is for names of
// the system scope: name_attach in the user scope refuses it (EINVAL).
// Returns 0, or -1 EINVAL when `policy` does not parse: the policy then
// stays as it was, and `why` (may be null; `size` bytes) gets a sentence
// naming the part that is wrong.
int name_allow(const char* policy, char* why, size_t size);

// Sets who beside the server's own user and root administers the names
// this process attaches from now on: their messages and pulses carry
// MSG_INFO_ADMIN.  The same syntax as name_allow ("" the default: nobody
// else, "*" everyone admitted, or "uid:..." and "gid:..." entries); it
// admits nobody by itself: an administrator of another user must be
// allowed by name_allow too.  Returns 0, or -1 EINVAL when `policy` does
// not parse: the policy then stays as it was, and `why` (may be null;
// `size` bytes) gets a sentence naming the part that is wrong.
int name_admin(const char* policy, char* why, size_t size);

// Attaches `name` (dpp must be null) and creates its channel, which reports
// disconnects and unblocks.  `flags` may hold NAME_FLAG_SYSTEM, and
// _NTO_CHF_FIXED_PRIORITY for a channel whose receivers keep their own
// priority (see _msg_info.priority).  Returns the
// record (chid is the channel), or null: EEXIST the name is held by a live
// process, EINVAL/ENAMETOOLONG a bad name (EINVAL also for a policy beyond
// the own user in the user scope), EACCES an unsafe name directory, EPERM
// this process may not attach names in the system scope, EMFILE/ENOMEM no
// resources.  A name left behind by a process that died without detaching
// is reclaimed.  Other flags are ignored.
name_attach_t* name_attach(void* dpp, const char* name, unsigned flags);

// Removes the name, destroys its channel (clients blocked on it return -1)
// and frees the record.  Returns 0, or -1 EINVAL for a record not attached.
int name_detach(name_attach_t* attach, unsigned flags);

// Names of other machines: "NODE/NAME" is the name NAME attached on node
// NODE, reached through this machine's gateway (msgkit-gateway), which
// carries the connection across; a plain name that no live server holds
// here goes to the gateway too, which finds it where it is exported as a
// global name.  Without a gateway such names give ENOENT.
//
// Connects to the server that attached `name` and sends it the connect
// message (_IO_CONNECT) through the ordinary send path.  The connection
// gets a shared-memory fast path for messages and replies of up to 16 KiB
// unless $MSGKIT_FAST_PATH is "0" (then everything goes by socket).  Returns a
// connection id when the server replied status 0.  -1: ENOENT no such
// name (or nobody serves it), EACCES not allowed, EINVAL/ENAMETOOLONG bad
// name, or the errno the server answered with (a positive status is taken
// as an errno).
int name_open(const char* name, int flags);

// Sends the close message (_IO_CLOSE) and detaches the connection without
// waiting for the server: a busy or stopped server never holds the caller
// up.  The server receives the close message before it sees the client
// go, and replies to it as to any message; that reply succeeds (returns
// 0) and reaches nobody, also when the client has gone already.  The
// close message is left out while another thread's send holds the
// connection (the detach ends that send with ESRCH) and when the server's
// socket is full.  A name of another machine (opened through the gateway)
// is the one exception: its close waits, at most 200 ms, for the far
// server's answer, since the gateway ends the far session when the client
// goes.  Returns 0, or -1 EBADF for an unknown coid.
int name_close(int coid);

// Socket activation: when the service manager started this process with
// listening sockets (LISTEN_PID, LISTEN_FDS), name_attach takes the one
// bound at the name's address instead of binding a new one, and still
// claims the name, so that two servers never serve one name.  Clients
// that connected before are in its backlog and are served.  name_detach
// leaves that socket in place for the manager.

// Tells the service manager how this process is doing, when it asked to
// be told (NOTIFY_SOCKET): "READY=1", "STOPPING=1" and the like.  Returns
// 1 sent, 0 nobody asked, -1 with errno.
int ServiceNotify(const char* state);

// ---------------------------------------------------------------------------
// Channels and connections

// Creates an unnamed channel of this process.  Returns its chid (> 0), or -1
// (EMFILE, ENOMEM).  Unknown flag bits are ignored.
int ChannelCreate(unsigned flags);

// Destroys a channel of this process; its connections are closed, and
// every thread waiting in MsgReceive on it returns at once with -1 EBADF
// (as does every receive on it from then on).  Returns 0, or -1 EINVAL
// for an unknown chid.
int ChannelDestroy(int chid);

// A descriptor for an event loop (epoll, poll, select, libuv, asio,
// asyncio): it is readable whenever a receive on channel `chid` would not
// block: a message or pulse waits, a client connects or leaves, a timer or
// event fired, a client posted a request through its shared region.  It is
// level-triggered and may be readable when nothing is left (then
// MsgTryReceive says EAGAIN): the layer keeps looking at busy clients'
// regions after a receive returns, and says so by staying readable until a
// receive finds nothing.  A loop thus calls MsgTryReceive once or more per
// readiness, in any thread, and never loses a wake-up.  With EPOLLET, call
// MsgTryReceive until EAGAIN before waiting again.  The descriptor is the
// channel's: never close it, and take it out of the loop before
// ChannelDestroy, which closes it.  Returns it, or -1 EINVAL unknown chid
// (EBADF destroyed).
int ChannelFd(int chid);

// Opens a connection to channel `chid` of this process (nd 0, pid 0 or the
// own pid, index _NTO_SIDE_CHANNEL).  Returns the coid, or -1: EINVAL bad
// arguments, ESRCH another process or no such channel, EMFILE no descriptors.
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);

// Releases a client connection (coid) or, in a server, a server-side
// connection (scoid): the client's connections to that channel are closed and
// the scoid may be reused.  Returns 0, or -1 EINVAL for an unknown id.
int ConnectDetach(int coid);

// ---------------------------------------------------------------------------
// Messages

// Sends `sbytes` from `smsg` on `coid` and blocks until the server replies.
// At most `rbytes` of the reply land in `rmsg`.  Returns the server's reply
// status.  -1: EBADF unknown or closed coid, ESRCH the server went away or
// broke the protocol (the connection is then closed), EINTR a signal arrived
// before the server received the message (a signal after that leaves the
// sender waiting while the server gets an unblock pulse), EFAULT/EINVAL bad
// arguments, or the errno the server gave with MsgError.
// A message and reply of up to 16 KiB go through the connection's shared
// region, and the sender first spins for its reply (at most 40 µs, less or
// not at all where spinning does not pay): a signal whose handler runs in
// that spin is handled, but asks the server for no unblock.
int MsgSend(int coid, const void* smsg, size_t sbytes, void* rmsg, size_t rbytes);

// As MsgSend, gathering the message from `sparts` send parts and scattering
// the reply over `rparts` receive parts; at most 62 parts each (EINVAL).
int MsgSendv(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts);

// As MsgSendv; `*rbytes` (when not null) gets the reply's length: the
// length the server gave MsgReply, not cut to the reply buffer, or how far
// its MsgWrite calls filled the buffer when that is further.  More than the
// buffer holds means the reply was cut.  0 when the send fails or the
// server answered with MsgError.
int MsgSendvl(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts,
              size_t* rbytes);

// Sending from an event loop: MsgSendStart sends the message and returns
// at once; ConnectFd becomes readable when the server answers (or asks for
// more of a large message, or goes away); MsgSendFinish then takes the
// answer, or says EAGAIN while there is none yet.
//
// Starts a send of the message gathered from `sparts` parts (at most 62)
// without waiting; the parts may be reused at once (the layer keeps a
// copy).  The server sees a reply capacity of kStartReplyMax.  Up to the
// first 16 KiB go at once, the rest as the server reads it, inside
// MsgSendFinish.  SetSendTimeout does not apply: the loop keeps its own
// time and gives up with ConnectDetach or name_close.  Returns 0, or -1:
// EBADF unknown or closed coid, EBUSY a send is outstanding on the
// connection already (started and not finished, or a MsgSend of another
// thread), EAGAIN the connection's socket has no room now (try later),
// ESRCH the server is gone, EINVAL/EFAULT bad arguments.
constexpr size_t kStartReplyMax = 1024 * 1024;
int MsgSendStart(int coid, const iov_t* siov, size_t sparts);

// The descriptor of connection `coid` for an event loop: readable while
// MsgSendFinish would not say EAGAIN (level-triggered; it may also be
// readable for what MsgSendFinish takes by itself, such as a server's
// request for more of the message: it then says EAGAIN).  The
// connection's own: never close it; it is closed by ConnectDetach or
// name_close.  Returns it, or -1 EBADF unknown coid.
// Once the connection is closed (its server went away, or a send timed
// out) the descriptor is hung up (POLLHUP) until it is detached.
int ConnectFd(int coid);

// Takes the answer to the send MsgSendStart started on `coid`, without
// waiting: returns the server's status as MsgSend does, the reply in the
// receive parts `riov` (at most 62; used only by the call that returns
// the answer) and its length in `*rbytes` (when not null) as MsgSendvl;
// or -1 EAGAIN (the send stays outstanding) while the server has not
// answered, or while another thread takes its answer.  Any other result
// ends the send.  -1: EINVAL no send started
// on the connection, EBADF unknown coid, ESRCH the server went away or
// broke the protocol (the connection is then closed), or the errno the
// server gave with MsgError.
int MsgSendFinish(int coid, const iov_t* riov, size_t rparts, size_t* rbytes);

// Sends a pulse and returns at once (never waits for the server).  Pulses on
// one connection arrive highest priority first and in the order sent within
// one priority, and before a message sent after them on it.  `priority`
// (-1, or 0..255; anything else is taken as -1; -1 is the sending thread's
// own, see _msg_info.priority) orders the pulse among everything waiting on
// the channel and is what the receiver's _msg_info tells; it raises the
// receiver to at most the sending thread's own priority.  Returns 0, or -1: EBADF unknown coid,
// ESRCH the server is gone, EAGAIN the server's queue for this connection is
// full (the connection's socket buffer: about 270 pulses with Linux's default
// buffer of 208 KiB), EINVAL a code outside -128..127 or one of the
// platform's own codes (-38..-32: unblock, disconnect and the other system
// codes above), which only the platform produces.
int MsgSendPulse(int coid, int priority, int code, int value);

// Waits on channel `chid` for a message or a pulse.  Returns a receive id
// (> 0) for a message, of which at most `bytes` are copied into `msg`, or 0
// for a pulse, placed in `msg` as a _pulse.  `info` (may be null) describes
// it.  -1: EINVAL unknown chid, EBADF the channel was destroyed (also while
// the receive waited), EFAULT `bytes` smaller than a pulse, EINTR a signal
// whose handler returns.  A peer that breaks the protocol is
// disconnected (its disconnect pulse follows) and never returned.
int MsgReceive(int chid, void* msg, size_t bytes, _msg_info* info);

// As MsgReceive, but never waits: -1 EAGAIN at once when nothing is
// waiting (nor while another thread receives on the channel).  A server in
// an event loop calls it when ChannelFd is readable.  -1 also as
// MsgReceive (EBADF, EINVAL, EFAULT; EINTR never).
int MsgTryReceive(int chid, void* msg, size_t bytes, _msg_info* info);

// Unblocks the sender of `rcvid` with `status` as its send's result and the
// first `bytes` of `msg` as the reply (cut to the sender's capacity).  One
// reply per message.  Returns 0, or -1: ESRCH stale rcvid (answered, or its
// sender gone), ETIMEDOUT the sender stopped reading (it is disconnected).
int MsgReply(int rcvid, int status, const void* msg, size_t bytes);
// As MsgReply, gathering the reply from at most 62 parts (EINVAL).
int MsgReplyv(int rcvid, int status, const iov_t* riov, size_t rparts);

// Unblocks the sender of `rcvid`: its send returns -1 with errno `err`
// (with EOK, it returns 0).  Returns 0, or -1 ESRCH.
int MsgError(int rcvid, int err);

// Reads up to `bytes` of the message of blocked sender `rcvid`, from
// `offset` of the whole message (not only what fitted the receive buffer).
// Returns the bytes read (0 at or past the end), or -1: ESRCH stale rcvid,
// EFAULT `msg` null with `bytes` > 0, EBUSY another thread reads the same
// message at the moment, ETIMEDOUT / EBADMSG the sender stalled or broke the
// protocol (it is disconnected).  A sender of the same user is read
// directly from its memory where Linux allows it; else it is asked for the
// bytes.
ssize_t MsgRead(int rcvid, void* msg, size_t bytes, size_t offset);

// Writes `bytes` into the reply buffer of blocked sender `rcvid` at `offset`,
// never past its capacity.  A MsgReply is still needed (its data lands at
// offset 0).  Returns the bytes written, or -1 as MsgRead.
ssize_t MsgWrite(int rcvid, const void* msg, size_t bytes, size_t offset);

// Delivers `event` to the client of `rcvid`, which stays valid for this
// while the client's connection lives, also after the reply.  SIGEV_PULSE:
// a pulse on the event's sigev_coid in the client's process (normally a
// connection to the client's own channel), received there by MsgReceive
// even if the client was already waiting.  SIGEV_SIGNAL: the signal is
// sent to the client process itself, as the kernel named it when it
// connected (a pidfd): never to another process that took its pid since,
// and never to a client whose pid the server's pid namespace cannot see
// (its _msg_info.pid is 0): those get ESRCH.  Such a client gets a scoid
// of its own on every connection, and its pulse events come on its own
// connection as for any other.  Returns 0, or -1: ESRCH the client is gone, EINVAL
// an unknown notify type or signal or a pulse code that MsgSendPulse
// refuses, EAGAIN the client's event queue is full.
int MsgDeliverEvent(int rcvid, const sigevent* event);

// Names node `nd` of a received message (_msg_info.nd) in `out`: the node
// its gateway named, or for 0 this machine's host name.  Returns the
// length, or -1: ENOENT no such node seen by this process, ERANGE `size`
// too small.  The node is what the local peer (the gateway) said; its
// credentials are the kernel's.
int node_name(uint32_t nd, char* out, size_t size);

// ---------------------------------------------------------------------------
// Timers

// Creates a timer that delivers `event` (SIGEV_PULSE on a connection of this
// process, or SIGEV_SIGNAL to this process) at each expiry; it stays
// disarmed until timer_settime.  A pulse's priority -1 is the creating
// thread's at the call; a timer's pulse lends the priority it names (as the
// process's own connection, see _msg_info.priority).  Returns 0 and the id
// in `*timerid`, or -1:
// EINVAL bad clock or event, EAGAIN no timers left.
int timer_create(clockid_t clock_id, const sigevent* event, timer_t* timerid);

// Arms (it_value not zero) or disarms the timer.  `flags` 0 is relative,
// TIMER_ABSTIME absolute.  Returns 0, or -1 EINVAL.
int timer_settime(timer_t timerid, int flags, const struct ::itimerspec* value,
                  struct ::itimerspec* ovalue);

// Deletes the timer.  Returns 0, or -1 EINVAL for an unknown id.
int timer_delete(timer_t timerid);

// ---------------------------------------------------------------------------
// Process helpers

// Writes the full path of the running executable into `buff`, which must hold
// PATH_MAX + 1 bytes.  Returns `buff`, or null (errno set) when the path is
// unknown or longer than PATH_MAX.
char* _cmdname(char* buff);

// Signals in `unblocked` are unblocked only while MsgReceive waits, so that
// their handlers run there (never in the middle of the caller's own work);
// null restores waiting with the thread's normal mask.  The mask a thread
// waits with is its own mask at its first wait after this call, less
// `unblocked`.  A receiver kept busy without waiting still looks for these
// signals every 10 ms.  Returns 0.
int SetReceiveSignalMask(const sigset_t* unblocked);

// 1 when the calling thread is parked in MsgReceive's wait (holding no
// lock of the layer), else 0.  Async-signal-safe: a handler uses it to know
// whether it interrupted the layer in the middle of its work.
int ReceiveWaiting();

// Fills events and iovs.
void SIGEV_PULSE_INIT(sigevent* event, int coid, int priority, int code, int value);
void SIGEV_SIGNAL_INIT(sigevent* event, int signo);
void SIGEV_NONE_INIT(sigevent* event);
inline void SETIOV(iov_t* iov, const void* base, size_t len) {
    iov->iov_base = const_cast<void*>(base);
    iov->iov_len = len;
}

// Limits how long MsgSend, MsgSendv and name_open of the calling thread wait
// for a server (milliseconds; 0, the default, waits forever).  A send that
// runs out returns -1 ETIMEDOUT and closes its connection, since the
// server may still answer the abandoned message.  Returns the previous value.
int SetSendTimeout(int timeout_ms);

// One attached name, as name_list reports it.
struct name_entry {
    char name[108];
    pid_t pid;  // the process that attached it (0 when unknown)
    int live;   // 1 when a server answers at the name, 0 when it was left behind
    int scope;  // NAME_SCOPE_USER or NAME_SCOPE_SYSTEM
    // 1 when not live but a listener holds the name's socket (a service
    // manager's, socket activation): the first connection starts its server.
    int activatable;
    // NAME_SCOPE_REMOTE: 1 for a global name, "NAME" (served by the nodes
    // that export it as a global name) and each "NODE/NAME" of it.
    int global;
};

// Lists the names of the scopes this process looks in (the user's first;
// a system directory that is missing or unsafe is left out unless
// name_scope chose it): fills up to `max` entries and returns how many
// names there are (which may be more than `max`), or -1 with errno as
// name_attach.
int name_list(name_entry* entries, int max);

// Describes one name as name_list does ("NODE/NAME" too, when the gateway
// knows it).  Returns 0, or -1: ENOENT not attached (or not known),
// EINVAL/ENAMETOOLONG a bad name.
int name_query(const char* name, name_entry* entry);

// Interface descriptions: a server may publish a text that describes its
// messages (see docs/interfaces.md) with the names it attaches.  The
// platform writes it beside the name when the name is attached, before
// clients can connect, and removes it when the name is detached; it can be
// read by everyone who may look the name up (the user, or in the system
// scope every local user), and only while the name's server lives.

// Sets the description that the names this process attaches from now on
// publish (`text`, `size` bytes, copied; null or 0 bytes: none).  Returns
// 0, or -1 EINVAL when it is longer than 1 MiB.
int name_interface(const char* text, size_t size);

// Reads the description that the live server of `name` published, found
// where name_open would find the name.  Copies at most `size` bytes of it
// into `out` (followed by a zero when there is room) and returns its whole
// length, which may be more than `size`: call again with more room.  -1:
// ENOENT no live server holds the name, ENODATA it published no
// description, EINVAL/ENAMETOOLONG a bad name, EFAULT `out` null with
// `size` > 0.  "NODE/NAME" is asked of this node's gateway, which asks
// NODE's: there only exported names are described (else ENOENT), and at
// most 64 KiB (else EMSGSIZE); ENOENT too without a gateway, and the
// errors of name_open across (EHOSTUNREACH, ENOTCONN, ...) otherwise.
ssize_t name_describe(const char* name, char* out, size_t size);

// Where names live for this process (see Names): the system directory when
// name_scope chose the system scope, else the user's.  Returns 0 and the
// path in `out` (with `size` bytes of room), or -1 with errno as
// name_attach.
int name_directory(char* out, size_t size);

// Why the name directory (as name_directory chooses it) cannot be used: a
// sentence naming the directory and the reason (e.g. "/tmp/msgkit-1000 is owned by uid 1001, not by
// this user (uid 1000)"), so that tools can tell the user.  Returns 1 with the text in `out` when
// the directory is unusable, 0 when it is fine (`out` gets ""), -1 on error (EFAULT, or
// ENAMETOOLONG when `size` is too small).
int name_directory_problem(char* out, size_t size);

// As name_directory_problem, for attaching names there: in the system
// scope also when this process may not attach names in it ("only root may
// attach names in the system name directory /run/msgkit (this is uid
// 1000)").  The sentence is cut to `size`.
int name_attach_problem(char* out, size_t size);

// What a server publishes about a name it holds, beside the name's lock
// (a record it keeps up to date in memory shared with the file: no
// system call on accept or close), readable by whoever may look the name
// up.  Reading it never connects to the server.
struct name_status_t {
    name_entry entry;     // as name_query tells
    uid_t uid;            // the user its server runs as; (uid_t)-1 unknown
    int64_t attached_ns;  // when its server attached it, ns since the epoch; 0 unknown
    int connections;      // its clients' connections now (not the server's own); -1 unknown
};

// Describes `name` in `scope`: NAME_SCOPE_USER or NAME_SCOPE_SYSTEM, or
// NAME_SCOPE_ANY for where name_open would find it (a live server first).
// A stale name tells who left it and when, not its connections; a name of
// another node ("NODE/NAME") only what name_query tells.  Returns 0, or
// -1: ENOENT not attached, EINVAL/ENAMETOOLONG a bad name or scope,
// EFAULT a null `status`.
int name_status(const char* name, int scope, name_status_t* status);

// Waits until a live server holds `name` where name_open looks (the scopes
// of name_scope; "NODE/NAME" once the gateway knows it), at most
// `timeout_ms` milliseconds (0: no limit).  It watches the name
// directories (and, while one is missing, the directory it will appear
// in) for changes, so it returns as soon as the name is attached.  Returns
// 0, or -1: ETIMEDOUT, EINVAL/ENAMETOOLONG a bad name or a negative
// timeout, EACCES/ENOTDIR an unusable name directory, EINTR a signal whose
// handler returned.
int name_wait(const char* name, int timeout_ms);

}  // namespace ipc
