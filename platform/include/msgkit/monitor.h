// msgkit traffic monitor: what a server receives and replies, as records,
// for its administrators.
//
// A monitor opens a name like a client, but says so in its hello; the
// server's platform lets it in only when the kernel's credentials of the
// monitor make it an administrator of that server (its own user, root, or
// one that its name_admin policy, MSGKIT_ADMIN, names).  From then on, and
// only while the monitor holds on, the server's platform sends it one
// record per message received, pulse received and reply (or error) sent
// on that name's channel.
//
// The server never waits for a monitor: it writes each record into a ring
// of memory it shares with the monitor, and makes a system call only to
// wake a monitor that has read everything and sleeps.  A record that does
// not fit the ring is dropped and counted, and the count goes with the
// next record that fits.  A server nobody monitors pays one relaxed
// atomic load per receive and per reply.
//
// Records are read on the local machine only: every field is in host byte
// order.  Names of other nodes cannot be monitored from here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace ipc {

// monitor_record.kind
constexpr uint8_t MONITOR_MESSAGE = 1;  // a message the server received
constexpr uint8_t MONITOR_PULSE = 2;    // a pulse the server received (its own platform's too)
constexpr uint8_t MONITOR_REPLY = 3;    // MsgReply / MsgReplyv
constexpr uint8_t MONITOR_ERROR = 4;    // MsgError

// monitor_record.flags
constexpr uint8_t MONITOR_TIMED = 0x01;  // server_ns is known (the message was seen)
constexpr uint8_t MONITOR_ADMIN = 0x02;  // the client is an administrator (MSG_INFO_ADMIN)

// Payload bytes a record carries at most (monitor_open's snaplen).
constexpr size_t MONITOR_SNAPLEN_MAX = 65536;

struct monitor_record {
    uint8_t kind;
    uint8_t flags;
    uint16_t type;       // message, reply, error: the message's first 16 bits (its type); pulse: 0
    int16_t code;        // pulse: its code
    int16_t priority;    // message, pulse: its priority as _msg_info tells it; else 0
    int32_t status;      // reply: its status; error: the errno; pulse: its value; message: 0
    int32_t pid;         // the client's process id (0: the platform's own pulse, or not visible)
    uint32_t uid;        // the client's user id
    int32_t scoid;       // the client's server-side connection id
    int32_t rcvid;       // the receive id of the message (0 for a pulse)
    uint32_t length;     // message: whole length; reply: the bytes the client gets; pulse: 16
    uint32_t capacity;   // message: the client's reply capacity; else 0
    uint32_t caplen;     // payload bytes that follow the record (at most the snaplen)
    uint32_t dropped;    // records this monitor lost just before this one
    uint32_t reserved2;  // 0
    uint64_t time_ns;    // when it happened: CLOCK_REALTIME, nanoseconds since the epoch
    uint64_t server_ns;  // reply, error: the time since the message was received
};
static_assert(sizeof(monitor_record) == 64, "a monitor record is 64 bytes");

// Opens a monitor on `name` (this machine's): up to `snaplen` payload bytes
// of each message and reply come with its record.  Waits at most
// `timeout_ms` (0: as long as it takes) for the server's answer.  Returns a
// descriptor to read records from with monitor_read (and with it only: it
// is not for read(2) or poll(2)), or -1: EPERM this process does not
// administer that server, ENOENT no such name, EACCES the server lets this
// user not in at all, EINVAL/ENAMETOOLONG a bad name or a snaplen beyond
// MONITOR_SNAPLEN_MAX, ENOTSUP a name of another node (or a server that
// knows no monitors), EAGAIN the server holds all the monitors it takes,
// ETIMEDOUT no answer in time, EBADMSG an answer that is no monitor.
int monitor_open(const char* name, size_t snaplen, int timeout_ms);

// Waits at most `timeout_ms` (-1: forever) for the next record and takes
// it: the record into `*record`, its payload (cut to `size`) into
// `payload`.  Records that are there already are taken without a system
// call; one that comes while the monitor waits may take up to about a
// millisecond to be seen, as records are taken in batches.  Returns the
// payload bytes copied, or -1: ETIMEDOUT nothing in time, EINTR a signal's
// handler ran, ESRCH the server went away (or gave up its name) and every
// record it wrote has been taken, EBADMSG not a record (a broken ring),
// EBADF `fd` is not an open monitor.
ssize_t monitor_read(int fd, monitor_record* record, void* payload, size_t size, int timeout_ms);

// Ends the monitor: the server stops tapping once it notices (at its next
// record).  Returns 0, or -1 EBADF.
int monitor_close(int fd);

}  // namespace ipc
