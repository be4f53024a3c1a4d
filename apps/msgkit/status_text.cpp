/*
 * Turns the raw text of /proc files into facts about a server process, and prints those facts as
 * aligned lines or as one JSON object. The parsers take a file's whole content and answer missing
 * or unusable input with an empty string, an empty list or -1. CgroupPath picks the path that
 * UnitsOf splits into units, and calls UnitsOf itself to choose between two hierarchies. Both
 * formatters read the same StatusFacts, but show an unknown value as "unknown" in text and as null
 * in JSON. Nothing is kept between calls.
 */
#include "status_text.h"

#include <stdio.h>
#include <time.h>

#include <sstream>

#include "cli.h"

namespace msgkit::cli {
namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
    // Strictly longer: a bare ".service" has no name before the type, so it is no unit. The test
    // also keeps the subtraction below from wrapping.
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A component that names a unit: one of systemd's unit types.
bool IsUnit(const std::string& part) {
    static const char* const kTypes[] = {".service",   ".scope", ".socket", ".mount",
                                         ".automount", ".swap",  ".target", ".device",
                                         ".path",      ".timer", ".slice"};
    for (const char* type : kTypes)
        if (EndsWith(part, type)) return true;
    return false;
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    // Dropping empty parts takes care of the leading slash and of doubled ones: "/a//b" gives a
    // and b, "/" gives nothing.
    for (std::string part; std::getline(in, part, '/');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// The first unit past the slices from `at` on ("" none); `at` moves past it.
std::string UnitFrom(const std::vector<std::string>& parts, size_t* at) {
    while (*at < parts.size() && EndsWith(parts[*at], ".slice")) ++*at;
    // Only the component right after the slices counts: "/x/a.service" gives "", and `at` stays on
    // x.
    if (*at == parts.size() || !IsUnit(parts[*at])) return "";
    return parts[(*at)++];
}

std::string Or(const std::string& text, const char* otherwise) {
    return text.empty() ? otherwise : text;
}

// Not for a text whose emptiness is itself an answer: the cgroup path below goes around it.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

Units UnitsOf(const std::string& cgroup_path) {
    const std::vector<std::string> parts = Components(cgroup_path);
    Units units;
    size_t at = 0;
    units.unit = UnitFrom(parts, &at);
    // A user's own manager runs its units below its own.
    if (units.unit.compare(0, 5, "user@") == 0 && EndsWith(units.unit, ".service"))
        units.user_unit = UnitFrom(parts, &at);
    return units;
}

std::string CgroupPath(const std::string& proc_cgroup) {
    std::string unified, named;
    bool has_unified = false, has_named = false;
    std::istringstream in(proc_cgroup);
    for (std::string line; std::getline(in, line);) {
        // ID:CONTROLLERS:PATH, where the path may hold ':' itself.
        const size_t first = line.find(':');
        // A missing first colon is passed on as npos, since npos + 1 would wrap to 0 and search
        // from the start. One test then skips both kinds of malformed line.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            unified = path;
            has_unified = true;
        } else if (controllers == "name=systemd") {
            named = path;
            has_named = true;
        }
    }
    // On a machine with both hierarchies the unified path may be just "/": with
    // "1:name=systemd:/system.slice/a.service" beside "0::/" the named path wins. With "0::/"
    // alone, "/" is returned although it names no unit.
    if (has_unified && (!UnitsOf(unified).unit.empty() || !has_named)) return unified;
    return has_named ? named : "";
}

std::vector<std::string> Arguments(const std::string& cmdline) {
    std::vector<std::string> args;
    // Empty arguments in the middle are kept: "a", NUL, NUL, "b", NUL gives a, "" and b. The last
    // NUL adds no argument, a tail without one is still taken, and an empty text gives an empty
    // list.
    for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

std::string ArgumentsText(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        // An empty first argument still gets its separator, because it has been written as ''.
        if (!text.empty()) text += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" '\"") != std::string::npos;
        if (!quote) {
            text += Printable(arg);
            continue;
        }
        // The argument it's becomes 'it'"'"'s'.
        std::string quoted = "'";
        // A quote inside as '"'"': no backslash, which Printable would double.
        for (char c : arg) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
        text += Printable(quoted + "'");
    }
    return text;
}

long long StartTicks(const std::string& stat) {
    // The command name (field 2) may hold anything: the fields after it
    // are counted from its closing parenthesis.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream in(stat.substr(end + 1));
    std::string field;
    // Counting starts at 3, the first field after the name. A field 22 with anything but digits
    // gives -1, as does a text that ends before it.
    for (int n = 3; in >> field; ++n)
        if (n == 22)
            return field.find_first_not_of("0123456789") == std::string::npos ? std::stoll(field)
                                                                              : -1;
    return -1;
}

std::string SchedulingText(const std::string& stat, const std::string& limits) {
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return "";
    std::istringstream in(stat.substr(end + 1));
    std::string field, rt_priority, policy;
    // Fields 40 and 41 are the real-time priority and the policy. A text that ends sooner leaves
    // `policy` empty, which returns "" below.
    for (int n = 3; in >> field && n <= 41; ++n) {
        if (n == 40) rt_priority = field;
        if (n == 41) policy = field;
    }
    // Indexed by the kernel's policy number, so the order must stay. A number past the end is
    // shown as it is, such as "policy 7".
    static const char* const kPolicies[] = {"SCHED_OTHER",   "SCHED_FIFO", "SCHED_RR",
                                            "SCHED_BATCH",   "SCHED_ISO",  "SCHED_IDLE",
                                            "SCHED_DEADLINE"};
    if (policy.empty() || policy.find_first_not_of("0123456789") != std::string::npos) return "";
    const unsigned long p = std::stoul(policy);
    std::string text =
        p < sizeof kPolicies / sizeof kPolicies[0] ? kPolicies[p] : "policy " + policy;
    // Only SCHED_FIFO (1) and SCHED_RR (2) use the real-time priority.
    if (p == 1 || p == 2) text += " " + rt_priority;
    // The label is 21 characters long, and the first word after it is the soft limit. It stays
    // text, as it may be "unlimited".
    const size_t at = limits.find("Max realtime priority");
    std::string soft;
    if (at != std::string::npos && (std::istringstream(limits.substr(at + 21)) >> soft))
        text += ", real-time limit " + soft;
    return text;
}

std::string LocalTime(int64_t ns) {
    const time_t secs = static_cast<time_t>(ns / 1000000000);
    tm local{};
    char text[64];
    if (localtime_r(&secs, &local) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        return "unknown";
    return text;
}

std::string UtcTime(int64_t ns) {
    const time_t secs = static_cast<time_t>(ns / 1000000000);
    tm utc{};
    char text[64];
    // Empty rather than "unknown" as in LocalTime, so that JsonOrNull makes it null.
    if (gmtime_r(&secs, &utc) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        return "";
    char millis[8];
    // Cut, not rounded, to agree with the whole seconds above: 1999999999 ns gives second 1 and
    // ".999Z".
    snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ns / 1000000 % 1000));
    return std::string(text) + millis;
}

std::string FormatStatus(const StatusFacts& f) {
    std::ostringstream out;
    auto line = [&](const char* key, const std::string& value) {
        // Values start in column 16: "pid" gets 11 spaces, "command line" 2. A key may have at
        // most 14 characters, or the count would wrap.
        out << key << ":" << std::string(14 - std::char_traits<char>::length(key), ' ') << value
            << "\n";
    };
    std::string user = "unknown";
    // A user name is shown only beside a known uid; a uid without a name prints as "(uid 1000)".
    if (f.uid >= 0)
        user =
            (f.user.empty() ? "" : Printable(f.user) + " ") + "(uid " + std::to_string(f.uid) + ")";
    // An empty unit means "none" only when the cgroup was read.
    const char* no_unit = f.cgroup_known ? "none" : "unknown";
    // Indexed by Known, so it must follow that enum's order.
    const char* description[] = {"unknown", "no", "yes"};
    line("name", Printable(f.name));
    line("state", f.live ? "live" : f.activatable ? "activatable" : "stale");
    line("pid", f.pid > 0 ? std::to_string(f.pid) : "unknown");
    line("user", user);
    line("executable", f.executable.empty() ? "unknown" : Printable(f.executable));
    line("command line", f.args_known ? ArgumentsText(f.args) : "unknown");
    line("unit", f.units.unit.empty() ? no_unit : Printable(f.units.unit));
    line("user unit", f.units.user_unit.empty() ? no_unit : Printable(f.units.user_unit));
    if (!f.socket_unit.empty()) line("socket unit", Printable(f.socket_unit));
    line("cgroup", f.cgroup_known ? Printable(Or(f.cgroup, "none")) : "unknown");
    line("scope", f.scope);
    line("node", f.node.empty() ? "unknown" : Printable(f.node));
    line("started", f.started_ns > 0 ? LocalTime(f.started_ns) : "unknown");
    line("attached", f.attached_ns > 0 ? LocalTime(f.attached_ns) : "unknown");
    line("connections", f.connections >= 0 ? std::to_string(f.connections) : "unknown");
    line("description", description[static_cast<int>(f.description)]);
    line("scheduling", f.scheduling.empty() ? "unknown" : f.scheduling);
    return out.str();
}

std::string FormatStatusJson(const StatusFacts& f) {
    std::ostringstream out;
    // `known` is passed in because the bounds differ: pid 0 is unknown, while uid 0 is root and 0
    // connections is a real count.
    const auto number = [](long long n, bool known) {
        return known ? std::to_string(n) : std::string("null");
    };
    out << "{\"name\":" << JsonString(f.name) << ",\"live\":" << (f.live ? "true" : "false")
        << ",\"pid\":" << number(f.pid, f.pid > 0) << ",\"uid\":" << number(f.uid, f.uid >= 0)
        << ",\"user\":" << JsonOrNull(f.user) << ",\"executable\":" << JsonOrNull(f.executable)
        << ",\"command_line\":";
    // A known but empty argument list prints as [], an unknown one as null.
    if (f.args_known) {
        out << "[";
        for (size_t i = 0; i < f.args.size(); ++i) out << (i ? "," : "") << JsonString(f.args[i]);
        out << "]";
    } else {
        out << "null";
    }
    // A null unit may mean none or unknown; "cgroup" tells which, being null only when it could
    // not be read. "activatable" and "socket_unit" are left out, not null, when they do not apply.
    out << ",\"unit\":" << JsonOrNull(f.units.unit)
        << ",\"user_unit\":" << JsonOrNull(f.units.user_unit)
        << ",\"cgroup\":" << (f.cgroup_known ? JsonString(f.cgroup) : "null")
        << ",\"scope\":" << JsonString(f.scope) << ",\"node\":" << JsonOrNull(f.node)
        << ",\"started\":" << JsonOrNull(f.started_ns > 0 ? UtcTime(f.started_ns) : "")
        << ",\"attached\":" << JsonOrNull(f.attached_ns > 0 ? UtcTime(f.attached_ns) : "")
        << ",\"connections\":" << number(f.connections, f.connections >= 0) << ",\"description\":"
        << (f.description == Known::kUnknown ? "null"
            : f.description == Known::kYes   ? "true"
                                             : "false")
        << ",\"scheduling\":" << JsonOrNull(f.scheduling)
        << (f.activatable ? ",\"activatable\":true" : "")
        << (f.socket_unit.empty() ? "" : ",\"socket_unit\":" + JsonString(f.socket_unit)) << "}\n";
    return out.str();
}

}  // namespace msgkit::cli
