// The shared-memory fast path of a connection: a region beside its socket
// through which small messages and their replies go without a system call
// while both sides are awake.
//
// The client creates the region (a sealed memfd that can neither shrink nor
// grow), passes it with its hello and keeps writing into it; the server
// checks the seals and the size before it maps it.  Each side writes only
// its own counters and areas, and trusts nothing it reads back: the server
// copies a request's head out of the region once and validates that copy;
// a client that scribbles over its region breaks only its own exchanges.
//
// Wake-ups: a side that waits first spins on the other's counter for a
// bounded, adaptive time, then says it sleeps and sleeps on its socket.
// The other side publishes its counter, then (after a full fence) reads the
// sleep flag and rings the socket only when it is set; the sleeper sets the
// flag, fences, and checks the counter once more before it sleeps.  One of
// the two always sees the other's write, so no message is left waiting
// while its receiver sleeps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace ipc::region {

// Largest request and largest reply that go through the region.
constexpr size_t kDataMax = 16 * 1024;

struct alignas(64) ClientWords {
    std::atomic<uint32_t> req_seq;   // the last request posted
    std::atomic<uint32_t> sleeping;  // kAwake, kAsleep (on its socket) or kGone
    std::atomic<int32_t> cpu;        // where the client last ran
};

// What a client says of itself in `sleeping`.  kGone: it gave up on the
// connection (timed out, closed it), so a reply to it fails as it would on
// the socket.  A client killed outright says nothing; its hang-up tells.
enum ClientState : uint32_t { kAwake = 0, kAsleep = 1, kGone = 2 };

struct alignas(64) ServerWords {
    std::atomic<uint32_t> rep_seq;   // the request last answered
    std::atomic<uint32_t> watching;  // 1: the server spins on this region
    std::atomic<int32_t> cpu;        // where the server last ran
    std::atomic<uint32_t> reads_directly;  // 1: it reads large messages from the sender's memory
};

struct alignas(64) RequestHead {
    uint32_t seq;  // equals req_seq when posted
    uint32_t len;  // bytes in `request`
    uint32_t cap;  // the sender's reply capacity
    uint32_t zero;
};

enum ReplyKind : uint32_t { kReply = 1, kError = 2 };

struct alignas(64) ReplyHead {
    uint32_t seq;  // the request it answers
    uint32_t kind;
    int32_t value;  // status of a reply, errno of an error
    uint32_t len;   // bytes in `reply`
};

// Where a large message (sent by socket) lies in the sender's memory, so
// that a server allowed to read the sender's memory (same user) reads it
// straight from there.  Written into `request` before the message's first
// frame; a lie exposes only the sender's own memory, and the parts must add
// up to the message's length.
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
    alignas(64) char request[kDataMax];
    alignas(64) char reply[kDataMax];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "region words must work across processes");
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

// An adaptive spin budget: spins that pay make it grow (up to the
// maximum), spins that end in sleeping anyway shrink it to nothing; from
// nothing it probes with a spin of `probe_ns` every `probe_every` waits,
// so that a peer that became fast is noticed.
class SpinBudget {
public:
    static constexpr uint32_t kMaxNs = 40000;
    SpinBudget(uint32_t probe_ns, uint32_t probe_every) : probe_ns_(probe_ns), probe_every_(probe_every) {}
    // Nanoseconds to spin this time (0: none).  `hint`: the peer is known
    // to be spinning right now, so a short spin is worth a try.
    uint32_t Next(bool hint = false);
    void Paid();    // the awaited word changed while spinning
    void Wasted();  // it did not
private:
    uint32_t ns_ = 8000;
    uint32_t idle_ = 0;    // waits since the budget went to nothing
    uint32_t missed_ = 0;  // hinted spins in a row that did not pay
    uint32_t probe_ns_;
    uint32_t probe_every_;
};

}  // namespace ipc::region
