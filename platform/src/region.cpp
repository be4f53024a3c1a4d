#include "region.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace ipc::region {

size_t FileSize() {
    static const size_t size = [] {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (sizeof(Layout) + page - 1) / page * page;
    }();
    return size;
}

namespace {

// A client posts its next request only once it has the reply to the last,
// so the thread that answered comes before whichever thread takes the next
// request.  That order runs through the client's process, where the thread
// sanitizer cannot see it: it is told.
#if defined(__SANITIZE_THREAD__)
#define MSGKIT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MSGKIT_THREAD_SANITIZER 1
#endif
#endif
#ifdef MSGKIT_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void HandOver(void* at) { __tsan_release(at); }
void TakeOver(void* at) { __tsan_acquire(at); }
#else
void HandOver(void*) {}
void TakeOver(void*) {}
#endif

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

Layout* MapShared(int fd) {
    void* p = mmap(nullptr, FileSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    // A forked child has no business with its parent's connections.
    madvise(p, FileSize(), MADV_DONTFORK);
    return static_cast<Layout*>(p);
}

}  // namespace

int Create(Layout** out) {
    const int fd = memfd_create("msgkit-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd == -1) return -1;
    if (ftruncate(fd, static_cast<off_t>(FileSize())) == -1 ||
        fcntl(fd, F_ADD_SEALS, kSeals) == -1) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    Layout* region = MapShared(fd);
    if (region == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *out = region;
    return fd;
}

Layout* Map(int fd) {
    // Unsealed, a peer could shrink the file under our mapping and fault us.
    struct stat st;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals == -1 || (seals & kSeals) != kSeals || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) != FileSize()) {
        errno = EINVAL;
        return nullptr;
    }
    return MapShared(fd);
}

void Unmap(Layout* region) {
    if (region != nullptr) munmap(region, FileSize());
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int CurrentCpu() { return sched_getcpu(); }

bool CanSpin() {
    static const bool can = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return can;
}

namespace {

bool CheckedList(const PartList* in, uint64_t total, PartList* out) {
    memcpy(out, in, offsetof(PartList, parts));  // the head once; only the copy is believed
    if (out->total != total || out->count == 0 || out->count > kMaxParts) return false;
    memcpy(out->parts, in->parts, sizeof out->parts[0] * out->count);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < out->count; ++i) {
        if (out->parts[i].len > total) return false;
        sum += out->parts[i].len;
    }
    return sum == total;
}

void WriteList(PartList* list, const iovec* parts, int count, size_t total) {
    list->total = total;
    list->count = static_cast<uint32_t>(count);
    list->zero = 0;
    for (int i = 0; i < count; ++i)
        list->parts[i] = {reinterpret_cast<uintptr_t>(parts[i].iov_base), parts[i].iov_len};
}

// Copies `len` bytes from `from` into the parts.
void Scatter(const char* from, size_t len, const iovec* parts, int count) {
    for (int i = 0; i < count && len > 0; ++i) {
        const size_t n = parts[i].iov_len < len ? parts[i].iov_len : len;
        if (n == 0) continue;  // its base may be null
        memcpy(parts[i].iov_base, from, n);
        from += n;
        len -= n;
    }
}

// Copies at most `len` bytes of the parts to `to`.
void Gather(char* to, size_t len, const iovec* parts, int count) {
    for (int i = 0; i < count && len > 0; ++i) {
        const size_t n = parts[i].iov_len < len ? parts[i].iov_len : len;
        if (n == 0) continue;
        memcpy(to, parts[i].iov_base, n);
        to += n;
        len -= n;
    }
}

}  // namespace

int SliceParts(const PartList& list, size_t offset, size_t len, iovec* out) {
    int n = 0;
    size_t at = 0;
    for (uint32_t i = 0; i < list.count && len > 0; ++i) {
        const size_t part = static_cast<size_t>(list.parts[i].len);
        if (offset < at + part) {
            const size_t skip = offset > at ? offset - at : 0;
            const size_t take = part - skip < len ? part - skip : len;
            out[n++] = {reinterpret_cast<void*>(static_cast<uintptr_t>(list.parts[i].base + skip)),
                        take};
            offset += take;
            len -= take;
        }
        at += part;
    }
    return n;
}

// --- the client's side ------------------------------------------------------

Requester::~Requester() { Unmap(r_); }

int Requester::Create() { return region::Create(&r_); }

bool Requester::Post(const iovec* parts, int count, size_t len, size_t cap, uint32_t pulses,
                     int priority) {
    const uint32_t seq = ++seq_;
    Gather(r_->request, len, parts, count);
    r_->req = RequestHead{seq, static_cast<uint32_t>(len), static_cast<uint32_t>(cap), pulses,
                          static_cast<uint32_t>(priority)};
    cpu_ = CurrentCpu();
    r_->client.cpu.store(cpu_, std::memory_order_relaxed);
    r_->client.req_seq.store(seq, std::memory_order_release);
    // Publish, then look: pairs with the server's unwatch-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return r_->server.watching.load(std::memory_order_relaxed) == 0;
}

bool Requester::Answered() const {
    return r_->server.rep_seq.load(std::memory_order_acquire) == seq_;
}

bool Requester::Spin(bool rang, uint64_t deadline_ns) {
    const uint64_t worth = answer_.Worth(kYieldSlackNs);
    if (rang || worth == 0) return false;
    // Spinning pays only when the server runs elsewhere meanwhile; else,
    // and now and then anyway, the CPU goes to whoever else may run here
    // (other clients of the same server, often, which it waits for too).
    const bool spin = CanSpin() && r_->server.cpu.load(std::memory_order_relaxed) != cpu_;
    const uint64_t from = NowNs();
    const uint64_t until =
        deadline_ns != 0 && deadline_ns < from + worth ? deadline_ns : from + worth;
    uint64_t turn = from + kPauseNs;
    for (int i = 0;; ++i) {
        if (Answered()) return true;
        if (!spin || (i & 63) == 63) {
            const uint64_t now = NowNs();
            if (now > until) return false;
            if (!spin || now > turn) {
                sched_yield();
                turn = now + kYieldEveryNs;
            }
        }
        Pause();
    }
}

void Requester::Sleep() {
    r_->client.sleeping.store(kAsleep, std::memory_order_relaxed);
    // Say so, then look: pairs with the server's answer-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Requester::Wake() {
    uint32_t asleep = kAsleep;  // but a client that gave up stays gone
    r_->client.sleeping.compare_exchange_strong(asleep, kAwake, std::memory_order_relaxed);
}

bool Requester::TakeAnswer(const iovec* reply, int count, size_t cap, int* result, size_t* extent,
                           size_t* full) {
    ReplyHead head;
    memcpy(&head, &r_->rep, sizeof head);
    if (head.seq != seq_ || (head.kind != kReply && head.kind != kError) || head.len > kDataMax ||
        head.written > cap) {
        errno = ESRCH;
        return false;
    }
    *extent = offered_reply_ ? head.written : 0;
    *full = head.kind == kReply ? head.full : SIZE_MAX;
    if (head.kind == kError) {
        *result = head.value == 0 ? 0 : -1;
        if (head.value != 0) errno = head.value > 0 ? head.value : EIO;
        return true;
    }
    const size_t len = head.len < cap ? head.len : cap;
    Scatter(r_->reply, len, reply, count);
    if (len > *extent) *extent = len;
    *result = head.value;
    return true;
}

bool Requester::OfferMessage(const iovec* parts, int count, size_t total) {
    WriteList(reinterpret_cast<PartList*>(r_->request), parts, count, total);
    return r_->server.reads_directly.load(std::memory_order_relaxed) != 0;
}

void Requester::WithdrawMessage() {
    // No message is this long (kMaxMessageSize), so no list adds up to it.
    reinterpret_cast<PartList*>(r_->request)->total = UINT64_MAX;
}

void Requester::OfferReply(const iovec* parts, int count, size_t cap) {
    if (count == 0) {
        if (offered_reply_) r_->client.reply_offered.store(0, std::memory_order_relaxed);
        offered_reply_ = false;
        return;
    }
    WriteList(&r_->reply_parts, parts, count, cap);
    // Only the list's own page, once it is in use, is touched by the server.
    r_->client.reply_offered.store(1, std::memory_order_release);
    offered_reply_ = true;
}

void Requester::MarkGone() { r_->client.sleeping.store(kGone); }

void Requester::Abandon(int wait_ms) {
    r_->client.sleeping.store(kGone);
    if (!offered_reply_) return;
    // Gone first, then look: a server that began a write before it could
    // see us gone finishes it before we let the buffer go.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint64_t until = NowNs() + static_cast<uint64_t>(wait_ms) * 1000000u;
    while (r_->server.writing.load(std::memory_order_acquire) != 0 && NowNs() < until) {
        const timespec nap{0, 50000};
        nanosleep(&nap, nullptr);
    }
}

// --- the server's side ------------------------------------------------------

Responder::~Responder() { Unmap(r_); }

int Responder::Attach(int fd) {
    r_ = Map(fd);
    return r_ != nullptr ? 0 : -1;
}

bool Responder::Posted() const {
    return r_->client.req_seq.load(std::memory_order_acquire) != taken_;
}

int Responder::PostedPriority() const {
    const uint32_t said = r_->req.priority;
    return static_cast<int>(said < kPriorityMax ? said : kPriorityMax);
}

bool Responder::Peek(Request* out) {
    const uint32_t seq = r_->client.req_seq.load(std::memory_order_acquire);
    RequestHead head;
    memcpy(&head, &r_->req, sizeof head);
    // One request at a time, in order, within the region.
    if (seq != taken_ + 1 || head.seq != seq || head.len > kDataMax || head.cap > 0x7fffffffu ||
        head.priority > kPriorityMax)
        return false;
    *out = Request{head.len, head.cap, head.pulses, static_cast<int>(head.priority)};
    peeked_ = seq;
    TakeOver(this);
    return true;
}

size_t Responder::Take(const Request& rq, void* msg, size_t bytes) {
    taken_ = peeked_;
    const size_t copied = rq.len < bytes ? rq.len : bytes;
    memcpy(msg, r_->request, copied);
    r_->server.cpu.store(CurrentCpu(), std::memory_order_relaxed);
    return copied;
}

const char* Responder::data() const { return r_->request; }

void Responder::Watch() { r_->server.watching.store(1, std::memory_order_relaxed); }

void Responder::Unwatch() {
    r_->server.watching.store(0, std::memory_order_relaxed);
    // Unwatch, then look: pairs with the client's post-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool Responder::UnwatchIfIdle() {
    Unwatch();
    if (!Posted()) return true;
    Watch();
    return false;
}

int Responder::ClientCpu() const { return r_->client.cpu.load(std::memory_order_relaxed); }

Responder::Delivery Responder::Answer(ReplyKind kind, int value, const iovec* data, int count,
                                      size_t len, uint32_t written, uint32_t full) {
    const uint32_t seq = taken_;
    Gather(r_->reply, len, data, count);
    r_->rep = ReplyHead{seq, kind, value, static_cast<uint32_t>(len), written, full};
    HandOver(this);  // what this thread read of the exchange comes before the reply
    r_->server.rep_seq.store(seq, std::memory_order_release);
    // Answer, then look: pairs with the client's sleep-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t client = r_->client.sleeping.load(std::memory_order_relaxed);
    if (client == kAwake) return kDelivered;
    return client == kGone ? kGone : kRing;
}

bool Responder::MessageParts(uint64_t total, PartList* out) const {
    return CheckedList(reinterpret_cast<const PartList*>(r_->request), total, out);
}

bool Responder::ReplyParts(uint64_t cap, PartList* out) const {
    return r_->client.reply_offered.load(std::memory_order_acquire) == 1 &&
           CheckedList(&r_->reply_parts, cap, out);
}

void Responder::SayReadsDirectly() {
    r_->server.reads_directly.store(1, std::memory_order_relaxed);
}

bool Responder::BeginWrite() {
    r_->server.writing.store(1, std::memory_order_relaxed);
    // Say so, then look: pairs with the client's gone-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r_->client.sleeping.load(std::memory_order_relaxed) != kGone) return true;
    EndWrite();
    return false;
}

void Responder::EndWrite() { r_->server.writing.store(0, std::memory_order_release); }

}  // namespace ipc::region
