// msgkit platform: the calls a node's gateway uses to carry connections to
// other machines.  Servers and clients never need them: a client opens
// "NODE/NAME" (or a name attached nowhere on this machine) with name_open,
// and the platform connects it to the gateway of its name directory, which
// learns the name with relay_target and carries the connection on.  On the
// serving node the gateway opens the local name with relay_open, so that
// the server sees a client of another node.
//
// Conventions as in ipc.h: -1 (or null) and errno on failure, no throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <msgkit/ipc.h>

namespace ipc {

// What a connection to the gateway asks for, in the subtype of its connect
// message (_io_connect): 0 opens the name that relay_target gives;
// RELAY_DESCRIBE asks for that name's interface description, which the
// gateway replies (status 0, the text, at most RELAY_DESCRIBE_MAX bytes) or
// fails with the errno name_describe gives; the connection serves nothing
// else.  name_describe of "NODE/NAME" asks so.
constexpr uint16_t RELAY_DESCRIBE = 1;
constexpr size_t RELAY_DESCRIBE_MAX = 64 * 1024;

// Attaches this node's gateway entry in the name directory (the user's, or
// with NAME_FLAG_SYSTEM the system scope's) and creates its channel, which
// reports disconnects and unblocks.  From then on name_open of "NODE/NAME",
// and of a plain name that no live server holds in the scopes looked in,
// connects to this channel.  Returns the record, or null with errno as
// name_attach (EEXIST: a gateway runs already).  name_detach gives it up.
name_attach_t* relay_attach(unsigned flags);

// The name that the client behind `rcvid` (a message or a connect of a
// connection to the gateway's channel) opened: "NODE/NAME", or a plain
// name.  Copies it, NUL-terminated, into `out`.  Returns its length, or -1:
// ESRCH stale rcvid, ENOENT the connection did not come through
// name_open's routing, ERANGE `size` too small.
int relay_target(int rcvid, char* out, size_t size);

// What a relayed connection's server delivers to its client (MsgDeliverEvent,
// pulse or signal alike): handed over unchanged, never acted on here.
using relay_event_fn = void (*)(int coid, const sigevent* event, void* ctx);

// Opens the local `name` (never routed to a gateway: no '/', no fallback)
// on behalf of a client of node `node`.  The server sees the message's
// `nd` non-zero (node_name names the node), the gateway's credentials, and
// each such connection as a client of its own (its own scoid, its own
// disconnect pulse).  What its server delivers to the client is passed to
// `on_event` (may be null: dropped) by the thread that receives on channel
// `chid` of this process, inside MsgReceive.  Returns the coid, or -1 with
// errno as name_open.
int relay_open(const char* name, const char* node, int chid, relay_event_fn on_event, void* ctx);

// How many bytes of its reply buffer the server filled in this thread's
// last MsgSend or MsgSendv (the reply, and every MsgWrite, up to the
// highest byte written): what a gateway carries back to the sender.
size_t relay_reply_length();

// As MsgReply of `bytes` bytes, telling the sender (MsgSendvl) that the
// reply was `length` bytes long (when more than `bytes`): a gateway carries
// only what fits the sender's buffer, and the real length beside it.
int relay_reply(int rcvid, int status, const void* msg, size_t bytes, size_t length);

// Runs the calling thread at SCHED_FIFO `priority` (1..99), as far as this
// process may raise itself, or (0, or anything out of range) at its own
// scheduling again: a gateway sends for a client of another node at the
// priority that client's message carried, which is a priority and never a
// right, so it takes no more than this node gives the gateway (its
// CAP_SYS_NICE or RLIMIT_RTPRIO).  The message then tells the server that
// priority, and the server runs at it while it serves it, as for a local
// client of the gateway's user.  Returns the priority the thread runs at
// now (0: its own).
int relay_lend(int priority);

// One name that a gateway learnt from another node, for name_list.
struct relay_name {
    char node[64];
    char name[108];
    int global;  // exported as a global name
};

// Publishes the names of other nodes that name_list reports beside the
// local ones (scope NAME_SCOPE_REMOTE, name "NODE/NAME", pid 0), replacing
// what was published before.  Only the process that holds the gateway
// entry may publish.  Entries with a node or name that is not a valid name
// are left out.  Returns 0, or -1: EPERM no gateway entry held, EFAULT.
int relay_publish_names(const relay_name* names, size_t count);

}  // namespace ipc
