// The pure part of `msgkit monitor` and `msgkit capture`: how a monitor
// record reads as a line of text, as JSON, and as a pcapng block.  No IPC
// happens here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <msgkit/monitor.h>

namespace msgkit::cli {

// Names of message types, where a service describes them (none yet: the
// numbers alone are shown).
using TypeNames = std::map<uint16_t, std::string>;

// "message", "pulse", "reply", "error" ("record" for a kind unknown here).
std::string KindText(uint8_t kind);

// One line, key and value pairs after the local time and the kind:
//   12:00:00.000001 message pid 42 uid 1000 scoid 2 rcvid 5 type 0x303 len 8 cap 4 data 0303000005000000
//   12:00:00.000020 reply pid 42 uid 1000 scoid 2 rcvid 5 type 0x303 status 0 len 4 took 19.3us data 0c000000
//   12:00:00.000500 pulse pid 42 uid 1000 scoid 2 code 17 value 7
// "name NAME" follows the type where `names` has one; "dropped N" ends a
// record that follows N lost ones.
std::string FormatRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload, const TypeNames& names);
// The same as one JSON object (and a newline).
std::string FormatRecordJson(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                             const TypeNames& names);

// pcapng (see docs/monitoring.md): the section header and the one
// interface, whose link type is LINKTYPE_USER0 and whose frames are a
// record header of kLinkHeaderSize bytes, then the payload.
constexpr uint16_t kLinkType = 147;  // LINKTYPE_USER0
constexpr size_t kLinkHeaderSize = 48;
constexpr uint8_t kLinkHeaderVersion = 1;
std::vector<uint8_t> PcapngHead(const std::string& name, size_t snaplen);
// The link-layer header of a record (big-endian, as documented).
std::vector<uint8_t> LinkHeader(const ipc::monitor_record& r);
// One Enhanced Packet Block: the header and the payload, with the drop
// count as an option where records were lost before it.
std::vector<uint8_t> PcapngRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload);

}  // namespace msgkit::cli
