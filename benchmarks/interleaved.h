// How the benchmarks run unless the command line chooses otherwise: short
// repetitions, interleaved, so that drift of the machine hits every
// benchmark of a run alike.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Initializes Google Benchmark with `repetitions` of `min_time` seconds
// each, interleaved and reported as aggregates.  False when the command
// line holds arguments it does not know.
inline bool InitializeInterleaved(int* argc, char*** argv, const char* repetitions,
                                  const char* min_time) {
    static std::vector<char*> args;
    static std::string reps, time;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.assign(*argv, *argv + *argc);
    reps = std::string("--benchmark_repetitions=") + repetitions;
    time = std::string("--benchmark_min_time=") + min_time;
    bool chosen = false;
    for (int i = 1; i < *argc; ++i)
        chosen = chosen || strncmp((*argv)[i], "--benchmark_repetitions", 23) == 0;
    if (!chosen)
        for (char* a : {&reps[0], &time[0], interleave, aggregates}) args.push_back(a);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    *argc = count;
    *argv = args.data();
    return !benchmark::ReportUnrecognizedArguments(*argc, *argv);
}
