// The calls that change a thread's scheduling, seen by the platform: a
// sender's priority is cached per thread (reading it from the kernel at
// every send would double the fast path's round trip), and these tell the
// cache to read it again.  Each does what the C library's does.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "priority.h"

namespace {

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int Syscall(long r) {
    if (r == -1) return -1;
    ipc::priority::Changed();
    return static_cast<int>(r);
}

}  // namespace

extern "C" {

int sched_setscheduler(pid_t pid, int policy, const sched_param* param) {
    return Syscall(syscall(SYS_sched_setscheduler, pid, policy, param));
}

int sched_setparam(pid_t pid, const sched_param* param) {
    return Syscall(syscall(SYS_sched_setparam, pid, param));
}

int pthread_setschedparam(pthread_t thread, int policy, const sched_param* param) {
    using Fn = int (*)(pthread_t, int, const sched_param*);
    static const Fn next = Next<Fn>("pthread_setschedparam");
    if (next == nullptr) return ENOSYS;
    const int r = next(thread, policy, param);
    if (r == 0) ipc::priority::Changed();
    return r;
}

int pthread_setschedprio(pthread_t thread, int prio) {
    using Fn = int (*)(pthread_t, int);
    static const Fn next = Next<Fn>("pthread_setschedprio");
    if (next == nullptr) return ENOSYS;
    const int r = next(thread, prio);
    if (r == 0) ipc::priority::Changed();
    return r;
}

}  // extern "C"
