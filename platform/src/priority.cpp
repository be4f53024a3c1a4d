#include "priority.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace ipc::priority {

namespace {

std::atomic<unsigned> generation{1};

int FromKernel(int* policy, sched_param* param) {
    *policy = sched_getscheduler(0);
    if (*policy == -1 || sched_getparam(0, param) == -1) {
        *policy = SCHED_OTHER;
        param->sched_priority = 0;
    }
    const int base = *policy & ~SCHED_RESET_ON_FORK;
    return base == SCHED_FIFO || base == SCHED_RR ? param->sched_priority : 0;
}

struct Cached {
    unsigned seen = 0;
    int priority = 0;
};
thread_local Cached cached;

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A receiving thread's own scheduling and the level it runs at now.
struct Lent {
    bool raised = false;  // it runs at `level`, not at its own
    int level = 0;
    int own_policy = SCHED_OTHER;
    sched_param own_param{};
    int own = 0;
    unsigned own_seen = 0;   // the generation `own` was read at
    int cap = 0;             // the highest it was let have of late,
    uint64_t cap_until = 0;  // until then
};
thread_local Lent lent;

// After a refusal the kernel is asked again only this much later, so that a
// server without the right pays no system call per message.
constexpr uint64_t kRetryNs = 1000000000;

void RunAt(int target) {
    Lent& l = lent;
    if (!l.raised) {
        if (target <= 0) return;
        // Its own scheduling may have changed since it was last read.
        const unsigned gen = generation.load(std::memory_order_relaxed);
        if (l.own_seen != gen) {
            l.own = FromKernel(&l.own_policy, &l.own_param);
            l.own_seen = gen;
        }
        if (target <= l.own) return;
    }
    if (target <= l.own) {
        // Back to its own; lowering is always allowed.
        if (sched_setscheduler(0, l.own_policy, &l.own_param) == 0) {
            l.raised = false;
            Changed();  // its sends say so
            l.own_seen = generation.load(std::memory_order_relaxed);
        }
        return;
    }
    // What the kernel let it have of late bounds what it asks for.
    if (l.cap_until != 0 && NowNs() < l.cap_until) target = std::min(target, l.cap);
    if (target <= l.own || (l.raised && l.level == target)) {
        if (l.raised && target <= l.own) RunAt(0);
        return;
    }
    const int policy = SCHED_FIFO | (l.own_policy & SCHED_RESET_ON_FORK);
    sched_param p{target};
    int r = sched_setscheduler(0, policy, &p);
    if (r == -1 && errno == EPERM) {
        // Without CAP_SYS_NICE: as high as RLIMIT_RTPRIO lets it, and no
        // higher for a while.
        rlimit rt{};
        const bool limited =
            getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur < static_cast<rlim_t>(target);
        l.cap = limited ? static_cast<int>(rt.rlim_cur) : l.own;
        l.cap_until = NowNs() + kRetryNs;
        if (l.cap > l.own && (!l.raised || l.level != l.cap)) {
            p.sched_priority = l.cap;
            r = sched_setscheduler(0, policy, &p);
        } else if (l.raised && l.cap > l.own) {
            return;  // it runs at its cap already
        }
    }
    if (r == 0) {
        l.raised = true;
        l.level = p.sched_priority;
        Changed();
    } else if (l.raised) {
        RunAt(0);  // refused: back at its own rather than at an older priority
    }
}

}  // namespace

int Own() {
    const unsigned gen = generation.load(std::memory_order_relaxed);
    if (cached.seen != gen) {
        int policy;
        sched_param param;
        cached.priority = FromKernel(&policy, &param);
        cached.seen = gen;
    }
    return cached.priority;
}

int Fresh() {
    int policy;
    sched_param param;
    cached.priority = FromKernel(&policy, &param);
    cached.seen = generation.load(std::memory_order_relaxed);
    return cached.priority;
}

void Changed() { generation.fetch_add(1, std::memory_order_relaxed); }

void WaitAt(int ceiling) { RunAt(ceiling); }

void ServeAt(int lend) { RunAt(lend); }

namespace {
thread_local int took_lend = 0;
thread_local int took_priority = 0;
}  // namespace

void Took(int lend, int priority) {
    took_lend = lend;
    took_priority = priority;
}

int TookLend() { return took_lend; }

int TookPriority() { return took_priority; }

}  // namespace ipc::priority
