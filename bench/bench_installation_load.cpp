// Loading an installation file, step by step, in one process: the load's
// one-pass reader against Qt's parser building its document of the same text
// (the floor the previous load stood on) and against that previous load
// through the document; then what each step holds in memory per element: the
// text, the installation read from it, the database stores, the engine.
//
//     bench_installation_load FILE [Google Benchmark flags]
//
// FILE comes from bench/scale_gen.py. The ratios and the memory table are
// printed at the end.
#include "bench_main.h"
#include "lock_t.h"
#include "smoke.h"

#include <database_t.h>
#include <installation_loader_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>

namespace {

QByteArray &text()
{
    static QByteArray t;
    return t;
}

std::map<std::string, double> &cpuPerRun()
{
    static std::map<std::string, double> m;
    return m;
}

void BM_QtDocument(benchmark::State &state)
{
    for (auto _ : state) {
        QJsonParseError error{};
        QJsonDocument document = QJsonDocument::fromJson(text(), &error);
        benchmark::DoNotOptimize(document);
        if (error.error != QJsonParseError::NoError)
            state.SkipWithError("the file is no JSON");
    }
}

void BM_Load(benchmark::State &state)
{
    for (auto _ : state) {
        database::installation_t installation;
        QString error;
        if (!database::installation_loader_t::parse(text(), installation, error))
            state.SkipWithError("the file is no installation");
        benchmark::DoNotOptimize(installation);
    }
}

void BM_LoadThroughDocument(benchmark::State &state)
{
    for (auto _ : state) {
        database::installation_t installation;
        QString error;
        if (!database::installation_loader_t::parseDocument(text(), installation, error))
            state.SkipWithError("the file is no installation");
        benchmark::DoNotOptimize(installation);
    }
}

void BM_DatabaseLoad(benchmark::State &state)
{
    database::installation_t installation;
    QString error;
    database::installation_loader_t::parse(text(), installation, error);
    for (auto _ : state) {
        database::database_t database;
        database.loadInstallation(installation);
        benchmark::DoNotOptimize(database);
    }
}

BENCHMARK(BM_QtDocument)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));
BENCHMARK(BM_LoadThroughDocument)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));
BENCHMARK(BM_DatabaseLoad)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));

class ratio_reporter_t : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median of the repetitions counts.
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred)
                cpuPerRun()[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
};

// Bytes the heap has handed out and not taken back.
double heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

// What each step holds, in one sequence, each figure the growth of the heap
// in use. The text is the file's bytes; the installation shares its texts
// with the stores, so "database" counts what the stores add to them and
// "database alone" what stays once the installation is gone.
void printMemory()
{
    double before = heapInUse();
    QJsonDocument document = QJsonDocument::fromJson(text());
    const double tree = heapInUse() - before;
    document = QJsonDocument();

    before = heapInUse();
    auto installation = std::make_unique<database::installation_t>();
    QString error;
    database::installation_loader_t::parse(text(), *installation, error);
    const double read = heapInUse() - before;
    const double elements = double(installation->elements.size());

    before = heapInUse();
    auto database = std::make_unique<database::database_t>();
    database->loadInstallation(*installation);
    const double stores = heapInUse() - before;

    before = heapInUse();
    installation.reset();
    const double freed = before - heapInUse();

    before = heapInUse();
    auto engine = std::make_unique<lock_engine::lock_t>(database.get());
    engine->start(true);
    const double maps = heapInUse() - before;

    std::printf("\nMemory per element (%.0f elements, heap in use, glibc's own overhead included):\n", elements);
    std::printf("  file text                          %7.0f bytes\n", double(text().size()) / elements);
    std::printf("  Qt's document of it                %7.0f bytes (%.1fx the text)\n", tree / elements,
                tree / double(text().size()));
    std::printf("  installation read                  %7.0f bytes\n", read / elements);
    std::printf("  database stores on top of it       %7.0f bytes\n", stores / elements);
    std::printf("  database stores alone              %7.0f bytes (the installation released: %.0f bytes)\n",
                (read + stores - freed) / elements, freed / elements);
    std::printf("  engine maps                        %7.0f bytes\n", maps / elements);
}

// A field of /proc/self/status, in bytes.
double statusBytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stod(line.substr(prefix.size())) * 1024;
    return 0;
}

struct peak_t
{
    double read = 0;
    double stores = 0;
    double engine = 0;
    double elements = 0;
    // Resident once the installation is released and the heap trimmed: what the run keeps.
    double storesKept = 0;
    double engineKept = 0;
};

// The peak resident size, over what the process held before, as lockhost
// loads: the text kept, read into an installation, the stores taking it, the
// engine started. Run first, while the heap is fresh, since freed and reused
// memory decides the peak as much as what each step holds.
peak_t measurePeak()
{
    peak_t peak;
    malloc_trim(0);
    const double resident = statusBytes("VmRSS");
    const double start = statusBytes("VmHWM");
    auto installation = std::make_unique<database::installation_t>();
    QString error;
    database::installation_loader_t::parse(text(), *installation, error);
    peak.elements = double(installation->elements.size());
    peak.read = statusBytes("VmHWM") - start;
    database::database_t database;
    database.takeInstallation(*installation);
    peak.stores = statusBytes("VmHWM") - start;
    installation.reset();
    malloc_trim(0);
    peak.storesKept = statusBytes("VmRSS") - resident;
    lock_engine::lock_t engine(&database);
    engine.start(true);
    peak.engine = statusBytes("VmHWM") - start;
    malloc_trim(0);
    peak.engineKept = statusBytes("VmRSS") - resident;
    return peak;
}

void printPeak(const peak_t &peak)
{
    if (peak.elements <= 0)
        return;
    std::printf("\nPeak resident size per element as lockhost loads, over the text (%.0f bytes) already held:\n",
                double(text().size()) / peak.elements);
    std::printf("  after the read                     %7.0f bytes\n", peak.read / peak.elements);
    std::printf("  after the stores took it           %7.0f bytes\n", peak.stores / peak.elements);
    std::printf("  after the engine started           %7.0f bytes\n", peak.engine / peak.elements);
    std::printf("Resident once loaded, the installation released and the heap trimmed:\n");
    std::printf("  the database stores                %7.0f bytes\n", peak.storesKept / peak.elements);
    std::printf("  with the engine started            %7.0f bytes\n", peak.engineKept / peak.elements);
}

void printRatios()
{
    const auto &cpu = cpuPerRun();
    const auto figure = [&cpu](const char *name) {
        const auto it = cpu.find(name);
        return it == cpu.end() ? 0.0 : it->second;
    };
    const double qt = figure("BM_QtDocument");
    if (qt <= 0)
        return;
    std::printf("\nRatios (CPU time), baseline QJsonDocument::fromJson of the same text:\n");
    std::printf("  load (one pass)                    %.2fx\n", figure("BM_Load") / qt);
    std::printf("  load through the document          %.2fx\n", figure("BM_LoadThroughDocument") / qt);
    std::printf("  database stores filled             %.2fx\n", figure("BM_DatabaseLoad") / qt);
}

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter_t reporter;
    peak_t peak;
    const auto prepare = [&peak](int count, char **words) {
        if (count < 2) {
            std::fprintf(stderr, "usage: %s FILE [benchmark flags]  (FILE from bench/scale_gen.py)\n", words[0]);
            return 2;
        }
        QFile file(QString::fromLocal8Bit(words[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot be read\n", words[1]);
            return 2;
        }
        text() = file.readAll();
        text().squeeze();
        peak = measurePeak();
        return 0;
    };
    return benchMain(argc, argv,
                     {&reporter, prepare,
                      [&] {
                          printRatios();
                          printMemory();
                          printPeak(peak);
                      },
                      true});
}
