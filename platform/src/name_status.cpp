// What a name tells of itself (listing, query, status: what its server
// publishes beside the lock), and waiting for a name to be served.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "names.h"
#include "published.h"

namespace ipc {
namespace {

int ScopeNumber(names::Scope scope) {
    switch (scope) {
    case names::Scope::kSystem: return NAME_SCOPE_SYSTEM;
    case names::Scope::kRemote: return NAME_SCOPE_REMOTE;
    default: return NAME_SCOPE_USER;
    }
}

void Fill(const names::Entry& found, name_entry* entry) {
    memset(entry, 0, sizeof *entry);
    snprintf(entry->name, sizeof entry->name, "%s", found.name.c_str());
    entry->pid = found.pid;
    entry->live = found.live ? 1 : 0;
    entry->activatable = found.activatable ? 1 : 0;
    entry->global = found.global ? 1 : 0;
    entry->scope = ScopeNumber(found.scope);
}

bool Served(const char* name, bool remote) {
    if (!remote) return names::Live(name);
    names::Entry entry;
    return names::Query(name, &entry) == 0 && entry.live;
}

// The directory `dir` or, while it is missing, the nearest one above it
// that is there: a change in it may be the name, or the way to it.  The
// watch's descriptor joins `wds` (watching a directory again only renews
// its watch).
void Watch(int fd, std::string dir, std::set<int>* wds) {
    constexpr uint32_t kInside =
        IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM;
    constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    uint32_t mask = kInside | kSelf;
    int wd;
    while ((wd = inotify_add_watch(fd, dir.c_str(), mask)) == -1) {
        const size_t slash = dir.rfind('/');
        if ((errno != ENOENT && errno != ENOTDIR) || slash == std::string::npos || dir == "/")
            return;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        mask = IN_CREATE | IN_MOVED_TO | kSelf;
    }
    wds->insert(wd);
}

// Reads what woke the wait: it only says to look again.
void Drain(int fd) {
    alignas(inotify_event) char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Closing an instance that still has watches waits for the kernel's grace
// period (some 10 ms): the watches go first, one by one, which does not.
void Close(int fd, const std::set<int>& wds) {
    if (fd == -1) return;
    for (int wd : wds) inotify_rm_watch(fd, wd);
    close(fd);
}

// The directories a lookup goes through now, whether or not they are
// there yet; -1 when one that must be used is there but refused.
int Directories(std::vector<std::string>* dirs) {
    dirs->clear();
    for (names::Scope scope : names::LookupOrder()) {
        std::string dir;
        if (names::Directory(scope, &dir) == -1) {
            // A system scope that is not the one asked for is looked in
            // only when it is usable; a missing one may come.
            const bool optional =
                scope == names::Scope::kSystem && names::CurrentChoice() == names::Choice::kAny;
            if (errno != ENOENT && !optional) return -1;
        }
        if (!dir.empty()) dirs->push_back(dir);
    }
    return 0;
}

}  // namespace

int name_list(name_entry* entries, int max) {
    std::vector<names::Entry> found;
    if (names::List(&found) == -1) return -1;
    for (size_t i = 0; i < found.size() && static_cast<int>(i) < max && entries != nullptr; ++i)
        Fill(found[i], &entries[i]);
    return static_cast<int>(found.size());
}

int name_query(const char* name, name_entry* entry) {
    names::Entry found;
    if (entry == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (names::Query(name, &found) == -1) return -1;
    Fill(found, entry);
    return 0;
}

int name_status(const char* name, int scope, name_status_t* status) {
    if (status == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (scope != NAME_SCOPE_ANY && scope != NAME_SCOPE_USER && scope != NAME_SCOPE_SYSTEM) {
        errno = EINVAL;
        return -1;
    }
    memset(status, 0, sizeof *status);
    status->uid = static_cast<uid_t>(-1);
    status->connections = -1;
    names::Entry found;
    if (name != nullptr && strchr(name, '/') != nullptr) {
        if (names::Query(name, &found) == -1) return -1;
        Fill(found, &status->entry);
        return 0;
    }
    if (names::Validate(name) == -1) return -1;
    std::string dir, path;
    const names::Scope chosen =
        scope == NAME_SCOPE_SYSTEM ? names::Scope::kSystem : names::Scope::kUser;
    if (!names::Where(name, scope == NAME_SCOPE_ANY, chosen, &found, &dir)) {
        // Served by other nodes only: what their gateways told.
        if (scope == NAME_SCOPE_ANY && names::FindGlobal(name, &found)) {
            Fill(found, &status->entry);
            return 0;
        }
        errno = ENOENT;
        return -1;
    }
    if (names::SocketPath(dir, name, &path) == -1) return -1;
    Fill(found, &status->entry);
    names::published::Facts facts;
    if (names::published::Read(names::published::PathFor(dir, name), found.lock_pid, found.owner,
                               &facts)) {
        status->uid = facts.uid;
        status->attached_ns = facts.attached_ns;
        if (found.live) status->connections = facts.connections;
    }
    return 0;
}

int name_wait(const char* name, int timeout_ms) {
    const bool remote = name != nullptr && strchr(name, '/') != nullptr;
    if ((remote ? names::ValidateRemote(name) : names::Validate(name)) == -1) return -1;
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Without inotify (the user's instances used up) it looks again every
    // 10 ms instead.
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::set<int> wds;
    for (;;) {
        // Watches first, then the look: a change between the two still
        // wakes the wait.  Again each round, for directories that appeared
        // or went meanwhile.
        std::vector<std::string> dirs;
        if (Directories(&dirs) == -1) {
            const int e = errno;
            Close(fd, wds);
            errno = e;
            return -1;
        }
        if (fd != -1)
            for (const std::string& dir : dirs) Watch(fd, dir, &wds);
        if (Served(name, remote)) {
            Close(fd, wds);
            return 0;
        }
        int wait_ms = -1;
        if (timeout_ms > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                Close(fd, wds);
                errno = ETIMEDOUT;
                return -1;
            }
            wait_ms = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = fd != -1 ? poll(&p, 1, wait_ms)
                                   : poll(nullptr, 0, wait_ms == -1 || wait_ms > 10 ? 10 : wait_ms);
        if (ready == -1 && errno == EINTR) {
            Close(fd, wds);
            errno = EINTR;
            return -1;
        }
        if (ready > 0) Drain(fd);
    }
}

}  // namespace ipc
