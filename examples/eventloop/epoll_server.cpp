// An echo server in a plain epoll loop, beside a timerfd: the channel's
// descriptor (ChannelFd) is one more source of the loop, and the server
// receives with MsgTryReceive, which never waits.
//
//   epoll-echo-server NAME
//
// Every message is answered with its own bytes (up to 64 KiB) and
// status = their count;
// a message that starts with the 16-bit type kQuit ends the server.  The
// timer ticks every 100 ms; a message of type kTicks gets the count.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include <msgkit/ipc.h>

namespace {

constexpr uint16_t kQuit = 0x7e01;
constexpr uint16_t kTicks = 0x7e02;

// At most this many receives per readiness, so that the timer (or any
// other source of the loop) is never kept waiting by busy clients.  The
// descriptor is level-triggered: what is left wakes the loop again.
constexpr int kBatch = 16;

struct Server {
    int chid = -1;
    uint64_t ticks = 0;
    bool done = false;
};

// Serves one message or pulse; false when nothing was waiting.
bool ServeOne(Server& s) {
    alignas(8) static char buf[64 * 1024];
    ipc::_msg_info info;
    const int rcvid = ipc::MsgTryReceive(s.chid, buf, sizeof buf, &info);
    if (rcvid == -1) {
        if (errno != EAGAIN) s.done = true;  // the channel is gone
        return false;
    }
    if (rcvid == 0) {
        ipc::_pulse p;
        memcpy(&p, buf, sizeof p);
        if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
        return true;
    }
    uint16_t type = 0;
    memcpy(&type, buf, info.msglen >= 2 ? sizeof type : 0);
    if (type == ipc::_IO_CONNECT || type == ipc::_IO_CLOSE) {
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    } else if (type == kTicks) {
        ipc::MsgReply(rcvid, 0, &s.ticks, sizeof s.ticks);
    } else if (type == kQuit) {
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        s.done = true;
    } else {
        // A large message comes with its head; the rest is read from the
        // sender as needed.
        size_t have = static_cast<size_t>(info.msglen);
        const size_t whole = std::min(static_cast<size_t>(info.srcmsglen), sizeof buf);
        while (have < whole) {
            const ssize_t n = ipc::MsgRead(rcvid, buf + have, whole - have, have);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        ipc::MsgReply(rcvid, static_cast<int>(have), buf, have);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "epoll-echo";
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, name, 0);
    if (attach == nullptr) {
        perror("name_attach");
        return 1;
    }
    Server s;
    s.chid = attach->chid;
    const int channel = ipc::ChannelFd(s.chid);  // the channel's: never closed here
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec every{{0, 100000000}, {0, 100000000}};
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = channel;
    const bool ok = channel != -1 && timer != -1 && ep != -1 &&
                    timerfd_settime(timer, 0, &every, nullptr) == 0 &&
                    epoll_ctl(ep, EPOLL_CTL_ADD, channel, &ev) == 0;
    ev.data.fd = timer;
    if (!ok || epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev) == -1) {
        perror("epoll");
        return 1;
    }
    while (!s.done) {
        epoll_event ready[4];
        const int n = epoll_wait(ep, ready, 4, -1);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) break;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == timer) {
                uint64_t expired = 0;
                if (read(timer, &expired, sizeof expired) == sizeof expired) s.ticks += expired;
            } else {
                for (int k = 0; k < kBatch && ServeOne(s); ++k) {
                }
            }
        }
    }
    // The channel's descriptor leaves the loop before its channel goes.
    epoll_ctl(ep, EPOLL_CTL_DEL, channel, nullptr);
    close(ep);
    close(timer);
    ipc::name_detach(attach, 0);
    return 0;
}
