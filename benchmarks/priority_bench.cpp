// A real-time client's round trip to a server that works 100 us per
// request, while a real-time CPU hog of lower priority runs on the
// server's CPU (argument 1) or not (argument 0): the server runs at the
// client's priority while it serves it, so the hog costs the client little.
// The baseline is the same server on a channel whose receivers keep their
// own priority (_NTO_CHF_FIXED_PRIORITY, argument 1 of the second pair):
// what a server that inherits nothing gives.  The client runs at
// SCHED_FIFO 80 on the first CPU, the server (SCHED_OTHER) and the hog
// (SCHED_FIFO 50) on the second.  Needs root or RLIMIT_RTPRIO of 80.
// Prints each case's p99 and the ratio with the hog to without it.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "forked.h"
#include "interleaved.h"

namespace {

using forked::Cpu;
using forked::Fork;
using forked::PinTo;
using forked::Reap;

constexpr uint64_t kWorkNs = 100000;
constexpr int kRoundTrips = 2000;

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool RunAt(int policy, int priority) {
    const sched_param p{priority};
    return sched_setscheduler(0, policy, &p) == 0;
}

// The server: 100 us of work per request, then the reply.  `fixed`: its
// channel lends nothing.
void Serve(int fixed) {
    PinTo(Cpu(1));
    RunAt(SCHED_OTHER, 0);
    ipc::name_attach_t* a =
        ipc::name_attach(nullptr, "prio", fixed ? ipc::_NTO_CHF_FIXED_PRIORITY : 0);
    if (a == nullptr) return;
    for (;;) {
        char buf[64];
        const int rcvid = ipc::MsgReceive(a->chid, buf, sizeof buf, nullptr);
        if (rcvid <= 0) continue;
        const uint64_t until = NowNs() + kWorkNs;
        while (NowNs() < until) {
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}

void Hog(int) {
    PinTo(Cpu(1));
    if (!RunAt(SCHED_FIFO, 50)) return;
    for (volatile uint64_t n = 0;; n = n + 1) {
    }
}

// Arguments: the hog runs (1) or not (0); the channel lends nothing (1).
void BM_RealTimeRoundTrip(benchmark::State& state) {
    const bool hog = state.range(0) != 0, fixed = state.range(1) != 0;
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    PinTo(Cpu(0));
    const pid_t server = Fork(Serve, fixed ? 1 : 0);
    int coid = -1;
    for (int tries = 0; tries < 2000 && coid == -1; ++tries) {
        coid = ipc::name_open("prio", 0);
        if (coid == -1) {
            const timespec nap{0, 1000000};
            nanosleep(&nap, nullptr);
        }
    }
    pid_t hogger = -1;
    if (coid == -1) {
        state.SkipWithError("no server");
    } else if (!RunAt(SCHED_FIFO, 80)) {
        state.SkipWithError("needs root or RLIMIT_RTPRIO of 80");
    } else {
        // The server is at its receive before the hog takes its CPU.
        char msg[8] = {};
        ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0);
        if (hog) hogger = Fork(Hog, 0);
        std::vector<double> us;
        us.reserve(kRoundTrips);
        for (auto _ : state) {
            const uint64_t start = NowNs();
            if (ipc::MsgSend(coid, msg, sizeof msg, nullptr, 0) != 0) {
                state.SkipWithError("send failed");
                break;
            }
            us.push_back(static_cast<double>(NowNs() - start) / 1e3);
        }
        if (!us.empty()) {
            std::sort(us.begin(), us.end());
            state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
            state.counters["p50_us"] = us[us.size() / 2];
            state.counters["max_us"] = us.back();
        }
    }
    RunAt(SCHED_OTHER, 0);
    if (hogger > 0) Reap(hogger);
    if (coid != -1) ipc::name_close(coid);
    Reap(server);
    sched_setaffinity(0, sizeof saved, &saved);
}

BENCHMARK(BM_RealTimeRoundTrip)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(kRoundTrips)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    forked::NameDir dir;
    if (!dir.ok()) {
        perror("mkdtemp");
        return 1;
    }
    forked::CleanUpOnStop(dir);
    if (!InitializeInterleaved(&argc, &argv, "5", "0.1")) return 1;
    forked::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const auto p99 = [&](const char* args) {
        return forked::Counter(collector, std::string("BM_RealTimeRoundTrip/") + args, "median",
                               "p99_us");
    };
    printf(
        "\nSCHED_FIFO 80 client, server working 100 us per request (p99 round trip, medians of the "
        "repetitions, us):\n");
    const auto worst = [&](const char* args) {
        return forked::Counter(collector, std::string("BM_RealTimeRoundTrip/") + args, "median",
                               "max_us");
    };
    const auto mean = [&](const char* args) {
        return forked::Find(collector, std::string("BM_RealTimeRoundTrip/") + args + "/") / 1e3;
    };
    const double lent = p99("0/0"), lent_hog = p99("1/0"), own = p99("0/1"), own_hog = p99("1/1");
    printf(
        "  server inherits the client's priority: p99 %.1f alone, %.1f beside a SCHED_FIFO 50 hog",
        lent, lent_hog);
    if (lent > 0 && lent_hog > 0) printf(": %.2f x (bar: <= 3)", lent_hog / lent);
    printf("; mean %.1f and %.1f, worst %.0f and %.0f\n", mean("0/0"), mean("1/0"), worst("0/0"),
           worst("1/0"));
    printf("  server keeps its own priority:        p99 %.1f alone, %.1f beside the hog", own,
           own_hog);
    if (own > 0 && own_hog > 0) printf(": %.2f x", own_hog / own);
    printf("; mean %.1f and %.1f, worst %.0f and %.0f\n", mean("0/1"), mean("1/1"), worst("0/1"),
           worst("1/1"));
    return 0;
}
