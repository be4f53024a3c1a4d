#include "names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "log.h"
#include "name_dirs.h"
#include "name_files.h"
#include "service.h"
#include "transport.h"

namespace ipc::names {
namespace {

// The pid namespace of process `who` ("self", or a pid) as the kernel
// names it ("pid:[4026531836]"); "" where /proc does not tell.
std::string PidNamespace(const std::string& who) {
    char link[64];
    const ssize_t n = readlink(("/proc/" + who + "/ns/pid").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// A process never changes its own pid namespace.
const std::string& OwnPidNamespace() {
    static const std::string own = PidNamespace("self");
    return own;
}

// Opens a lock file without ever waiting on it; -1 ENXIO when something
// other than a regular file stands at its place.
// `st` (may be null) gets what fstat says of it.
int OpenLock(const std::string& path, int flags, struct stat* st = nullptr) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd == -1) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) errno = ENXIO;
        return -1;
    }
    struct stat own;
    if (st == nullptr) st = &own;
    if (fstat(fd, st) == -1 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

// Locks of the open file itself: released when the last descriptor of it
// closes, and another process can ask whether it is held without taking it.
int TakeLock(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &l);
}

bool LockHeld(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// True while `path` names the file open at `fd`.
bool SameFile(int fd, const std::string& path) {
    struct stat held, now;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
           held.st_dev == now.st_dev;
}

}  // namespace

// A file of this user's own that nothing else names: what a reader of a
// name's files believes, and what its owner writes into.
bool OwnFile(const struct stat& st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1;
}

// Creates `path` new (never opens what stands there) with `flags` and
// `mode`; -1 EEXIST when something is there.
int CreateNew(const std::string& path, int flags, mode_t mode) {
    const int fd =
        open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    struct stat st;
    if (fd == -1 || (fstat(fd, &st) == 0 && OwnFile(st, geteuid()))) return fd;
    close(fd);  // linked somewhere else the moment it was made
    errno = EEXIST;
    return -1;
}

namespace {

// Removes the lock a dead owner left at `path`: 0 when it is gone (try
// again), -1 EEXIST when a live owner holds it, or why it cannot be.
// Removed only under its own write lock, so that no two claimants remove
// each other's new lock, and a live owner's lock never.
int ClearStaleLock(const std::string& path) {
    const int old = OpenLock(path, O_RDWR);
    if (old == -1) {
        if (errno == ENOENT) return 0;
        // Anything but a regular file at the lock's place (a FIFO, a
        // link, a socket) was never a lock: clear it away.
        if (errno == ENXIO) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
        return -1;  // another user's, which this one may not take over
    }
    if (TakeLock(old) == -1) {
        const int e = errno;
        close(old);
        errno = (e == EAGAIN || e == EACCES) ? EEXIST : e;
        return -1;
    }
    const int gone = SameFile(old, path) && unlink(path.c_str()) == -1 && errno != ENOENT ? -1 : 0;
    const int e = errno;
    close(old);
    errno = e;
    return gone;
}

}  // namespace

namespace {

// Creates and locks the entry's lock file at `lock`: its descriptor, or
// -1 with errno.  The lock is what decides ownership: the kernel drops it
// when its holder dies, however it dies, so a stale socket file never
// blocks a new owner and a live owner never loses its name.  It is always
// a file of our own making: one found there may be anyone's (hard-linked
// there by another member of a shared directory's group).
int TakeEntryLock(const std::string& lock, mode_t lock_mode) {
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) {
            errno = EAGAIN;
            return -1;
        }
        fd = CreateNew(lock, O_RDWR, lock_mode);
        if (fd == -1) {
            if (errno != EEXIST || ClearStaleLock(lock) == -1) return -1;
            continue;
        }
        // Another claimant may have taken our new file for a dead owner's
        // and removed it before we locked it: then we locked a file nobody
        // else will see.
        if (TakeLock(fd) == 0 && SameFile(fd, lock)) break;
        close(fd);
    }
    fchmod(fd, lock_mode);  // whatever the umask
    return fd;
}

// Writes the owner into the lock at `fd`: the pid, and the pid namespace
// it counts in, so that a reader in another one finds the process its own
// way (see SeenPid).
void WriteOwner(int fd) {
    char pid[64];
    const std::string& ns = OwnPidNamespace();
    const int len = snprintf(pid, sizeof pid, ns.empty() ? "%d\n" : "%d %s\n",
                             static_cast<int>(getpid()), ns.c_str());
    (void)!pwrite(fd, pid, static_cast<size_t>(len), 0);
}

// The listening socket of the entry `name` of `dir`, at `sock`: -1 with
// errno when it cannot be had.  `claim->inherited` tells whether the
// service manager made it.
int ListenAtName(const std::string& dir, const char* name, const std::string& sock,
                 const access::Policy& policy, Claim* claim) {
    // Listen under a temporary name and rename it into place, so that the
    // name appears only once a client can connect to it.  The rename also
    // replaces a socket left behind by a dead owner.
    const std::string staging = dir + "/." + name + ".new";
    // A socket the service manager listens on for us is taken as it is:
    // the manager made it and keeps it, with the mode its unit gave it.
    int lfd = service::TakeListener(sock);
    claim->inherited = lfd != -1;
    // A staging entry left by a dead owner is ours to clear; one that
    // cannot be cleared (a directory) is reported as what it is, never as a
    // live owner's name.
    if (!claim->inherited && (unlink(staging.c_str()) == 0 || errno == ENOENT)) {
        lfd = transport::Listen(staging);
        // Connecting takes write permission on the socket: open it to those
        // the policy may let in.  A group we may not give it leaves it open
        // to all; the check at accept still decides.
        mode_t mode;
        gid_t group;
        access::SocketMode(policy, &mode, &group);
        if (lfd != -1 && group != static_cast<gid_t>(-1) &&
            chown(staging.c_str(), static_cast<uid_t>(-1), group) == -1)
            mode = 0666;
        if (lfd != -1 && chmod(staging.c_str(), mode) == -1) {
            close(lfd);
            lfd = -1;
        }
        if (lfd != -1 && rename(staging.c_str(), sock.c_str()) == -1) {
            const int e = errno;
            close(lfd);
            unlink(staging.c_str());
            errno = e;
            lfd = -1;
        }
    }
    return lfd;
}

// Claims the entry `name` (checked by the caller) of `scope`; `publish`
// writes the process's description beside it.
int AttachEntry(const char* name, Scope scope, const access::Policy& policy, Claim* claim,
                bool publish) {
    std::string dir;
    if (FindScopeDirectory(scope, true, &dir, nullptr) == -1) return -1;
    // Everyone may see who serves a system name (and whether it lives).
    const mode_t lock_mode = scope == Scope::kSystem ? 0644 : 0600;
    std::string sock;
    if (SocketPath(dir, name, &sock) == -1) return -1;
    const std::string lock = dir + "/." + name + ".lock";
    // Started for the manager's socket of this name in another scope's
    // directory: claiming it here would leave that socket's clients waiting
    // for ever, so the attach fails.
    if (service::PassedForElsewhere(sock)) {
        errno = EADDRNOTAVAIL;
        return -1;
    }

    const int fd = TakeEntryLock(lock, lock_mode);
    if (fd == -1) return -1;
    // Before the lock names us: whoever reads our pid there finds our
    // record too.
    const std::string status = published::PathFor(dir, name);
    published::Record* record = published::Create(status, lock_mode);
    WriteOwner(fd);
    std::string described;
    if (publish && PublishInterface(InterfacePath(dir, name), lock_mode, &described) == -1) {
        const int e = errno;
        unlink(lock.c_str());
        close(fd);
        errno = e;
        return -1;
    }

    const int lfd = ListenAtName(dir, name, sock, policy, claim);
    if (lfd == -1) {
        const int e = errno;
        if (!described.empty()) unlink(described.c_str());
        if (record != nullptr) unlink(status.c_str());
        published::Release(record);
        unlink(lock.c_str());
        close(fd);
        errno = e;
        return -1;
    }
    claim->lock_fd = fd;
    claim->listen_fd = lfd;
    claim->socket_path = sock;
    claim->lock_path = lock;
    claim->interface_path = described;
    claim->name = name;
    claim->policy = policy;
    claim->record = record;
    claim->status_path = record != nullptr ? status : std::string();
    return 0;
}

}  // namespace

int Attach(const char* name, Scope scope, const access::Policy& policy, Claim* claim) {
    if (Validate(name) == -1) return -1;
    return AttachEntry(name, scope, policy, claim, true);
}

int AttachGateway(Scope scope, const access::Policy& policy, Claim* claim) {
    return AttachEntry(kGatewayEntry, scope, policy, claim, false);
}

void Detach(Claim* claim) {
    // The manager's socket stays: it takes the next clients and starts the
    // server again for them.
    if (claim->listen_fd != -1 && !claim->inherited) unlink(claim->socket_path.c_str());
    // The description goes before the lock: whoever takes the name next
    // must not find ours.
    if (claim->lock_fd != -1 && !claim->interface_path.empty())
        unlink(claim->interface_path.c_str());
    if (claim->lock_fd != -1 && !claim->status_path.empty()) unlink(claim->status_path.c_str());
    if (claim->lock_fd != -1) unlink(claim->lock_path.c_str());
    Forget(claim);
}

void Forget(Claim* claim) {
    if (claim->listen_fd != -1) close(claim->listen_fd);
    if (claim->lock_fd != -1) close(claim->lock_fd);
    claim->listen_fd = claim->lock_fd = -1;
    published::Release(claim->record);
    claim->record = nullptr;
}

namespace {

// The pid of process `who` in its own pid namespace: the last of its
// "NSpid:" line; 0 when it cannot be read.
int InnermostPid(const std::string& who) {
    const int fd = open(("/proc/" + who + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return 0;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = strstr(text, "\nNSpid:");
    if (at == nullptr) return 0;
    at += 7;
    int last = 0;
    for (char* end = nullptr;; at = end) {
        const long v = strtol(at, &end, 10);
        if (end == at) break;
        last = static_cast<int>(v);
    }
    return last;
}

// Process `pid` of pid namespace `ns` as this process sees it: the same
// pid in our own namespace (or where the namespace is not known); else the
// process of ours whose pid in `ns` it is, looked for in /proc, or 0 when
// we see none (another user's, a namespace ours does not contain).
int SeenPid(int pid, const std::string& ns) {
    if (pid <= 0 || ns.empty() || OwnPidNamespace().empty() || ns == OwnPidNamespace()) return pid;
    DIR* d = opendir("/proc");
    if (d == nullptr) return 0;
    int seen = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (PidNamespace(e->d_name) == ns && InnermostPid(e->d_name) == pid) {
            seen = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return seen;
}

}  // namespace

// Describes the name `name` of `dir`; false when no socket stands there.
// Never connects: a wedged server must not hold up a listing.
bool Describe(const std::string& dir, const char* name, Entry* entry) {
    const std::string sock = dir + "/" + name;
    struct stat st;
    if (lstat(sock.c_str(), &st) == -1 || !S_ISSOCK(st.st_mode)) return false;
    entry->name = name;
    entry->pid = 0;
    entry->lock_pid = 0;
    entry->live = false;
    entry->forged = false;
    entry->owner = static_cast<uid_t>(-1);
    struct stat held;
    const int fd = OpenLock(dir + "/." + name + ".lock", O_RDONLY, &held);
    // A lock linked in from elsewhere says nothing about this name.
    if (fd != -1 && held.st_nlink == 1) {
        const bool held_now = LockHeld(fd);
        char buf[64] = {};
        if (pread(fd, buf, sizeof buf - 1, 0) > 0) {
            entry->lock_pid = atoi(buf);
            const char* space = strchr(buf, ' ');
            const std::string ns =
                space != nullptr ? std::string(space + 1, strcspn(space + 1, "\n")) : "";
            // Only for a live name: a stale one's pid is nobody's by now.
            entry->pid = held_now ? SeenPid(entry->lock_pid, ns) : entry->lock_pid;
        }
        entry->owner = held.st_uid;
        // The name is live while its owner holds the lock, and its socket
        // is the lock owner's own (or root's: a service manager's listening
        // socket).  Anyone else's there is not the server's.
        const bool owners = st.st_nlink == 1 && (st.st_uid == held.st_uid || st.st_uid == 0);
        entry->live = held_now && owners;
        entry->forged = held_now && !owners;
    }
    if (fd != -1) close(fd);
    // A listener bound there by a service manager (root's, or our own
    // user's manager): anyone else's is no way to start this name's server.
    entry->activatable = !entry->live && !entry->forged &&
                         (st.st_uid == 0 || st.st_uid == getuid()) && service::ListenerAt(sock);
    return true;
}

namespace {

// The scopes the process looks in, in order.
std::vector<Scope> Scopes() {
    switch (CurrentChoice()) {
    case Choice::kUser: return {Scope::kUser};
    case Choice::kSystem: return {Scope::kSystem};
    default: return {Scope::kUser, Scope::kSystem};
    }
}

// The system directory is looked in only when it is there and safe, unless
// it is the one scope asked for.
bool Optional(Scope scope) { return scope == Scope::kSystem && CurrentChoice() == Choice::kAny; }

// The directory of `scope` for a lookup.  When the user's fallback
// directory cannot be used (another user took it first) and the system
// scope may be looked in too, the lookup goes on there: the user is warned
// once, and only the system scope answers.  0: `*dir` is the directory;
// 1: the lookup skips this scope; -1: it fails (errno set).
int LookupDirectory(Scope scope, std::string* dir) {
    std::string why;
    if (FindScopeDirectory(scope, false, dir, &why) == 0) return 0;
    // Only the shared fallback in /tmp, which anyone may take first; a
    // directory the user named is refused as it stands.
    const char* chosen = getenv("MSGKIT_NAME_DIR");
    const bool fallback = chosen == nullptr || *chosen == '\0';
    if (scope == Scope::kUser && fallback && CurrentChoice() == Choice::kAny) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            log::Warning("%s; looking names up in the system scope only", why.c_str());
        return 1;
    }
    return -1;
}

}  // namespace

// The scopes a lookup can use now, in order.
std::vector<Scope> LookupScopes() {
    std::vector<Scope> scopes = Scopes();
    std::string dir;
    if (scopes.size() > 1 && LookupDirectory(scopes.front(), &dir) == 1)
        scopes.erase(scopes.begin());
    return scopes;
}

namespace {

bool Find(const char* name, Entry* entry, std::string* dir) {
    for (Scope scope : LookupScopes()) {
        if (FindScopeDirectory(scope, false, dir, nullptr) == -1) continue;
        if (Describe(*dir, name, entry)) {
            entry->scope = scope;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// The names another node's gateway told ours about, as the gateway of
// `dir` published them; nothing when no live gateway holds the entry.
void AddRemote(const std::string& dir, std::vector<Entry>* entries) {
    Entry gateway;
    if (!Describe(dir, kGatewayEntry, &gateway) || !gateway.live) return;
    const int fd = open((dir + "/" + kRemoteNamesFile).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd == -1) return;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && OwnFile(st, gateway.owner) && st.st_size <= kRemoteNamesMax) {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t n = pread(fd, &text[0], text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    std::vector<std::string> globals;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        Entry e;
        const size_t flag = line.find('\t', tab + 1);
        const std::string name = line.substr(tab + 1, flag - tab - 1);
        e.name = line.substr(0, tab) + "/" + name;
        if (ValidateRemote(e.name.c_str()) == -1) continue;
        e.live = true;
        e.scope = Scope::kRemote;
        e.global = flag != std::string::npos && line.compare(flag + 1, std::string::npos, "1") == 0;
        entries->push_back(e);
        // A global name is listed by its plain name too, once.
        if (e.global && std::none_of(globals.begin(), globals.end(),
                                     [&](const std::string& g) { return g == name; }))
            globals.push_back(name);
    }
    for (const std::string& name : globals) {
        Entry e;
        e.name = name;
        e.live = true;
        e.scope = Scope::kRemote;
        e.global = true;
        entries->push_back(e);
    }
}

}  // namespace

std::vector<Scope> LookupOrder() { return LookupScopes(); }

bool Where(const char* name, bool any, Scope scope, Entry* entry, std::string* dir) {
    if (!any) {
        if (FindScopeDirectory(scope, false, dir, nullptr) == -1 || !Describe(*dir, name, entry))
            return false;
        entry->scope = scope;
        return true;
    }
    bool found = false;
    std::string first;
    for (Scope s : LookupScopes()) {
        std::string d;
        Entry e;
        if (FindScopeDirectory(s, false, &d, nullptr) == -1 || !Describe(d, name, &e)) continue;
        e.scope = s;
        if (!found || (e.live && !entry->live)) {
            *entry = e;
            *dir = d;
        }
        if (e.live) return true;
        found = true;
    }
    return found;
}

int List(std::vector<Entry>* entries) {
    for (Scope scope : LookupScopes()) {
        std::string dir;
        if (FindScopeDirectory(scope, false, &dir, nullptr) == -1) {
            if (Optional(scope)) continue;
            return -1;
        }
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            if (Optional(scope)) continue;
            return -1;
        }
        while (dirent* e = readdir(d)) {
            Entry entry;
            entry.scope = scope;
            if (Validate(e->d_name) == 0 && Describe(dir, e->d_name, &entry))
                entries->push_back(entry);
        }
        closedir(d);
        AddRemote(dir, entries);
    }
    return 0;
}

bool FindGlobal(const char* name, Entry* entry) {
    std::vector<Entry> all;
    if (List(&all) == -1) return false;
    for (const Entry& e : all)
        if (e.scope == Scope::kRemote && e.global && e.name == name) {
            *entry = e;
            return true;
        }
    return false;
}

int Query(const char* name, Entry* entry) {
    std::string dir, path;
    if (name != nullptr && strchr(name, '/') != nullptr) {
        // Another node's: known when its gateway told ours.
        std::vector<Entry> all;
        if (ValidateRemote(name) == -1 || List(&all) == -1) return -1;
        for (const Entry& e : all)
            if (e.scope == Scope::kRemote && e.name == name) {
                *entry = e;
                return 0;
            }
        errno = ENOENT;
        return -1;
    }
    if (Validate(name) == -1) return -1;
    const Scope first = LookupScopes().front();
    if (FindScopeDirectory(first, false, &dir, nullptr) == -1 || SocketPath(dir, name, &path) == -1)
        return -1;
    if (!Find(name, entry, &dir) && !FindGlobal(name, entry)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

namespace {

// Where a client connects for `name`: in the first scope when the name is
// live there or nowhere else; `*live` says whether a server holds it.
int Locate(const char* name, std::string* path, bool* live) {
    std::string dir;
    *live = false;
    if (Validate(name) == -1) return -1;
    std::vector<Scope> scopes = Scopes();
    const int first = LookupDirectory(scopes.front(), &dir);
    if (first == -1) return -1;
    if (first == 1) {
        if (scopes.size() == 1) return -1;
        scopes.erase(scopes.begin());
        if (FindScopeDirectory(scopes.front(), false, &dir, nullptr) == -1) return -1;
    }
    if (SocketPath(dir, name, path) == -1) return -1;
    Entry entry;
    const bool here = Describe(dir, name, &entry);
    if (here && entry.live) {
        *live = true;
        return 0;
    }
    const bool forged = here && entry.forged;
    std::string other;
    if (scopes.size() > 1 && FindScopeDirectory(scopes[1], false, &other, nullptr) == 0 &&
        Describe(other, name, &entry) && !entry.forged) {
        *live = entry.live;
        return SocketPath(other, name, path);
    }
    // A socket that is not the name's owner's is never connected to.
    if (forged) path->clear();
    return 0;
}

}  // namespace

int Resolve(const char* name, std::string* path) {
    bool live;
    if (Locate(name, path, &live) == -1) return -1;
    if (path->empty()) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int ValidateRemote(const char* name) {
    const char* slash = name != nullptr ? strchr(name, '/') : nullptr;
    if (slash == nullptr || slash - name >= static_cast<ptrdiff_t>(kNodeMax)) {
        errno = EINVAL;
        return -1;
    }
    const std::string node(name, static_cast<size_t>(slash - name));
    if (Validate(node.c_str()) == -1 || Validate(slash + 1) == -1) return -1;
    if (strlen(name) >= kRoutedNameMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int Route(const char* name, Address* to) {
    to->target.clear();
    to->entry = name != nullptr ? name : "";
    const bool remote = name != nullptr && strchr(name, '/') != nullptr;
    bool live = false;
    if (remote ? ValidateRemote(name) == -1 : Locate(name, &to->path, &live) == -1) return -1;
    if (live) return 0;
    // Not served here: the gateway, if one runs, carries it on.
    for (Scope scope : LookupScopes()) {
        std::string dir;
        Entry gateway;
        if (FindScopeDirectory(scope, false, &dir, nullptr) == 0 &&
            Describe(dir, kGatewayEntry, &gateway) && gateway.live) {
            to->path = dir + "/" + kGatewayEntry;
            to->target = name;
            to->entry = kGatewayEntry;
            return 0;
        }
    }
    if (remote || to->path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int PublishRemote(const Claim& gateway, const std::string& text) {
    const size_t slash = gateway.socket_path.rfind('/');
    const std::string dir = gateway.socket_path.substr(0, slash);
    const std::string file = dir + "/" + kRemoteNamesFile;
    const std::string staging = file + ".new";
    unlink(staging.c_str());
    const int fd =
        open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd == -1) return -1;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(staging.c_str(), file.c_str()) == -1) {
        const int e = written ? errno : EIO;
        unlink(staging.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

bool LiveEntry(const std::string& entry) {
    for (Scope scope : LookupScopes()) {
        std::string dir;
        Entry found;
        if (FindScopeDirectory(scope, false, &dir, nullptr) == 0 &&
            Describe(dir, entry.c_str(), &found) && found.live)
            return true;
    }
    return false;
}

bool Live(const char* name) {
    if (Validate(name) == -1) return false;
    for (Scope scope : LookupScopes()) {
        std::string dir;
        Entry entry;
        if (FindScopeDirectory(scope, false, &dir, nullptr) == 0 && Describe(dir, name, &entry) &&
            entry.live)
            return true;
    }
    return false;
}

}  // namespace ipc::names
