// The shared-memory fast path of a connection: a region beside its socket
// through which small messages and their replies go without a system call
// while both sides are awake.
//
// The client creates the region (a sealed memfd that can neither shrink nor
// grow), passes it with its hello and keeps writing into it; the server
// checks the seals and the size before it maps it.  Each side writes only
// its own counters and areas, and trusts nothing it reads back: the server
// copies a request's head out of the region once and validates that copy;
// the client does the same with a reply's head.  A peer that scribbles
// over the region breaks only its own exchanges.
//
// A Requester (the client's side) and a Responder (the server's side) own
// every word of the region: nothing else reads or writes the mapping.
//
// Wake-ups, the one rule both directions follow: a side that waits first
// waits on the other's counter for as long as its history says pays (see
// Expected), then says it sleeps (its flag), fences, and checks the counter
// once more before it sleeps on its socket.  The other side publishes its counter, fences, and
// reads the flag; it rings the socket only when the flag is set.  Of the two
// fenced pairs one always sees the other's write, so nothing is left
// waiting while its receiver sleeps.  For requests the server's flag is
// `watching` (cleared before it sleeps); for replies the client's is
// `sleeping`.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>

namespace ipc::region {

// Highest priority a request may say its sender has.
constexpr uint32_t kPriorityMax = 99;

// Largest request and largest reply that go through the region.
constexpr size_t kDataMax = 16 * 1024;

// The region's layout: what a peer speaks when it speaks the fast path.
struct alignas(64) ClientWords {
    std::atomic<uint32_t> req_seq;        // the last request posted
    std::atomic<uint32_t> sleeping;       // kAwake, kAsleep (on its socket) or kGone
    std::atomic<int32_t> cpu;             // where the client last ran
    std::atomic<uint32_t> reply_offered;  // 1: `reply_parts` says where the reply buffer lies
};

// What a client says of itself in `sleeping`.  kGone: it gave up on the
// connection (timed out, closed it), so a reply to it fails as it would on
// the socket.  A client killed outright says nothing; its hang-up tells.
enum ClientState : uint32_t { kAwake = 0, kAsleep = 1, kGone = 2 };

struct alignas(64) ServerWords {
    std::atomic<uint32_t> rep_seq;         // the request last answered
    std::atomic<uint32_t> watching;        // 1: the server looks at this region without being rung
    std::atomic<int32_t> cpu;              // where the server last ran
    std::atomic<uint32_t> reads_directly;  // 1: it reads large messages from the sender's memory
    std::atomic<uint32_t> writing;  // 1: it is writing into the sender's reply buffer right now
    std::atomic<uint32_t>
        taken;  // 1: it took a region passed after the hello (see Responder::Adopt)
};

struct alignas(64) RequestHead {
    uint32_t seq;       // equals req_seq when posted
    uint32_t len;       // bytes in `request`
    uint32_t cap;       // the sender's reply capacity
    uint32_t pulses;    // pulses the client had sent by socket before this request
    uint32_t priority;  // the sending thread's, as it says (0..99)
};

enum ReplyKind : uint32_t { kReply = 1, kError = 2 };

struct alignas(64) ReplyHead {
    uint32_t seq;  // the request it answers
    uint32_t kind;
    int32_t value;     // status of a reply, errno of an error
    uint32_t len;      // bytes in `reply`
    uint32_t written;  // how far the server wrote the reply buffer directly
    uint32_t full;     // the reply's length as the server gave it (may exceed `len`)
};

// Where a buffer lies in the client's memory, so that a server allowed to
// reach the client's memory (same user) reads a large message straight
// from there, or writes into the reply buffer.  A lie exposes only the
// client's own memory, and the parts must add up to the length announced.
constexpr size_t kMaxParts = 62;  // as wire::kMaxParts
struct PartList {
    uint64_t total;
    uint32_t count;
    uint32_t zero;
    struct {
        uint64_t base;
        uint64_t len;
    } parts[kMaxParts];
};

struct Layout {
    ClientWords client;
    ServerWords server;
    RequestHead req;
    ReplyHead rep;
    alignas(64) char request[kDataMax];  // a small request, or a large one's part list
    alignas(64) char reply[kDataMax];
    alignas(64) PartList reply_parts;  // the reply buffer, while the client offers it
};

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "region words must work across processes");
static_assert(sizeof(PartList) <= kDataMax, "a part list fits the request area");

// Size of a region's file (whole pages).
size_t FileSize();

// Creates a sealed region and maps it.  Returns its descriptor (to pass to
// the server and then close) and the mapping in `*out`, or -1 and errno.
int Create(Layout** out);

// Maps a region a peer passed, after checking that it is a sealed file of
// exactly the region's size.  Null (errno EINVAL) when it is not.
Layout* Map(int fd);

void Unmap(Layout* region);

// Busy-waiting helpers.
void Pause();
uint64_t NowNs();
int CurrentCpu();
// True when spinning can pay at all: more than one CPU online.  (Peers
// pinned to one CPU are told apart by the CPU each side last ran on.)
bool CanSpin();

// The longest a server spins for a request before it sleeps: about what a
// wake-up by its socket costs against it.
constexpr uint64_t kMaxSpinNs = 40000;

// How soon what a side waits for comes, learnt from its waits before: a
// smoothed wait, which one long wait moves only part of the way, so that a
// peer that keeps its pace is believed again after a pause.  A side waits
// actively (spinning, or yielding its CPU) only while that pays: for about
// twice what it expects, and not at all when it expects to wait longer than
// `ceiling_ns`, which is what a wake-up by the socket costs against it.
class Expected {
public:
    explicit Expected(uint64_t ceiling_ns) : ceiling_(ceiling_ns) {}
    void Learn(uint64_t waited_ns) {
        const uint64_t w = waited_ns < 2 * ceiling_ ? waited_ns : 2 * ceiling_;
        ns_ = (3 * ns_ + w) / 4;
    }
    // Nanoseconds worth waiting actively (0: none), with `slack` beyond
    // twice the expected wait.
    uint64_t Worth(uint64_t slack) const {
        if (ns_ > ceiling_) return 0;
        const uint64_t w = 2 * ns_ + slack;
        return w < ceiling_ ? w : ceiling_;
    }
    uint64_t ns() const { return ns_; }

private:
    uint64_t ceiling_;
    uint64_t ns_ = 0;
};

// The client's side of a region.  One exchange at a time (the caller
// holds the connection's exchange lock), except Abandon, which any thread
// may call.
class Requester {
public:
    Requester() = default;
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;
    // Creates the region; its descriptor to pass with the hello (and then
    // close), or -1 and errno.
    int Create();
    // Takes a region made with region::Create, so that the mapping is made
    // outside the lock under which others look at ok().
    void Adopt(Layout* region) { r_ = region; }
    // Whether the server says it took the region (passed after the hello).
    bool Taken() const { return r_->server.taken.load(std::memory_order_acquire) != 0; }
    bool ok() const { return r_ != nullptr; }

    // Posts a request of `len` bytes from `parts`, with reply capacity
    // `cap`, after `pulses` pulses sent by socket, from a thread of
    // `priority`.  True when the server must be rung (it does not watch
    // the region).
    bool Post(const iovec* parts, int count, size_t len, size_t cap, uint32_t pulses, int priority);
    // Waits actively for the answer while that pays; true when it came.
    // `rang`: the server slept, and its wake-up is longer than a wait
    // without the socket pays for.  Never past `deadline_ns`
    // (CLOCK_MONOTONIC; 0: none).
    bool Spin(bool rang, uint64_t deadline_ns = 0);
    // The answer came `waited_ns` after the request was posted unrung.
    void Learn(uint64_t waited_ns) { answer_.Learn(waited_ns); }
    // Says the client sleeps on its socket (the server rings then); Wake
    // undoes it, unless the client gave up meanwhile.
    void Sleep();
    void Wake();
    bool Answered() const;
    // Takes the answer: its status (or -1 and errno for an error reply) in
    // `*result`; the bytes go to `reply` (at most `cap`), and `*extent` is
    // how far the reply buffer was filled, directly or from the region, and
    // `*full` the reply's length as the server gave it (SIZE_MAX for an
    // error).  False (errno
    // ESRCH) when the answer breaks the rules.
    bool TakeAnswer(const iovec* reply, int count, size_t cap, int* result, size_t* extent,
                    size_t* full);

    // A large message goes by socket: tells the server where it lies.  True
    // when the server reads it from there (no bytes need to go ahead).
    bool OfferMessage(const iovec* parts, int count, size_t total);
    // Says no message lies anywhere: a list offered before never matches
    // a message sent after.
    void WithdrawMessage();
    // Offers the reply buffer for direct writes during the exchange, or
    // (count 0) withdraws it.
    void OfferReply(const iovec* parts, int count, size_t cap);
    // Gives the connection up: a reply to it fails, and no write into the
    // reply buffer goes on after this returns (for at most `wait_ms`).
    void Abandon(int wait_ms);
    // As Abandon without the wait, from any thread.
    void MarkGone();

private:
    Layout* r_ = nullptr;
    uint32_t seq_ = 0;
    int cpu_ = -1;
    bool offered_reply_ = false;
    // How soon a server that watches the region answers.
    Expected answer_{kMaxYieldNs};

public:
    // A request posted while the server watches is answered within one
    // round of the server over its busy clients, so it is waited for
    // without the socket: a sleeping client costs its server a ring per
    // reply, which makes every round longer, so that the next client's
    // wait is longer still.  By spinning, giving the CPU to whoever else
    // may run here (other clients of the same server, often) after the
    // first kPauseNs and every kYieldEveryNs, for as long as such answers
    // took lately (at most kMaxYieldNs).
    static constexpr uint64_t kPauseNs = 3000;
    static constexpr uint64_t kYieldEveryNs = 20000;
    static constexpr uint64_t kMaxYieldNs = 2000000;
    static constexpr uint64_t kYieldSlackNs = 20000;
};

// The server's side of a region.  Called by the thread that holds the
// connection's message (receive, reply, read, write), one at a time.
class Responder {
public:
    Responder() = default;
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Maps the region a client passed (see Map); 0, or -1 EINVAL.
    int Attach(int fd);
    // Takes a region mapped with region::Map (as Requester::Adopt) and says
    // so in it: until then its client keeps to the socket.
    void Adopt(Layout* region) {
        r_ = region;
        r_->server.taken.store(1, std::memory_order_release);
    }
    bool ok() const { return r_ != nullptr; }

    // A request posted and not taken yet.
    bool Posted() const;
    // The priority a posted request says its sender has (at most
    // kPriorityMax): only an order, checked when it is taken.
    int PostedPriority() const;
    // What a posted request says of itself, checked: false when it breaks
    // the rules (the client is to be dropped).
    struct Request {
        uint32_t len;
        uint32_t cap;
        uint32_t pulses;
        int priority;
    };
    bool Peek(Request* out);
    // Takes the request Peek looked at: at most `bytes` of it into `msg`.
    // Returns what was copied.
    size_t Take(const Request& rq, void* msg, size_t bytes);
    // The taken request's bytes (their length was checked when taken).
    const char* data() const;

    // Watching: the client need not ring.  Stopping is half of the
    // wake-up rule: after Unwatch, a request posted meanwhile is seen by
    // Posted (the caller looks once more before it sleeps).
    void Watch();
    void Unwatch();
    // Lets an idle region go by that rule: stops watching, then looks once
    // more.  True when it is unwatched now (its client rings from then on);
    // false when a request came meanwhile, unrung, and it is watched again.
    bool UnwatchIfIdle();
    int ClientCpu() const;

    // Answers the taken request through the region.  kRing: the client
    // sleeps and must be rung; kGone: it gave up.
    enum Delivery { kDelivered, kRing, kGone };
    Delivery Answer(ReplyKind kind, int value, const iovec* data, int count, size_t len,
                    uint32_t written, uint32_t full);

    // The client's part list of a large message of `total` bytes, or of its
    // reply buffer of `cap` bytes; false when it offers none that adds up.
    bool MessageParts(uint64_t total, PartList* out) const;
    bool ReplyParts(uint64_t cap, PartList* out) const;
    void SayReadsDirectly();
    // Brackets a direct write into the reply buffer: false when the client
    // gave up (nothing may be written then).
    bool BeginWrite();
    void EndWrite();

private:
    Layout* r_ = nullptr;
    uint32_t taken_ = 0;   // the last request taken (requests count from 1)
    uint32_t peeked_ = 0;  // the request Peek looked at
};

// Builds the iovecs that cover [offset, offset + len) of a checked part
// list (at most kMaxParts); their count.
int SliceParts(const PartList& list, size_t offset, size_t len, iovec* out);

}  // namespace ipc::region
