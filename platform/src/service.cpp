/*
 * Talks to a service manager in both directions: state strings go out by datagram or through
 * libsystemd, and listening sockets come in as inherited descriptors. The environment is read at
 * the first call that asks about passed sockets, and what it yields stays in one list under one
 * mutex. TakeListener removes its match from that list, while PassedForElsewhere only looks at
 * what is left. ListenerAt uses none of this state and reads the kernel's table afresh on each
 * call.
 */
#include "service.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#if MSGKIT_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ipc::service {
namespace {

constexpr int kFirstPassedFd = 3;  // the manager's passed sockets start here

#if !MSGKIT_HAVE_SYSTEMD
// The notification protocol itself: one datagram to the socket named by
// NOTIFY_SOCKET, a path or (with a leading '@') an abstract name.
int SendNotification(const char* state) {
    const char* where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0') return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(where);
    // The length must leave room for a terminating zero, so a name that fills sun_path exactly is
    // refused too.
    if ((where[0] != '/' && where[0] != '@') || len >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(addr.sun_path, where, len);
    // A leading zero byte marks an abstract name. Such a name is delimited by the address length
    // alone, so addr_len counts just the name's bytes: "@run" adds 4.
    if (where[0] == '@') addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t n;
    do
        n = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                   addr_len);
    while (n == -1 && errno == EINTR);
    // close may overwrite errno, and the caller needs the one from sendto.
    const int e = errno;
    close(fd);
    errno = e;
    return n == -1 ? -1 : 1;
}
#endif

std::mutex passed_mu;
bool passed_read = false;
std::vector<int> passed;  // the manager's sockets not handed out yet

// Takes the passed descriptors once; the variables go, so that children
// do not think the sockets are theirs.
void ReadPassed() {
    // Callers hold passed_mu. The flag is set before the checks, so a process that finds nothing
    // for itself does not look again.
    if (passed_read) return;
    passed_read = true;
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || atol(pid) != static_cast<long>(getpid())) return;
    const int count = atoi(fds);
    // A count of 2 takes descriptors 3 and 4; 0 or less takes none, yet the variables still go.
    for (int fd = kFirstPassedFd; fd < kFirstPassedFd + count && count > 0 && count < 1024; ++fd) {
        // Fails for a number that is not open, which is then skipped; otherwise keeps the socket
        // from programs started by exec.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) continue;
        passed.push_back(fd);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

bool ListensAt(int fd, const std::string& path) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) == -1 || value != SOCK_SEQPACKET)
        return false;
    // getsockopt writes the length back, so it is set anew before each call.
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) == -1 || value == 0) return false;
    sockaddr_un addr{};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == -1 ||
        addr.sun_family != AF_UNIX)
        return false;
    // An abstract name starts with a zero byte and compares as empty, so it never matches a real
    // path.
    return strncmp(addr.sun_path, path.c_str(), sizeof addr.sun_path) == 0;
}

}  // namespace

int Notify(const char* state) {
#if MSGKIT_HAVE_SYSTEMD
    // The 0 leaves NOTIFY_SOCKET set, so later calls can notify as well.
    const int r = sd_notify(0, state);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r > 0 ? 1 : 0;
#else
    return SendNotification(state);
#endif
}

bool PassedForElsewhere(const std::string& path) {
    std::lock_guard<std::mutex> lock(passed_mu);
    ReadPassed();
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const int fd : passed) {
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == -1 ||
            addr.sun_family != AF_UNIX)
            continue;
        const std::string bound(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
        // The size test keeps the subtraction from wrapping. For path "/run/a/x", a socket at
        // "/run/b/x" matches on its tail "/x".
        if (bound != path && bound.size() > name.size() &&
            bound.compare(bound.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
            return true;
    }
    return false;
}

bool ListenerAt(const std::string& path) {
    // Lines: "Num RefCount Protocol Flags Type St Inode Path"; Flags
    // 0x10000 (__SO_ACCEPTCON) marks a listening socket, Type 5 is
    // SOCK_SEQPACKET.
    FILE* f = fopen("/proc/net/unix", "re");
    if (f == nullptr) return false;
    bool found = false;
    char line[4096 + 256];
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        unsigned long flags = 0;
        unsigned type = 0;
        int at = 0;
        // %n is not counted in the result, so 2 means both numbers were read; the heading line
        // fails here.
        if (sscanf(line, "%*s %*s %*s %lx %x %*s %*s %n", &flags, &type, &at) < 2 || at == 0)
            continue;
        std::string bound = line + at;
        while (!bound.empty() && (bound.back() == '\n' || bound.back() == ' ')) bound.pop_back();
        found = (flags & 0x10000UL) != 0 && type == SOCK_SEQPACKET && bound == path;
    }
    fclose(f);
    return found;
}

int TakeListener(const std::string& path) {
    std::lock_guard<std::mutex> lock(passed_mu);
    ReadPassed();
    for (auto it = passed.begin(); it != passed.end(); ++it) {
        if (!ListensAt(*it, path)) continue;
        // Copied first, because erase invalidates the iterator; from here the descriptor is the
        // caller's to close.
        const int fd = *it;
        passed.erase(it);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    return -1;
}

}  // namespace ipc::service
