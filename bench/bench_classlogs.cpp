#include "bench_main.h"

#include <classlogs.h>

#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using utility::logs::classlogs;
using utility::logs::LogLevel;

namespace {

const QString message = QStringLiteral("[Lock engine] Value is 1 for locker item 0/1/42");
const QString function = QStringLiteral("onRealtimeChangeItem");
const QString file = QStringLiteral("server/lock/lock/lock_t");

// The cheapest possible log service: the same virtual call, doing nothing.
class empty_log_t : public classlogs
{
public:
    void log_asynch(const QString &, LogLevel, const QString &, const QString &, unsigned int) override { }
    void flush() override { }
};

std::unique_ptr<QTemporaryDir> tempDir;

constexpr std::size_t fileSizeMB = 64;
constexpr std::size_t rotatedFiles = 1;

classlogs *serviceWritingTo(const char *name, unsigned int levelFile, bool bounded = true)
{
    utility::logs::classlogs_config config;
    config.toStderr = false;
    config.filePath = tempDir->filePath(QString::fromLatin1(name));
    config.levelFile = levelFile;
    config.maxFileSizeMB = fileSizeMB;
    config.maxFiles = rotatedFiles;
    if (!bounded) {
        config.maxQueuedRecords = 0;
        config.maxQueuedBytes = 0;
    }
    return classlogs::createInstance(config);
}

// A line of /proc/self/status, in kB ("VmRSS", "VmHWM"); 0 when unreadable.
long statusKB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field + ':') {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Peak resident memory gained while a flood runs: freed memory goes back to the system and the
// kernel's high-water mark restarts at the current figure before the flood.
class rss_peak_t
{
public:
    rss_peak_t()
    {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = statusKB("VmRSS");
    }

    double grownMB() const { return double(std::max(0L, statusKB("VmHWM") - m_start)) / 1024; }

private:
    long m_start = 0;
};

// Records of one flood, spread over the producers.
constexpr int floodRecords = 200000;

// Each producer builds and logs its share of the flood, as the engine builds its messages with
// arg(); returns when all have handed over their records.
void flood(int producers, const std::function<void(const QString &)> &logOne)
{
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&logOne, share = floodRecords / producers] {
            for (int i = 0; i < share; ++i)
                logOne(QStringLiteral("[Lock engine] Value is %1 for locker item 0/1/42").arg(i));
        });
    for (std::thread &thread : threads)
        thread.join();
}

// Records/s end to end (handed over and written) and the memory a flood takes.
void floodThroughService(benchmark::State &state, bool bounded)
{
    const int producers = int(state.range(0));
    // A new service each time, so its queue's memory counts in the peak.
    classlogs::destroyInstance();
    const rss_peak_t rss;
    classlogs *service =
        serviceWritingTo(bounded ? "flood-bounded.log" : "flood-unbounded.log", LogLevel::Trace, bounded);
    for (auto _ : state) {
        flood(producers,
              [service](const QString &text) { service->log_asynch(text, LogLevel::Info, function, file, 42); });
        service->flush();
    }
    state.SetItemsProcessed(state.iterations() * floodRecords);
    state.counters["peak_rss_MB"] = rss.grownMB();
    state.counters["peak_queued"] = double(service->queueStats().peakRecords);
    state.counters["waits"] = double(service->queueStats().waits);
    classlogs::destroyInstance();
}

void flood_classlogs_bounded(benchmark::State &state) { floodThroughService(state, true); }
BENCHMARK(flood_classlogs_bounded)->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void flood_classlogs_unbounded(benchmark::State &state) { floodThroughService(state, false); }
BENCHMARK(flood_classlogs_unbounded)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: spdlog's synchronous logger on the same rotating file sink and line pattern;
// each call converts the caller's strings, as a service built on it would have to.
void flood_spdlog_sync(benchmark::State &state)
{
    const int producers = int(state.range(0));
    const std::string path = tempDir->filePath(QStringLiteral("flood-spdlog.log")).toStdString();
    const rss_peak_t rss;
    auto logger = spdlog::rotating_logger_mt("flood_spdlog_sync", path, fileSizeMB * 1024 * 1024, rotatedFiles);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    logger->set_level(spdlog::level::trace);
    for (auto _ : state) {
        flood(producers, [&logger](const QString &text) {
            const QByteArray utf8 = text.toUtf8();
            const QByteArray where = function.toUtf8();
            const QByteArray source = file.toUtf8();
            logger->info("INFO {} [{} {}:{}]", std::string_view(utf8.constData(), std::size_t(utf8.size())),
                         std::string_view(where.constData(), std::size_t(where.size())),
                         std::string_view(source.constData(), std::size_t(source.size())), 42);
        });
        logger->flush();
    }
    state.SetItemsProcessed(state.iterations() * floodRecords);
    state.counters["peak_rss_MB"] = rss.grownMB();
    spdlog::drop("flood_spdlog_sync");
}
BENCHMARK(flood_spdlog_sync)->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void baseline_empty_virtual_call(benchmark::State &state)
{
    std::unique_ptr<classlogs> service = std::make_unique<empty_log_t>();
    classlogs *target = service.get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        target->log_asynch(message, LogLevel::Info, function, file, 42);
    }
}
BENCHMARK(baseline_empty_virtual_call)->UseRealTime();

void baseline_qstring_copy(benchmark::State &state)
{
    for (auto _ : state) {
        QString copy = message;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(baseline_qstring_copy)->UseRealTime();

void log_below_threshold(benchmark::State &state)
{
    classlogs *service = serviceWritingTo("below.log", LogLevel::Error);
    for (auto _ : state) {
        benchmark::DoNotOptimize(service);
        service->log_asynch(message, LogLevel::Trace, function, file, 42);
    }
    service->flush();
}
BENCHMARK(log_below_threshold)->UseRealTime();

// Hand-over cost seen by the caller while the writer thread writes to the file.
void log_asynch_handover(benchmark::State &state)
{
    classlogs *service = serviceWritingTo("handover.log", LogLevel::Trace);
    for (auto _ : state)
        service->log_asynch(message, LogLevel::Info, function, file, 42);
    state.SetItemsProcessed(state.iterations());
    service->flush();
}
BENCHMARK(log_asynch_handover)->UseRealTime();

// Records written to the file per second, end to end: each iteration hands over
// a batch and waits until the writer has written it.
void log_asynch_written(benchmark::State &state)
{
    constexpr int batch = 1000;
    classlogs *service = serviceWritingTo("written.log", LogLevel::Trace);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            service->log_asynch(message, LogLevel::Info, function, file, 42);
        service->flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(log_asynch_written)->UseRealTime();

// Prints the usual table, then every figure as a ratio to the baselines of the same run.
class ratio_reporter : public benchmark::ConsoleReporter
{
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) { }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With --benchmark_repetitions the median stands for the figure; it comes after the repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            if (run.run_name.args.empty()) {
                nsPerCall[run.run_name.function_name] = run.GetAdjustedRealTime();
                continue;
            }
            flood_figures &f = floods[run.run_name.function_name][run.run_name.args];
            f.recordsPerSecond = counter(run, "items_per_second");
            f.rssMB = counter(run, "peak_rss_MB");
            f.queued = counter(run, "peak_queued");
        }
    }

    void printRatios() const
    {
        const double call =
            nsPerCall.count("baseline_empty_virtual_call") ? nsPerCall.at("baseline_empty_virtual_call") : 0;
        const double copy = nsPerCall.count("baseline_qstring_copy") ? nsPerCall.at("baseline_qstring_copy") : 0;
        if (call <= 0 || copy <= 0)
            return;
        std::printf("\nRatio to the baselines of this run (time per call or record):\n");
        std::printf("%-28s %14s %14s\n", "", "empty virtual", "QString copy");
        for (const char *name : {"log_below_threshold", "log_asynch_handover"})
            if (nsPerCall.count(name))
                std::printf("%-28s %13.2fx %13.2fx\n", name, nsPerCall.at(name) / call, nsPerCall.at(name) / copy);
        if (nsPerCall.count("log_asynch_written")) {
            const double perRecord = nsPerCall.at("log_asynch_written") / 1000;
            std::printf("%-28s %13.2fx %13.2fx\n", "log_asynch_written (each)", perRecord / call, perRecord / copy);
        }
    }

    // Floods against spdlog's synchronous logger with as many producers, of the same run.
    void printFloodRatios() const
    {
        const auto baseline = floods.find("flood_spdlog_sync");
        if (baseline == floods.end())
            return;
        std::printf("\nFloods of %d records, against spdlog's synchronous logger of this run:\n", floodRecords);
        std::printf("%-28s %-12s %12s %10s %12s %12s\n", "", "", "records/s", "ratio", "peak RSS MB", "peak queued");
        for (const char *name : {"flood_spdlog_sync", "flood_classlogs_bounded", "flood_classlogs_unbounded"}) {
            const auto found = floods.find(name);
            if (found == floods.end())
                continue;
            for (const auto &[args, f] : found->second) {
                const auto base = baseline->second.find(args);
                const double ratio = base != baseline->second.end() && base->second.recordsPerSecond > 0
                    ? f.recordsPerSecond / base->second.recordsPerSecond
                    : 0;
                std::printf("%-28s %-12s %12.0f %9.2fx %12.1f %12.0f\n", name, args.c_str(), f.recordsPerSecond, ratio,
                            f.rssMB, f.queued);
            }
        }
    }

private:
    struct flood_figures
    {
        double recordsPerSecond = 0;
        double rssMB = 0;
        double queued = 0;
    };

    static double counter(const Run &run, const char *name)
    {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0 : double(found->second);
    }

    std::map<std::string, double> nsPerCall;
    std::map<std::string, std::map<std::string, flood_figures>> floods;
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    const auto prepare = [](int, char **) {
        tempDir = std::make_unique<QTemporaryDir>();
        return tempDir->isValid() ? 0 : 1;
    };
    return benchMain(argc, argv, {&reporter, prepare, [&] {
                                      reporter.printRatios();
                                      reporter.printFloodRatios();
                                      classlogs::destroyInstance();
                                      tempDir.reset();
                                  }});
}
