#include <classlogs.h>

#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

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
    void log_asynch(const QString &, LogLevel, const QString &, const QString &, unsigned int) override {}
    void flush() override {}
};

std::unique_ptr<QTemporaryDir> tempDir;

classlogs *serviceWritingTo(const char *name, unsigned int levelFile)
{
    utility::logs::classlogs_config config;
    config.toStderr = false;
    config.filePath = tempDir->filePath(QString::fromLatin1(name));
    config.levelFile = levelFile;
    config.maxFileSizeMB = 64;
    config.maxFiles = 1;
    return classlogs::createInstance(config);
}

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
    ratio_reporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nsPerCall[run.run_name.function_name] = run.GetAdjustedRealTime();
    }

    void printRatios() const
    {
        const double call = nsPerCall.count("baseline_empty_virtual_call") ? nsPerCall.at("baseline_empty_virtual_call") : 0;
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

private:
    std::map<std::string, double> nsPerCall;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tempDir = std::make_unique<QTemporaryDir>();
    if (!tempDir->isValid())
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    classlogs::destroyInstance();
    tempDir.reset();
    benchmark::Shutdown();
    return 0;
}
