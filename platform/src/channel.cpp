// Channels: creation, names, and the sources of a channel that are not
// connections (the listening socket, the process's event socket).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "access.h"
#include "monitor.h"
#include "priority.h"
#include "relay_calls.h"
#include "sources.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

// A server holds up to three descriptors per client: let it use all the
// descriptors it may, not the default soft limit of 1024 (about 300
// clients).  At every name it attaches, since a limit may have been
// lowered meanwhile.
void RaiseDescriptorLimit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int NewChannel(unsigned flags, names::Claim* claim) {
    State& s = St();
    auto ch = std::make_shared<Channel>();
    ch->flags = flags;
    if (!ch->waiter.ok()) return -1;
    ch->bell.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (ch->bell.get() == -1 || ch->waiter.Add(ch->bell.get(), MakeTag(kTagBell)) == -1) return -1;
    if (claim != nullptr) {
        if (ch->waiter.Add(claim->listen_fd, MakeTag(kTagListen)) == -1) return -1;
        ch->claim = *claim;
        *claim = names::Claim{};
    }
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.reserve_fd == -1) s.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int chid = s.next_chid;
    while (s.channels.count(chid) != 0 || chid <= 0) chid = chid <= 0 ? 1 : chid + 1;
    s.next_chid = chid + 1;
    ch->chid = chid;
    RegisterEventSocket(*ch);
    s.channels[chid] = ch;
    return chid;
}

int DestroyChannel(int chid, bool remove_name) {
    State& s = St();
    std::shared_ptr<Channel> ch;
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ch = FindChannel(chid);
        if (!ch) {
            errno = EINVAL;
            return -1;
        }
        ch->destroyed = true;
        monitor::ChannelGone(chid);
        for (auto& c : s.conns)
            if (c.second->chid == chid) conns.push_back(c.second);
        // Clients blocked on this channel see the end of their connection.
        for (auto& c : conns) CloseServerConn(c);
        for (auto it = s.scoids.begin(); it != s.scoids.end();)
            it = (it->second.chid == chid) ? s.scoids.erase(it) : std::next(it);
        if (remove_name)
            names::Detach(&ch->claim);
        else
            names::Forget(&ch->claim);
        s.channels.erase(chid);
    }
    // Threads waiting in a receive on it wake and return.
    Ring(*ch);
    return 0;
}

}  // namespace

namespace detail {

namespace {

// Kernel headers older than Linux 6.5 lack the option, which a newer
// kernel running the build still has; an older kernel refuses it
// (ENOPROTOOPT).  Its number where the architecture keeps the generic one.
#if !defined(SO_PEERPIDFD) && defined(__linux__) && !defined(__hppa__) && !defined(__sparc__)
#define SO_PEERPIDFD 77
#endif

// The connecting process itself, as the kernel saw it connect; -1 where
// the kernel cannot tell (the connection then works without).
int PeerPidfd(int fd) {
#ifdef SO_PEERPIDFD
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
#else
    (void)fd;
#endif
    return -1;
}

}  // namespace

void AcceptClients(const std::shared_ptr<Channel>& ch) {
    State& s = St();
    for (int i = 0; i < 16; ++i) {
        int fd = transport::Accept(ch->claim.listen_fd);
        if (fd == -1) {
            if ((errno == EMFILE || errno == ENFILE) && s.reserve_fd != -1) {
                // Out of descriptors: take the client with the spare one and
                // let it go, rather than leave it ready forever.
                close(s.reserve_fd);
                fd = transport::Accept(ch->claim.listen_fd);
                if (fd != -1) close(fd);
                s.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            return;
        }
        // The server's own user, and whoever its policy allows; the kernel
        // vouches for the peer, not the peer for itself.
        access::Peer peer;
        if (access::Check(fd, ch->claim.policy, &peer) != 1) {
            // Told why, so that its name_open says EACCES, not "try again".
            const wire::Header no{wire::kError, EACCES, 0, 0};
            transport::Send(fd, no, nullptr, 0, MSG_DONTWAIT);
            close(fd);
            ch->claim.refused.Note(ch->claim.name.c_str(), peer);
            continue;
        }
        const Peer from{peer.pid, peer.uid, peer.gid, access::IsAdmin(fd, ch->claim.admins, peer),
                        peer.pid > 0 ? PeerPidfd(fd) : -1};
        std::lock_guard<std::mutex> lock(s.mu);
        if (ch->destroyed) {
            close(fd);
            if (from.pidfd != -1) close(from.pidfd);
        } else {
            AddServerConn(ch, fd, from, false, -1, nullptr);  // takes both, also when it fails
        }
    }
}

// Turns the events servers delivered to this process into pulses.  One
// aimed at a connection to the draining channel itself (the usual case: a
// client waiting on its own channel) is queued there at once, not sent
// through the connection's socket for a second wake-up.
void DrainEvents(Channel& ch) {
    State& s = St();
    int fd;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fd = s.event_read;
    }
    if (fd == -1) return;
    for (int i = 0; i < 64; ++i) {
        alignas(8) char buf[sizeof(wire::Header) + sizeof(sigevent)];
        const ssize_t n = transport::ReceiveRecord(fd, buf, sizeof buf);
        if (n <= 0) return;
        sigevent ev;
        if (!wire::DecodeEventFrame(buf, static_cast<size_t>(n), &ev) ||
            ev.sigev_notify != SIGEV_PULSE)
            continue;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto conn = FindCoid(ev.sigev_coid);
            if (conn && conn->self_chid == ch.chid) {
                // As if it came through that connection: from this process.
                const PulseSender self{getpid(), geteuid(), getegid(), true};
                // Its priority orders it; a server's word lends nothing.
                const int prio = ev.sigev_priority >= 0 ? ev.sigev_priority : priority::Own();
                QueuePulse(ch, ev.sigev_code, ev.sigev_value.sival_int, conn->self_scoid, self,
                           prio);
                continue;
            }
        }
        SendPulse(ev.sigev_coid, ev.sigev_priority, ev.sigev_code, ev.sigev_value.sival_int);
    }
}

}  // namespace detail

int ChannelCreate(unsigned flags) { return NewChannel(flags, nullptr); }

int ChannelDestroy(int chid) { return DestroyChannel(chid, true); }

namespace detail {

name_attach_t* AttachChannel(names::Claim* claim, unsigned extra) {
    RaiseDescriptorLimit();
    auto* attach = new (std::nothrow) name_attach_t{};
    const int chid =
        attach ? NewChannel(_NTO_CHF_DISCONNECT | _NTO_CHF_UNBLOCK | extra, claim) : -1;
    if (chid == -1) {
        const int e = attach ? errno : ENOMEM;
        names::Detach(claim);
        delete attach;
        errno = e;
        return nullptr;
    }
    attach->chid = chid;
    return attach;
}

}  // namespace detail

name_attach_t* name_attach(void* dpp, const char* name, unsigned flags) {
    if (dpp != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    names::Claim claim;
    const bool system =
        (flags & NAME_FLAG_SYSTEM) != 0 || names::CurrentChoice() == names::Choice::kSystem;
    const access::Policy policy = access::Current();
    // Other users never look names up in a user's own directory: a policy
    // that lets them in is for the system scope only.
    if (!system && !policy.OwnerOnly()) {
        errno = EINVAL;
        return nullptr;
    }
    if (names::Attach(name, system ? names::Scope::kSystem : names::Scope::kUser, policy, &claim) ==
        -1)
        return nullptr;
    claim.admins = access::CurrentAdmins();
    return AttachChannel(&claim, flags & _NTO_CHF_FIXED_PRIORITY);
}

int name_detach(name_attach_t* attach, unsigned /*flags*/) {
    if (attach == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int r = DestroyChannel(attach->chid, true);
    if (r == 0) delete attach;
    return r;
}

}  // namespace ipc
