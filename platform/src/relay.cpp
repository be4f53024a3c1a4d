// What is the gateway's alone: its calls (see relay.h), among them its
// name, its connections for other nodes' clients and their replies'
// length, and the events of its connections, which the receive scheduler
// hands here.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <msgkit/relay.h>

#include "access.h"
#include "client.h"
#include "names.h"
#include "priority.h"
#include "relay_calls.h"
#include "state.h"
#include "transport.h"

namespace ipc {
using namespace detail;

namespace {

// Returns the text's length without its terminating null. On failure `out` is left untouched:
// EFAULT for a null buffer, ERANGE for one too small.
int CopyOut(const std::string& text, char* out, size_t size) {
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The terminating null needs a byte too: a text of 8 characters fails with a size of 8 and
    // fits 9.
    if (text.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

}  // namespace

// Either the flag or the current choice is enough to claim the name system-wide. AttachChannel
// gives the claim up itself when it fails, so nothing is undone here.
name_attach_t* relay_attach(unsigned flags) {
    names::Claim claim;
    const bool system =
        (flags & NAME_FLAG_SYSTEM) != 0 || names::CurrentChoice() == names::Choice::kSystem;
    if (names::AttachGateway(system ? names::Scope::kSystem : names::Scope::kUser,
                             access::Current(), &claim) == -1)
        return nullptr;
    name_attach_t* attach = AttachChannel(&claim);
    if (attach != nullptr) {
        // relay_publish_names later finds the gateway's socket path through this id, under the
        // same lock.
        std::lock_guard<std::mutex> lock(St().mu);
        St().gateway_chid = attach->chid;
    }
    return attach;
}

int relay_open(const char* name, const char* node, int chid, relay_event_fn on_event, void* ctx) {
    names::Address to;
    if (node == nullptr || names::Validate(node) == -1 || strlen(node) >= names::kNodeMax ||
        names::Resolve(name, &to.path) == -1)
        return -1;
    to.entry = name;
    // Its events come on a socket of its own, so that whose they are is
    // never a question of what a server claims.
    int events[2];
    if (transport::EventPair(events) == -1) return -1;
    Introduction intro;
    intro.role = wire::kHelloFromNode;
    intro.text = node;
    intro.event_fd = events[1];
    bool taken = false;
    // The callback ties the new connection to channel `chid`: that channel's waiter watches our
    // end of the pair, and DrainRelayEvents then passes what arrives to `on_event`.
    const int coid = Open(to, intro, 0, [&](int id) {
        auto ch = FindChannel(chid);
        if (!ch || ch->waiter.Add(events[0], MakeRelayTag(id)) == -1) {
            errno = EINVAL;
            return -1;
        }
        auto conn = FindCoid(id);
        conn->relay_events = events[0];
        conn->relay_chid = chid;
        conn->on_event = on_event;
        conn->on_event_ctx = ctx;
        // From here the connection owns events[0], so it must not be closed below even if Open
        // still fails.
        taken = true;
        return 0;
    });
    // The closes below may change errno, and the caller needs the one Open left.
    const int e = errno;
    close(events[1]);
    if (!taken) close(events[0]);  // else it goes with the connection
    errno = e;
    return coid;
}

size_t relay_reply_length() { return ReplyExtent(); }

int relay_lend(int priority) {
    // A priority outside 1..kMax, such as -1, is handed on as 0.
    priority::ServeAt(priority >= 1 && priority <= priority::kMax ? priority : 0);
    return priority::Fresh();
}

int relay_target(int rcvid, char* out, size_t size) {
    std::string target;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        auto c = FindRcvid(rcvid);
        if (!c) {
            errno = ESRCH;
            return -1;
        }
        // Copied under the lock, so that CopyOut works on a string no other thread can change.
        target = c->routed_to;
    }
    if (target.empty()) {
        errno = ENOENT;
        return -1;
    }
    return CopyOut(target, out, size);
}

// Needs a living channel from relay_attach, else EPERM. Entries that are malformed are skipped
// without an error, and a count of 0 publishes an empty text.
int relay_publish_names(const relay_name* names, size_t count) {
    if (names == nullptr && count > 0) {
        errno = EFAULT;
        return -1;
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // strnlen stops at the array's end, so a field without a null comes out exactly as long as
        // its array, which the test below rejects.
        const std::string node(names[i].node, strnlen(names[i].node, sizeof names[i].node));
        const std::string name(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        if (node.size() == sizeof names[i].node || name.size() == sizeof names[i].name ||
            names::ValidateRemote((node + "/" + name).c_str()) == -1)
            continue;
        // One line per name: node "a" with global name "b" gives a, tab, b, tab, 1, newline.
        text += node + "\t" + name + "\t" + (names[i].global ? "1" : "0") + "\n";
    }
    State& s = St();
    names::Claim claim;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto ch = s.gateway_chid != 0 ? FindChannel(s.gateway_chid) : nullptr;
        if (!ch || ch->destroyed) {
            errno = EPERM;
            return -1;
        }
        claim.socket_path = ch->claim.socket_path;
    }
    return names::PublishRemote(claim, text);
}

int relay_reply(int rcvid, int status, const void* msg, size_t bytes, size_t length) {
    // A null `msg` counts as no bytes, whatever `bytes` says; `length` is passed on as given.
    const iov_t iov{const_cast<void*>(msg), msg ? bytes : 0};
    return ReplyGiven(rcvid, status, &iov, 1, length);
}

// 0 means this host; other numbers count from 1, so 1 is nodes[0], and 3 with two nodes known is
// ENOENT.
int node_name(uint32_t nd, char* out, size_t size) {
    std::string node;
    if (nd == 0) {
        // gethostname may leave a cut-off name unterminated; the zeroed last byte, kept out of its
        // reach, ends it.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == -1) return -1;
        node = host;
    } else {
        std::lock_guard<std::mutex> lock(St().mu);
        if (nd > St().nodes.size()) {
            errno = ENOENT;
            return -1;
        }
        node = St().nodes[nd - 1];
    }
    return CopyOut(node, out, size);
}

namespace detail {

// Hands what the server of a gateway's connection delivered to the
// gateway, as it came; a server that hung up is no longer watched.
void DrainRelayEvents(Channel& ch, int coid, bool hangup) {
    State& s = St();
    std::shared_ptr<ClientConn> conn;
    {
        // The lock covers only the lookup. The shared pointer keeps the connection alive
        // afterwards, and `on_event` runs unlocked, so it may make calls that take this lock.
        std::lock_guard<std::mutex> lock(s.mu);
        conn = FindCoid(coid);
        if (!conn || conn->relay_events == -1 || conn->relay_chid != ch.chid) return;
    }
    // At most 64 records a call, so that one busy server cannot hold the receiving thread.
    for (int i = 0; i < 64; ++i) {
        alignas(8) char buf[sizeof(wire::Header) + sizeof(sigevent)];
        const ssize_t n = transport::ReceiveRecord(conn->relay_events, buf, sizeof buf);
        if (n <= 0) {
            // EAGAIN alone means drained for now, so the socket stays watched. After a hang-up it
            // means nothing more will come; records already queued are delivered before the socket
            // is removed.
            if (n == 0 || (hangup && errno == EAGAIN)) {
                std::lock_guard<std::mutex> lock(s.mu);
                ch.waiter.Remove(conn->relay_events);
            }
            return;
        }
        sigevent ev;
        // A record that does not decode is dropped, and the loop goes on to the next.
        if (wire::DecodeEventFrame(buf, static_cast<size_t>(n), &ev) && conn->on_event != nullptr)
            conn->on_event(coid, &ev, conn->on_event_ctx);
    }
}

}  // namespace detail

}  // namespace ipc
