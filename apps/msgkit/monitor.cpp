// Monitor records as text and as JSON.
#include "monitor.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sstream>

#include "cli.h"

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
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(ns % 1000000000u));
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

}  // namespace

std::string KindText(uint8_t kind) {
    switch (kind) {
    case ipc::MONITOR_MESSAGE: return "message";
    case ipc::MONITOR_PULSE: return "pulse";
    case ipc::MONITOR_REPLY: return "reply";
    case ipc::MONITOR_ERROR: return "error";
    default: return "record";
    }
}

std::string FormatRecord(const ipc::monitor_record& r, const std::vector<uint8_t>& payload, const TypeNames& names) {
    std::ostringstream out;
    out << LocalTime(r.time_ns) << ' ' << KindText(r.kind) << " pid " << r.pid << " uid " << r.uid << " scoid "
        << r.scoid;
    if (r.kind != ipc::MONITOR_PULSE) out << " rcvid " << r.rcvid;
    if (HasType(r.kind)) {
        out << " type " << TypeHex(r.type);
        const auto name = names.find(r.type);
        if (name != names.end()) out << " name " << Printable(name->second);
    }
    switch (r.kind) {
    case ipc::MONITOR_MESSAGE: out << " len " << r.length << " cap " << r.capacity; break;
    case ipc::MONITOR_REPLY: out << " status " << DescribeStatus(r.status) << " len " << r.length; break;
    case ipc::MONITOR_ERROR: out << " errno " << r.status << " (" << strerror(r.status) << ")"; break;
    case ipc::MONITOR_PULSE: out << " code " << r.code << " value " << r.status; break;
    default: break;
    }
    if (r.flags & ipc::MONITOR_TIMED) out << " took " << Micros(r.server_ns);
    if (!payload.empty()) out << " data " << HexCompact(payload);
    if (r.dropped > 0) out << " dropped " << r.dropped;
    out << '\n';
    return out.str();
}

std::string FormatRecordJson(const ipc::monitor_record& r, const std::vector<uint8_t>& payload,
                             const TypeNames& names) {
    std::ostringstream out;
    out << "{\"time\":\"" << UtcTime(r.time_ns) << "\",\"time_ns\":" << r.time_ns << ",\"kind\":\""
        << KindText(r.kind) << "\",\"pid\":" << r.pid << ",\"uid\":" << r.uid << ",\"scoid\":" << r.scoid
        << ",\"admin\":" << ((r.flags & ipc::MONITOR_ADMIN) ? "true" : "false");
    if (r.kind != ipc::MONITOR_PULSE) out << ",\"rcvid\":" << r.rcvid;
    if (HasType(r.kind)) {
        out << ",\"type\":" << r.type;
        const auto name = names.find(r.type);
        if (name != names.end()) out << ",\"type_name\":" << JsonString(name->second);
    }
    switch (r.kind) {
    case ipc::MONITOR_MESSAGE: out << ",\"length\":" << r.length << ",\"capacity\":" << r.capacity; break;
    case ipc::MONITOR_REPLY: out << ",\"status\":" << r.status << ",\"length\":" << r.length; break;
    case ipc::MONITOR_ERROR: out << ",\"errno\":" << r.status; break;
    case ipc::MONITOR_PULSE: out << ",\"code\":" << r.code << ",\"value\":" << r.status; break;
    default: break;
    }
    if (r.flags & ipc::MONITOR_TIMED) out << ",\"server_ns\":" << r.server_ns;
    out << ",\"data\":\"" << HexCompact(payload) << "\",\"dropped\":" << r.dropped << "}\n";
    return out.str();
}

}  // namespace msgkit::cli
