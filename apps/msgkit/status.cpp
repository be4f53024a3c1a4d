#include "status.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/tools/name_directory.h>

#include "status_text.h"

namespace msgkit::tool {
namespace {

using namespace msgkit::cli;

int Fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Returns the status it was given, so a caller can report and leave in one statement. It escapes
// nothing itself: names go through Printable before they get here.
int Fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("msgkit: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return status;
}

// Quiet mode silences stdout alone; errors still reach stderr. The flush puts the facts out before
// an error line that follows them, as for a stale name.
void Print(const Command& c, const std::string& text) {
    if (c.quiet) return;
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// The whole of a /proc file; false when it cannot be read (another user's
// process under hidepid, a process that is gone).
bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    // An empty file counts as read: inserting nothing sets failbit on `all`, which is not tested.
    // Callers that need content therefore check for empty text themselves.
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

std::string UserName(long uid) {
    if (uid < 0) return "";
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return "";
    return found->pw_name;
}

// The real-time clock's reading at boot, in ns.
int64_t BootNs() {
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
           (real.tv_nsec - boot.tv_nsec);
}

// What /proc tells of process `pid`; whatever it does not let this user
// read stays unknown.
void ReadProcess(long pid, StatusFacts* f) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX + 1];
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) f->executable.assign(exe, static_cast<size_t>(n));
    std::string text;
    if (ReadFile(proc + "/cmdline", &text) && !text.empty()) {
        f->args_known = true;
        f->args = Arguments(text);
    }
    if (ReadFile(proc + "/cgroup", &text) && !text.empty()) {
        f->cgroup_known = true;
        f->cgroup = CgroupPath(text);
        f->units = UnitsOf(f->cgroup);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    long long start = -1;
    if (ReadFile(proc + "/stat", &text)) {
        start = StartTicks(text);
        std::string limits;
        ReadFile(proc + "/limits", &limits);
        f->scheduling = SchedulingText(text, limits);
    }
    if (start >= 0 && ticks > 0) f->started_ns = BootNs() + start * (1000000000LL / ticks);
    // The user where the server published none.
    if (f->uid < 0 && ReadFile(proc + "/status", &text)) {
        const size_t at = text.find("\nUid:");
        long real = -1, effective = -1;
        if (at != std::string::npos &&
            sscanf(text.c_str() + at + 5, "%ld %ld", &real, &effective) == 2)
            f->uid = effective;
    }
}

// Whether the server of `name` published a description of its interface
// (ENODATA: it published none; anything else cannot be told).
Known HasDescription(const std::string& name) {
    // No buffer is passed, since the sign of the result is enough here.
    if (ipc::name_describe(name.c_str(), nullptr, 0) >= 0) return Known::kYes;
    return errno == ENODATA ? Known::kNo : Known::kUnknown;
}

int ScopeOf(const Command& c) {
    switch (c.scope) {
    case Scope::kUser: return ipc::NAME_SCOPE_USER;
    case Scope::kSystem: return ipc::NAME_SCOPE_SYSTEM;
    default: return ipc::NAME_SCOPE_ANY;
    }
}

std::string ScopeName(int scope) {
    return scope == ipc::NAME_SCOPE_REMOTE   ? "remote"
           : scope == ipc::NAME_SCOPE_SYSTEM ? "system"
                                             : "user";
}

std::string LookupError(int e) {
    char why[512];
    if ((e == EACCES || e == ENOTDIR || e == ELOOP) && NameDirectoryProblem(why, sizeof why))
        return why;
    return e == ENOENT ? "no such name" : strerror(e);
}

// The nodes that serve the global name `name`, "A,B", as the gateway told.
std::string GlobalNodes(const std::string& name) {
    std::vector<ipc::name_entry> entries(256);
    int n;
    while ((n = ipc::name_list(entries.data(), static_cast<int>(entries.size()))) >
           static_cast<int>(entries.size()))
        entries.resize(static_cast<size_t>(n));
    std::string nodes;
    const std::string tail = "/" + name;
    for (int i = 0; i < n; ++i) {
        const std::string e = entries[static_cast<size_t>(i)].name;
        if (entries[static_cast<size_t>(i)].global != 0 && e.size() > tail.size() &&
            e.compare(e.size() - tail.size(), std::string::npos, tail) == 0)
            nodes += (nodes.empty() ? "" : ",") + e.substr(0, e.size() - tail.size());
    }
    return nodes;
}

// The name directory of the user's or the system scope, "" when there is none.
std::string ScopeDirectory(bool system) {
    const int before = ipc::name_scope(system ? ipc::NAME_SCOPE_SYSTEM : ipc::NAME_SCOPE_USER);
    char dir[4096];
    const int found = ipc::name_directory(dir, sizeof dir);
    ipc::name_scope(before);
    return found == 0 ? dir : "";
}

}  // namespace

int Status(const Command& c) {
    ipc::name_status_t st;
    if (ipc::name_status(c.name.c_str(), ScopeOf(c), &st) == -1) {
        const int e = errno;
        return Fail(kExitFailed, "cannot tell the status of '%s': %s", Printable(c.name).c_str(),
                    LookupError(e).c_str());
    }
    StatusFacts f;
    f.name = st.entry.name;
    f.live = st.entry.live != 0;
    f.activatable = st.entry.activatable != 0;
    f.scope = ScopeName(st.entry.scope);
    f.pid = st.entry.pid;
    f.uid = st.uid == static_cast<uid_t>(-1) ? -1 : static_cast<long>(st.uid);
    f.attached_ns = st.attached_ns;
    f.connections = st.connections;
    const bool remote = st.entry.scope == ipc::NAME_SCOPE_REMOTE;
    if (remote && c.name.find('/') == std::string::npos) {
        f.node = GlobalNodes(c.name);  // a global name: the nodes that serve it
        f.scope = "global";
    } else if (remote) {
        f.node = c.name.substr(0, c.name.find('/'));
    } else {
        char host[256];
        if (ipc::node_name(0, host, sizeof host) >= 0) f.node = host;
        // A stale name's pid may be another process's by now.
        if (f.live && f.pid > 0) ReadProcess(f.pid, &f);
        f.description = f.live ? HasDescription(c.name) : Known::kUnknown;
        // The socket unit that starts it, activated or not yet.
        const bool system = st.entry.scope == ipc::NAME_SCOPE_SYSTEM;
        const std::string dir = ScopeDirectory(system);
        if (!dir.empty()) f.socket_unit = SocketUnit(dir + "/" + c.name, system);
    }
    f.user = UserName(f.uid);
    Print(c, c.json ? FormatStatusJson(f) : FormatStatus(f));
    if (!f.live && f.activatable)
        return Fail(kExitFailed, "'%s' did not start within %d ms", Printable(c.name).c_str(),
                    c.timeout_ms);
    if (!f.live)
        return Fail(kExitFailed, "'%s' is stale (its server, pid %ld, is gone)",
                    Printable(c.name).c_str(), f.pid);
    return kExitOk;
}

int Wait(const Command& c) {
    if (ipc::name_wait(c.name.c_str(), c.timeout_ms) == -1) {
        const int e = errno;
        if (e == ETIMEDOUT)
            return Fail(kExitFailed, "'%s' is not served after %d ms", Printable(c.name).c_str(),
                        c.timeout_ms);
        return Fail(kExitFailed, "cannot wait for '%s': %s", Printable(c.name).c_str(),
                    LookupError(e).c_str());
    }
    ipc::name_status_t st;
    const long pid = ipc::name_status(c.name.c_str(), ScopeOf(c), &st) == 0 ? st.entry.pid : 0;
    const std::string by = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
    Print(c, c.json ? "{\"name\":" + JsonString(c.name) + ",\"served\":true,\"pid\":" +
                          (pid > 0 ? std::to_string(pid) : "null") + "}\n"
                    : "'" + Printable(c.name) + "' is served" + by + "\n");
    return kExitOk;
}

void StartIfActivatable(const Command& c) {
    if (c.name.find('/') != std::string::npos) return;
    ipc::name_entry entry;
    if (ipc::name_query(c.name.c_str(), &entry) == -1 || entry.activatable == 0) return;
    // name_open waits for the connect's answer, which the started server
    // gives; the send timeout (--timeout) bounds it.
    const int coid = ipc::name_open(c.name.c_str(), 0);
    if (coid == -1) return;
    ipc::name_close(coid);
    ipc::name_wait(c.name.c_str(), c.timeout_ms);
}

std::string SocketUnit(const std::string& socket_path, bool system) {
    std::vector<std::string> dirs;
    const char* given = getenv("SYSTEMD_UNIT_PATH");
    if (given != nullptr && *given != '\0') {
        std::istringstream in(given);
        for (std::string d; std::getline(in, d, ':');)
            if (!d.empty()) dirs.push_back(d);
    } else if (system) {
        dirs = {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                "/usr/lib/systemd/system", "/lib/systemd/system"};
    } else {
        const char* home = getenv("HOME");
        if (home != nullptr) dirs.push_back(std::string(home) + "/.config/systemd/user");
        for (const char* d : {"/etc/systemd/user", "/run/systemd/user",
                              "/usr/local/lib/systemd/user", "/usr/lib/systemd/user"})
            dirs.emplace_back(d);
    }
    const std::string key = "ListenSequentialPacket=";
    for (const std::string& dir : dirs) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) continue;
        std::string found;
        while (dirent* e = readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() <= 7 || file.compare(file.size() - 7, 7, ".socket") != 0) continue;
            std::ifstream unit(dir + "/" + file);
            for (std::string line; std::getline(unit, line);) {
                const size_t at = line.find_first_not_of(" \t");
                if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
                std::string path = line.substr(at + key.size());
                while (!path.empty() &&
                       (path.back() == ' ' || path.back() == '\t' || path.back() == '\r'))
                    path.pop_back();
                if (path == socket_path) found = file;
            }
            if (!found.empty()) break;
        }
        closedir(d);
        if (!found.empty()) return found;
    }
    return "";
}

void AddServerColumns(std::vector<NameRow>* rows) {
    for (NameRow& row : *rows) {
        if (row.remote) continue;
        if (row.activatable) {
            // The unit of the socket that starts it.
            const std::string dir = ScopeDirectory(row.system);
            if (!dir.empty()) row.unit = SocketUnit(dir + "/" + row.name, row.system);
            continue;
        }
        ipc::name_status_t st;
        const int scope = row.system ? ipc::NAME_SCOPE_SYSTEM : ipc::NAME_SCOPE_USER;
        if (ipc::name_status(row.name.c_str(), scope, &st) == -1 || st.entry.pid != row.pid)
            continue;
        StatusFacts f;
        f.uid = st.uid == static_cast<uid_t>(-1) ? -1 : static_cast<long>(st.uid);
        if (row.live && row.pid > 0) ReadProcess(row.pid, &f);
        row.uid = f.uid;
        row.user = UserName(f.uid);
        // A user manager's unit is the one that tells the service.
        row.unit = f.units.user_unit.empty() ? f.units.unit : f.units.user_unit;
        row.executable = f.executable;
    }
}

}  // namespace msgkit::tool
