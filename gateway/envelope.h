// The gateways' wire format on NATS: one fixed little-endian header, the
// sending node's name, then the payload.  Everything a peer sends is checked
// here before any other code looks at it, so that a malformed or hostile
// envelope is refused in one place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace msgkit::gateway {

constexpr uint32_t kEnvelopeMagic = 0x57474b4d;  // "MKGW"
// 2: subjects name the sending node, heartbeats carry a version of the
// name list instead of the list.
constexpr uint8_t kEnvelopeVersion = 2;
constexpr size_t kHeaderSize = 56;
constexpr size_t kMaxNodeLength = 63;
constexpr size_t kMaxNameLength = 107;
// The largest message or reply carried across; bigger ones are refused
// (EMSGSIZE) rather than held in memory.
constexpr uint32_t kMaxMessageBytes = 64u << 20;
constexpr uint32_t kMaxPieces = 1u << 16;
// The most names one node's list may hold (its count is 16 bits), and the
// most bytes that list may take.
constexpr size_t kMaxAdvertisedNames = 65535;
constexpr uint32_t kMaxNamesBytes = 2 + kMaxAdvertisedNames * (2 + kMaxNameLength);
// The largest interface description carried across (a larger one is
// refused with EMSGSIZE): descriptions are small texts.
constexpr uint32_t kMaxDescriptionBytes = 64u << 10;

enum class Type : uint8_t {
    kOpen = 1,    // client side -> server side: open `payload` (a name); cap, code: a nonce
    kOpened = 2,  // answer: src_session is the server side's session; cap, code: the open's nonce
    kOpenFailed = 3,  // answer: err
    kMessage = 4,     // a piece of message `seq`; cap: the sender's reply capacity
    kPulse = 5,       // code, value; status: priority
    kUnblock = 6,     // the client of message `seq` wants to be unblocked
    kClose = 7,       // the client closed its connection
    kReply = 8,   // a piece of the reply to `seq`; status: the send's result; cap: the reply's real
                  // length
    kError = 9,   // message `seq` failed with err
    kEvent = 10,  // payload: the sigevent the server delivered
    kEnd = 11,    // the server side ended the session (err says why)
    kHeartbeat = 12,  // seq: the version of the node's name list, cap: how many names
    kBye = 13,        // the node's gateway stops
    kProbe =
        14,  // does the server side still have message `seq`? (asked of a send that waits long)
    kProbeAnswer = 15,  // status: 1 it has, 0 it has not (its reply, if any, came before this)
    kNames = 16,        // a piece of the name list (EncodeNames) of version `seq`
    kNamesWanted = 17,  // payload: the node whose name list the sender lacks
    kAskAfter =
        18,  // the server side lost NATS for a while: ask after every send under way (kProbe)
    kDescribe = 19,  // client side -> server side: the description of `payload` (a name); cap,
                     // code: a nonce
    kDescription =
        20,  // answer: a piece of it, or err (no payload); cap, code: the kDescribe's nonce
};

constexpr uint8_t kFlagGlobal = 0x1;  // kOpen/kOpened of a global name

struct Envelope {
    Type type = Type::kHeartbeat;
    uint8_t flags = 0;
    uint32_t src_session = 0;  // the sender's own session id
    uint32_t dst_session = 0;  // the receiver's session id
    uint32_t seq = 0;
    uint32_t piece = 0;
    uint32_t pieces = 1;
    uint32_t total = 0;  // length of the whole message or reply
    int32_t status = 0;
    int32_t err = 0;
    uint32_t cap = 0;
    int32_t code = 0;
    int32_t value = 0;
    std::string_view from;  // the sending node
    const uint8_t* payload = nullptr;
    uint32_t payload_len = 0;
};

// Why Decode refused an envelope.
enum class DecodeError {
    kNone,
    kShort,
    kMagic,
    kVersion,
    kType,
    kLength,
    kNode,
    kPieces,
    kTotal,
    kPayload,
};
const char* DecodeErrorText(DecodeError error);

// Appends the encoding of `e` (its from and payload included) to `out`,
// which is cleared first; reusing `out` avoids an allocation per message.
void Encode(const Envelope& e, std::vector<uint8_t>* out);

// Checks every field of `data` and fills `e` (from and payload point into
// `data`).  Returns kNone when the envelope is sound.
DecodeError Decode(const void* data, size_t size, Envelope* e);

// A node or server name as the platform accepts it: not empty, at most
// `max` bytes, no '/', no control characters, not starting with '.',
// no "..".
bool ValidName(std::string_view name, size_t max = kMaxNameLength);

// One exported name in a heartbeat.
struct ExportedName {
    std::string name;
    bool global = false;
};
void EncodeNames(const std::vector<ExportedName>& names, std::vector<uint8_t>* out);
// False when the payload is malformed (then `names` is unspecified).
bool DecodeNames(const uint8_t* data, size_t size, std::vector<ExportedName>* names);

// Makes any name one safe NATS subject token: [A-Za-z0-9_-] stay, every
// other byte becomes ~XX (upper-case hex).
std::string SubjectToken(std::string_view text);

// Every subject the gateways publish on ends with the token of the node
// that publishes, so that NATS permissions can bind a node to its login:
//   P.hb.SRC                heartbeats, goodbyes and name lists
//   P.open.DST.SRC          opens of DST's names
//   P.srv.DST.SRC           traffic to DST's server side
//   P.cli.DST.SRC           answers and replies to DST's client side
//   P.global.NAME.SRC       opens of a global name (a queue group)
//   P.reply.SRC.ID          NATS's own "no responders" to an open
// True when the last token of `subject` is the token of node `from`.
bool SubjectNamesSender(std::string_view subject, std::string_view from);

// The nats-server `permissions { ... }` block that lets `node` do exactly
// what its gateway does with `prefix` and serving the global names
// `globals`, and nothing as another node.
std::string NatsPermissions(const std::string& prefix, const std::string& node,
                            const std::vector<std::string>& globals);

}  // namespace msgkit::gateway
