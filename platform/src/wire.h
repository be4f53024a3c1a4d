// Frames exchanged on a connection.  One frame is one SOCK_SEQPACKET record:
// a 16-byte header and an optional payload.  Every frame from a peer goes
// through Decode* before anything acts on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <msgkit/ipc.h>

namespace ipc::wire {

enum Kind : uint32_t {
    // client -> server
    kHello = 0x4d4b0001,  // a: client coid, b: tid, c: its priority; carries the event socket and,
                          // second, the region (SCM_RIGHTS); payload: HelloRole, text
    kMsg = 0x4d4b0002,  // a: whole length, b: reply capacity, c: bytes streamed | sender's priority
                        // << 24; payload: the head
    kPulse = 0x4d4b0003,    // a: code, b: value, c: priority (low 16 bits, signed) | sender's
                            // priority << 16
    kUnblock = 0x4d4b0004,  // the sender was interrupted while waiting for its reply
    kData = 0x4d4b0005,     // a: offset; payload: message bytes asked for by kRead
    kStream = 0x4d4b0006,   // a: offset; payload: message bytes sent ahead, unasked
    kRing = 0x4d4b0007,     // a request waits in the connection's region (both directions: a reply
                            // waits); c: its priority
    kClose =
        0x4d4b0008,  // payload: the close message; its sender waits for no answer and hangs up next
    kRegion =
        0x4d4b0009,  // carries the connection's region (SCM_RIGHTS), made once it is worth having
    // server -> client
    kReply = 0x4d4b0011,      // a: status, b: how far the reply buffer was written directly, c: the
                              // reply's length as given; payload: reply bytes from offset 0
    kError = 0x4d4b0012,      // a: errno
    kRead = 0x4d4b0013,       // a: offset, b: length
    kWrite = 0x4d4b0014,      // a: offset, b: length; the bytes follow as the next frame
    kWriteData = 0x4d4b0016,  // a: offset (as announced); payload: the reply bytes written there
    kEvent = 0x4d4b0015,      // payload: a sigevent (on the event socket)
};

struct Header {
    uint32_t kind;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(Header) == 16, "frame header is 16 bytes");

// A message sends at most this much with its first frame; the server reads
// the rest from the blocked sender on demand (MsgRead), so a large message
// costs the server only what it chooses to read.
constexpr size_t kInlineMax = 16 * 1024;
// A larger message also streams its first bytes (from offset 0, up to this
// much) right behind the first frame, so that a server reading it does not
// wait for a request to cross; the bytes wait in the sender's socket
// buffer, not in the server's memory, and are dropped if nobody reads them.
constexpr size_t kStreamMax = 2 * 1024 * 1024;
// Parts of a message or reply (the v-forms); a frame's header takes one
// more of the parts a socket send carries.
constexpr int kMaxParts = 62;
// A sender's own priority travels in the top bits of a frame's word (see
// Kind): the platform's numbers, 0..priority::kMax.
constexpr uint32_t PackPriority(uint32_t low, int priority, int shift) {
    return low | static_cast<uint32_t>(priority) << shift;
}
constexpr int kMsgPriorityShift = 24;
constexpr int kPulseSenderShift = 16;
constexpr int kPriorityMax = 99;

// Largest payload of one frame.
constexpr size_t kChunkMax = 256 * 1024;
// Socket buffer a connection grows to for a bulk transfer, so that several
// chunks are in flight at once.
constexpr int kBulkBuffer = 4 * 1024 * 1024;

// What a hello's payload says the connection is (none: a plain client):
// opened through the gateway, for the name that follows; or opened by a
// gateway for a client of the node that follows; or a monitor asking for
// the channel's records, with the snaplen (decimal) that follows.
enum HelloRole : uint8_t { kHelloRouted = 1, kHelloFromNode = 2, kHelloMonitor = 3 };
constexpr size_t kHelloTextMax = 107;

// Pulse codes the platform itself gives a meaning (unblock, disconnect and
// the other system codes it names): only the platform may produce them, so
// peers' frames and events that carry one are refused.
constexpr bool IsPlatformPulseCode(int code) {
    return code >= _PULSE_CODE_NET_DETACH && code <= _PULSE_CODE_UNBLOCK;
}

// The priority the frame a client queued says it is to be taken at, read
// from its header alone (before the frame is taken): a message's sender's,
// a pulse's own; -1 for any other frame.  Only an order: the frame is
// checked when it is taken.
int QueuedPriority(const Header& h);

// What a server makes of one frame from a client.
struct ClientFrame {
    enum Type {
        kBad,
        kHelloFrame,
        kMsgFrame,
        kPulseFrame,
        kUnblockFrame,
        kDataFrame,
        kStreamFrame,
        kRingFrame,
        kRegionFrame
    } type = kBad;
    int coid = -1;            // hello
    int32_t tid = 0;          // hello
    uint32_t srclen = 0;      // msg
    uint32_t replycap = 0;    // msg
    uint32_t stream = 0;      // msg: how many bytes follow as stream frames
    bool unanswered = false;  // msg: its sender waits for no answer (a close)
    int code = 0;             // pulse
    int32_t value = 0;        // pulse
    int priority = 0;         // pulse: as sent (-1: the sender's own)
    int sender_priority = 0;  // hello, msg, pulse, ring: the sending thread's, as it says
    uint32_t offset = 0;      // data, stream
    size_t payload = 0;       // bytes after the header
};

// `record` is the whole length of the record (as MSG_TRUNC reports it),
// `received` what was actually copied (header included).
ClientFrame DecodeClientFrame(const Header& h, size_t record, size_t received);

// What a client makes of one frame from its server.
struct ServerFrame {
    enum Type { kBad, kReplyFrame, kErrorFrame, kReadFrame, kWriteFrame, kRingFrame } type = kBad;
    int32_t status = 0;   // reply
    int err = 0;          // error
    uint32_t offset = 0;  // read, write
    uint32_t length = 0;  // read, write; reply: how far written directly
    uint32_t full = 0;    // reply: its length as the server gave it
    size_t payload = 0;
};

ServerFrame DecodeServerFrame(const Header& h, size_t record);

// An event frame from a server, as read from the event socket: a pulse,
// or (for a gateway's connection) a signal the gateway carries on.
bool DecodeEventFrame(const void* data, size_t record, ipc::sigevent* out);

}  // namespace ipc::wire
