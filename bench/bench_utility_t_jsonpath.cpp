// getJsonObjValue on a five-level object path against the same lookups written
// out as a chain of QJsonObject::value calls, on one document in one run. The
// figure that counts is the ratio printed at the end.

#include "bench_main.h"
#include "utility_t.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Five levels of eight members each, like a configuration document.
QJsonObject makeDocument()
{
    QJsonObject level5;
    for (int i = 0; i < 8; ++i)
        level5.insert(QStringLiteral("key%1").arg(i), i);
    level5.insert(QStringLiteral("value"), QStringLiteral("found"));

    QJsonObject inner = level5;
    const char *const names[] = {"level4", "level3", "level2", "level1"};
    for (const char *name : names) {
        QJsonObject outer;
        for (int i = 0; i < 8; ++i)
            outer.insert(QStringLiteral("key%1").arg(i), QJsonArray{i, QStringLiteral("x")});
        outer.insert(QLatin1String(name), inner);
        inner = outer;
    }
    return inner;
}

const QJsonObject &document()
{
    static const QJsonObject d = makeDocument();
    return d;
}

void BM_HandChain(benchmark::State &state)
{
    const QJsonObject &d = document();
    const QString k1 = QStringLiteral("level1"), k2 = QStringLiteral("level2"), k3 = QStringLiteral("level3"),
                  k4 = QStringLiteral("level4"), k5 = QStringLiteral("value");
    for (auto _ : state) {
        QJsonValue v = d.value(k1).toObject().value(k2).toObject().value(k3).toObject().value(k4).toObject().value(k5);
        benchmark::DoNotOptimize(v);
    }
    if (document().value(k1)[k2][k3][k4][k5].toString() != QLatin1String("found"))
        state.SkipWithError("document not as expected");
}

void BM_GetJsonObjValue(benchmark::State &state)
{
    const QJsonObject &d = document();
    const QString path = QStringLiteral("level1/level2/level3/level4/value");
    for (auto _ : state) {
        QJsonValue v = utility::utility_t::getJsonObjValue(d, path);
        benchmark::DoNotOptimize(v);
    }
    if (utility::utility_t::getJsonObjValue(d, path).toString() != QLatin1String("found"))
        state.SkipWithError("path not found");
}

BENCHMARK(BM_HandChain);
BENCHMARK(BM_GetJsonObjValue);

// Keeps the CPU time per iteration of each benchmark: the median over the
// repetitions when there are any, else the single run.
class ratio_reporter_t : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                singles[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double time(const std::string &name) const
    {
        if (const auto found = medians.find(name); found != medians.end())
            return found->second;
        if (const auto found = singles.find(name); found != singles.end())
            return found->second;
        return 0;
    }

private:
    std::map<std::string, double> medians;
    std::map<std::string, double> singles;
};

} // namespace

int main(int argc, char **argv)
{
    // The machine may be busy: by default repeat, interleaved, and compare medians.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (argc == 1) {
        args.push_back(repetitions);
        args.push_back(interleaving);
        args.push_back(aggregates);
    }
    ratio_reporter_t reporter;
    return benchMain(int(args.size()), args.data(), {&reporter, {}, [&] {
                                                         const double baseline = reporter.time("BM_HandChain");
                                                         const double measured = reporter.time("BM_GetJsonObjValue");
                                                         if (baseline > 0 && measured > 0)
                                                             std::printf("getJsonObjValue / hand-written chain "
                                                                         "(median CPU time): %.2f (aim: at most 2)\n",
                                                                         measured / baseline);
                                                     }});
}
