// Monitor records as text and as JSON.
#include "monitor.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <msgkit/ipc.h>

#include "cli.h"

namespace msgkit::cli {

bool RecordFilter::Shows(const ipc::monitor_record& r) const {
    const bool pulse = r.kind == ipc::MONITOR_PULSE;
    if (no_connects) {
        if (pulse && r.code == ipc::_PULSE_CODE_DISCONNECT) return false;
        if (!pulse && (r.type == ipc::_IO_CONNECT || r.type == ipc::_IO_CLOSE)) return false;
    }
    if (types.empty()) return true;
    return !pulse && std::find(types.begin(), types.end(), r.type) != types.end();
}

}  // namespace msgkit::cli

namespace msgkit::cli {
namespace {

std::string LocalTime(uint64_t ns) {
    const time_t secs = static_cast<time_t>(ns / 1000000000u);
    tm local{};
    localtime_r(&secs, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<unsigned>(ns % 1000000000u / 1000u));
    return text;
}

std::string UtcTime(uint64_t ns) {
    const time_t secs = static_cast<time_t>(ns / 1000000000u);
    tm utc{};
    gmtime_r(&secs, &utc);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<unsigned>(ns % 1000000000u));
    return text;
}

std::string Micros(uint64_t ns) {
    char text[32];
    snprintf(text, sizeof text, "%.1fus", static_cast<double>(ns) / 1000.0);
    return text;
}

std::string TypeHex(uint16_t type) {
    char text[8];
    snprintf(text, sizeof text, "0x%x", type);
    return text;
}

bool HasType(uint8_t kind) { return kind != ipc::MONITOR_PULSE; }

// Text in double quotes, made printable; a quote inside is escaped.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : Printable(text))
        out += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    return out + "\"";
}

// Messages not answered yet that the describer keeps at most: a server's
// clients seldom hold more, and a monitor must not grow without end.
constexpr size_t kAskedMax = 4096;

}  // namespace

std::vector<ShownField> ShowFields(const iface::Layout& layout, const std::vector<uint8_t>& payload,
                                   size_t length) {
    const std::vector<iface::Value> values = iface::Decode(layout, payload);
    const size_t have = payload.size();
    const bool record_cut = have < length;
    std::vector<ShownField> shown;
    for (size_t i = 0; i < layout.fields.size() && i < values.size(); ++i) {
        const iface::Field& f = layout.fields[i];
        const iface::Value& v = values[i];
        if (f.implicit) continue;  // the type: the line shows it already
        const size_t unit = iface::TypeSize(f.type);
        // The elements the message declares: a variable field's come from
        // its length field, unknown when that one is not there.
        bool known = true;
        size_t elements = f.count;
        if (f.Variable()) {
            const auto counter =
                std::find_if(values.begin(), values.end(),
                             [&](const iface::Value& c) { return c.name == f.length; });
            known = counter != values.end() && !counter->missing;
            const long long n = known ? std::strtoll(counter->text.c_str(), nullptr, 10) : 0;
            elements = static_cast<size_t>(std::clamp<long long>(n, 0, 1LL << 32));
        }
        const bool text = f.array && f.type == iface::Type::kChar;
        const bool some = !v.missing && f.offset + unit <= have;  // at least one element is there
        ShownField s{f.name, text ? Quoted(v.text) : v.text, v.json, false};
        if (known && f.offset + unit * elements <= have) {
            shown.push_back(s);  // whole
        } else if (record_cut && f.offset < length) {
            // The message had it; the record lacks it: what is there of
            // variable data, else nothing, and it says so.
            s.cut = true;
            if (!(f.Variable() && known && some)) {
                s.text = "";
                s.json = "null";
            }
            shown.push_back(s);
        } else if (f.Variable() && known && some) {
            shown.push_back(s);  // a message shorter than its length field: what it holds
        }
        // Else the message ends before the field (reply data moved with
        // MsgWrite, a short reply): nothing to show.
    }
    return shown;
}

Described Describer::Take(const ipc::monitor_record& r, const std::vector<uint8_t>& payload) {
    Described d;
    const iface::Message* message = nullptr;
    switch (r.kind) {
    case ipc::MONITOR_MESSAGE:
        if (r.length < sizeof r.type) break;  // too short to have a type
        if (asked_.size() >= kAskedMax) asked_.erase(asked_.begin());
        asked_[{r.scoid, r.rcvid}] = r.type;
        message = described_.FindMessage(r.type);
        if (message != nullptr && message->request.present) {
            d.fields = ShowFields(message->request, payload, r.length);
            d.decoded = true;
        }
        break;
    case ipc::MONITOR_REPLY:
    case ipc::MONITOR_ERROR: {
        // Answered: the message seen before; else the platform's word on
        // its type, when it saw the message (its record was lost here).
        const auto asked = asked_.find({r.scoid, r.rcvid});
        if (asked != asked_.end()) {
            message = described_.FindMessage(asked->second);
            asked_.erase(asked);
        } else if (r.flags & ipc::MONITOR_TIMED) {
            message = described_.FindMessage(r.type);
        }
        if (message != nullptr && r.kind == ipc::MONITOR_REPLY && message->reply.present) {
            d.fields = ShowFields(message->reply, payload, r.length);
            d.decoded = true;
        }
        break;
    }
    case ipc::MONITOR_PULSE: {
        if (r.code == ipc::_PULSE_CODE_DISCONNECT) {
            // Its rcvids are answered no more (and come again for others).
            asked_.erase(asked_.lower_bound({r.scoid, INT32_MIN}),
                         asked_.upper_bound({r.scoid, INT32_MAX}));
        }
        if (const iface::Pulse* pulse = described_.FindPulse(r.code)) d.name = pulse->name;
        break;
    }
    default: break;
    }
    if (message != nullptr) d.name = message->name;
    return d;
}

std::string KindText(uint8_t kind) {
    switch (kind) {
    case ipc::MONITOR_MESSAGE: return "message";
    case ipc::MONITOR_PULSE: return "pulse";
    case ipc::MONITOR_REPLY: return "reply";
    case ipc::MONITOR_ERROR: return "error";
    default: return "record";
    }
}

std::string FormatRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                         const Described& d) {
    std::ostringstream out;
    out << LocalTime(r.time_ns) << ' ' << KindText(r.kind) << " pid " << r.pid << " uid " << r.uid
        << " scoid " << r.scoid;
    if (r.kind == ipc::MONITOR_MESSAGE || r.kind == ipc::MONITOR_PULSE)
        out << " prio " << r.priority;
    if (r.kind != ipc::MONITOR_PULSE) out << " rcvid " << r.rcvid;
    if (HasType(r.kind)) out << " type " << TypeHex(r.type);
    if (r.kind == ipc::MONITOR_PULSE) out << " code " << r.code;
    if (!d.name.empty()) out << " name " << Printable(d.name);
    switch (r.kind) {
    case ipc::MONITOR_MESSAGE: out << " len " << r.length << " cap " << r.capacity; break;
    case ipc::MONITOR_REPLY:
        out << " status " << DescribeStatus(r.status) << " len " << r.length;
        break;
    case ipc::MONITOR_ERROR:
        out << " errno " << r.status << " (" << strerror(r.status) << ")";
        break;
    case ipc::MONITOR_PULSE: out << " value " << r.status; break;
    default: break;
    }
    if (r.flags & ipc::MONITOR_TIMED) out << " took " << Micros(r.server_ns);
    for (const ShownField& f : d.fields)
        out << ' ' << Printable(f.name) << '=' << f.text << (f.cut ? "(cut)" : "");
    if (!payload.empty()) out << " data " << HexCompact(payload);
    if (r.dropped > 0) out << " dropped " << r.dropped;
    out << '\n';
    return out.str();
}

std::string FormatRecordJson(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                             const Described& d) {
    std::ostringstream out;
    out << "{\"time\":\"" << UtcTime(r.time_ns) << "\",\"time_ns\":" << r.time_ns << ",\"kind\":\""
        << KindText(r.kind) << "\",\"pid\":" << r.pid << ",\"uid\":" << r.uid
        << ",\"scoid\":" << r.scoid
        << ",\"admin\":" << ((r.flags & ipc::MONITOR_ADMIN) ? "true" : "false");
    if (r.kind != ipc::MONITOR_PULSE) out << ",\"rcvid\":" << r.rcvid;
    if (r.kind == ipc::MONITOR_MESSAGE || r.kind == ipc::MONITOR_PULSE)
        out << ",\"priority\":" << r.priority;
    if (HasType(r.kind)) {
        out << ",\"type\":" << r.type;
        if (!d.name.empty()) out << ",\"type_name\":" << JsonString(d.name);
    }
    switch (r.kind) {
    case ipc::MONITOR_MESSAGE:
        out << ",\"length\":" << r.length << ",\"capacity\":" << r.capacity;
        break;
    case ipc::MONITOR_REPLY: out << ",\"status\":" << r.status << ",\"length\":" << r.length; break;
    case ipc::MONITOR_ERROR: out << ",\"errno\":" << r.status; break;
    case ipc::MONITOR_PULSE:
        out << ",\"code\":" << r.code;
        if (!d.name.empty()) out << ",\"code_name\":" << JsonString(d.name);
        out << ",\"value\":" << r.status;
        break;
    default: break;
    }
    if (r.flags & ipc::MONITOR_TIMED) out << ",\"server_ns\":" << r.server_ns;
    if (d.decoded) {
        std::string fields, cut;
        for (const ShownField& f : d.fields) {
            fields += (fields.empty() ? "" : ",") + JsonString(f.name) + ":" + f.json;
            if (f.cut) cut += (cut.empty() ? "" : ",") + JsonString(f.name);
        }
        out << ",\"fields\":{" << fields << "}";
        if (!cut.empty()) out << ",\"cut\":[" << cut << "]";
    }
    out << ",\"data\":\"" << HexCompact(payload) << "\",\"dropped\":" << r.dropped << "}\n";
    return out.str();
}

}  // namespace msgkit::cli
