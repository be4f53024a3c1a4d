// Monitor records as pcapng (draft-ietf-opsawg-pcapng): a section header,
// one interface, one Enhanced Packet Block per record.  The blocks are in
// this machine's byte order, as pcapng allows (its readers look at the
// byte-order magic); the record header inside a frame is big-endian, so
// that a dissector reads it the same everywhere.
#include <msgkit/version.h>

#include "monitor.h"

namespace msgkit::cli {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptIfTsresol = 9;
constexpr uint16_t kOptEpbDropcount = 4;

template <typename T>
void Host(Bytes* out, T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), p, p + sizeof v);
}

template <typename T>
void Big(Bytes* out, T v) {
    for (size_t i = sizeof v; i-- > 0;)
        out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

void Pad(Bytes* out) {
    while (out->size() % 4 != 0) out->push_back(0);
}

void Option(Bytes* out, uint16_t code, const Bytes& value) {
    Host(out, code);
    Host(out, static_cast<uint16_t>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
    Pad(out);
}

void Option(Bytes* out, uint16_t code, const std::string& text) {
    Option(out, code, Bytes(text.begin(), text.end()));
}

// Wraps a block's body: type, total length, body, total length again.
Bytes Block(uint32_t type, const Bytes& body) {
    Bytes out;
    const auto total = static_cast<uint32_t>(12 + body.size());
    Host(&out, type);
    Host(&out, total);
    out.insert(out.end(), body.begin(), body.end());
    Host(&out, total);
    return out;
}

}  // namespace

std::vector<uint8_t> PcapngHead(const std::string& name, size_t snaplen) {
    Bytes shb;
    Host(&shb, kByteOrderMagic);
    Host(&shb, static_cast<uint16_t>(1));  // major version
    Host(&shb, static_cast<uint16_t>(0));  // minor version
    Host(&shb, static_cast<int64_t>(-1));  // section length: not given
    Option(&shb, kOptShbUserAppl, std::string("msgkit ") + MSGKIT_VERSION);
    Host(&shb, kOptEnd);
    Host(&shb, static_cast<uint16_t>(0));
    Bytes idb;
    Host(&idb, kLinkType);
    Host(&idb, static_cast<uint16_t>(0));
    Host(&idb, static_cast<uint32_t>(kLinkHeaderSize + snaplen));
    Option(&idb, kOptIfName, "msgkit:" + name);
    Option(&idb, kOptIfDescription, "msgkit monitor of the name " + name);
    Option(&idb, kOptIfTsresol, Bytes{9});  // nanoseconds
    Host(&idb, kOptEnd);
    Host(&idb, static_cast<uint16_t>(0));
    Bytes out = Block(kSectionHeader, shb);
    const Bytes interface = Block(kInterfaceDescription, idb);
    out.insert(out.end(), interface.begin(), interface.end());
    return out;
}

std::vector<uint8_t> LinkHeader(const ipc::monitor_record& r) {
    Bytes h;
    h.push_back(kLinkHeaderVersion);
    h.push_back(r.kind);
    h.push_back(
        r.kind == ipc::MONITOR_REPLY || r.kind == ipc::MONITOR_ERROR ? 1 : 0);  // from the server
    h.push_back(r.flags);
    Big(&h, r.type);
    Big(&h, static_cast<uint16_t>(r.code));
    Big(&h, static_cast<uint32_t>(r.status));
    Big(&h, static_cast<uint32_t>(r.pid));
    Big(&h, r.uid);
    Big(&h, static_cast<uint32_t>(r.scoid));
    Big(&h, static_cast<uint32_t>(r.rcvid));
    Big(&h, r.length);
    Big(&h, r.capacity);
    Big(&h, r.dropped);
    Big(&h, r.server_ns);
    Big(&h, static_cast<uint16_t>(r.priority));
    Big(&h, static_cast<uint16_t>(0));
    return h;
}

std::string DescriptionComment(const iface::Interface& described) {
    const std::string comment =
        std::string(kDescriptionComment) + "\n" + iface::FormatText(described);
    return comment.size() <= UINT16_MAX ? comment : "";
}

std::vector<uint8_t> PcapngRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                                  const std::string& comment) {
    Bytes frame = LinkHeader(r);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // A pulse carries no payload; the others' whole length is their message's or reply's.
    const size_t whole = kLinkHeaderSize + (r.kind == ipc::MONITOR_PULSE ? 0 : r.length);
    Bytes epb;
    Host(&epb, static_cast<uint32_t>(0));  // the one interface
    Host(&epb, static_cast<uint32_t>(r.time_ns >> 32));
    Host(&epb, static_cast<uint32_t>(r.time_ns));
    Host(&epb, static_cast<uint32_t>(frame.size()));
    Host(&epb, static_cast<uint32_t>(whole > frame.size() ? whole : frame.size()));
    epb.insert(epb.end(), frame.begin(), frame.end());
    Pad(&epb);
    if (!comment.empty() && comment.size() <= UINT16_MAX) Option(&epb, kOptComment, comment);
    if (r.dropped > 0) {
        Bytes count;
        Host(&count, static_cast<uint64_t>(r.dropped));
        Option(&epb, kOptEpbDropcount, count);
    }
    if ((!comment.empty() && comment.size() <= UINT16_MAX) || r.dropped > 0) {
        Host(&epb, kOptEnd);
        Host(&epb, static_cast<uint16_t>(0));
    }
    return Block(kEnhancedPacket, epb);
}

}  // namespace msgkit::cli
