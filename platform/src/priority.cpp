#include "priority.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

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
    unsigned own_seen = 0;  // the generation `own` was read at
    uint64_t refused_until = 0;  // a raise was refused: none is tried before then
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
    if (l.raised && l.level == target) return;
    if (l.refused_until != 0 && NowNs() < l.refused_until) return;
    const sched_param p{target};
    if (sched_setscheduler(0, SCHED_FIFO | (l.own_policy & SCHED_RESET_ON_FORK), &p) == 0) {
        l.raised = true;
        l.level = target;
        l.refused_until = 0;
        Changed();
    } else if (errno == EPERM) {
        l.refused_until = NowNs() + kRetryNs;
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
