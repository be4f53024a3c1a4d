// What the benchmarks that fork their own servers share: forking a child
// that dies with the run, a private name directory for the run, pinning
// client and server to two CPUs, cleaning up when the run is stopped by a
// signal, and a reporter that keeps each benchmark's figures for the
// summary printed at the end.
#pragma once

#include <errno.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace forked {

// Signals that end the run; a thread of main's waits for them, so that the
// run cleans up after itself as it does at a normal end.
inline sigset_t Stops() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// The one server or peer running at a time: killed when the run is stopped.
inline std::atomic<pid_t> child{0};

// Runs `body(arg)` in a child process that dies with the run, however the
// run ends.  Returns the child's pid, or -1.
inline pid_t Fork(void (*body)(int), int arg) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The check covers a run that ended before the prctl.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const sigset_t stops = Stops();
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        body(arg);
        _exit(0);
    }
    if (pid > 0) child = pid;
    return pid;
}

inline void Reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    child = 0;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// A private name directory for the run, removed with whatever the servers
// left in it (a killed server leaves its socket and lock files).
class NameDir {
public:
    NameDir() {
        char dir[] = "/tmp/msgkit-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr) path_ = dir;
    }
    NameDir(const NameDir&) = delete;
    NameDir& operator=(const NameDir&) = delete;
    ~NameDir() { Remove(); }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    void Remove() {
        if (ok()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
};

// Points MSGKIT_NAME_DIR at `dir` and starts the thread that, when a stop
// signal comes, kills the child, removes the directory and ends the run
// with that signal.  Call before any other thread starts.
inline void CleanUpOnStop(NameDir& dir) {
    setenv("MSGKIT_NAME_DIR", dir.path().c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only the waiter takes them.
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([&dir, stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        Reap(child.load());
        dir.Remove();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        raise(sig);
    }).detach();
}

// --- pinning ----------------------------------------------------------------

// The CPUs of the run: the first two this process may use.
inline int Cpu(int which) {
    static const std::vector<int> cpus = [] {
        std::vector<int> found;
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE && found.size() < 2; ++c)
            if (CPU_ISSET(c, &set)) found.push_back(c);
        if (found.size() < 2) found.push_back(found.empty() ? 0 : found[0]);
        return found;
    }();
    return cpus[static_cast<size_t>(which)];
}

inline void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Pins the calling thread (and the threads it starts meanwhile) to the
// clients' CPU, the first, for its lifetime.
struct Pinned {
    Pinned() {
        sched_getaffinity(0, sizeof saved, &saved);
        PinTo(Cpu(0));
    }
    ~Pinned() { sched_setaffinity(0, sizeof saved, &saved); }
    cpu_set_t saved;
};

// --- figures ---------------------------------------------------------------

// Keeps each run's time per iteration and its counters (the medians, and
// the other aggregates by name) so that the summary can be printed.
class Collector : public benchmark::ConsoleReporter {
public:
    // In colour only on a terminal, so that a saved run reads as text.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    struct Figure {
        std::string name;       // the run's family and arguments, and what else it was given
        std::string aggregate;  // "median", "max", ...; "" for a single run
        std::string counter;
        double value;
    };
    std::map<std::string, double> seconds;  // by run name: the median, or the single run's figure
    std::set<std::string> medians;
    std::vector<Figure> figures;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration;
            // Keyed by the run's name alone: with repetitions, the median
            // stands for the run, whatever repetition was reported last.
            const std::string name = run.run_name.str();
            if (!single && run.aggregate_name == "median") {
                seconds[name] = run.GetAdjustedRealTime();
                medians.insert(name);
            } else if (single && medians.count(name) == 0) {
                seconds[name] = run.GetAdjustedRealTime();
            }
            for (const auto& [counter, value] : run.counters)
                figures.push_back(
                    {run.run_name.str(), single ? "" : run.aggregate_name, counter, value.value});
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// True when benchmark `name` is `prefix` or one of its runs ("prefix/...").
inline bool Named(const std::string& name, const std::string& prefix) {
    return name.rfind(prefix, 0) == 0 &&
           (name.size() == prefix.size() || name[prefix.size()] == '/');
}

// The median time per iteration of the first benchmark whose name starts
// with `prefix`, or 0.
inline double Find(const Collector& c, const std::string& prefix) {
    for (const auto& [name, t] : c.seconds)
        if (name.rfind(prefix, 0) == 0) return t;
    return 0;
}

// Counter `counter` of benchmark `name` (see Named) in aggregate
// `aggregate` ("median", "max"; a run without repetitions has only its own
// figure, taken for any aggregate); -1 when there is none.
inline double Counter(const Collector& c, const std::string& name, const std::string& aggregate,
                      const std::string& counter) {
    for (const std::string& a : {aggregate, std::string()})
        for (const auto& f : c.figures)
            if (f.aggregate == a && f.counter == counter && Named(f.name, name)) return f.value;
    return -1;
}

}  // namespace forked
