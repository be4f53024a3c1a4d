/*
 * Locates an executable and probes loopback TCP ports with short-lived sockets. A caller can take
 * a port from FreePort, start a server on it and poll Accepts until a connection succeeds. The
 * sockets are close-on-exec, so programs started meanwhile do not inherit them.
 */
#include "local_nats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace msgkit::test {
namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

int ConnectTcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    const sockaddr_in addr = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string NatsServerPath() {
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
        if (access(path, X_OK) == 0) return path;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        // The last entry has no ':' after it, so npos is cut to the end of the string. Empty
        // entries are skipped by the `end > at` check.
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/nats-server";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is released
    // on return, so another process could take it before the caller does.
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = ConnectTcp(port);
    if (fd == -1) return false;
    close(fd);
    return true;
}

}  // namespace msgkit::test
