/*
 * Converts envelopes and name lists between structs and the bytes sent over NATS, and derives the
 * subjects and permissions that tie a message to its sender. Encode and Decode share one table of
 * header offsets, so the two change together. A name list has its own format and travels as
 * payload, cut into pieces if need be, which is why Decode checks only the piece fields and leaves
 * the contents to DecodeNames. SubjectToken underlies both the sender check and the permissions
 * block, so all three agree on how a node is spelled. Nothing here keeps state between calls.
 */
#include <msgkit/gateway/envelope.h>

#include <string.h>

#include <algorithm>

namespace msgkit::gateway {
namespace {

// Shifting out single bytes fixes the order whatever the host's, and `p` needs no alignment:
// 0x57474b4d is written as 4d 4b 47 57.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The last type listed in envelope.h: new types go after it.
bool KnownType(uint8_t t) { return t >= 1 && t <= static_cast<uint8_t>(Type::kDescription); }

}  // namespace

const char* DecodeErrorText(DecodeError error) {
    switch (error) {
    case DecodeError::kNone: return "sound";
    case DecodeError::kShort: return "shorter than the header";
    case DecodeError::kMagic: return "bad magic";
    case DecodeError::kVersion: return "unknown version";
    case DecodeError::kType: return "unknown type";
    case DecodeError::kLength: return "lengths do not add up";
    case DecodeError::kNode: return "bad node name";
    case DecodeError::kPieces: return "bad piece index or count";
    case DecodeError::kTotal: return "bad total length";
    case DecodeError::kPayload: return "bad payload for its type";
    }
    return "?";
}

// Lengths count bytes, not characters. Bytes from 0x80 up pass, so UTF-8 names are accepted.
bool ValidName(std::string_view name, size_t max) {
    if (name.empty() || name.size() > max || name[0] == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        // Where char is signed, a byte such as 0xc3 is negative and would look like a control
        // character without this cast.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// `e.payload` must not point into `*out`, since the resize may move that buffer. An empty `from`
// is encoded without complaint, but Decode refuses the result with kNode.
void Encode(const Envelope& e, std::vector<uint8_t>* out) {
    // The length has to fit the single byte at offset 7; a longer name is cut to its first 63
    // bytes.
    size_t from_len = e.from.size() > kMaxNodeLength ? kMaxNodeLength : e.from.size();
    out->resize(kHeaderSize + from_len + e.payload_len);
    uint8_t* p = out->data();
    Put32(p + 0, kEnvelopeMagic);
    p[4] = kEnvelopeVersion;
    p[5] = static_cast<uint8_t>(e.type);
    p[6] = e.flags;
    p[7] = static_cast<uint8_t>(from_len);
    Put32(p + 8, e.src_session);
    Put32(p + 12, e.dst_session);
    Put32(p + 16, e.seq);
    Put32(p + 20, e.piece);
    Put32(p + 24, e.pieces);
    Put32(p + 28, e.total);
    // Signed fields travel as their two's complement bits: -1 becomes ff ff ff ff, and Decode
    // casts it back to -1.
    Put32(p + 32, static_cast<uint32_t>(e.status));
    Put32(p + 36, static_cast<uint32_t>(e.err));
    Put32(p + 40, e.cap);
    Put32(p + 44, static_cast<uint32_t>(e.code));
    Put32(p + 48, static_cast<uint32_t>(e.value));
    Put32(p + 52, e.payload_len);
    // An empty view or payload may hold a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (from_len) memcpy(p + kHeaderSize, e.from.data(), from_len);
    if (e.payload_len) memcpy(p + kHeaderSize + from_len, e.payload, e.payload_len);
}

// The first failed check decides the result. Up to kLength `e` is untouched; after a later error
// it is already filled with refused values, so callers must look at the result first. `data` has
// to outlive `e`, whose views point into it.
DecodeError Decode(const void* data, size_t size, Envelope* e) {
    if (data == nullptr || size < kHeaderSize) return DecodeError::kShort;
    const auto* p = static_cast<const uint8_t*>(data);
    if (Get32(p) != kEnvelopeMagic) return DecodeError::kMagic;
    if (p[4] != kEnvelopeVersion) return DecodeError::kVersion;
    if (!KnownType(p[5])) return DecodeError::kType;
    size_t from_len = p[7];
    uint32_t payload_len = Get32(p + 52);
    // The size must match exactly, with no bytes left over: a 5-byte name and a 16-byte payload
    // need 56 + 5 + 16 = 77. This is what keeps both views below inside `data`.
    if (from_len > kMaxNodeLength || size != kHeaderSize + from_len + payload_len)
        return DecodeError::kLength;
    e->type = static_cast<Type>(p[5]);
    e->flags = p[6];
    e->src_session = Get32(p + 8);
    e->dst_session = Get32(p + 12);
    e->seq = Get32(p + 16);
    e->piece = Get32(p + 20);
    e->pieces = Get32(p + 24);
    e->total = Get32(p + 28);
    e->status = static_cast<int32_t>(Get32(p + 32));
    e->err = static_cast<int32_t>(Get32(p + 36));
    e->cap = Get32(p + 40);
    e->code = static_cast<int32_t>(Get32(p + 44));
    e->value = static_cast<int32_t>(Get32(p + 48));
    e->from = std::string_view(reinterpret_cast<const char*>(p + kHeaderSize), from_len);
    e->payload = p + kHeaderSize + from_len;
    e->payload_len = payload_len;
    if (!ValidName(e->from, kMaxNodeLength)) return DecodeError::kNode;

    switch (e->type) {
    case Type::kMessage:
    case Type::kReply:
        // Pieces count from 0, so with `pieces` 3 the valid indexes are 0 to 2.
        if (e->pieces == 0 || e->pieces > kMaxPieces || e->piece >= e->pieces)
            return DecodeError::kPieces;
        if (e->total > kMaxMessageBytes || e->payload_len > e->total) return DecodeError::kTotal;
        // Only the last piece may end the message, and only there may the
        // pieces fall short of the total (checked when they are put together).
        if (e->pieces == 1 && e->payload_len != e->total) return DecodeError::kTotal;
        // Only a message's `cap` is bounded, being room for a reply; in a kReply it reports a
        // length instead.
        if (e->type == Type::kMessage && e->cap > kMaxMessageBytes) return DecodeError::kTotal;
        break;
    case Type::kOpen:
    case Type::kDescribe: {
        std::string_view name(reinterpret_cast<const char*>(e->payload), e->payload_len);
        if (!ValidName(name)) return DecodeError::kPayload;
        break;
    }
    case Type::kEvent:
        if (e->payload_len != 16) return DecodeError::kPayload;
        break;
    case Type::kNames:
        // DecodeNames checks the list once it is whole.
        if (e->pieces == 0 || e->pieces > kMaxPieces || e->piece >= e->pieces)
            return DecodeError::kPieces;
        if (e->total > kMaxNamesBytes || e->payload_len > e->total) return DecodeError::kTotal;
        if (e->pieces == 1 && e->payload_len != e->total) return DecodeError::kTotal;
        break;
    case Type::kDescription:
        if (e->pieces == 0 || e->pieces > kMaxPieces || e->piece >= e->pieces)
            return DecodeError::kPieces;
        if (e->total > kMaxDescriptionBytes || e->payload_len > e->total)
            return DecodeError::kTotal;
        if (e->pieces == 1 && e->payload_len != e->total) return DecodeError::kTotal;
        // `payload_len` is at most `total` by now, so a zero total also means an empty payload.
        if (e->err != 0 && e->total != 0)
            return DecodeError::kPayload;  // a failure carries no text
        break;
    case Type::kNamesWanted: {
        std::string_view node(reinterpret_cast<const char*>(e->payload), e->payload_len);
        if (!ValidName(node, kMaxNodeLength)) return DecodeError::kPayload;
        break;
    }
    // Types without a case of their own must come without payload; a new type that carries one
    // needs a case above.
    default:
        if (e->payload_len != 0) return DecodeError::kPayload;
        break;
    }
    return DecodeError::kNone;
}

// Writes a 16-bit count, low byte first, then for each name a flag byte, a length byte and the
// unterminated text. A global "db" and a local "a" give 02 00, 01 02 64 62, 00 01 61. Names past
// the limit are dropped and long ones cut.
void EncodeNames(const std::vector<ExportedName>& names, std::vector<uint8_t>* out) {
    out->clear();
    size_t count = names.size() > kMaxAdvertisedNames ? kMaxAdvertisedNames : names.size();
    out->push_back(static_cast<uint8_t>(count));
    out->push_back(static_cast<uint8_t>(count >> 8));
    for (size_t i = 0; i < count; i++) {
        const auto& n = names[i];
        size_t len = n.name.size() > kMaxNameLength ? kMaxNameLength : n.name.size();
        out->push_back(n.global ? 1 : 0);
        out->push_back(static_cast<uint8_t>(len));
        out->insert(out->end(), n.name.begin(), n.name.begin() + static_cast<ptrdiff_t>(len));
    }
}

bool DecodeNames(const uint8_t* data, size_t size, std::vector<ExportedName>* names) {
    names->clear();
    if (size < 2) return false;
    size_t count = data[0] | static_cast<size_t>(data[1]) << 8;
    if (count > kMaxAdvertisedNames) return false;
    size_t at = 2;
    for (size_t i = 0; i < count; i++) {
        // `at` never passes `size`, because each advance is checked first, so this subtraction
        // cannot wrap.
        if (size - at < 2) return false;
        uint8_t flags = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (flags > 1 || size - at < len) return false;
        std::string_view name(reinterpret_cast<const char*>(data + at), len);
        // '*' stands for "every local name" and is never listed itself.
        if (!ValidName(name)) return false;
        names->push_back({std::string(name), flags == 1});
        at += len;
    }
    // Trailing bytes make the list malformed; an empty list is exactly two zero bytes.
    return at == size;
}

// '~' is itself escaped, so different names never share a token. '.' is too, which keeps a name
// from spreading over several tokens: "a.b" becomes "a~2Eb".
std::string SubjectToken(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            out.push_back(c);
        } else {
            out.push_back('~');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

// A token holds no '.', so whatever follows the last dot is the whole sender: "msgkit.srv.b.a~2Ex"
// matches node "a.x".
bool SubjectNamesSender(std::string_view subject, std::string_view from) {
    size_t dot = subject.rfind('.');
    if (dot == std::string_view::npos) return false;
    return subject.substr(dot + 1) == SubjectToken(from);
}

std::string NatsPermissions(const std::string& prefix, const std::string& node,
                            const std::vector<std::string>& globals) {
    // The node's token stands last in what it may publish and second to last in what it may hear,
    // apart from heartbeats: "msgkit.srv.*.a" against "msgkit.srv.a.*" for node "a".
    const std::string n = SubjectToken(node);
    const std::string p = prefix + ".";
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    std::string out = "permissions {\n  publish {\n    allow: [";
    const char* sep = "";
    for (const char* kind : {"open", "srv", "cli", "global"}) {
        out += sep + quoted(p + kind + ".*." + n);
        sep = ", ";
    }
    out += ", " + quoted(p + "hb." + n) + "]\n  }\n  subscribe {\n    allow: [";
    sep = "";
    // "reply" is only listened to, as NATS itself sends there; global names are added one by one
    // below.
    for (const char* kind : {"open", "srv", "cli", "reply"}) {
        out += sep + quoted(p + kind + "." + n + ".*");
        sep = ", ";
    }
    out += ", " + quoted(p + "hb.*");
    // Only as a member of the queue group, so that the name's clients are
    // shared, never copied.
    std::vector<std::string> sorted = globals;
    // std::unique drops only neighbouring duplicates, hence the sort.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // A space separates the subject from the queue group, as in "msgkit.global.db.*
    // msgkit.global".
    for (const auto& g : sorted)
        out += ", " + quoted(p + "global." + SubjectToken(g) + ".* " + p + "global");
    out += "]\n  }\n}\n";
    return out;
}

}  // namespace msgkit::gateway
