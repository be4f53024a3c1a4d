// MsgReceive and the one scheduler that chooses what a receive serves next,
// from every source of a channel: requests in the regions of its hot
// connections, frames on its connections' sockets, its listening socket,
// platform pulses and timer pulses, and a gateway's relay events.
//
// Priorities come first: while something above priority 0 came of late
// (Ranked), every source is looked at before one is served, and the
// highest priority waiting is taken when it outranks the others (see
// ServeRanked); the rule below orders what is left, and equal priorities.
//
// The rule, in order:
//   1. platform pulses already queued (bounded: the queue has a cap);
//   2. what the last look at the descriptors found, in the order found;
//   3. when the descriptors are due a look (every kPollEvery requests taken
//      from regions, or kPollEveryNs since the last look), a look without
//      waiting, and what it found is served as in 2;
//   4. the hot regions, round robin from the one after the last served;
//   5. nothing anywhere: spin on the hot regions while recent waits say a
//      request is coming (twice the smoothed time receives waited before,
//      none when that is past region::kMaxSpinNs; the most while another
//      thread handles a message of the channel, whose client posts again
//      at its reply), stop watching them (and look once more), then sleep
//      on the descriptors, which the sleep looks at too.
// A busy hot client thus waits at most for one request of every other hot
// client and one batch of descriptor traffic, and descriptor traffic for at
// most kPollEvery fast requests, kPollEveryNs or one spin: no source starves, however
// many clients are busy.  A receive that found nothing but through its
// descriptors has just looked at them: it is not due another look (a server
// whose clients all sleep makes one wait per message, and no more).
//
// Several threads may receive on a channel: one at a time runs the
// scheduler (the channel's receiving lock) and lets it go as soon as it has
// a message, so that the next takes the next message while the first
// handles its own.  A thread that finds the lock taken spins for it a
// while before it sleeps on it: the holder lets it go within one pick, and
// a sleeper's wake-up would cost both threads more than a pick.
//
// A receive that may not wait (MsgTryReceive) does the same but for step 5:
// it stops watching the hot regions and looks once more (as before a
// sleep), takes one look at the descriptors, and returns EAGAIN when both
// found nothing.  A server in its own loop is then asleep as far as its
// clients know: they ring, and the rings make the channel's descriptor
// (ChannelFd, the waiter's epoll descriptor) readable.  What a returning
// receive leaves behind that no descriptor shows (regions still watched,
// pulses queued by the receiving thread) rings the channel's bell, once
// ChannelFd was asked for, so that the descriptor stays readable until a
// receive finds nothing.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "monitor.h"
#include "priority.h"
#include "region.h"
#include "sources.h"
#include "state.h"

namespace ipc {
using namespace detail;

namespace {

thread_local volatile sig_atomic_t waiting = 0;
// The channel the calling thread receives on now (see ReceivingOn).
thread_local const Channel* receiving_on = nullptr;

// How often the descriptors get a look while the regions keep the receiver
// busy (fairness_bench chose these: a look costs one epoll_wait, and these
// keep its share of a fast round trip small while a socket's traffic waits
// for well under a millisecond).
constexpr uint32_t kPollEvery = 32;
constexpr uint64_t kPollEveryNs = 100000;
// Regions watched at once, and how long a watched region may stay idle
// before it is let go (its client rings again from then on): clients that
// take turns on a CPU stay watched between their turns.  The clock is
// read only every kIdleLooks idle looks.
constexpr size_t kMaxHot = 256;
constexpr uint32_t kIdleLooks = 1024;
constexpr uint64_t kIdleNs = 100000000;
// How often a busy receiver looks for the signals it lets through.
constexpr uint64_t kSignalLookNs = 10000000;
// What a spin for a request adds to twice the wait expected (at most
// region::kMaxSpinNs): enough to outlast a switch between clients that
// take turns on a shared CPU.  A receiver that stops watching there makes
// every one of them ring and sleep on its socket, and the waits that
// follow keep it from spinning again.
constexpr uint64_t kSpinSlackNs = 20000;
// How long a thread spins for the receiving lock before it sleeps on it.
constexpr uint64_t kLockSpinNs = 20000;

// The signal mask MsgReceive waits with: the thread's own mask, as it was at
// its first wait after SetReceiveSignalMask, less the signals let through
// (worked out once, not at every wait).  Null: the thread's mask as it is.
const sigset_t* WaitMask() {
    State& s = St();
    thread_local unsigned seen = 0;
    thread_local bool has = false;
    thread_local sigset_t mask;
    const unsigned gen = s.receive_mask_gen.load(std::memory_order_acquire);
    if (gen != seen) {
        std::lock_guard<std::mutex> lock(s.mu);
        has = s.has_receive_mask;
        if (has) {
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            for (int sig = 1; sig <= SIGRTMAX; ++sig)
                if (sigismember(&s.receive_unblocked, sig) == 1) sigdelset(&mask, sig);
        }
        seen = gen;
    }
    return has ? &mask : nullptr;
}

// Waits for the channel's descriptors (at most `timeout_ms`, -1 forever)
// and takes what is ready; -1 EINTR when a signal's handler ran.
int Wait(Channel& ch, int timeout_ms, const sigset_t* mask) {
    waiting = 1;
    const int n = ch.waiter.Wait(timeout_ms, mask);
    waiting = 0;
    ch.last_poll_ns = region::NowNs();
    ch.fast_since_poll = 0;
    // A look that does not sleep lets no signal in.
    if (timeout_ms != 0) ch.last_wait_ns = ch.last_poll_ns;
    return n;
}

// Lets pending signals of those a receive lets through reach their
// handlers now, as a wait would (a wait that does not sleep delivers
// none).  True, with errno EINTR, when there were any.
bool LetSignalsIn(Channel& ch, const sigset_t* wait_mask) {
    ch.last_wait_ns = region::NowNs();
    sigset_t pending, blocked;
    if (sigpending(&pending) == -1 || pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
        return false;
    bool any = false;
    for (int sig = 1; sig <= SIGRTMAX && !any; ++sig)
        any = sigismember(&pending, sig) == 1 && sigismember(wait_mask, sig) == 0 &&
              sigismember(&blocked, sig) == 1;
    if (!any) return false;
    waiting = 1;
    pthread_sigmask(SIG_SETMASK, wait_mask, nullptr);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    waiting = 0;
    errno = EINTR;
    return true;
}

// Watches `c`'s region from now on: its client need not ring.
void Watch(Channel& ch, const std::shared_ptr<ServerConn>& c) {
    if (c->hot || !c->fast.ok() || ch.hot.size() >= kMaxHot) return;
    c->hot = true;
    c->fast.Watch();
    ch.hot.push_back(Hot{c, 0});
}

void Forget(Channel& ch, size_t i) {
    ch.hot[i].conn->hot = false;
    ch.hot.erase(ch.hot.begin() + static_cast<long>(i));
    if (ch.next_hot > i) ch.next_hot--;
}

bool PollDue(const Channel& ch) {
    if (ch.fast_since_poll == 0) return false;  // nothing served but what the last look found
    return ch.fast_since_poll >= kPollEvery || region::NowNs() - ch.last_poll_ns >= kPollEveryNs;
}

// One round over the hot regions from where the last one stopped: the
// first posted request is served.  `cool`: regions idle for long are let
// go on the way (not while spinning, where idle looks come fast).
int LookAtHot(Channel& ch, void* msg, size_t bytes, _msg_info* info, bool cool) {
    for (size_t looked = 0, n = ch.hot.size(); looked < n && !ch.hot.empty(); ++looked) {
        if (ch.next_hot >= ch.hot.size()) ch.next_hot = 0;
        const size_t i = ch.next_hot;
        Hot& h = ch.hot[i];
        if (h.conn->closed.load(std::memory_order_relaxed)) {
            Forget(ch, i);  // its descriptor goes with its last reference
            continue;
        }
        if (!h.conn->fast.Posted()) {
            bool idle_long = false;
            if (cool && ++h.idle % kIdleLooks == 0) {
                const uint64_t now = region::NowNs();
                if (h.idle == kIdleLooks) h.idle_since = now;
                idle_long = now - h.idle_since >= kIdleNs;
            }
            if (idle_long) {
                // A request posted meanwhile, unrung, is still served.
                if (h.conn->fast.UnwatchIfIdle()) {
                    Forget(ch, i);
                    continue;
                }
            } else {
                ch.next_hot = i + 1;
                continue;
            }
        }
        h.idle = 0;
        ch.next_hot = i + 1;
        const std::shared_ptr<ServerConn> c = h.conn;
        const int r = FromRegion(ch, c, msg, bytes, info);
        if (r == kGone) {
            Forget(ch, i);  // serving a region never changes the hot list
            continue;
        }
        if (r > 0) ch.fast_since_poll++;
        if (r >= 0 || r == -1) return r;
    }
    return kGoOn;
}

// Spins over the hot regions while the channel expects a request soon.
int SpinOnHot(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    if (ch.hot.empty() || !region::CanSpin()) return kGoOn;
    // Another thread's message is being handled: its client posts again
    // as soon as it has the reply.
    const uint64_t budget = ch.handling.load(std::memory_order_relaxed) > 0
                                ? region::kMaxSpinNs
                                : ch.arrival.Worth(kSpinSlackNs);
    if (budget == 0) return kGoOn;
    // Only clients that run elsewhere can post while we spin.
    const int cpu = region::CurrentCpu();
    bool elsewhere = false;
    for (auto& h : ch.hot) elsewhere = elsewhere || h.conn->fast.ClientCpu() != cpu;
    if (!elsewhere) return kGoOn;
    const uint64_t until = region::NowNs() + budget;
    for (int i = 0;; ++i) {
        for (auto& h : ch.hot)
            if (h.conn->fast.Posted()) {
                const int r = LookAtHot(ch, msg, bytes, info, false);
                if (r == kGoOn) break;
                return r;
            }
        if ((i & 15) == 15 && region::NowNs() > until) break;
        region::Pause();
    }
    return kGoOn;
}

// Before the channel sleeps: every hot client is told to ring again, and
// the regions get one more look for what was posted meanwhile; those
// posted stay watched (they were not rung for), the rest are let go.
int CoolAll(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    if (ch.hot.empty()) return kGoOn;
    for (auto& h : ch.hot) h.conn->fast.Unwatch();
    for (size_t i = ch.hot.size(); i-- > 0;) {
        if (ch.hot[i].conn->fast.Posted())
            ch.hot[i].conn->fast.Watch();
        else
            Forget(ch, i);
    }
    return LookAtHot(ch, msg, bytes, info, false);
}

// Nothing is ready anywhere: spins over the hot regions, then sleeps until
// something is.
int WhenIdle(Channel& ch, void* msg, size_t bytes, _msg_info* info, const sigset_t* wait_mask) {
    if (ch.idle_since == 0) ch.idle_since = region::NowNs();
    int r = SpinOnHot(ch, msg, bytes, info);
    if (r == kGoOn) r = CoolAll(ch, msg, bytes, info);
    if (r != kGoOn) return r;
    if (Wait(ch, -1, wait_mask) == -1) return -1;  // EINTR: a signal whose handler returned
    return kGoOn;
}

// Nothing is ready anywhere, and the receive may not wait: says the server
// sleeps (every hot client rings again), takes one more look at the
// regions and one at the descriptors; EAGAIN when neither found anything.
int WhenIdleNoWait(Channel& ch, void* msg, size_t bytes, _msg_info* info) {
    if (ch.idle_since == 0) ch.idle_since = region::NowNs();
    const int r = CoolAll(ch, msg, bytes, info);
    if (r != kGoOn) return r;
    int ready;
    do ready = Wait(ch, 0, nullptr);
    while (ready == -1 && errno == EINTR);
    if (ready != 0) return ready > 0 ? kGoOn : -1;
    errno = EAGAIN;
    return -1;
}

// Serves one ready descriptor of the last look.
int FromDescriptor(const std::shared_ptr<Channel>& ch, uint64_t tag, bool hangup, void* msg,
                   size_t bytes, _msg_info* info) {
    switch (tag >> 48) {
    case kTagListen: AcceptClients(ch); return kGoOn;
    case kTagEvents: DrainEvents(*ch); return kGoOn;
    case kTagRelayEvents: DrainRelayEvents(*ch, TagCoid(tag), hangup); return kGoOn;
    case kTagBell:
        Unring(*ch);  // what it rang for is looked at next
        return kGoOn;
    default: break;
    }
    std::shared_ptr<ServerConn> conn;
    bool greeted;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        conn = FindRcvid(TagRcvid(tag));
        if (!conn) return kGoOn;
        greeted = conn->greeted();
    }
    if (!greeted) {
        ReadHello(conn);
        return kGoOn;
    }
    const int r = FromClient(*ch, conn, hangup, msg, bytes, info);
    if (r != kRung) return r;
    // Its client rang: the request is in its region, which is watched from
    // now on.
    // (It came through the look just taken: no look is due for it.)
    Watch(*ch, conn);
    return FromRegion(*ch, conn, msg, bytes, info);
}

// Something above priority 0 came of late: every source is ranked before
// one is served, and the highest priority waiting is taken when it
// outranks the rest (equal priorities go through the rotation below, in
// Serve).  Its sources: the queued pulses, the posted requests of the hot
// regions, and the frames first in line on the ready connections' sockets
// (looked at, not taken; a ring says its region's request).  kGoOn when
// nothing outranks what the rotation would take.
constexpr int kStreamFramesMax = static_cast<int>(wire::kStreamMax / wire::kChunkMax) + 1;

int ServeRanked(const std::shared_ptr<Channel>& ch, void* msg, size_t bytes, _msg_info* info) {
    State& s = St();
    // A fresh look: what the last one found may be long gone, and what came
    // since may outrank it.
    Wait(*ch, 0, nullptr);
    enum From { kNone, kQueued, kHot, kReady } best_from = kNone;
    int best = -1, lowest = INT32_MAX, candidates = 0;
    size_t best_hot = 0;
    uint64_t best_tag = 0;
    bool best_hangup = false;
    const auto consider = [&](int prio, From from) {
        ++candidates;
        lowest = std::min(lowest, prio);
        if (prio <= best) return false;
        best = prio;
        best_from = from;
        return true;
    };
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!ch->pending.empty()) consider(ch->pending.front().priority, kQueued);
    }
    for (size_t looked = 0, n = ch->hot.size(); looked < n; ++looked) {
        const size_t i = (ch->next_hot + looked) % n;
        const Hot& h = ch->hot[i];
        if (h.conn->closed.load(std::memory_order_relaxed) || !h.conn->fast.Posted()) continue;
        if (consider(h.conn->fast.PostedPriority(), kHot)) best_hot = i;
    }
    for (int i = 0, n = ch->waiter.Left(); i < n; ++i) {
        uint64_t tag;
        bool hangup;
        ch->waiter.At(i, &tag, &hangup);
        if ((tag >> 48) != kTagConn) continue;
        std::shared_ptr<ServerConn> conn;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            conn = FindRcvid(TagRcvid(tag));
            if (!conn || !conn->greeted() || conn->parked || conn->reading) continue;
        }
        wire::Header h;
        if (conn->link.Peek(&h, MSG_DONTWAIT) < static_cast<ssize_t>(sizeof h)) continue;
        // What may stand before the next frame is taken now: the unread
        // stream of a message answered already (dropped, a few frames at
        // most), and the region a client passes ahead of a message
        // (adopted), so that the frame looked at is the message's.
        for (int taken = 0; taken <= kStreamFramesMax; ++taken) {
            if (h.kind == wire::kStream) {
                std::lock_guard<std::mutex> lock(s.mu);
                if (conn->pending() || conn->stream_pos >= conn->stream_end) break;
            } else if (h.kind != wire::kRegion) {
                break;
            }
            if (FromClient(*ch, conn, false, msg, bytes, info) != kGoOn ||
                conn->link.Peek(&h, MSG_DONTWAIT) < static_cast<ssize_t>(sizeof h))
                break;
        }
        int prio = wire::QueuedPriority(h);
        if (h.kind == wire::kRing && conn->fast.ok() && conn->fast.Posted())
            prio = conn->fast.PostedPriority();
        if (prio < 0) continue;
        if (consider(prio, kReady)) {
            best_tag = tag;
            best_hangup = hangup;
        }
    }
    if (candidates < 2 || best <= lowest) return kGoOn;
    switch (best_from) {
    case kQueued: {
        std::lock_guard<std::mutex> lock(s.mu);
        return ch->pending.empty() ? kGoOn : TakeQueuedPulse(*ch, msg, info);
    }
    case kHot: {
        const std::shared_ptr<ServerConn> c = ch->hot[best_hot].conn;
        ch->next_hot = best_hot + 1;  // the rotation goes on from it, within its priority too
        const int r = FromRegion(*ch, c, msg, bytes, info);
        if (r > 0) ch->fast_since_poll++;
        return r >= 0 || r == -1 ? r : kGoOn;
    }
    case kReady: {
        const int r = FromDescriptor(ch, best_tag, best_hangup, msg, bytes, info);
        return r >= 0 || r == -1 ? r : kGoOn;
    }
    default: return kGoOn;
    }
}

}  // namespace

int ReceiveWaiting() { return waiting; }

int SetReceiveSignalMask(const sigset_t* unblocked) {
    State& s = St();
    std::lock_guard<std::mutex> lock(s.mu);
    s.has_receive_mask = unblocked != nullptr;
    if (unblocked) s.receive_unblocked = *unblocked;
    s.receive_mask_gen.fetch_add(1, std::memory_order_release);
    return 0;
}

namespace {

// The receive loop of a thread that holds the channel's receiving lock;
// `wait`: it may sleep (MsgReceive), else it returns EAGAIN (MsgTryReceive).
int Serve(const std::shared_ptr<Channel>& ch, void* msg, size_t bytes, _msg_info* info, bool wait) {
    State& s = St();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (ch->destroyed) {
                errno = EBADF;
                return -1;
            }
            if (!ch->pending.empty() && !Ranked(*ch)) return TakeQueuedPulse(*ch, msg, info);
        }
        if (Ranked(*ch)) {
            const int ranked = ServeRanked(ch, msg, bytes, info);
            if (ranked >= 0 || ranked == -1) return ranked;
            std::lock_guard<std::mutex> lock(s.mu);
            if (!ch->pending.empty()) return TakeQueuedPulse(*ch, msg, info);
        }
        uint64_t tag = 0;
        bool hangup = false;
        int r = kGoOn;
        if (ch->waiter.Next(&tag, &hangup)) {
            r = FromDescriptor(ch, tag, hangup, msg, bytes, info);
        } else {
            // A receive that never waits lets no signal in: the loop's own
            // wait does.
            const sigset_t* wait_mask = wait ? WaitMask() : nullptr;
            if (PollDue(*ch)) {
                // A server kept busy by its hot regions never sleeps, and the
                // signals let through only while it waits would never come:
                // let them in now and then.
                if (wait_mask != nullptr && region::NowNs() - ch->last_wait_ns > kSignalLookNs &&
                    LetSignalsIn(*ch, wait_mask))
                    return -1;
                const int ready = Wait(*ch, 0, wait_mask);
                if (ready == -1 && (wait || errno != EINTR)) return -1;
                if (ready > 0) continue;
            }
            // Nothing posted either: the spin before sleeping looks at the
            // regions, and the sleep at everything else.
            r = LookAtHot(*ch, msg, bytes, info, true);
            if (r == kGoOn)
                r = wait ? WhenIdle(*ch, msg, bytes, info, wait_mask)
                         : WhenIdleNoWait(*ch, msg, bytes, info);
        }
        if (r >= 0 || r == -1) return r;
    }
}

// A receive in a server's own loop returns with work it knows of that its
// descriptor does not show: the bell shows it.
void TellWhatIsLeft(Channel& ch) {
    if (!ch.in_loop.load(std::memory_order_relaxed)) return;
    bool left = !ch.hot.empty();
    if (!left) {
        std::lock_guard<std::mutex> lock(St().mu);
        left = !ch.pending.empty();
    }
    if (left) Ring(ch);
}

// What the channel learns from a receive that returns something: how long
// it waited for it (none when it never ran out of work).
void LearnArrival(Channel& ch) {
    ch.arrival.Learn(ch.idle_since != 0 ? region::NowNs() - ch.idle_since : 0);
    ch.idle_since = 0;
}

// The channel whose message the calling thread handles now, counted in its
// `handling` until the thread receives again (or ends).  The thread keeps
// the channel it received on last, so that a thread that keeps receiving
// on one channel touches no reference count.
struct Handling {
    std::weak_ptr<Channel> last;
    const Channel* out = nullptr;  // `last`, while its message is handled
    // The thread receives on `ch` again.
    void Back(const std::shared_ptr<Channel>& ch) {
        if (out == nullptr) return;
        if (out == ch.get() && !last.expired())
            ch->handling.fetch_sub(1, std::memory_order_relaxed);
        else if (auto was = last.lock())
            was->handling.fetch_sub(1, std::memory_order_relaxed);
        out = nullptr;
    }
    void Took(const std::shared_ptr<Channel>& ch) {
        ch->handling.fetch_add(1, std::memory_order_relaxed);
        if (last.expired() || out_of(ch)) last = ch;
        out = ch.get();
    }
    ~Handling() {
        if (auto was = last.lock(); was && out != nullptr)
            was->handling.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    // True when `last` is not `ch`.
    bool out_of(const std::shared_ptr<Channel>& ch) const {
        return last.owner_before(ch) || ch.owner_before(last);
    }
};
thread_local Handling handling;

// Takes the channel's receiving lock, spinning for it a while first.
void LockReceiving(std::unique_lock<std::mutex>& receiving) {
    if (receiving.try_lock()) return;
    if (region::CanSpin()) {
        const uint64_t until = region::NowNs() + kLockSpinNs;
        for (int i = 0;; ++i) {
            region::Pause();
            if (receiving.try_lock()) return;
            if ((i & 63) == 63 && region::NowNs() > until) break;
        }
    }
    receiving.lock();
}

int Receive(int chid, void* msg, size_t bytes, _msg_info* info, bool wait) {
    if (msg == nullptr || bytes < sizeof(_pulse)) {
        errno = EFAULT;
        return -1;
    }
    State& s = St();
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ch = FindChannel(chid);
        if (!ch) {
            errno = NoChannelErrno(chid);
            return -1;
        }
    }
    handling.Back(ch);
    std::unique_lock<std::mutex> receiving(ch->receiving, std::defer_lock);
    if (wait) {
        LockReceiving(receiving);
    } else if (!receiving.try_lock()) {
        errno = EAGAIN;  // another thread receives, and takes what comes
        return -1;
    }
    struct On {
        const Channel* before;
        ~On() { receiving_on = before; }
    } on{receiving_on};
    receiving_on = ch.get();
    // It waits at the priority it may be lent next, so that it runs to see
    // the message while a lower real-time thread holds its CPU; it serves
    // at what it was lent, and at its own otherwise.
    priority::WaitAt(CeilingOf(*ch));
    priority::Took(0, 0);
    const int r = Serve(ch, msg, bytes, info, wait);
    const int lend = r >= 0 ? priority::TookLend() : 0;
    if (r >= 0) {
        LearnArrival(*ch);
        NoteSeen(*ch, priority::TookPriority());
        NoteLent(*ch, lend);
        TellWhatIsLeft(*ch);
    }
    if (r > 0) handling.Took(ch);
    // Without the lock: another receiver need not wait for the system call.
    receiving.unlock();
    const int e = errno;
    priority::ServeAt(lend);
    errno = e;
    return r;
}

}  // namespace

namespace detail {
bool ReceivingOn(const Channel& ch) { return receiving_on == &ch; }
}  // namespace detail

namespace {

int Tapped(int chid, int r, void* msg, size_t bytes, _msg_info* info) {
    // What a monitor sees (monitor.cpp); without one, a relaxed load.
    if (r >= 0 && monitor::Tapping()) monitor::Received(chid, r, msg, bytes, info);
    return r;
}

}  // namespace

int MsgReceive(int chid, void* msg, size_t bytes, _msg_info* info) {
    return Tapped(chid, Receive(chid, msg, bytes, info, true), msg, bytes, info);
}

int MsgTryReceive(int chid, void* msg, size_t bytes, _msg_info* info) {
    return Tapped(chid, Receive(chid, msg, bytes, info, false), msg, bytes, info);
}

int ChannelFd(int chid) {
    std::lock_guard<std::mutex> lock(St().mu);
    auto ch = FindChannel(chid);
    if (!ch) {
        errno = NoChannelErrno(chid);
        return -1;
    }
    ch->in_loop.store(true);
    // A receive before may have left regions watched: one ring says so (the
    // first MsgTryReceive then settles it).
    Ring(*ch);
    return ch->waiter.fd();
}

}  // namespace ipc
