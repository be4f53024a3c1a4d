// threaded-client: calls the running "sample" server from several threads
// at once.  Each thread opens a connection of its own (ISample, like every
// proxy, holds one connection and its last result, so threads do not share
// one), sends InOut requests and checks each answer, then sends one
// Delayed request: the server answers those at its next timer tick, so the
// threads wait side by side, not one after another.
//   threaded-client [THREADS [CALLS]]   (default 4 threads, 100 calls each)
#include <err.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <msgkit/sample/ISample.h>

namespace {

constexpr int kStep = 100;  // the sample server's default step (-p)

// One thread's work; returns the number of wrong or failed answers.
int Calls(int thread, int calls) {
    ISample sample;
    if (sample.Open() == -1) {
        warn("thread %d: cannot open '%s'", thread, sample.name);
        return calls + 1;
    }
    int wrong = 0;
    for (int i = 0; i < calls; ++i) {
        const int value = thread * 1000 + i;
        int answer = 0;
        if (sample.InOut(value, &answer) != 0 || answer != value + kStep) ++wrong;
    }
    int delayed = 0;
    if (sample.Delayed(thread, &delayed) != 0 || delayed != thread + kStep) ++wrong;
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int calls = argc > 2 ? atoi(argv[2]) : 100;
    if (argc > 3 || threads < 1 || threads > 64 || calls < 0)
        errx(2, "usage: threaded-client [THREADS [CALLS]]");

    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, calls, &wrong] { wrong += Calls(t, calls); });
    for (std::thread& worker : workers) worker.join();
    if (wrong != 0) errx(1, "%d of the answers were wrong or missing", wrong.load());
    printf("%d threads made %d calls each and one delayed call: every answer right\n", threads,
           calls);
    return 0;
}
