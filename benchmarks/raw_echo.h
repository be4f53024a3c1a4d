// The baseline the kit's servers are measured against: an event-driven
// echo server over SOCK_SEQPACKET written by hand, one thread, epoll over
// the listening socket and every connection, all non-blocking.  Each
// message goes to `handle` (its bytes, up to 64), then gets a 4-byte
// status 0 back.  Runs until the process is killed.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace raw_echo {

template <typename Handle>
[[noreturn]] void Serve(const std::string& path, Handle handle) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (listener == -1 || ep == -1 ||
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 ||
        listen(listener, 4096) == -1 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) == -1)
        _exit(1);
    epoll_event ready[256];
    char buf[64];
    const int status = 0;
    for (;;) {
        const int n = epoll_wait(ep, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                for (int c; (c = accept4(listener, nullptr, nullptr,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC)) != -1;) {
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                handle(buf, got);
                send(fd, &status, sizeof status, MSG_NOSIGNAL);
            } else if (got == 0 || errno != EAGAIN) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

}  // namespace raw_echo
