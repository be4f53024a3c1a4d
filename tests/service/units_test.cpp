// The unit files the kit installs for its example servers: systemd takes
// them without a complaint, and each service starts, reports readiness,
// serves whom its policy admits and stops with status 0 the way the
// service manager runs it: its ExecStart= with its Environment= and
// NOTIFY_SOCKET, as its User=, Group= and SupplementaryGroups=, in the
// system name directory that systemd-tmpfiles made from the kit's
// tmpfiles.d entry for the user that systemd-sysusers made from its
// sysusers.d entry; then its ExecStop=.  Under strace, the system services
// make only the system calls their SystemCallFilter= lets through, open
// only the address families of RestrictAddressFamilies= and never map
// memory both writable and executable (MemoryDenyWriteExecute=).
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;

std::vector<std::string> Units() {
    std::vector<std::string> units;
    for (const char* kind : {"system", "user"}) {
        const std::string dir = std::string(MSGKIT_UNIT_DIR) + "/" + kind;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') units.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
    }
    return units;
}

bool IsService(const std::string& unit) {
    return unit.size() >= 8 && unit.compare(unit.size() - 8, 8, ".service") == 0;
}

// Values of `key=` lines, in order.
std::vector<std::string> Values(const std::string& unit, const std::string& key) {
    std::ifstream in(unit);
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            values.push_back(line.substr(key.size() + 1));
    return values;
}

std::string Value(const std::string& unit, const std::string& key) {
    const std::vector<std::string> values = Values(unit, key);
    return values.empty() ? "" : values.back();
}

// The value the unit's Environment= gives `variable`.
std::string Setting(const std::string& unit, const std::string& variable) {
    std::string value;
    for (const std::string& e : Values(unit, "Environment"))
        if (e.rfind(variable + "=", 0) == 0) value = e.substr(variable.size() + 1);
    return value;
}

std::vector<std::string> Words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path of `tool` on PATH, or "".
std::string Which(const std::string& tool) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + tool;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool Have(const char* tool) { return !Which(tool).empty(); }

// The id of `name` in a passwd or group file, or -1.
long IdIn(const std::string& file, const std::string& name) {
    std::istringstream lines(Read(file));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
        if (fields.size() >= 3 && fields[0] == name) return std::stol(fields[2]);
    }
    return -1;
}

// The machine the system units expect, made by the real tools in a
// directory of the test: the service user of the kit's sysusers.d entry
// (in the directory's own /etc) and the system name directory of its
// tmpfiles.d entry.
struct Machine {
    std::string root;
    std::string system_dir;  // <root>/run/msgkit
    uid_t uid = 0;           // of the units' User=
    gid_t gid = 0;           // of their Group=
};

class Units : public msgkit::test::ProcessTest {
protected:
    // Makes `machine` for the service of `unit`, in a directory of its own.
    void MakeMachine(const std::string& unit, Machine* machine) {
        const std::string user = Value(unit, "User");
        const std::string group = Value(unit, "Group");
        // The service's user reaches its files in the scratch directory.
        ASSERT_EQ(chmod(scratch_dir().c_str(), 0711), 0);
        machine->root = scratch_dir() + "/root-" + unit.substr(unit.rfind('/') + 1);
        ASSERT_EQ(mkdir(machine->root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((machine->root + "/etc").c_str(), 0755), 0);
        const std::string dir = MSGKIT_UNIT_DIR;
        const Outcome users = Run("/bin/sh", {"-c", "exec systemd-sysusers --root=\"$0\" \"$1\"",
                                              machine->root, dir + "/sysusers.d/msgkit.conf"});
        ASSERT_TRUE(users.Exited(0)) << users;
        const Outcome files =
            Run("/bin/sh", {"-c", "exec systemd-tmpfiles --root=\"$0\" --create \"$1\"",
                            machine->root, dir + "/tmpfiles.d/msgkit.conf"});
        ASSERT_TRUE(files.Exited(0)) << files;
        const long uid = IdIn(machine->root + "/etc/passwd", user);
        const long gid = IdIn(machine->root + "/etc/group", group);
        ASSERT_GT(uid, 0) << user << " is not in " << machine->root << "/etc/passwd";
        ASSERT_GT(gid, 0) << group << " is not in " << machine->root << "/etc/group";
        machine->uid = static_cast<uid_t>(uid);
        machine->gid = static_cast<gid_t>(gid);
        machine->system_dir = machine->root + "/run/msgkit";
        struct stat st;
        ASSERT_EQ(stat(machine->system_dir.c_str(), &st), 0) << machine->system_dir;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, machine->gid);
        EXPECT_EQ(st.st_mode & 07777, 01775u);
    }

    // The groups a service runs with: its Group=, then its
    // SupplementaryGroups= as this machine knows them.
    static std::vector<gid_t> ServiceGroups(const std::string& unit, const Machine& machine) {
        std::vector<gid_t> groups{machine.gid};
        for (const std::string& name : Words(Value(unit, "SupplementaryGroups"))) {
            const group* g = getgrnam(name.c_str());
            if (g == nullptr) {
                ADD_FAILURE() << unit << ": no group " << name << " on this machine";
                continue;
            }
            groups.push_back(g->gr_gid);
        }
        return groups;
    }

    // Runs the service of `unit` as the manager would, with `wrapper`
    // before its ExecStart= (strace), until it is ready; sends it a few
    // messages from whom its policy admits and refuses; stops it with its
    // ExecStop=.  A user unit's service (no `machine`) runs as the test's
    // user.
    void Serve(const std::string& unit, const Machine* machine,
               const std::vector<std::string>& wrapper = {}) {
        SCOPED_TRACE(unit);
        const std::string notify_path = scratch_dir() + "/notify";
        unlink(notify_path.c_str());
        const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
        ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(chmod(notify_path.c_str(), 0666), 0);  // for the service's user

        EXPECT_EQ(Values(unit, "Type"), std::vector<std::string>{"notify"});
        const std::vector<std::string> start = Words(Values(unit, "ExecStart").at(0));
        const std::vector<std::string> stop = Words(Values(unit, "ExecStop").at(0));
        const std::string& name = stop.back();
        SpawnOptions options;
        options.env = Values(unit, "Environment");
        options.env.push_back("NOTIFY_SOCKET=" + notify_path);
        options.wrapper = wrapper;
        if (machine != nullptr) options.env.push_back("MSGKIT_SYSTEM_DIR=" + machine->system_dir);
        // The service's own user, or the test's for a user unit.
        auto as_service = [&](const std::vector<std::string>& command, const SpawnOptions& o) {
            if (machine == nullptr)
                return Spawn(command[0], {command.begin() + 1, command.end()}, o);
            return SpawnAs(machine->uid, ServiceGroups(unit, *machine), command[0],
                           {command.begin() + 1, command.end()}, o);
        };
        Child server = as_service(start, options);
        pollfd p{notify, POLLIN, 0};
        char buf[64] = {};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())), 1)
            << "no READY=1: " << server.Wait();
        EXPECT_EQ(std::string(buf, recv(notify, buf, sizeof buf, 0)), "READY=1");

        SpawnOptions client;
        if (machine != nullptr) client.env = {"MSGKIT_SYSTEM_DIR=" + machine->system_dir};
        const std::vector<std::string> ping = {"msgkit", "--system", "ping", "-n", "20", name};
        if (machine != nullptr) {
            // Its own user is served, with the fast path's shared memory
            // and direct reads of the client's buffers.
            const Outcome own = as_service(ping, client).Wait();
            EXPECT_TRUE(own.Exited(0)) << own;
            const std::string allow = Setting(unit, "MSGKIT_ALLOW");
            if (name == "sample") {
                // A message larger than a frame, which the server reads from
                // its sender's buffer: directly, for its own user.
                const std::string tail = "0123456789abcdef";
                const std::string fill(32768, 'a');
                const Outcome large =
                    as_service(
                        {"msgkit", "--system", "--json", "send", "--reply-size", "20", name,
                         "0x305", "0000", "i32:" + std::to_string(2 * fill.size() + tail.size()),
                         "i32:16", "str:" + fill, "str:" + fill, "str:" + tail},
                        client)
                        .Wait();
                EXPECT_TRUE(large.Exited(0)) << large;
                // The data's length (65552), then its last 16 bytes reversed.
                EXPECT_NE(
                    large.out.find(
                        "\"status\":0,\"reply\":\"1000010066656463626139383736353433323130\""),
                    std::string::npos)
                    << large.out;
            }
            const std::vector<std::string> args(ping.begin() + 1, ping.end());
            if (allow == "*") {
                const Outcome other = SpawnAs(kOther, {kOtherGroup}, "msgkit", args, client).Wait();
                EXPECT_TRUE(other.Exited(0)) << "another user: " << other;
            } else if (allow.rfind("gid:", 0) == 0) {
                const group* g = getgrnam(allow.substr(4).c_str());
                ASSERT_NE(g, nullptr) << allow;
                // The kernel itself keeps out those outside the group.
                struct stat st;
                ASSERT_EQ(stat((machine->system_dir + "/" + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0660u);
                EXPECT_EQ(st.st_gid, g->gr_gid);
                const Outcome member =
                    SpawnAs(kOther, {kOtherGroup, g->gr_gid}, "msgkit", args, client).Wait();
                EXPECT_TRUE(member.Exited(0)) << "a member of " << allow << ": " << member;
                const Outcome outsider =
                    SpawnAs(kOther, {kOtherGroup}, "msgkit", args, client).Wait();
                EXPECT_TRUE(outsider.Exited(1)) << "outside " << allow << ": " << outsider;
                EXPECT_EQ(outsider.err, "msgkit: cannot open '" + name + "': Permission denied\n");
            } else {
                ADD_FAILURE() << "a policy this test does not know: " << allow;
            }
        }
        const Outcome stopped = as_service(stop, client).Wait();
        EXPECT_TRUE(stopped.Exited(0)) << stopped;
        // As the manager does after the stop command: whatever is left of
        // the service gets SIGTERM.  Nothing is left by then.  (A tracer
        // is not the service: it ends with the service.)
        if (wrapper.empty()) kill(server.pid(), SIGTERM);
        const Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_EQ(end.err, "");
        close(notify);
    }
};

TEST_F(Units, EveryUnitPassesSystemdAnalyzeVerify) {
    const std::vector<std::string> units = ::Units();
    ASSERT_GE(units.size(), 4u) << "unit files missing from " << MSGKIT_UNIT_DIR;
    if (!Have("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit files are not verified";
    for (const std::string& unit : units) {
        const Outcome end = Run("/bin/sh", {"-c", "exec systemd-analyze verify \"$0\"", unit});
        EXPECT_TRUE(end.Exited(0)) << unit << ": " << end;
        EXPECT_EQ(end.err, "") << unit << ": a warning";
    }
}

TEST_F(Units, ServicesStartServeAndStopCleanlyAsTheManagerRunsThem) {
    // Only root runs a service as another user, and the system services'
    // machine needs systemd's tools.
    const bool system_services =
        geteuid() == 0 && Have("systemd-sysusers") && Have("systemd-tmpfiles");
    int services = 0;
    for (const std::string& unit : ::Units()) {
        if (!IsService(unit)) continue;
        ++services;
        if (Value(unit, "User").empty()) {
            EXPECT_EQ(unit.find("/system/"), std::string::npos)
                << unit << ": a system service as root";
            ASSERT_NO_FATAL_FAILURE(Serve(unit, nullptr));
            continue;
        }
        if (!system_services) continue;
        Machine machine;
        ASSERT_NO_FATAL_FAILURE(MakeMachine(unit, &machine));
        ASSERT_NO_FATAL_FAILURE(Serve(unit, &machine));
    }
    EXPECT_EQ(services, 3);
    if (!system_services)
        GTEST_SKIP() << "the system services need root and systemd-sysusers, systemd-tmpfiles";
}

// Every system call group `systemd-analyze syscall-filter` knows, by name,
// from what it printed.
std::map<std::string, std::vector<std::string>> SyscallGroups(const std::string& text) {
    std::map<std::string, std::vector<std::string>> groups;
    std::istringstream lines(text);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind('@', 0) == 0) {
            current = line;
        } else if (line.rfind("    ", 0) == 0 && !current.empty()) {
            const std::string item = line.substr(4);
            if (item.rfind('#', 0) != 0) groups[current].push_back(item);
        } else {
            current.clear();
        }
    }
    return groups;
}

void Expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>* calls) {
    if (item[0] != '@') {
        calls->insert(item);
        return;
    }
    const auto g = groups.find(item);
    if (g == groups.end()) {
        ADD_FAILURE() << "no system call group " << item;
        return;
    }
    for (const std::string& member : g->second) Expand(groups, member, calls);
}

// The calls SystemCallFilter= lets through: an allow list, less the groups
// and calls of the lines that start with "~".
std::set<std::string> Allowed(const std::string& unit, const std::string& filters) {
    const auto groups = SyscallGroups(filters);
    std::set<std::string> allowed;
    for (const std::string& line : Values(unit, "SystemCallFilter")) {
        const bool deny = line[0] == '~';
        std::set<std::string> calls;
        for (const std::string& item : Words(deny ? line.substr(1) : line))
            Expand(groups, item, &calls);
        for (const std::string& call : calls) {
            if (deny)
                allowed.erase(call);
            else
                allowed.insert(call);
        }
    }
    return allowed;
}

// The calls of a `strace -f` record from the exec of `exe` on (what the
// manager's filter would see), each with its line.
std::vector<std::pair<std::string, std::string>> CallsAfterExec(const std::string& trace,
                                                                const std::string& exe) {
    std::vector<std::pair<std::string, std::string>> calls;
    std::istringstream lines(trace);
    bool started = false;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of("0123456789");
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) continue;
        const std::string call = line.substr(at);
        if (!started) {
            started = call.rfind("execve(\"" + exe + "\"", 0) == 0 &&
                      call.find(" = 0") != std::string::npos;
            continue;
        }
        const size_t paren = call.find('(');
        if (paren == std::string::npos || paren == 0 ||
            call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != paren)
            continue;  // "<... resumed>", "--- SIG", "+++ exited"
        calls.emplace_back(call.substr(0, paren), call);
    }
    return calls;
}

TEST_F(Units, SystemServicesKeepToTheirSandbox) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: system services run as their own user";
    if (!Have("systemd-sysusers") || !Have("systemd-tmpfiles") || !Have("systemd-analyze"))
        GTEST_SKIP() << "systemd is not installed";
    if (!Have("strace"))
        GTEST_SKIP() << "strace is not installed: the system calls are not looked at";
#ifdef MSGKIT_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime makes system calls of its own, and LeakSanitizer cannot "
                    "run under strace";
#endif
    int services = 0;
    for (const std::string& unit : ::Units()) {
        if (!IsService(unit) || Value(unit, "User").empty()) continue;
        SCOPED_TRACE(unit);
        ++services;
        Machine machine;
        ASSERT_NO_FATAL_FAILURE(MakeMachine(unit, &machine));
        const std::string trace = machine.root + "/trace";
        ASSERT_NO_FATAL_FAILURE(Serve(unit, &machine, {Which("strace"), "-f", "-qq", "-o", trace}));

        const Outcome filters = Run(Which("systemd-analyze"), {"syscall-filter"});
        ASSERT_TRUE(filters.Exited(0)) << filters;
        const std::set<std::string> allowed = Allowed(unit, filters.out);
        ASSERT_GT(allowed.size(), 100u) << "no SystemCallFilter=";
        const std::string exe = Words(Values(unit, "ExecStart").at(0)).at(0);
        const auto calls = CallsAfterExec(Read(trace), exe);
        ASSERT_GT(calls.size(), 50u) << "no exec of " << exe << " in the trace";
        const std::vector<std::string> families = Words(Value(unit, "RestrictAddressFamilies"));
        ASSERT_FALSE(families.empty());
        const bool no_wx = Value(unit, "MemoryDenyWriteExecute") == "yes";
        std::set<std::string> seen;
        for (const auto& [call, line] : calls) {
            seen.insert(call);
            EXPECT_EQ(allowed.count(call), 1u) << "not in SystemCallFilter=: " << line;
            if (call == "socket" || call == "socketpair") {
                const std::string family =
                    line.substr(call.size() + 1, line.find(',') - call.size() - 1);
                EXPECT_NE(std::find(families.begin(), families.end(), family), families.end())
                    << "not in RestrictAddressFamilies=: " << line;
            }
            if (no_wx && (call == "mmap" || call == "mprotect" || call == "pkey_mprotect")) {
                const bool exec = line.find("PROT_EXEC") != std::string::npos;
                EXPECT_FALSE(exec &&
                             (call != "mmap" || line.find("PROT_WRITE") != std::string::npos))
                    << "writable and executable: " << line;
            }
        }
        // What it serves by: its shared memory, its poll set, its clients'
        // credentials.
        std::string all;
        for (const std::string& call : seen) all += " " + call;
        std::vector<std::string> needed = {"mmap", "epoll_pwait", "getsockopt", "accept4"};
        if (Setting(unit, "MSGKIT_ALLOW").rfind("gid:", 0) == 0)
            needed.push_back("chown");  // its socket's group
        if (exe.find("/sample") != std::string::npos) needed.push_back("process_vm_readv");
        for (const std::string& call : needed)
            EXPECT_EQ(seen.count(call), 1u)
                << call << " never made: the service was not exercised;" << all;
    }
    EXPECT_EQ(services, 2);
}

}  // namespace
