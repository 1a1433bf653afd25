#ifndef BENCH_SMOKE_H
#define BENCH_SMOKE_H

#include <cstdlib>
#include <cstring>

// LOCK_BENCH_SMOKE=1, as `ctest -L bench` sets it: every benchmark runs once,
// with the least work that still takes its path, to show that it builds and
// runs; its figures mean nothing then. Read from the environment because the
// benchmarks are registered before main() runs.
inline bool benchSmoke()
{
    static const bool on = [] {
        const char *value = std::getenv("LOCK_BENCH_SMOKE");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return on;
}

// The figure's own amount of work, or the smoke run's.
template<typename T>
T benchAmount(T full, T smoke)
{
    return benchSmoke() ? smoke : full;
}

// A benchmark's minimum time and its fixed iterations, cut to one pass in the smoke run.
inline double benchMinTime(double seconds) { return benchAmount(seconds, 0.001); }
inline int benchIterations(int iterations) { return benchAmount(iterations, 1); }

#endif
