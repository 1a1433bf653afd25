#ifndef BENCH_MAIN_H
#define BENCH_MAIN_H

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <functional>

// What a benchmark adds to the frame that every benchmark's main() shares.
struct bench_steps_t
{
    // Where the run's results go; nullptr: the console.
    benchmark::BenchmarkReporter *reporter = nullptr;
    // Once the flags are read, with the arguments left: the benchmark's own set-up. Its exit code ends the
    // program; 0 goes on.
    std::function<int(int argc, char **argv)> prepare = {};
    // After the run: the ratios to the baselines measured in it, and the clean-up.
    std::function<void()> report = {};
    // The benchmark takes arguments of its own (a file), which are then no unknown flags.
    bool ownArguments = false;
};

// The frame: an application for the benchmarks that need an event loop, Google Benchmark's flags (an unknown one
// ends with exit 1), the set-up, the run and the report.
inline int benchMain(int argc, char **argv, const bench_steps_t &steps = {})
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!steps.ownArguments && benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (steps.prepare)
        if (const int code = steps.prepare(argc, argv))
            return code;
    if (steps.reporter)
        benchmark::RunSpecifiedBenchmarks(steps.reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    if (steps.report)
        steps.report();
    benchmark::Shutdown();
    return 0;
}

#endif
