#include "status.h"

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

#include <msgkit/ipc.h>

#include <msgkit/tools/name_directory.h>

#include "status_text.h"

namespace msgkit::tool {
namespace {

using namespace msgkit::cli;

int Fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("msgkit: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return status;
}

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
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

std::string UserName(long uid) {
    if (uid < 0) return "";
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
    return found->pw_name;
}

// The real-time clock's reading at boot, in ns.
int64_t BootNs() {
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 + (real.tv_nsec - boot.tv_nsec);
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
        if (at != std::string::npos && sscanf(text.c_str() + at + 5, "%ld %ld", &real, &effective) == 2)
            f->uid = effective;
    }
}

// Whether the server of `name` published a description of its interface
// (ENODATA: it published none; anything else cannot be told).
Known HasDescription(const std::string& name) {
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
    return scope == ipc::NAME_SCOPE_REMOTE ? "remote" : scope == ipc::NAME_SCOPE_SYSTEM ? "system" : "user";
}

std::string LookupError(int e) {
    char why[512];
    if ((e == EACCES || e == ENOTDIR || e == ELOOP) && NameDirectoryProblem(why, sizeof why)) return why;
    return e == ENOENT ? "no such name" : strerror(e);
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
    f.scope = ScopeName(st.entry.scope);
    f.pid = st.entry.pid;
    f.uid = st.uid == static_cast<uid_t>(-1) ? -1 : static_cast<long>(st.uid);
    f.attached_ns = st.attached_ns;
    f.connections = st.connections;
    const bool remote = st.entry.scope == ipc::NAME_SCOPE_REMOTE;
    if (remote) {
        f.node = c.name.substr(0, c.name.find('/'));
    } else {
        char host[256];
        if (ipc::node_name(0, host, sizeof host) >= 0) f.node = host;
        // A stale name's pid may be another process's by now.
        if (f.live && f.pid > 0) ReadProcess(f.pid, &f);
        f.description = f.live ? HasDescription(c.name) : Known::kUnknown;
    }
    f.user = UserName(f.uid);
    Print(c, c.json ? FormatStatusJson(f) : FormatStatus(f));
    if (!f.live)
        return Fail(kExitFailed, "'%s' is stale (its server, pid %ld, is gone)", Printable(c.name).c_str(), f.pid);
    return kExitOk;
}

int Wait(const Command& c) {
    if (ipc::name_wait(c.name.c_str(), c.timeout_ms) == -1) {
        const int e = errno;
        if (e == ETIMEDOUT)
            return Fail(kExitFailed, "'%s' is not served after %d ms", Printable(c.name).c_str(), c.timeout_ms);
        return Fail(kExitFailed, "cannot wait for '%s': %s", Printable(c.name).c_str(), LookupError(e).c_str());
    }
    ipc::name_status_t st;
    const long pid = ipc::name_status(c.name.c_str(), ScopeOf(c), &st) == 0 ? st.entry.pid : 0;
    const std::string by = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
    Print(c, c.json ? "{\"name\":" + JsonString(c.name) + ",\"served\":true,\"pid\":" +
                          (pid > 0 ? std::to_string(pid) : "null") + "}\n"
                    : "'" + Printable(c.name) + "' is served" + by + "\n");
    return kExitOk;
}

void AddServerColumns(std::vector<NameRow>* rows) {
    for (NameRow& row : *rows) {
        if (row.remote) continue;
        ipc::name_status_t st;
        const int scope = row.system ? ipc::NAME_SCOPE_SYSTEM : ipc::NAME_SCOPE_USER;
        if (ipc::name_status(row.name.c_str(), scope, &st) == -1 || st.entry.pid != row.pid) continue;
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
