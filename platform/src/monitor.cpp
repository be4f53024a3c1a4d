// Monitors: an administrator's view of a channel's traffic (msgkit/monitor.h).
//
// A monitor's hello (role kHelloMonitor) arrives on an ordinary connection;
// the server answers it with one end of a fresh socket pair and closes the
// connection, which was never a client (no disconnect pulse).  Records go
// to the kept end with MSG_DONTWAIT, so a monitor that does not read costs
// the server a failed send per record, never a wait.
#include <msgkit/monitor.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "monitor.h"
#include "names.h"
#include "state.h"
#include "transport.h"
#include "wire.h"

namespace ipc::monitor {

std::atomic<int> taps{0};

namespace {

using detail::St;

// Monitors a process holds at most, on all its channels: each costs a
// descriptor and a send per record.
constexpr size_t kMaxTaps = 16;

struct Tap {
    int chid = 0;
    int fd = -1;
    size_t snaplen = 0;
    uint32_t dropped = 0;
};

// A message seen on a tapped channel, until its answer.
struct Seen {
    uint64_t mono_ns = 0;
    uint16_t type = 0;
};

// Taken after St().mu where both are held, never before it.
struct Table {
    std::mutex mu;
    std::vector<Tap> list;
    std::unordered_map<int, Seen> seen;  // by receive id
};

Table& T() {
    static Table* table = new Table;  // never destroyed: exit hooks may still reply
    return *table;
}

// A forked child serves nobody's monitors.
void AtForkPrepare() { T().mu.lock(); }
void AtForkParent() { T().mu.unlock(); }
void AtForkChild() {
    Table& t = T();
    new (&t.mu) std::mutex();
    for (const Tap& tap : t.list) close(tap.fd);
    t.list.clear();
    t.seen.clear();
    taps.store(0, std::memory_order_relaxed);
}

uint64_t Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Closes tap `i`; T().mu held.
void Remove(Table& t, size_t i) {
    close(t.list[i].fd);
    t.list.erase(t.list.begin() + static_cast<long>(i));
    if (taps.fetch_sub(1, std::memory_order_relaxed) == 1) t.seen.clear();
}

bool HasTap(int chid) {
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    return std::any_of(t.list.begin(), t.list.end(), [chid](const Tap& tap) { return tap.chid == chid; });
}

// Sends `rec` with the first bytes of `data` (`avail` of them) to every
// monitor of `chid`.  Never waits: a full monitor loses the record and is
// told how many it lost with the next one; a monitor that went away is let
// go.
void Publish(int chid, monitor_record rec, const iovec* data, int parts, size_t avail) {
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    for (size_t i = t.list.size(); i-- > 0;) {
        Tap& tap = t.list[i];
        if (tap.chid != chid) continue;
        rec.caplen = static_cast<uint32_t>(std::min(avail, tap.snaplen));
        rec.dropped = tap.dropped;
        iovec v[1 + wire::kMaxParts];
        v[0] = {&rec, sizeof rec};
        const int n = rec.caplen > 0 ? transport::Slice(data, parts, 0, rec.caplen, v + 1, wire::kMaxParts) : 0;
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n) + 1;
        if (sendmsg(tap.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            tap.dropped = 0;
        else if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)
            tap.dropped += tap.dropped < UINT32_MAX ? 1 : 0;
        else
            Remove(t, i);
    }
}

// The snaplen a hello asks for, in decimal; false when it is not one.
bool ParseSnaplen(const std::string& said, size_t* snaplen) {
    if (said.empty() || said.size() > 6) return false;
    size_t v = 0;
    for (char ch : said) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<size_t>(ch - '0');
    }
    if (v > MONITOR_SNAPLEN_MAX) return false;
    *snaplen = v;
    return true;
}

}  // namespace

void Adopt(const std::shared_ptr<detail::ServerConn>& c, const std::string& said) {
    static std::once_flag forks;
    std::call_once(forks, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
    size_t snaplen = 0;
    if (!ParseSnaplen(said, &snaplen)) {
        detail::CloseServerConn(c);  // breaks the protocol
        return;
    }
    // The kernel's credentials, checked at accept against the server's
    // administrators, decide: the hello only asks.
    int err = c->admin ? 0 : EPERM;
    int fds[2] = {-1, -1};
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (err == 0 && t.list.size() >= kMaxTaps) err = EAGAIN;
    if (err == 0 && transport::EventPair(fds) == -1) err = errno;
    if (err != 0) {
        const wire::Header no{wire::kError, static_cast<uint32_t>(err), 0, 0};
        c->link.Send(no, nullptr, 0, MSG_DONTWAIT);
    } else {
        const wire::Header yes{wire::kReply, 0, 0, 0};
        if (c->link.Send(yes, nullptr, 0, MSG_DONTWAIT, fds[1]) == 0) {
            t.list.push_back(Tap{c->chid, fds[0], snaplen, 0});
            taps.fetch_add(1, std::memory_order_relaxed);
        } else {
            close(fds[0]);
        }
        close(fds[1]);
    }
    detail::CloseServerConn(c);  // still greeting: never a client, no pulse
}

void Received(int chid, int r, const void* msg, size_t bytes, const _msg_info* info) {
    if (!HasTap(chid)) return;
    monitor_record rec{};
    rec.time_ns = Now(CLOCK_REALTIME);
    size_t avail = 0;
    if (info != nullptr) {
        rec.pid = info->pid;
        rec.uid = info->uid;
        rec.scoid = info->scoid;
        rec.flags = (info->flags & MSG_INFO_ADMIN) ? MONITOR_ADMIN : 0;
        rec.priority = info->priority;
    }
    if (r > 0) {
        rec.kind = MONITOR_MESSAGE;
        rec.rcvid = r;
        if (info != nullptr) {
            rec.length = static_cast<uint32_t>(info->srcmsglen);
            rec.capacity = static_cast<uint32_t>(info->dstmsglen);
            avail = static_cast<size_t>(info->msglen);
        } else {
            // The caller asked for no description: the connection tells.
            std::lock_guard<std::mutex> lock(St().mu);
            const auto c = detail::FindRcvid(r);
            if (!c) return;
            rec.pid = c->pid;
            rec.uid = c->uid;
            rec.scoid = c->scoid;
            rec.flags = c->admin ? MONITOR_ADMIN : 0;
            rec.priority = static_cast<int16_t>(c->priority);
            rec.length = c->srclen;
            rec.capacity = c->replycap;
            avail = std::min({static_cast<size_t>(c->srclen), bytes, wire::kInlineMax});
        }
        if (avail >= sizeof rec.type) memcpy(&rec.type, msg, sizeof rec.type);
        {
            Table& t = T();
            std::lock_guard<std::mutex> lock(t.mu);
            t.seen[r] = Seen{Now(CLOCK_MONOTONIC), rec.type};
        }
    } else {
        _pulse p;
        memcpy(&p, msg, sizeof p);
        rec.kind = MONITOR_PULSE;
        rec.code = p.code;
        rec.status = p.value.sival_int;
        rec.scoid = p.scoid;
        rec.length = sizeof p;
        if (info == nullptr && p.scoid > 0) {
            std::lock_guard<std::mutex> lock(St().mu);
            for (const auto& [id, c] : St().conns)
                if (c->scoid == p.scoid && c->chid == chid) {
                    rec.pid = c->pid;
                    rec.uid = c->uid;
                    rec.flags = c->admin ? MONITOR_ADMIN : 0;
                    break;
                }
        }
    }
    const iovec data{const_cast<void*>(msg), avail};
    Publish(chid, rec, &data, 1, avail);
}

void Answered(const detail::ServerConn& c, int rcvid, uint8_t kind, int value, const iovec* data, int parts,
              size_t len) {
    if (!HasTap(c.chid)) return;
    monitor_record rec{};
    rec.time_ns = Now(CLOCK_REALTIME);
    rec.kind = kind;
    rec.status = value;
    rec.pid = c.pid;
    rec.uid = c.uid;
    rec.scoid = c.scoid;
    rec.rcvid = rcvid;
    rec.length = static_cast<uint32_t>(len);
    rec.flags = c.admin ? MONITOR_ADMIN : 0;
    {
        Table& t = T();
        std::lock_guard<std::mutex> lock(t.mu);
        const auto it = t.seen.find(rcvid);
        if (it != t.seen.end()) {
            rec.type = it->second.type;
            rec.server_ns = Now(CLOCK_MONOTONIC) - it->second.mono_ns;
            rec.flags |= MONITOR_TIMED;
            t.seen.erase(it);
        }
    }
    Publish(c.chid, rec, data, parts, len);
}

void ChannelGone(int chid) {
    if (!Tapping()) return;
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    for (size_t i = t.list.size(); i-- > 0;)
        if (t.list[i].chid == chid) Remove(t, i);
}

}  // namespace ipc::monitor

namespace ipc {

int monitor_open(const char* name, size_t snaplen, int timeout_ms) {
    if (name == nullptr || snaplen > MONITOR_SNAPLEN_MAX || timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    names::Address to;
    if (names::Route(name, &to) == -1) return -1;
    if (!to.target.empty()) {  // through the gateway: another node's, or nobody's here
        errno = strchr(name, '/') != nullptr ? ENOTSUP : ENOENT;
        return -1;
    }
    const long started = transport::NowMs();
    const int fd = transport::Connect(to.path, timeout_ms);
    if (fd == -1) return -1;
    const std::string said = std::string(1, static_cast<char>(wire::kHelloMonitor)) + std::to_string(snaplen);
    const iovec payload{const_cast<char*>(said.data()), said.size()};
    const wire::Header hello{wire::kHello, 0, static_cast<uint32_t>(gettid()), 0};
    // A send that fails may follow a refusal at accept: the answer tells.
    transport::Send(fd, hello, &payload, 1, MSG_DONTWAIT);
    const long left = timeout_ms > 0 ? timeout_ms - (transport::NowMs() - started) : -1;
    const int ready = transport::WaitReadable(fd, timeout_ms > 0 ? static_cast<int>(std::max(left, 1L)) : -1);
    if (ready != 1) {
        const int e = ready == 0 ? ETIMEDOUT : errno;
        close(fd);
        errno = e;
        return -1;
    }
    wire::Header h{};
    int passed = -1;
    ssize_t n;
    int tries = 0;
    // A server that hung up with our hello unread reports that once before
    // what it said.
    do n = transport::Receive(fd, &h, nullptr, 0, MSG_DONTWAIT, &passed);
    while (n == -1 && errno == ECONNRESET && ++tries < 3);
    close(fd);
    if (n >= static_cast<ssize_t>(sizeof h) && h.kind == wire::kReply && h.a == 0 && passed != -1) return passed;
    if (passed != -1) close(passed);
    if (n >= static_cast<ssize_t>(sizeof h) && h.kind == wire::kError && h.a != 0) {
        errno = static_cast<int>(h.a);
        return -1;
    }
    // Hung up without a word: at its connection cap, or gone meanwhile.
    errno = names::LiveEntry(to.entry) ? EAGAIN : ENOENT;
    return -1;
}

ssize_t monitor_read(int fd, monitor_record* record, void* payload, size_t size, int timeout_ms) {
    if (record == nullptr || (payload == nullptr && size > 0)) {
        errno = EFAULT;
        return -1;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) return -1;
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        iovec v[2] = {{record, sizeof *record}, {payload, size}};
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
            if (errno == EINTR) return -1;
            continue;
        }
        if (n == 0 || (n == -1 && errno == ECONNRESET)) {
            errno = ESRCH;
            return -1;
        }
        if (n == -1) return -1;
        if (static_cast<size_t>(n) < sizeof *record) {
            errno = EBADMSG;
            return -1;
        }
        const size_t got = static_cast<size_t>(n) - sizeof *record;
        return static_cast<ssize_t>(std::min({got, size, static_cast<size_t>(record->caplen)}));
    }
}

int monitor_close(int fd) { return close(fd) == -1 ? -1 : 0; }

}  // namespace ipc
