// Timers that deliver an event at each expiry, run by one thread of the
// layer's own that blocks every signal.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "priority.h"
#include "state.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// The limit counts stored timers, armed or not, so with 1024 of them timer_create fails with
// EAGAIN until one is deleted.
constexpr int kMaxTimers = 1024;

// Entries are stored disarmed by timer_create and armed by timer_settime. The next field has
// meaning only while armed is true, and a zero interval makes the timer fire once.
struct Timer {
    sigevent event;
    bool armed = false;
    Clock::time_point next;
    Clock::duration interval{};
};

// State shared by the API calls and the timer thread, which take mu before touching the other
// fields. The condition is signalled when timer_settime or timer_delete changes what the thread
// may be waiting for.
struct Timers {
    std::mutex mu;
    std::condition_variable changed;
    std::map<int, Timer> timers;
    int next_id = 1;
    bool running = false;
};

Timers& T();

// A forked child has no timer thread and owns none of its parent's timers.
void AfterForkInChild() {
    Timers& t = T();
    // A parent thread that held mu at the fork does not exist in the child to unlock it, so both
    // objects are built anew in place, without destroying the old ones. Clearing running lets the
    // child's next timer_create start a thread of its own.
    new (&t.mu) std::mutex();
    new (&t.changed) std::condition_variable();
    t.timers.clear();
    t.running = false;
}

Timers& T() {
    static Timers* t = [] {
        auto* timers = new Timers;  // lives until exit: the thread may still run
        pthread_atfork(nullptr, nullptr, AfterForkInChild);
        return timers;
    }();
    return *t;
}

// Run calls this without mu, on a copy of the event. The signal goes to the whole process, and as
// the timer thread blocks signals, another thread takes it. Results are not checked, so an event
// that cannot be delivered is dropped.
void Fire(const sigevent& ev) {
    if (ev.sigev_notify == SIGEV_PULSE)
        detail::SendPulse(ev.sigev_coid, ev.sigev_priority, ev.sigev_code, ev.sigev_value.sival_int,
                          ev.sigev_priority);
    else if (ev.sigev_notify == SIGEV_SIGNAL)
        kill(getpid(), ev.sigev_signo);
}

void Run() {
    Timers& t = T();
    std::unique_lock<std::mutex> lock(t.mu);
    for (;;) {
        // The maximum time point stands for no armed timer. After either wait the loop starts over
        // instead of firing, because the wake may be spurious or the timers may have changed while
        // the wait had released mu.
        Clock::time_point earliest = Clock::time_point::max();
        for (auto& [id, timer] : t.timers)
            if (timer.armed && timer.next < earliest) earliest = timer.next;
        if (earliest == Clock::time_point::max()) {
            t.changed.wait(lock);
            continue;
        }
        if (Clock::now() < earliest) {
            t.changed.wait_until(lock, earliest);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // Events are copied here and sent after mu is released, so a slow send does not hold up
        // the API calls. An event already gathered can therefore still arrive after timer_delete
        // has returned.
        std::vector<sigevent> due;
        for (auto& [id, timer] : t.timers) {
            if (!timer.armed || timer.next > now) continue;
            due.push_back(timer.event);
            if (timer.interval.count() == 0) {
                timer.armed = false;
            } else {
                // Expiries missed while the thread was late are not made up.
                while (timer.next <= now) timer.next += timer.interval;
            }
        }
        lock.unlock();
        for (auto& ev : due) Fire(ev);
        lock.lock();
    }
}

// The caller holds mu, which guards running and keeps the new thread waiting at its first lock
// until timer_create lets go.
void StartThread() {
    Timers& t = T();
    if (t.running) return;
    // The thread inherits a full mask: signals stay with the program's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(Run).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    t.running = true;
}

Clock::duration ToDuration(const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool Valid(const timespec& ts) {
    return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000L;
}

}  // namespace

int timer_create(clockid_t clock_id, const sigevent* event, timer_t* timerid) {
    if (clock_id != CLOCK_REALTIME && clock_id != CLOCK_MONOTONIC) {
        errno = EINVAL;
        return -1;
    }
    if (event == nullptr || timerid == nullptr ||
        (event->sigev_notify != SIGEV_PULSE && event->sigev_notify != SIGEV_SIGNAL) ||
        (event->sigev_notify == SIGEV_SIGNAL &&
         (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX))) {
        errno = EINVAL;
        return -1;
    }
    Timers& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.timers.size() >= static_cast<size_t>(kMaxTimers)) {
        errno = EAGAIN;
        return -1;
    }
    try {
        // The thread comes before the entry, so when it cannot be started the call fails without
        // leaving a timer behind.
        StartThread();
    } catch (...) {
        errno = EAGAIN;
        return -1;
    }
    // Ids still in the map are skipped, so a new timer cannot overwrite a live one.
    while (t.timers.count(t.next_id) != 0 || t.next_id <= 0)
        t.next_id = t.next_id <= 0 ? 1 : t.next_id + 1;
    const int id = t.next_id++;
    Timer timer;
    timer.event = *event;
    // The timer thread sends for its creator: -1 is the creator's priority
    // now, and the pulse lends what it names.
    if (timer.event.sigev_notify == SIGEV_PULSE && timer.event.sigev_priority == -1)
        timer.event.sigev_priority = static_cast<int16_t>(priority::Own());
    // No wake-up is needed: the timer is still disarmed and gives the thread nothing to wait for.
    t.timers[id] = timer;
    *timerid = id;
    return 0;
}

int timer_settime(timer_t timerid, int flags, const struct ::itimerspec* value,
                  struct ::itimerspec* ovalue) {
    if (value == nullptr || !Valid(value->it_value) || !Valid(value->it_interval)) {
        errno = EINVAL;
        return -1;
    }
    Timers& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.timers.find(timerid);
    if (it == t.timers.end()) {
        errno = EINVAL;
        return -1;
    }
    Timer& timer = it->second;
    const Clock::time_point now = Clock::now();
    if (ovalue != nullptr) {
        *ovalue = {};
        if (timer.armed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(timer.next - now);
            // An armed timer reports at least 1 ns, since a zero it_value would read as disarmed
            // even when the expiry is merely overdue.
            const long long ns = left.count() > 0 ? left.count() : 1;
            ovalue->it_value.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            ovalue->it_value.tv_nsec = static_cast<long>(ns % 1000000000LL);
        }
        const auto iv =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timer.interval).count();
        ovalue->it_interval.tv_sec = static_cast<time_t>(iv / 1000000000LL);
        ovalue->it_interval.tv_nsec = static_cast<long>(iv % 1000000000LL);
    }
    const bool disarm = value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0;
    timer.armed = !disarm;
    timer.interval = ToDuration(value->it_interval);
    if (!disarm) {
        Clock::duration first = ToDuration(value->it_value);
        if (flags & TIMER_ABSTIME) {
            timespec rt;
            clock_gettime(CLOCK_REALTIME, &rt);
            first -= ToDuration(rt);
            // An absolute time already past becomes a zero delay, so the timer is due at once.
            if (first.count() < 0) first = Clock::duration::zero();
        }
        timer.next = now + first;
    }
    // The thread may be sleeping towards a later expiry: if it waits for one 10 s away and this
    // timer is due in 1 s, it must wake to choose again.
    t.changed.notify_all();
    return 0;
}

int timer_delete(timer_t timerid) {
    Timers& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.timers.erase(timerid) == 0) {
        errno = EINVAL;
        return -1;
    }
    t.changed.notify_all();
    return 0;
}

}  // namespace ipc
