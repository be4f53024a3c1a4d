// Priorities: how a thread's Linux scheduling maps to the platform's
// numbers, what a sender says of itself, and a server thread that runs at
// the priority of what it serves.
//
// The mapping: SCHED_FIFO or SCHED_RR priority p is p (1..99); every other
// policy is 0, below every real-time priority.
#pragma once

#include <stdint.h>

namespace ipc::priority {

constexpr int kMax = 99;

// The calling thread's priority now.  Cached per thread: a sender reads it
// at every send, and a system call there would cost as much as the fast
// path's round trip.  The cache is read again after anything in this
// process changed a thread's scheduling through the platform or through
// the calls below (see Changed), and by Fresh.
int Own();
// As Own, but read from the kernel (and the cache with it): for paths that
// make system calls anyway.
int Fresh();
// Says that a thread's scheduling changed: every thread reads its own
// again at its next send.
void Changed();

// The receiving side.  A receiving thread waits at `ceiling` (the highest
// priority it served on that channel of late: its next message is likely
// as urgent, and it must already run at that priority to see it while a
// lower real-time thread hogs its CPU); once it holds what it serves it
// runs at the higher of its own scheduling and `lend` (0: its own).  A
// thread that may not raise itself (no CAP_SYS_NICE, RLIMIT_RTPRIO too
// low) stays at its own and tries again only a while later.
void WaitAt(int ceiling);
void ServeAt(int lend);

// What the message or pulse a receive took on this thread lends the
// thread that serves it (0: nothing) and its priority; set by whatever
// took it.
void Took(int lend, int priority);
int TookLend();
int TookPriority();

}  // namespace ipc::priority
