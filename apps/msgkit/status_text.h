// The pure part of `msgkit status` and `msgkit list`'s process columns:
// reading the texts of /proc and printing what they tell.  No system
// calls, so all of it is testable in process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace msgkit::cli {

// The systemd units a cgroup path puts a process in: "/system.slice/a.service"
// is in a.service; "/user.slice/user-1000.slice/user@1000.service/app.slice/b.service"
// in user@1000.service, and in b.service of that user's manager.
struct Units {
    std::string unit;       // "" none
    std::string user_unit;  // "" none
};
Units UnitsOf(const std::string& cgroup_path);

// The cgroup path in the text of /proc/PID/cgroup: the unified hierarchy's
// ("0::PATH") where it names a unit, else systemd's own hierarchy's
// ("N:name=systemd:PATH"), else the unified one's; "" when neither is there.
std::string CgroupPath(const std::string& proc_cgroup);

// The arguments in the text of /proc/PID/cmdline (NUL after each).
std::vector<std::string> Arguments(const std::string& cmdline);
// As one line: each argument printable, quoted when it holds a space or a
// quote, or is empty.
std::string ArgumentsText(const std::vector<std::string>& args);

// The start time in the text of /proc/PID/stat (field 22), in clock ticks
// after boot; -1 when it is not there.
long long StartTicks(const std::string& stat);
// The scheduling of a process as /proc/PID/stat (its policy and real-time
// priority) and /proc/PID/limits (its RLIMIT_RTPRIO) tell it: "SCHED_FIFO
// 10, real-time limit 99"; empty when the stat says nothing of it.
std::string SchedulingText(const std::string& stat, const std::string& limits);

// A time (ns since the epoch) as the machine's local time,
// "2025-01-02 10:11:12 +0100", or in UTC for JSON, "2025-01-02T09:11:12.345Z".
std::string LocalTime(int64_t ns);
std::string UtcTime(int64_t ns);

enum class Known { kUnknown, kNo, kYes };

// What `status` found out about a name.  Empty texts, negative numbers and
// kUnknown are what could not be known.
struct StatusFacts {
    std::string name;
    bool live = false;
    std::string scope;  // as ScopeText
    long pid = 0;
    long uid = -1;
    std::string user;
    std::string executable;
    bool args_known = false;
    std::vector<std::string> args;
    bool cgroup_known = false;
    std::string cgroup;
    Units units;
    std::string node;
    int64_t started_ns = 0;
    int64_t attached_ns = 0;
    int connections = -1;
    Known description = Known::kUnknown;
    bool activatable = false;  // not live, but a service manager's socket starts its server
    std::string socket_unit;   // the socket unit that listens at the name ("" none found)
    std::string scheduling;    // as SchedulingText; empty: unknown
};
std::string FormatStatus(const StatusFacts& facts);
std::string FormatStatusJson(const StatusFacts& facts);

}  // namespace msgkit::cli
