// amSleep against the plain polling loop it replaces: processor time per wall
// time while the thread is idle, and how soon a call queued from another thread
// runs during the wait.
#include "bench_main.h"
#include "smoke.h"
#include "utility_t.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The loop as a polling implementation would write it.
void pollingSleep(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

template<void (*Sleep)(int)>
void cpuPerWall(benchmark::State &state)
{
    const int milliseconds = int(state.range(0));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double before = processCpuSeconds();
        Sleep(milliseconds);
        cpu += processCpuSeconds() - before;
        wall += double(clock.nsecsElapsed()) * 1e-9;
    }
    state.counters["cpu_per_wall_pct"] = 100.0 * cpu / wall;
}

// A call queued from another thread 100 ms into a 300 ms wait: how long until it runs.
template<void (*Sleep)(int)>
void queuedCallLatency(benchmark::State &state)
{
    QObject receiver;
    double totalUs = 0;
    double worstUs = 0;
    for (auto _ : state) {
        std::atomic<qint64> postedAt{0};
        qint64 ranAt = 0;
        QElapsedTimer clock;
        clock.start();
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            postedAt = clock.nsecsElapsed();
            QMetaObject::invokeMethod(
                &receiver, [&] { ranAt = clock.nsecsElapsed(); }, Qt::QueuedConnection);
        });
        Sleep(300);
        poster.join();
        const double us = double(ranAt - postedAt.load()) / 1000.0;
        totalUs += us;
        worstUs = std::max(worstUs, us);
    }
    state.counters["latency_us_mean"] = totalUs / double(state.iterations());
    state.counters["latency_us_worst"] = worstUs;
}

void amSleep(int ms) { utility::utility_t::amSleep(ms); }

BENCHMARK_TEMPLATE(cpuPerWall, pollingSleep)
    ->Name("baseline_polling/cpu_per_wall")
    ->Arg(benchAmount(1000, 100))
    ->Iterations(benchIterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(cpuPerWall, amSleep)
    ->Name("amSleep/cpu_per_wall")
    ->Arg(benchAmount(1000, 100))
    ->Iterations(benchIterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(queuedCallLatency, pollingSleep)
    ->Name("baseline_polling/queued_call_latency")
    ->Iterations(benchIterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(queuedCallLatency, amSleep)
    ->Name("amSleep/queued_call_latency")
    ->Iterations(benchIterations(5))
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return benchMain(argc, argv); }
