// The pure part of `msgkit monitor` and `msgkit capture`: how a monitor
// record reads as a line of text or as JSON (by the service's description
// where it has one), and as a pcapng block.  No IPC happens here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <msgkit/interface/interface.h>
#include <msgkit/monitor.h>

namespace msgkit::cli {

// One request or reply field of a record, as the service's description
// names it.
struct ShownField {
    std::string name;
    std::string text;  // as the line shows it: a number, "quoted text", hex bytes, n,n,n
    std::string json;  // a JSON value; null for a field cut before any of it
    bool cut =
        false;  // the record lacks some or all of it (--snaplen, or the server's receive buffer)
};

// What a service's description says of one record.
struct Described {
    std::string name;  // the message's type or the pulse's code by name; "" where not described
    std::vector<ShownField> fields;  // the request's or the reply's fields the message reaches
    bool decoded = false;  // the description has the layout: JSON shows "fields", even empty
};

// The fields of `layout` in `payload`, the first bytes of a message or
// reply of `length` bytes.  A field the payload lacks but the message
// had is shown as cut (with what there is of variable data); one beyond
// the whole message is not shown.
std::vector<ShownField> ShowFields(const iface::Layout& layout, const std::vector<uint8_t>& payload,
                                   size_t length);

// Describes a monitor's records in order by a service's description: a
// message by its type, a reply or error by the message it answers (the one
// seen before with the same scoid and rcvid), a pulse by its code.
class Describer {
public:
    Describer() = default;  // no description: the numbers alone
    explicit Describer(iface::Interface described) : described_(std::move(described)) {}
    Described Take(const ipc::monitor_record& r, const std::vector<uint8_t>& payload);

private:
    iface::Interface described_;
    // Messages not answered yet: (scoid, rcvid) -> type.  A disconnect
    // forgets its connection's, and the table is bounded.
    std::map<std::pair<int32_t, int32_t>, uint16_t> asked_;
};

// "message", "pulse", "reply", "error" ("record" for a kind unknown here).
std::string KindText(uint8_t kind);

// One line, key and value pairs after the local time and the kind:
//   12:00:00.000001 message pid 42 uid 1000 scoid 2 rcvid 5 type 0x303 len 8 cap 4 data
//   0303000005000000 12:00:00.000020 reply pid 42 uid 1000 scoid 2 rcvid 5 type 0x303 status 0 len
//   4 took 19.3us data 0c000000 12:00:00.000500 pulse pid 42 uid 1000 scoid 2 code 17 value 7
//   12:00:00.000001 message pid 42 uid 1000 scoid 2 rcvid 5 type 0x303 name InOut len 8 cap 4
//   value=5 data ...
// "name NAME" follows the type (or a pulse's code) where the description
// names it, the fields come before "data" as field=value ("(cut)" where
// the record lacks them), and "dropped N" ends a record that follows N
// lost ones.
std::string FormatRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                         const Described& d);
// The same as one JSON object (and a newline): "type_name" or "code_name",
// "fields" {name: value}, and "cut" [names] where the record lacks some.
std::string FormatRecordJson(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                             const Described& d);

// pcapng (see docs/monitoring.md): the section header and the one
// interface, whose link type is LINKTYPE_USER0 and whose frames are a
// record header of kLinkHeaderSize bytes, then the payload.
constexpr uint16_t kLinkType = 147;  // LINKTYPE_USER0
constexpr size_t kLinkHeaderSize = 52;
constexpr uint8_t kLinkHeaderVersion = 2;
std::vector<uint8_t> PcapngHead(const std::string& name, size_t snaplen);
// The link-layer header of a record (big-endian, as documented).
std::vector<uint8_t> LinkHeader(const ipc::monitor_record& r);
// One Enhanced Packet Block: the header and the payload, with the drop
// count as an option where records were lost before it.
std::vector<uint8_t> PcapngRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                                  const std::string& comment = "");

// The first line of the comment of a capture's first frame that carries
// the service's description (its canonical form follows), from which a
// dissector names messages and decodes their fields with the file alone.
constexpr const char* kDescriptionComment = "msgkit interface description";
// The comment that carries `described`; "" when it does not fit an option.
std::string DescriptionComment(const iface::Interface& described);

}  // namespace msgkit::cli
