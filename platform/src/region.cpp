#include "region.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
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
    if (ftruncate(fd, static_cast<off_t>(FileSize())) == -1 || fcntl(fd, F_ADD_SEALS, kSeals) == -1) {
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

uint32_t SpinBudget::Next(bool hint) {
    // A peer that spins now answers within a few microseconds if it answers
    // fast at all; unless that keeps failing, give it the chance.
    const uint32_t hinted = hint && missed_ < 8 ? probe_ns_ : 0;
    if (ns_ > 0) return ns_ > hinted ? ns_ : hinted;
    if (++idle_ % probe_every_ == 0) return probe_ns_;
    return hinted;
}

void SpinBudget::Paid() {
    idle_ = 0;
    missed_ = 0;
    ns_ = ns_ == 0 ? 2000 : (ns_ * 2 > kMaxNs ? kMaxNs : ns_ * 2);
}

void SpinBudget::Wasted() {
    ns_ /= 4;
    if (ns_ < 1000) ns_ = 0;
    if (missed_ < 8) ++missed_;
}

}  // namespace ipc::region
