// The lock engine's costs against baselines of the same run: the map rebuild
// against reading the same elements, the locker handler's own work per request
// against emitting the same signals, and the debounce trigger against a plain
// queued call; a flapping locker against the idle engine. The ratios are
// printed at the end.
#include "element_builder.h"
#include "lock_t.h"
#include "timer_debounce_t.h"
#include "utility_t.h"

#include <database_t.h>
#include <ps_elements_t.h>
#include <ps_items_t.h>
#include <rt_items_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using database::database_t;
using database::persistent::dbs::ps_object_element_t;
using lock_engine::lock_t;

namespace {

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Every element takes part (flag 64), half go to the on map (flag 128), one
// locker per ten elements, two or three functions with lock values.
std::unique_ptr<database_t> makeInstallation(int elements)
{
    auto db = std::make_unique<database_t>();
    QList<std::pair<QString, QString>> items;
    QList<std::pair<QString, QString>> values;
    QList<std::pair<QString, ps_object_element_t::data>> content;
    items.reserve(elements * 3 + elements / 10 + 1);
    content.reserve(elements);
    for (int l = 0; l <= elements / 10; ++l) {
        const QString locker = QStringLiteral("1/0/%1").arg(l);
        items.append({locker, QStringLiteral("Locker %1").arg(l)});
        values.append({locker, QStringLiteral("1")});
    }
    for (int i = 0; i < elements; ++i) {
        ps_object_element_t::data d;
        d.flags = test::kFlagLock | (i % 2 ? test::kFlagOnMap : 0);
        d.function_map.insert(QStringLiteral("lock_ui"), QStringLiteral("1/0/%1").arg(i / 10));
        const int functions = 2 + i % 2;
        for (int f = 0; f < functions; ++f) {
            const QString key = QStringLiteral("f%1").arg(f);
            const QString item = QStringLiteral("2/%1/%2").arg(f).arg(i);
            d.function_map.insert(key, item);
            d.lock_ui_map.insert(key, QString::number(f % 2));
            items.append({item, QStringLiteral("Item %1.%2").arg(i).arg(f)});
        }
        content.append({QStringLiteral("el%1").arg(i), d});
    }
    db->getPersistent()->items()->replace(items);
    db->getRealtime()->items()->replace(values);
    db->getPersistent()->elements()->replace(content);
    return db;
}

database_t *installation(int elements)
{
    static std::map<int, std::unique_ptr<database_t>> cache;
    auto &slot = cache[elements];
    if (!slot)
        slot = makeInstallation(elements);
    return slot.get();
}

qsizetype textSize(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QString)
        return static_cast<const QString *>(value.constData())->size();
    return value.toString().size();
}

// Every element's snapshot, as the rebuild takes it, handed to touch.
template<typename Touch>
qsizetype readSnapshots(const database_t *db, Touch touch)
{
    const auto *elements = db->getPersistent()->elements();
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    elements->getElements(byType, ids);
    qsizetype sum = 0;
    for (const QString &id : std::as_const(ids)) {
        if (const ps_object_element_t *e = elements->list(id))
            sum += touch(e->getData());
    }
    return sum;
}

template<typename Touch>
void readElements(benchmark::State &state, Touch touch)
{
    const database_t *db = installation(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(readSnapshots(db, touch));
}

// Reads what the rebuild reads, and nothing more.
void baseline_read_elements(benchmark::State &state)
{
    readElements(state, [](const ps_object_element_t::data &d) {
        return qsizetype(d.flags) + d.function_map.size() + d.lock_ui_map.size();
    });
}

// The floor that any rebuild pays: every element's snapshot, and both of its
// maps walked, touching each key and value text.
qsizetype touchMaps(const ps_object_element_t::data &d)
{
    qsizetype sum = d.flags;
    for (const QMap<QString, QVariant> *map : {&d.function_map, &d.lock_ui_map})
        for (auto it = map->constBegin(); it != map->constEnd(); ++it)
            sum += it.key().size() + textSize(it.value());
    return sum;
}

void baseline_floor(benchmark::State &state) { readElements(state, touchMaps); }

void updateMap(benchmark::State &state)
{
    const int n = int(state.range(0));
    database_t *db = installation(n);
    lock_t engine(db);
    for (auto _ : state)
        engine.updateMap();
    const auto on = engine.getLockMapOn();
    const auto off = engine.getLockMapOff();
    if (on.isEmpty() || off.isEmpty())
        state.SkipWithError("empty maps");
}

double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The rebuild and the floor in turns, each in a block of rounds long enough
// to run from a warm cache, so that both see the same machine: the median of
// the blocks' ratios is the figure that drift and neighbours move least.
void updateMap_against_floor(benchmark::State &state)
{
    const int n = int(state.range(0));
    database_t *db = installation(n);
    lock_t engine(db);
    const int rounds = std::max(1, 20000 / n);
    std::vector<double> ratios;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        for (int i = 0; i < rounds; ++i)
            benchmark::DoNotOptimize(readSnapshots(db, touchMaps));
        const double floor = double(timer.nsecsElapsed());
        timer.start();
        for (int i = 0; i < rounds; ++i)
            engine.updateMap();
        const double map = double(timer.nsecsElapsed());
        state.SetIterationTime((floor + map) * 1e-9);
        ratios.push_back(map / floor);
    }
    state.counters["median_ratio"] = median(std::move(ratios));
}

QVariant freshCopy(const QVariant &value)
{
    if (value.metaType().id() != QMetaType::QString)
        return value;
    const QString text = value.toString();
    return QString(text.constData(), text.size());
}

// The elements' content again, in texts of their own, as a reload of the
// installation hands them over.
QList<std::pair<QString, ps_object_element_t::data>> freshContent(const database_t &db)
{
    const auto *elements = db.getPersistent()->elements();
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    elements->getElements(byType, ids);
    QList<std::pair<QString, ps_object_element_t::data>> result;
    for (const QString &id : std::as_const(ids)) {
        ps_object_element_t::data d = elements->list(id)->getData();
        for (QMap<QString, QVariant> *map : {&d.function_map, &d.lock_ui_map}) {
            QMap<QString, QVariant> copy;
            for (auto it = map->constBegin(); it != map->constEnd(); ++it)
                copy.insert(QString(it.key().constData(), it.key().size()), freshCopy(it.value()));
            *map = copy;
        }
        result.append({id, d});
    }
    return result;
}

// The same, but every text is new to the rebuild: the installation is loaded
// again in between, untimed. Each rebuild pairs with a floor pass over the
// same content.
void updateMap_reloaded_against_floor(benchmark::State &state)
{
    const int n = int(state.range(0));
    const std::unique_ptr<database_t> db = makeInstallation(n);
    const QList<std::pair<QString, ps_object_element_t::data>> contents[2] = {freshContent(*db), freshContent(*db)};
    auto *elements = db->getPersistent()->elements();
    lock_t engine(db.get());
    engine.updateMap();
    std::vector<double> ratios;
    QElapsedTimer timer;
    int round = 0;
    for (auto _ : state) {
        elements->replace(contents[++round % 2]);
        timer.start();
        benchmark::DoNotOptimize(readSnapshots(db.get(), touchMaps));
        const double floor = double(timer.nsecsElapsed());
        timer.start();
        engine.updateMap();
        const double map = double(timer.nsecsElapsed());
        state.SetIterationTime(map * 1e-9);
        ratios.push_back(map / floor);
    }
    state.counters["median_ratio"] = median(std::move(ratios));
}

BENCHMARK(baseline_read_elements)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(baseline_floor)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(updateMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(updateMap_against_floor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(updateMap_reloaded_against_floor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

constexpr int kPairs = 20;

// One locker governing twenty items, all on the on map; the locker's value is 1.
std::unique_ptr<database_t> makeLockerInstallation()
{
    auto db = std::make_unique<database_t>();
    QList<std::pair<QString, QString>> items{{QStringLiteral("1/0/0"), QStringLiteral("Locker")}};
    QList<std::pair<QString, ps_object_element_t::data>> content;
    for (int i = 0; i < kPairs; ++i) {
        ps_object_element_t::data d;
        d.flags = test::kFlagLock | test::kFlagOnMap;
        const QString item = QStringLiteral("2/0/%1").arg(i);
        d.function_map.insert(QStringLiteral("lock_ui"), QStringLiteral("1/0/0"));
        d.function_map.insert(QStringLiteral("f0"), item);
        d.lock_ui_map.insert(QStringLiteral("f0"), QStringLiteral("0"));
        items.append({item, QStringLiteral("Item %1").arg(i)});
        content.append({QStringLiteral("el%1").arg(i), d});
    }
    db->getPersistent()->items()->replace(items);
    db->getRealtime()->items()->replace({{QStringLiteral("1/0/0"), QStringLiteral("1")}});
    db->getPersistent()->elements()->replace(content);
    return db;
}

struct receiver_t
{
    QObject context;
    long long received = 0;
};

// CPU time of the handler's thread per request; the 50 ms pauses sleep in the event loop.
void locker_trigger_cpu(benchmark::State &state)
{
    auto db = makeLockerInstallation();
    lock_t engine(db.get());
    engine.start(true);
    receiver_t receiver;
    QObject::connect(&engine, &lock_t::execFromLockFunction, &receiver.context,
                     [&receiver](const QString &, const QString &, const QString &) { ++receiver.received; });
    const QJsonObject packet{{QStringLiteral("id"), QStringLiteral("1/0/0")},
                             {QStringLiteral("value"), QStringLiteral("1")}};
    const QString key = QStringLiteral("1/0/0");
    double cpu = 0;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        QMetaObject::invokeMethod(&engine, "onRealtimeChangeItem", Qt::DirectConnection, Q_ARG(QJsonObject, packet),
                                  Q_ARG(QString, key));
        cpu += threadCpuSeconds() - before;
    }
    if (receiver.received != state.iterations() * kPairs)
        state.SkipWithError("not every request was emitted");
    state.counters["cpu_us_per_request"] = 1e6 * cpu / double(receiver.received ? receiver.received : 1);
}

// The same signal, emitted to the same receiver, without the handler's work.
void baseline_emit_cpu(benchmark::State &state)
{
    auto db = makeLockerInstallation();
    lock_t engine(db.get());
    receiver_t receiver;
    QObject::connect(&engine, &lock_t::execFromLockFunction, &receiver.context,
                     [&receiver](const QString &, const QString &, const QString &) { ++receiver.received; });
    const QString locker = QStringLiteral("1/0/0");
    std::vector<QString> targets;
    for (int i = 0; i < kPairs; ++i)
        targets.push_back(QStringLiteral("2/0/%1").arg(i));
    const QString value = QStringLiteral("0");
    double cpu = 0;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        for (const QString &target : targets)
            Q_EMIT engine.execFromLockFunction(locker, target, value);
        cpu += threadCpuSeconds() - before;
    }
    state.counters["cpu_us_per_request"] = 1e6 * cpu / double(receiver.received ? receiver.received : 1);
}

// The pause alone, for reading how much of the handler's CPU time is the pause's own.
void pause_alone_cpu(benchmark::State &state)
{
    double cpu = 0;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        for (int i = 0; i < kPairs; ++i)
            utility::utility_t::amSleep(50);
        cpu += threadCpuSeconds() - before;
    }
    state.counters["cpu_us_per_request"] = 1e6 * cpu / double(state.iterations() * kPairs);
}

BENCHMARK(pause_alone_cpu)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_emit_cpu)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(locker_trigger_cpu)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kTriggersPerThread = 100000;

void drainUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Wall time of the posting phase only; the drain on the main thread is outside.
template<typename Post>
double postFromThreads(int threads, Post post)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kTriggersPerThread; ++i)
                post();
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    QElapsedTimer clock;
    clock.start();
    go = true;
    for (auto &w : workers)
        w.join();
    return double(clock.nsecsElapsed()) * 1e-9;
}

void debounce_trigger(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const long long total = (long long)threads * kTriggersPerThread;
    double seconds = 0;
    for (auto _ : state) {
        auto parent = std::make_unique<QObject>();
        auto timer = std::make_unique<utility::timer_debounce_t<>>(parent.get(), 3600 * 1000, [] {});
        const double s = postFromThreads(threads, [&] { timer->trigger(); });
        state.SetIterationTime(s);
        seconds += s;
        drainUntil([&] { return timer->getTriggerCount() >= total; });
        timer.reset();
        parent.reset();
    }
    state.counters["triggers_per_s"] = double(total) * double(state.iterations()) / seconds;
}

void baseline_queued_call(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const long long total = (long long)threads * kTriggersPerThread;
    double seconds = 0;
    for (auto _ : state) {
        QObject target;
        long long ran = 0;
        const double s = postFromThreads(threads, [&] {
            QMetaObject::invokeMethod(
                &target, [&ran] { ++ran; }, Qt::QueuedConnection);
        });
        state.SetIterationTime(s);
        seconds += s;
        drainUntil([&] { return ran >= total; });
    }
    state.counters["triggers_per_s"] = double(total) * double(state.iterations()) / seconds;
}

BENCHMARK(baseline_queued_call)->Arg(1)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(debounce_trigger)->Arg(1)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

long residentKilobytes()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

// A locker flapping every 2 ms from another thread for five seconds, against
// the same engine idle just before: the nesting of handlers and the resident memory.
void flapping_locker(benchmark::State &state)
{
    for (auto _ : state) {
        auto db = makeLockerInstallation();
        lock_t engine(db.get());
        engine.start(true);
        QHash<QString, QString> requested;
        QObject::connect(&engine, &lock_t::execFromLockFunction, db.get(),
                         [&requested](const QString &, const QString &item, const QString &value) {
                             requested.insert(item, value);
                         });
        QElapsedTimer idle;
        idle.start();
        drainUntil([&] { return idle.elapsed() >= 500; });
        const long idleKb = residentKilobytes();

        std::atomic<bool> done{false};
        std::atomic<long> peakKb{idleKb};
        const QString locker = QStringLiteral("1/0/0");
        const QString values[] = {QStringLiteral("0"), QStringLiteral("1")};
        std::thread sampler([&] {
            while (!done.load()) {
                peakKb.store(std::max(peakKb.load(), residentKilobytes()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread writer([&] {
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; clock.elapsed() < 5000; ++i) {
                db->getRealtime()->setValue(locker, values[i % 2]);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            db->getRealtime()->setValue(locker, values[1]);
            done.store(true);
        });
        drainUntil([&] { return done.load(); });
        writer.join();
        sampler.join();
        drainUntil([&] { return engine.isIdle(); });
        if (requested.value(QStringLiteral("2/0/%1").arg(kPairs - 1)) != QLatin1String("0"))
            state.SkipWithError("the items did not end at the last value's lock value");
        state.counters["idle_rss_kb"] = double(idleKb);
        state.counters["peak_rss_kb"] = double(peakKb.load());
        state.counters["peak_depth"] = engine.peakHandlerDepth();
    }
}

BENCHMARK(flapping_locker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class ratio_reporter : public benchmark::ConsoleReporter
{
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) { }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            nsPerIteration[name] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            for (const auto &counter : run.counters)
                counters[name + ":" + counter.first] = counter.second.value;
        }
    }

    void printRatios() const
    {
        std::printf("\nRatios to the baselines of this run:\n");
        for (const int n : {1000, 10000, 100000}) {
            const double base = get(nsPerIteration, "baseline_read_elements/" + std::to_string(n));
            const double floor = get(nsPerIteration, "baseline_floor/" + std::to_string(n));
            const double map = get(nsPerIteration, "updateMap/" + std::to_string(n));
            const double paired = get(counters, "updateMap_against_floor/" + std::to_string(n) + ":median_ratio");
            if (floor > 0 && map > 0)
                std::printf("updateMap %6d elements: %5.2fx the floor in turns (%5.2fx apart; floor %6.1f ns/element), "
                            "%5.2fx reading the snapshots alone; %7.1f ns/element\n",
                            n, paired, map / floor, floor / n, base > 0 ? map / base : 0.0, map / n);
            const double reloaded =
                get(counters, "updateMap_reloaded_against_floor/" + std::to_string(n) + ":median_ratio");
            const double reloadedNs = get(nsPerIteration, "updateMap_reloaded_against_floor/" + std::to_string(n));
            if (reloaded > 0)
                std::printf("  after a reload, every text new: %5.2fx the floor in turns; %7.1f ns/element\n", reloaded,
                            reloadedNs / n);
        }
        const double own = get(counters, "locker_trigger_cpu:cpu_us_per_request");
        const double emitted = get(counters, "baseline_emit_cpu:cpu_us_per_request");
        if (own > 0 && emitted > 0)
            std::printf("locker trigger: %.2f us CPU per request, %.1fx emitting the signal alone (%.3f us)\n", own,
                        own / emitted, emitted);
        const double pause = get(counters, "pause_alone_cpu:cpu_us_per_request");
        if (own > 0 && pause > 0)
            std::printf("  the 50 ms pause alone: %.2f us CPU; the rest: %.2f us per request, %.1fx the signal alone\n",
                        pause, own - pause, (own - pause) / emitted);
        double one = 0;
        for (const int t : {1, 8}) {
            const std::string suffix = "/" + std::to_string(t) + ":triggers_per_s";
            const double trigger = get(counters, "debounce_trigger" + suffix);
            const double queued = get(counters, "baseline_queued_call" + suffix);
            if (t == 1)
                one = trigger;
            if (trigger > 0 && queued > 0)
                std::printf("trigger() %d thread(s): %.3g /s, %.2fx queued invokeMethod (%.3g /s)\n", t, trigger,
                            trigger / queued, queued);
            if (t == 8 && one > 0 && trigger > 0)
                std::printf("trigger() 8 threads / 1 thread: %.2fx\n", trigger / one);
        }
        const double idleKb = get(counters, "flapping_locker:idle_rss_kb");
        const double peakKb = get(counters, "flapping_locker:peak_rss_kb");
        if (idleKb > 0 && peakKb > 0)
            std::printf("flapping locker (2 ms, 5 s, %d items): peak nesting %.0f, peak RSS %.0f kB, %.3fx the idle "
                        "engine's %.0f kB\n",
                        kPairs, get(counters, "flapping_locker:peak_depth"), peakKb, peakKb / idleKb, idleKb);
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }
    static double get(const std::map<std::string, double> &m, const std::string &key)
    {
        const auto it = m.find(key);
        return it == m.end() ? 0 : it->second;
    }
    std::map<std::string, double> nsPerIteration;
    std::map<std::string, double> counters;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
