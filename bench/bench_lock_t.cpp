// The lock engine's costs against baselines of the same run: the map rebuild
// against reading the same elements; a locker's run on the real clock against
// a bare precise timer waking as often, and the engine's own work per request
// against emitting the same signals; the debounce trigger against a plain
// queued call; a protective lock's pace while unrelated lockers change against
// the pause; a flapping locker and 100,000 lockers changed at once against the
// idle engine. The ratios are printed at the end.
#include "element_builder.h"
#include "bench_main.h"
#include "smoke.h"
#include "lock_dry_run_t.h"
#include "lock_t.h"
#include "timer_debounce_t.h"

#include <database_t.h>
#include <simulated_clock_t.h>
#include <ps_elements_t.h>
#include <ps_items_t.h>
#include <rt_items_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using database::database_t;
using database::persistent::dbs::element_map_t;
using database::persistent::dbs::ps_object_element_t;
using lock_engine::lock_holds_t;
using lock_map_t = lock_engine::lock_runs_t::lock_map_t;
using lock_engine::lock_t;

namespace {

// CLOCK_THREAD_CPUTIME_ID counts the CPU time of the calling thread, so time asleep in the event
// loop adds nothing. A difference of two readings means something only when both were taken on the
// same thread.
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
    // An upper bound: no element has more than three functions, and the lockers come on top. For
    // 1000 elements that is 3000 + 101, while 2500 + 101 are filled.
    items.reserve(elements * 3 + elements / 10 + 1);
    content.reserve(elements);
    // The bound is inclusive so that a last, partly filled group of ten has its locker too: with
    // 1005 elements, element 1004 names 1/0/100. With a multiple of ten the last locker has no
    // element.
    for (int l = 0; l <= elements / 10; ++l) {
        const QString locker = QStringLiteral("1/0/%1").arg(l);
        items.append({locker, QStringLiteral("Locker %1").arg(l)});
        values.append({locker, QStringLiteral("1")});
    }
    for (int i = 0; i < elements; ++i) {
        QMap<QString, QVariant> functionMap;
        QMap<QString, QVariant> lockUiMap;
        functionMap.insert(QStringLiteral("lock_ui"), QStringLiteral("1/0/%1").arg(i / 10));
        // The same parity picks the map further down: odd elements get three functions and the on
        // map, even ones two functions and the off map. Both maps are therefore filled from two
        // elements upwards, which updateMap() checks for.
        const int functions = 2 + i % 2;
        for (int f = 0; f < functions; ++f) {
            const QString key = QStringLiteral("f%1").arg(f);
            // The element's number is part of the id, so no two elements share an item: element 7
            // governs 2/0/7, 2/1/7 and 2/2/7.
            const QString item = QStringLiteral("2/%1/%2").arg(f).arg(i);
            functionMap.insert(key, item);
            lockUiMap.insert(key, QString::number(f % 2));
            items.append({item, QStringLiteral("Item %1.%2").arg(i).arg(f)});
        }
        content.append({QStringLiteral("el%1").arg(i),
                        {quint32(test::kFlagLock | (i % 2 ? test::kFlagOnMap : 0)), functionMap, lockUiMap}});
    }
    db->getPersistent()->items()->replace(items);
    // Realtime values exist for the lockers alone; the items they govern are entered as persistent
    // items without a value.
    db->getRealtime()->items()->replace(values);
    db->getPersistent()->elements()->replace(content);
    return db;
}

// Each size is built once and kept until the process ends, so the benchmarks of one size read the
// same database. The map keeps ownership, so callers must neither delete the pointer nor change
// the content; a benchmark that replaces elements builds its own installation.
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
    // The cast below is valid only for a variant that really holds a QString. Reading the text in
    // place spares the copy that toString() makes, which would otherwise raise the floor the
    // rebuild is measured against.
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
    // Fills both containers, though the loop below needs the ids alone. The cost of listing the
    // elements is thus part of the baseline.
    elements->getElements(byType, ids);
    qsizetype sum = 0;
    for (const QString &id : std::as_const(ids)) {
        if (const ps_object_element_t *e = elements->list(id))
            sum += touch(e->getData());
    }
    // The sum has no meaning of its own. It goes to DoNotOptimize(), so that the compiler can't
    // drop the reads that produced it.
    return sum;
}

template<typename Touch>
void readElements(benchmark::State &state, Touch touch)
{
    // The installation is built or fetched before the timed loop, so its construction doesn't
    // enter the baseline. updateMap() fetches the same one for the same argument, which makes the
    // two times comparable.
    const database_t *db = installation(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(readSnapshots(db, touch));
}

// Reads what the rebuild reads, and nothing more.
void baseline_read_elements(benchmark::State &state)
{
    // The map sizes are read without walking the maps, which is what separates this baseline from
    // touchMaps().
    readElements(state, [](const ps_object_element_t::data &d) {
        return qsizetype(d.flags) + d.function_map.size() + d.lock_ui_map.size();
    });
}

// The floor that any rebuild pays: every element's snapshot, and both of its
// maps walked, touching each key and value text.
qsizetype touchMaps(const ps_object_element_t::data &d)
{
    qsizetype sum = d.flags;
    // The list holds pointers, so the maps are walked where they are and no copy of them is
    // counted.
    for (const element_map_t *map : {&d.function_map, &d.lock_ui_map})
        for (auto it = map->constBegin(); it != map->constEnd(); ++it)
            sum += it.key().size() + textSize(it.value());
    return sum;
}

void baseline_floor(benchmark::State &state) { readElements(state, touchMaps); }

void updateMap(benchmark::State &state)
{
    const int n = int(state.range(0));
    database_t *db = installation(n);
    // The engine is never started here: updateMap() is called directly, so the loop times the
    // rebuild and no handling of changes.
    lock_t engine(db);
    for (auto _ : state)
        engine.updateMap();
    // The installation has elements for both maps, so an empty one means the rebuild did not do
    // its work and its time would say nothing. The check stays outside the timed loop.
    const auto on = engine.getLockMapOn();
    const auto off = engine.getLockMapOff();
    if (on.isEmpty() || off.isEmpty())
        state.SkipWithError("empty maps");
}

// Takes the samples by value because sorting reorders them. For an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives index 2 and so 3. No samples give 0, which
// printRatios() treats as a missing figure.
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
    // Keeps a block at about 20,000 elements whatever the size: 20 rounds for 1000 elements, 2 for
    // 10,000. For 100,000 the division gives 0, which max() raises to one round.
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
        // The time reported covers both blocks, so it is not the cost of a rebuild. The figure to
        // read from this benchmark is the median_ratio counter.
        state.SetIterationTime((floor + map) * 1e-9);
        ratios.push_back(map / floor);
    }
    state.counters["median_ratio"] = median(std::move(ratios));
}

// QString shares its buffer between copies, so returning the value as it is would hand out the old
// text again. Building the string from pointer and length allocates a new buffer with the same
// characters. Variants of another type pass through unchanged.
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
        // A copy of the element's data, so that the loop below exchanges the maps in the copy and
        // leaves the database as it was.
        ps_object_element_t::data d = elements->list(id)->getData();
        // Pointers again, this time because the new map is assigned through them into d. Keys and
        // values are both rebuilt; the keys would otherwise go on sharing their buffers with the
        // database.
        for (element_map_t *map : {&d.function_map, &d.lock_ui_map}) {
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
    // A database of its own rather than the cached one, since the loop replaces its elements and
    // the other benchmarks would see that.
    const std::unique_ptr<database_t> db = makeInstallation(n);
    // Two sets of equal content in separate buffers. Taking them in turns means that the texts
    // handed over are never the buffers of the load just before, without building a new set inside
    // the loop.
    const QList<std::pair<QString, ps_object_element_t::data>> contents[2] = {freshContent(*db), freshContent(*db)};
    auto *elements = db->getPersistent()->elements();
    lock_t engine(db.get());
    // One rebuild ahead of the loop, so that the first one measured already finds maps from an
    // earlier load, as the later ones do.
    engine.updateMap();
    std::vector<double> ratios;
    QElapsedTimer timer;
    int round = 0;
    for (auto _ : state) {
        // The index is raised first, so the rounds load set 1, then 0, then 1 again. The timer
        // starts after the replacement, which keeps the reload out of both figures.
        elements->replace(contents[++round % 2]);
        timer.start();
        benchmark::DoNotOptimize(readSnapshots(db.get(), touchMaps));
        const double floor = double(timer.nsecsElapsed());
        timer.start();
        engine.updateMap();
        const double map = double(timer.nsecsElapsed());
        // Unlike updateMap_against_floor(), this reports the rebuild alone, so printRatios() can
        // divide the time by the number of elements.
        state.SetIterationTime(map * 1e-9);
        ratios.push_back(map / floor);
    }
    state.counters["median_ratio"] = median(std::move(ratios));
}

BENCHMARK(baseline_read_elements)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(0.5));
BENCHMARK(baseline_floor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(0.5));
BENCHMARK(updateMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(0.5));
BENCHMARK(updateMap_against_floor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(2));
BENCHMARK(updateMap_reloaded_against_floor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(1));

// The number of requests in one locker's run. The bare timer in wake_driver_t counts down from the
// same number, so both wake-up figures are per request.
constexpr int kPairs = 20;
// Taken from the engine, so that the bare timer and the printed comparison with the pause follow a
// change of the engine's value.
constexpr int kPause = int(lock_engine::lock_runs_t::kPause);

QString lockerId(int locker) { return QStringLiteral("1/0/%1").arg(locker); }

// Builds the ids ahead of the measured loops, so that formatting them is not counted as part of a
// change. The range is first up to first + count - 1.
std::vector<QString> lockerIds(int first, int count)
{
    std::vector<QString> ids;
    ids.reserve(size_t(count));
    for (int l = first; l < first + count; ++l)
        ids.push_back(lockerId(l));
    return ids;
}

// Lockers that each govern pairs items of their own through one element on the
// on map: locker l sets 2/l/p to 0. Every locker's value is 0, which selects
// nothing, so that any on value starts a run.
std::unique_ptr<database_t> makeLockers(int lockers, int pairs)
{
    auto db = std::make_unique<database_t>();
    QList<std::pair<QString, QString>> items;
    QList<std::pair<QString, QString>> values;
    QList<std::pair<QString, ps_object_element_t::data>> content;
    // The cast makes the product a qsizetype rather than an int. Each locker needs one entry for
    // itself and one per item: 100,001 lockers of two items reserve 300,003.
    items.reserve(qsizetype(lockers) * (pairs + 1));
    values.reserve(lockers);
    content.reserve(lockers);
    for (int l = 0; l < lockers; ++l) {
        const QString locker = lockerId(l);
        items.append({locker, QStringLiteral("Locker %1").arg(l)});
        values.append({locker, QStringLiteral("0")});
        QMap<QString, QVariant> functionMap;
        QMap<QString, QVariant> lockUiMap;
        functionMap.insert(QStringLiteral("lock_ui"), locker);
        for (int p = 0; p < pairs; ++p) {
            // Padded to two digits because QMap orders its keys as text: f02 comes before f10,
            // while f2 would come after it. Key order and item number agree for up to 100 pairs.
            const QString key = QStringLiteral("f%1").arg(p, 2, 10, QLatin1Char('0'));
            const QString item = QStringLiteral("2/%1/%2").arg(l).arg(p);
            functionMap.insert(key, item);
            // The lock value that a run requests for each item. flapping_locker() compares the
            // last item's final request with it, so the two must change together.
            lockUiMap.insert(key, QStringLiteral("0"));
            items.append({item, QStringLiteral("Item %1.%2").arg(l).arg(p)});
        }
        content.append({QStringLiteral("el%1").arg(l), {test::kFlagLock | test::kFlagOnMap, functionMap, lockUiMap}});
    }
    db->getPersistent()->items()->replace(items);
    db->getRealtime()->items()->replace(values);
    db->getPersistent()->elements()->replace(content);
    return db;
}

// An on value that differs from the previous round's, so that every round starts the runs anew.
QString onValue(int round) { return QString::number(1 + round % 2); }

// Sleeps in the event loop until done() holds; false when the deadline came first.
bool waitUntil(const std::function<bool()> &done, int deadlineMs = 10000)
{
    // Wakes the loop at the deadline, should nothing else; precise, since a coarse one may fire early.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setTimerType(Qt::PreciseTimer);
    bool expired = false;
    QObject::connect(&guard, &QTimer::timeout, &guard, [&expired] { expired = true; });
    guard.start(deadlineMs);
    // The condition is tested before anything else: if it already holds, no event is handled, and
    // if it comes true in the same pass as the deadline, the result is still true.
    while (!done()) {
        if (expired)
            return false;
        // Sleeps until an event arrives, so waiting costs hardly any CPU time, which the CPU
        // figures depend on. The condition is tested again only after a wake-up, so it should
        // depend on things that happen in this thread's event loop.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Counts the timer events of the objects it filters: the engine's wake-ups and the bare timer's alike.
class wake_counter_t : public QObject
{
public:
    // Adds up over the object's whole life and is not reset between rounds. locker_run_cpu()
    // therefore divides it by the requests of all rounds together.
    long long wakeUps = 0;

protected:
    // Only counts: the base class returns false, so the event still reaches the timer and fires
    // its timeout. Returning true here would stop the runs that are being measured.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            ++wakeUps;
        return QObject::eventFilter(watched, event);
    }
};

// Lockers of twenty items each, changed at once and driven to the end of
// their runs on the real clock: the pauses sleep in the event loop.
class run_driver_t
{
public:
    explicit run_driver_t(int count) : lockers(count), db(makeLockers(count, kPairs)), ids(lockerIds(0, count))
    {
        engine = std::make_unique<lock_t>(db.get());
        engine->start(true);
        // The receiver counts and does not write the requested value to the database. The lambda
        // keeps this, so the driver has to stay at its address while the engine lives.
        QObject::connect(engine.get(), &lock_t::execFromLockFunction, db.get(),
                         [this](const QString &, const QString &, const QString &) { ++requests; });
        // The filter goes onto the timers that exist as children of the engine once it has
        // started. A timer the engine created later would fire uncounted.
        for (QTimer *timer : engine->findChildren<QTimer *>())
            timer->installEventFilter(&wakes);
    }

    // Thread CPU seconds of one round; negative when the runs did not end.
    double round()
    {
        // The count to reach by the end of this round, built on what earlier rounds left: 500
        // lockers of 20 items add 10,000.
        const long long target = requests + (long long)lockers * kPairs;
        const double before = threadCpuSeconds();
        const QString value = onValue(rounds++);
        for (const QString &id : ids)
            db->getRealtime()->setValue(id, value);
        // Both conditions are needed: the last request can be out while its run is still open, and
        // the engine is also idle before the first change has reached it. The next round starts
        // from an idle engine this way.
        const bool ended = waitUntil([&] { return requests >= target && engine->isIdle(); });
        const double cpu = threadCpuSeconds() - before;
        // Equality rather than at least: surplus requests mean that the engine did other work than
        // assumed, and then the CPU time per request would be wrong.
        return ended && requests == target ? cpu : -1;
    }

    const int lockers;
    long long requests = 0;
    wake_counter_t wakes;

private:
    std::unique_ptr<database_t> db;
    std::vector<QString> ids;
    // Declared after db and wakes, so it is destroyed before them. The engine was given a plain
    // pointer to the database, and its timers are filtered by wakes, so both have to outlive it.
    std::unique_ptr<lock_t> engine;
    int rounds = 0;
};

// A bare precise single-shot timer, started again from its own timeout, as
// many times and as far apart as one locker's requests.
class wake_driver_t
{
public:
    wake_driver_t()
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        // round() starts the timer once and this slot restarts it while left is above zero. From
        // 20 that makes 19 restarts and 20 timeouts, the last of which brings left to 0 and ends
        // the wait.
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            if (--left > 0)
                timer.start(kPause);
        });
        timer.installEventFilter(&wakes);
    }

    double round()
    {
        const double before = threadCpuSeconds();
        left = kPairs;
        timer.start(kPause);
        const bool ended = waitUntil([&] { return left == 0; });
        const double cpu = threadCpuSeconds() - before;
        return ended ? cpu : -1;
    }

    wake_counter_t wakes;

private:
    QTimer timer;
    int left = 0;
};

// With 20 items each, one round makes 10,000 requests. The wake-ups are spread over so many of
// them that what remains per request is close to the engine's own work.
constexpr int kLockersAtOnce = 500;

// CPU time of the engine's thread per request: one locker pays a wake-up per
// request, kLockersAtOnce lockers share them, which leaves the engine's own
// work; the bare timer wakes as often as the one locker. The three take turns,
// so that all see the same machine.
void locker_run_cpu(benchmark::State &state)
{
    // The three drivers live side by side on one thread and event loop. Each round waits for its
    // driver to finish, so the others are idle while one is measured.
    run_driver_t single(1);
    run_driver_t atOnce(kLockersAtOnce);
    wake_driver_t bare;
    double singleCpu = 0;
    double atOnceCpu = 0;
    double bareCpu = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double wake = bare.round();
        const double one = single.round();
        const double many = atOnce.round();
        if (wake < 0 || one < 0 || many < 0) {
            // Leaving here skips the counters below. The reporter also ignores runs with an error,
            // so no ratio is printed from a broken round.
            state.SkipWithError("a round did not end");
            return;
        }
        bareCpu += wake;
        singleCpu += one;
        atOnceCpu += many;
        // The single locker's cost per request over a bound made of the engine's own work and 1.5
        // bare wake-ups. With 100 us for the bare round, 200 us for the single and 10,000 us for
        // the many, that is 10 / (1 + 1.5 * 5) = 10 / 8.5, or about 1.18.
        ratios.push_back((one / kPairs) / (many / (kLockersAtOnce * kPairs) + 1.5 * wake / kPairs));
    }
    const double rounds = double(state.iterations());
    // The requests of the single locker over all rounds, and equally the timeouts of the bare
    // timer. The many lockers made kLockersAtOnce times as many, hence the extra factor below.
    const double requests = rounds * kPairs;
    state.counters["cpu_us_per_request"] = 1e6 * singleCpu / requests;
    state.counters["own_us_per_request"] = 1e6 * atOnceCpu / (requests * kLockersAtOnce);
    state.counters["wake_us"] = 1e6 * bareCpu / requests;
    state.counters["median_ratio"] = median(std::move(ratios));
    state.counters["wake_ups_per_request"] = double(single.wakes.wakeUps) / requests;
    state.counters["bare_wake_ups_per_request"] = double(bare.wakes.wakeUps) / requests;
}

// The same signal, emitted to the same receiver, without the engine's work.
void baseline_emit_cpu(benchmark::State &state)
{
    auto db = makeLockers(1, kPairs);
    // The engine is not started and serves only as the sender of the signal, so none of its own
    // work can enter the measurement.
    lock_t engine(db.get());
    long long received = 0;
    QObject::connect(&engine, &lock_t::execFromLockFunction, db.get(),
                     [&received](const QString &, const QString &, const QString &) { ++received; });
    const QString locker = lockerId(0);
    std::vector<QString> targets;
    for (int i = 0; i < kPairs; ++i)
        targets.push_back(QStringLiteral("2/0/%1").arg(i));
    const QString value = QStringLiteral("0");
    double cpu = 0;
    for (auto _ : state) {
        // The clock is read around the whole batch of 20 emissions rather than around each one, so
        // that the cost of reading it is spread over them.
        const double before = threadCpuSeconds();
        for (const QString &target : targets)
            Q_EMIT engine.execFromLockFunction(locker, target, value);
        cpu += threadCpuSeconds() - before;
    }
    // Divides by the signals that arrived, not by those sent, and avoids a division by zero should
    // none have arrived.
    state.counters["cpu_us_per_request"] = 1e6 * cpu / double(received ? received : 1);
}

BENCHMARK(baseline_emit_cpu)->Unit(benchmark::kMicrosecond)->MinTime(benchMinTime(0.5));
BENCHMARK(locker_run_cpu)->Iterations(benchIterations(4))->Unit(benchmark::kMillisecond);

const int kTriggersPerThread = benchAmount(100000, 1000);

// Polls without sleeping, unlike waitUntil(): it also notices a condition that another thread
// changes without posting an event. The price is a busy thread and no deadline, so the condition
// has to come true by itself.
void drainUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // One more pass after the condition holds, for events that were posted before it came true but
    // not yet handled.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Wall time of the posting phase only; the drain on the main thread is outside.
template<typename Post>
double postFromThreads(int threads, Post post)
{
    // The workers report in and then spin until go is set, so creating the threads is not part of
    // the time and they start posting together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            // The same post object is called by all workers at once without a lock, so whatever it
            // calls has to allow that.
            for (int i = 0; i < kTriggersPerThread; ++i)
                post();
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    QElapsedTimer clock;
    // Started before go is set, so no post can precede the clock. The time ends with the last
    // join, which means that the slowest worker decides it.
    clock.start();
    go = true;
    for (auto &w : workers)
        w.join();
    return double(clock.nsecsElapsed()) * 1e-9;
}

void debounce_trigger(benchmark::State &state)
{
    const int threads = int(state.range(0));
    // The number of triggers the drain waits for: 8 threads make 800,000.
    const long long total = (long long)threads * kTriggersPerThread;
    double seconds = 0;
    for (auto _ : state) {
        auto parent = std::make_unique<QObject>();
        // The callback is empty, so the figure is about trigger() and not about work done when the
        // debounce ends.
        auto timer = std::make_unique<utility::timer_debounce_t<>>(parent.get(), 3600 * 1000, [] {});
        const double s = postFromThreads(threads, [&] { timer->trigger(); });
        state.SetIterationTime(s);
        seconds += s;
        // Lets the main thread catch up with the posted work before the objects go, outside the
        // measured time. Without it, the next iteration would start with the leftovers of this
        // one.
        drainUntil([&] { return timer->getTriggerCount() >= total; });
        // The timer goes before the object it was given as its parent, so it never outlives that
        // object.
        timer.reset();
        parent.reset();
    }
    // Triggers of all iterations over their summed posting time: 8 threads and 5 iterations make
    // 4,000,000, which in 2 seconds would be 2,000,000 per second.
    state.counters["triggers_per_s"] = double(total) * double(state.iterations()) / seconds;
}

void baseline_queued_call(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const long long total = (long long)threads * kTriggersPerThread;
    double seconds = 0;
    for (auto _ : state) {
        QObject target;
        // A plain integer is enough although many threads post: a queued call runs in the thread
        // of its target, which is this one, so only this thread touches the count.
        long long ran = 0;
        const double s = postFromThreads(threads, [&] {
            QMetaObject::invokeMethod(
                &target, [&ran] { ++ran; }, Qt::QueuedConnection);
        });
        state.SetIterationTime(s);
        seconds += s;
        // The queued lambdas refer to ran, so they have to be run before it leaves scope at the
        // end of the iteration.
        drainUntil([&] { return ran >= total; });
    }
    state.counters["triggers_per_s"] = double(total) * double(state.iterations()) / seconds;
}

BENCHMARK(baseline_queued_call)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(benchIterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(debounce_trigger)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(benchIterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Takes the VmRSS line of Linux's /proc/self/status. Without the file or the line the result is 0,
// and printRatios() then leaves out the lines that need it.
long residentKilobytes()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kb = 0;
    // sscanf() returns 1 only for a line with that label followed by a number, so the other lines
    // leave kb untouched and the loop stops at the first match.
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

// A locker flapping every 2 ms from another thread for five seconds, against
// the same engine idle just before: the longest chain of runs and the resident memory.
void flapping_locker(benchmark::State &state)
{
    for (auto _ : state) {
        auto db = makeLockers(1, kPairs);
        lock_t engine(db.get());
        engine.start(true);
        QHash<QString, QString> requested;
        QObject::connect(&engine, &lock_t::execFromLockFunction, db.get(),
                         [&requested](const QString &, const QString &item, const QString &value) {
                             requested.insert(item, value);
                         });
        QElapsedTimer idle;
        idle.start();
        drainUntil([&] { return idle.elapsed() >= benchAmount(500, 50); });
        const long idleKb = residentKilobytes();

        std::atomic<bool> done{false};
        std::atomic<long> peakKb{idleKb};
        const QString locker = lockerId(0);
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
            for (int i = 0; clock.elapsed() < benchAmount(5000, 200); ++i) {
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
        state.counters["longest_chain"] = engine.peakHandlerDepth();
    }
}

BENCHMARK(flapping_locker)->Iterations(benchIterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);

// The time from a protective lock's first request to its second while N
// unrelated lockers of two items each change right after the first: the
// changes reach the engine queued, between the protective run's steps. The
// receiver carries no request out, so that the store stays as the bench sets it.
void protective_lock_delay(benchmark::State &state)
{
    const int unrelated = int(state.range(0));
    auto db = makeLockers(unrelated + 1, 2);
    const QString protective = lockerId(0);
    const std::vector<QString> others = lockerIds(1, unrelated);
    lock_t engine(db.get());
    engine.start(true);
    // One clock for all rounds. The times are used only as differences, so its starting point
    // doesn't matter.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> protectiveAt;
    long long requests = 0;
    QObject::connect(&engine, &lock_t::execFromLockFunction, db.get(),
                     [&](const QString &locker, const QString &, const QString &) {
                         ++requests;
                         if (locker == protective)
                             protectiveAt.push_back(clock.nsecsElapsed());
                     });
    std::vector<double> delays;
    std::vector<double> posting;
    int round = 0;
    for (auto _ : state) {
        protectiveAt.clear();
        // Two requests from each of the unrelated lockers and from the protective one: 100
        // unrelated lockers add 202.
        const long long target = requests + 2LL * (unrelated + 1);
        const QString value = onValue(round++);
        db->getRealtime()->setValue(protective, value);
        // The other lockers may change only after the first request is out, since the delay is
        // counted from there. Changing them earlier would load the engine before the interval
        // begins.
        if (!waitUntil([&] { return !protectiveAt.empty(); })) {
            state.SkipWithError("no first request");
            return;
        }
        // This loop handles no events, so the thread is blocked while the changes are posted and
        // that time can become part of the delay. It is reported separately for this reason.
        const qint64 before = clock.nsecsElapsed();
        for (const QString &id : others)
            db->getRealtime()->setValue(id, value);
        posting.push_back(double(clock.nsecsElapsed() - before) * 1e-6);
        if (!waitUntil([&] { return protectiveAt.size() >= 2; })) {
            state.SkipWithError("no second request");
            return;
        }
        delays.push_back(double(protectiveAt[1] - protectiveAt[0]) * 1e-6);
        // Waits for the unrelated runs as well. Requests left over from this round would otherwise
        // count towards the next round's target and load its delay.
        if (!waitUntil([&] { return requests >= target && engine.isIdle(); })) {
            state.SkipWithError("the runs did not end");
            return;
        }
    }
    // At least one delay is present here, as a round that fails returns before this point;
    // max_element() on an empty vector could not be dereferenced.
    state.counters["delay_ms_max"] = *std::max_element(delays.begin(), delays.end());
    state.counters["delay_ms_median"] = median(delays);
    state.counters["delay_ms_min"] = *std::min_element(delays.begin(), delays.end());
    state.counters["post_ms_median"] = median(posting);
}

BENCHMARK(protective_lock_delay)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Iterations(benchIterations(5))
    ->Unit(benchmark::kMillisecond);

// N lower lockers of twenty pairs each change at once; halfway through their
// second requests, which all fall due together, a protective locker of
// priority 200 and twenty pairs changes (the host writes it from a request's
// slot, as an alarm that comes in then). Every request is carried out by
// setting the realtime store, whose change comes back to the engine queued.
// Timed from the protective locker's store change to its first request, and
// between its requests.
void priority_burst(benchmark::State &state)
{
    const int lower = int(state.range(0));
    auto db = makeLockers(lower + 1, kPairs);
    const QString protective = lockerId(lower);
    const std::vector<QString> others = lockerIds(0, lower);
    lock_t engine(db.get());
    lock_t::hold_settings_t settings;
    settings.priorities.insert(protective, 200);
    engine.setHoldSettings(settings);
    engine.start(true);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> protectiveAt;
    long long requests = 0;
    long long alarmAt = -1;
    qint64 changed = 0;
    QString value;
    QObject::connect(&engine, &lock_t::execFromLockFunction, db.get(),
                     [&](const QString &locker, const QString &item, const QString &itemValue) {
                         ++requests;
                         if (locker == protective)
                             protectiveAt.push_back(clock.nsecsElapsed());
                         db->getRealtime()->setValue(item, itemValue);
                         if (requests == alarmAt) {
                             changed = clock.nsecsElapsed();
                             db->getRealtime()->setValue(protective, value);
                         }
                     });
    std::vector<double> firsts;
    std::vector<double> gaps;
    int round = 0;
    for (auto _ : state) {
        protectiveAt.clear();
        const long long target = requests + (long long)(lower + 1) * kPairs;
        alarmAt = requests + lower + lower / 2;
        value = onValue(round++);
        for (const QString &id : others)
            db->getRealtime()->setValue(id, value);
        if (!waitUntil([&] { return protectiveAt.size() >= size_t(kPairs); }, 60000)) {
            state.SkipWithError("the protective run did not end");
            return;
        }
        firsts.push_back(double(protectiveAt.front() - changed) * 1e-6);
        double worst = 0;
        for (size_t i = 1; i < protectiveAt.size(); ++i)
            worst = std::max(worst, double(protectiveAt[i] - protectiveAt[i - 1]) * 1e-6);
        gaps.push_back(worst);
        if (!waitUntil([&] { return requests >= target && engine.isIdle(); }, 120000)) {
            state.SkipWithError("the runs did not end");
            return;
        }
    }
    state.counters["first_ms_max"] = *std::max_element(firsts.begin(), firsts.end());
    state.counters["first_ms_median"] = median(firsts);
    state.counters["gap_ms_max"] = *std::max_element(gaps.begin(), gaps.end());
    state.counters["gap_ms_median"] = median(gaps);
}

BENCHMARK(priority_burst)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(20000)
    ->Iterations(benchIterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A rebuild that changes the list of one locker whose run of N pairs is half
// sent, and the run's next two steps, which pass over the pairs it sent
// already; on a simulated clock, so that only the work is timed. The baseline
// is the same rebuild with no run under way: their ratio staying flat over N
// shows the passing-over linear.
void rebuildUnderRun(benchmark::State &state, bool underWay)
{
    const int pairs = int(state.range(0));
    auto db = makeLockers(1, pairs);
    timing::simulated_clock_t clock;
    lock_t engine(db.get(), clock);
    engine.start(true);
    const QString locker = lockerId(0);
    const QString element = QStringLiteral("el0");
    if (underWay) {
        db->getRealtime()->setValue(locker, QStringLiteral("1"));
        QCoreApplication::processEvents();
        for (int i = 0; i < pairs / 2; ++i)
            clock.advance(kPause);
    }
    ps_object_element_t::data content = db->getPersistent()->elements()->list(element)->getData();
    QMap<QString, QVariant> lockValues = content.lock_ui_map.toMap();
    const QString firstKey = lockValues.firstKey();
    int round = 0;
    for (auto _ : state) {
        lockValues.insert(firstKey, QString::number(++round % 2));
        content.lock_ui_map = lockValues;
        db->getPersistent()->elements()->replace({{element, content}});
        QElapsedTimer timer;
        timer.start();
        engine.updateMap();
        clock.advance(kPause);
        clock.advance(kPause);
        state.SetIterationTime(double(timer.nsecsElapsed()) * 1e-9);
    }
    state.counters["pairs"] = pairs;
}

void baseline_rebuild_idle(benchmark::State &state) { rebuildUnderRun(state, false); }
void rebuild_under_long_run(benchmark::State &state) { rebuildUnderRun(state, true); }

BENCHMARK(baseline_rebuild_idle)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Iterations(benchIterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(rebuild_under_long_run)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Iterations(benchIterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// K lockers of one held item each turn on, the states are rebuilt, and each
// turns off again; the baseline gives each locker an item of its own, the same
// number of activations without a shared stack. Their ratio staying flat over
// K shows the stack's upkeep linear.
void heldStack(benchmark::State &state, bool shared)
{
    const int lockers = int(state.range(0));
    lock_holds_t::settings_t settings;
    lock_map_t on;
    lock_map_t off;
    QStringList ids;
    QHash<QString, QString> values;
    for (int k = 0; k < lockers; ++k) {
        const QString id = lockerId(k);
        const QString item = shared ? QStringLiteral("pos") : QStringLiteral("pos/%1").arg(k);
        ids.append(id);
        settings.held.insert(item, {});
        settings.priorities.insert(id, 50 * (1 + k % 3));
        on.insert(id, {{item, QString::number(k)}});
        off.insert(id, {{item, QStringLiteral("0")}});
        values.insert(id, QStringLiteral("0"));
    }
    const auto valueOf = [&values](const QString &id) { return values.value(id); };
    const auto listOf = [](const lock_map_t &map) {
        return [&map](const QString &id) -> const QList<std::pair<QString, QString>> * {
            const auto found = map.constFind(id);
            return found == map.cend() ? nullptr : &found.value();
        };
    };
    for (auto _ : state) {
        lock_holds_t holds;
        holds.configure(settings);
        const auto rebuild = [&] {
            holds.rebuilt([&](const QString &id) { return on.contains(id); }, listOf(on), listOf(off), ids, valueOf);
        };
        rebuild();
        for (const QString &id : std::as_const(ids)) {
            values.insert(id, QStringLiteral("1"));
            holds.lockerChanged(id, lock_engine::lock_side_t::on, on.value(id), valueOf);
        }
        rebuild();
        for (const QString &id : std::as_const(ids)) {
            values.insert(id, QStringLiteral("0"));
            holds.lockerChanged(id, lock_engine::lock_side_t::off, off.value(id), valueOf);
        }
        benchmark::DoNotOptimize(holds.takeOwed());
    }
}

void baseline_held_items_apart(benchmark::State &state) { heldStack(state, false); }
void held_stack_of_one_item(benchmark::State &state) { heldStack(state, true); }

BENCHMARK(baseline_held_items_apart)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(0.2));
BENCHMARK(held_stack_of_one_item)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchMinTime(0.2));

// RSS once the heap's free pages went back: what is held, rather than what
// earlier benchmarks or the queued changes left behind.
long heldKilobytes()
{
    // Asks glibc to give free heap pages back to the system. Without it the resident size would
    // still include memory that has been freed but kept for reuse.
    malloc_trim(0);
    return residentKilobytes();
}

const int kLockersChanged = benchAmount(100000, 1000);

// 100,000 lockers of two items each after locker 0, whose request may start the burst.
database_t *lockersChanged()
{
    // Shared by both memory benchmarks and kept for good, so the database is in the idle and the
    // held figure alike and cancels out of their difference.
    static const std::unique_ptr<database_t> db = makeLockers(kLockersChanged + 1, 2);
    return db.get();
}

// The resident memory of 100,000 lockers changed at once against the same
// engine idle just before, once every change was handled, and again once the
// engine is idle. Handling that many changes takes longer than a run of two
// requests lasts, so fromRequest delivers them from the slot of locker 0's
// first request: no run takes a step until the slot returns, and every run
// exists at once. Without it, the runs go on between the changes.
void runsMemory(benchmark::State &state, bool fromRequest)
{
    database_t *db = lockersChanged();
    const std::vector<QString> ids = lockerIds(1, kLockersChanged);
    const QString trigger = lockerId(0);
    // Static so that it goes on counting from one benchmark to the next. The lockers still hold
    // the value of the previous one in the shared database, and the next has to differ from it:
    // first 1, then 2.
    static int round = 0;
    for (auto _ : state) {
        lock_t engine(db);
        engine.start(true);
        const QString value = onValue(round++);
        long long requests = 0;
        long long requestsThen = 0;
        long heldKb = 0;
        qsizetype runs = 0;
        double handledMs = 0;
        const auto burst = [&] {
            for (const QString &id : ids)
                db->getRealtime()->setValue(id, value);
            // Started after the changes were posted, so handled_ms covers the engine's handling
            // and not the calls of setValue().
            QElapsedTimer clock;
            clock.start();
            // Delivers the queued calls addressed to the engine and nothing else, so the burst is
            // worked off here without returning to the event loop.
            QCoreApplication::sendPostedEvents(&engine, QEvent::MetaCall);
            handledMs = double(clock.nsecsElapsed()) * 1e-6;
            requestsThen = requests;
            // The memory is read before getRuns() is called, so that nothing this call may
            // allocate is counted as held by the runs.
            heldKb = heldKilobytes();
            runs = engine.getRuns().size();
        };
        bool pending = fromRequest;
        QObject::connect(&engine, &lock_t::execFromLockFunction, db,
                         [&](const QString &locker, const QString &, const QString &) {
                             ++requests;
                             // Cleared before the burst starts, because locker 0 sends a second
                             // request later and the burst must happen once.
                             if (pending && locker == trigger) {
                                 pending = false;
                                 burst();
                             }
                         });
        const long idleKb = heldKilobytes();
        if (fromRequest) {
            // Writes locker 0's value to its item and asks for its run by hand. The run's first
            // request then reaches the slot above, which sets off the burst.
            db->getRealtime()->items()->list(trigger)->setValue(value);
            engine.applyLock(trigger);
        } else {
            burst();
        }
        // Two requests per locker: 200,000 for the burst, and 200,002 when locker 0 takes part as
        // the trigger.
        const long long target = 2LL * (kLockersChanged + (fromRequest ? 1 : 0));
        if (!waitUntil([&] { return requests >= target && engine.isIdle(); }, 30000))
            state.SkipWithError("the runs did not end");
        const long idleAgainKb = heldKilobytes();
        // One more change, once what the engine remembers of the requests has expired.
        std::this_thread::sleep_for(std::chrono::milliseconds(lock_engine::lock_runs_t::kCauseWindow + 100));
        // At least 4, since round has been raised by now, and one higher in the next call. It
        // therefore differs from the 1 or 2 that onValue() gives and from what an earlier call
        // left, so it is a real change with two more requests.
        db->getRealtime()->setValue(trigger, QString::number(3 + round));
        if (!waitUntil([&] { return requests >= target + 2 && engine.isIdle(); }))
            state.SkipWithError("the last run did not end");
        state.counters["idle_rss_kb"] = double(idleKb);
        state.counters["held_rss_kb"] = double(heldKb);
        state.counters["idle_again_rss_kb"] = double(idleAgainKb);
        state.counters["idle_later_rss_kb"] = double(heldKilobytes());
        state.counters["runs"] = double(runs);
        state.counters["requests_then"] = double(requestsThen);
        state.counters["handled_ms"] = handledMs;
    }
}

void runs_memory_all_at_once(benchmark::State &state) { runsMemory(state, true); }
void runs_memory_as_handled(benchmark::State &state) { runsMemory(state, false); }

BENCHMARK(runs_memory_all_at_once)->Iterations(benchIterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(runs_memory_as_handled)->Iterations(benchIterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);

// Held locks: kHeldItems items, each with kHeldLockers lockers, all held. The
// last locker, of the highest priority, changes while the others hold: every
// item takes its lock. The same change without settings sends the same requests.
const int kHeldItems = benchAmount(10000, 100);
constexpr int kHeldLockers = 5;

// The input shared by the dry run and the rebuild. The settings are kept apart from the maps and
// values, so that the held and the plain variant differ in nothing else.
struct held_installation_t
{
    lock_t::lock_map_t on;
    lock_t::lock_map_t off;
    QHash<QString, QString> values;
    lock_engine::lock_holds_t::settings_t settings;
};

const held_installation_t &heldInstallation()
{
    static const held_installation_t installation = [] {
        held_installation_t result;
        for (int k = 0; k < kHeldLockers; ++k) {
            const QString locker = QStringLiteral("L%1").arg(k);
            QList<lock_t::lock_pair_t> on;
            QList<lock_t::lock_pair_t> off;
            for (int i = 0; i < kHeldItems; ++i) {
                // Five digits keep the ids in numeric order when sorted as text, from i00000 to
                // i09999. rebuild() looks up i00000 by name, so the width matters there too.
                const QString item = QStringLiteral("i%1").arg(i, 5, 10, QLatin1Char('0'));
                // Each locker asks for a value of its own, L0 for 1 up to L4 for 5, so the value
                // on an item tells which locker it follows.
                on.append({item, QString::number(k + 1)});
                off.append({item, QStringLiteral("0")});
            }
            result.on.insert(locker, on);
            result.off.insert(locker, off);
            // L0 to L3 are on from the beginning and L4 is off. L4 is the one that lockerChange()
            // switches on, with priority 104 against 100 to 103.
            result.values.insert(locker, k + 1 < kHeldLockers ? QStringLiteral("1") : QStringLiteral("0"));
            result.settings.priorities.insert(locker, 100 + k);
        }
        for (int i = 0; i < kHeldItems; ++i) {
            const QString item = QStringLiteral("i%1").arg(i, 5, 10, QLatin1Char('0'));
            // Equals the on value of L3, the highest in priority of those already on. The 5 that
            // L4 asks for is therefore a change for each item, with or without held items.
            result.values.insert(item, QStringLiteral("4"));
            result.settings.held.insert(item, {});
        }
        return result;
    }();
    return installation;
}

void lockerChange(benchmark::State &state, bool held)
{
    const held_installation_t &installation = heldInstallation();
    const auto persistent = [&installation](const QString &id) { return installation.values.contains(id); };
    qint64 requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new dry run for each iteration, because the change alters its state. Construction,
        // settings and destruction lie in the paused stretches, so run() is what is timed.
        auto dry = std::make_unique<lock_engine::lock_dry_run_t>(installation.on, installation.off, persistent,
                                                                 installation.values);
        if (held)
            dry->setHoldSettings(installation.settings);
        dry->change(0, QStringLiteral("L%1").arg(kHeldLockers - 1), QStringLiteral("1"));
        // Reset for each iteration, so the check after the loop looks at the last one alone and
        // not at a sum over a varying number of iterations.
        requests = 0;
        state.ResumeTiming();
        dry->run([&requests](const lock_engine::lock_dry_run_t::event_t &event) {
            // Adds 1 for a request and 0 for the other kinds of event.
            requests += event.kind == lock_engine::lock_dry_run_t::event_t::kind_t::request;
            return true;
        });
        state.PauseTiming();
        dry.reset();
        state.ResumeTiming();
    }
    // Applies to both variants: the two times can be compared only if each sends one request per
    // item, 10,000 in all.
    if (requests != kHeldItems)
        state.SkipWithError("not every item took the lock");
    state.counters["requests"] = double(requests);
}

void baseline_change_unheld(benchmark::State &state) { lockerChange(state, false); }
void change_held(benchmark::State &state) { lockerChange(state, true); }

BENCHMARK(baseline_change_unheld)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(1));
BENCHMARK(change_held)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(1));

// The engine's rebuild of the same installation, with and without held items.
void rebuild(benchmark::State &state, bool held)
{
    const held_installation_t &installation = heldInstallation();
    // Filled by whichever of the two rebuild benchmarks runs first and used again by the other, so
    // both rebuild from the same elements.
    static database_t db;
    static bool filled = false;
    if (!filled) {
        QStringList items = installation.values.keys();
        QList<std::pair<QString, ps_object_element_t::data>> elements;
        // Turns the prepared maps back into elements, two per locker: L0 becomes L0_on with the on
        // map's flag and L0_off without it. That makes 10 elements with 10,000 functions each,
        // keyed by the item's id.
        for (const auto &[map, onMap] : {std::pair{&installation.on, true}, std::pair{&installation.off, false}}) {
            for (auto it = map->cbegin(); it != map->cend(); ++it) {
                QMap<QString, QVariant> functions{{QStringLiteral("lock_ui"), it.key()}};
                QMap<QString, QVariant> values;
                for (const lock_t::lock_pair_t &pair : it.value()) {
                    functions.insert(pair.first, pair.first);
                    values.insert(pair.first, pair.second);
                }
                elements.append(
                    {it.key() + (onMap ? QStringLiteral("_on") : QStringLiteral("_off")),
                     test::element(onMap ? test::kFlagLock | test::kFlagOnMap : test::kFlagLock, functions, values)});
            }
        }
        test::fill(db, items, elements);
        // Comes after the fill, since the items have to exist before list() can find them.
        for (auto it = installation.values.cbegin(); it != installation.values.cend(); ++it)
            db.getRealtime()->items()->list(it.key())->setValue(it.value());
        filled = true;
    }
    lock_t engine(&db);
    // Set before the start, so that the engine knows which items are held when it first takes in
    // the lockers' values.
    if (held)
        engine.setHoldSettings(installation.settings);
    engine.start(true);
    for (auto _ : state)
        engine.updateMap();
    // L0 to L3 are on and L4 is off, so an item has four holders. With any other number the timed
    // rebuilds would not have done the work of held items.
    if (held && engine.heldState(QStringLiteral("i00000")).holders.size() != kHeldLockers - 1)
        state.SkipWithError("the held items have no holders");
}

void baseline_rebuild_unheld(benchmark::State &state) { rebuild(state, false); }
void rebuild_held(benchmark::State &state) { rebuild(state, true); }

BENCHMARK(baseline_rebuild_unheld)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(1));
BENCHMARK(rebuild_held)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(1));

class ratio_reporter : public benchmark::ConsoleReporter
{
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) { }

    // Passes the runs on for the usual console table and also collects their times and counters,
    // which printRatios() turns into ratios once all benchmarks are through.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Aggregates and failed runs are left out. A failed benchmark thus has no entry, reads
            // as 0 later and loses its ratio line instead of showing a wrong one.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            // Built from function and argument alone, such as updateMap/1000. The library's full
            // name also carries settings like the minimum time, and the lookups would break
            // whenever one of those changed.
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            // The adjusted time is per iteration and in the benchmark's own unit, so 2.5 in
            // milliseconds is stored as 2,500,000 ns. With repetitions the last run overwrites the
            // earlier ones.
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
        const double single = get(counters, "locker_run_cpu:cpu_us_per_request");
        const double own = get(counters, "locker_run_cpu:own_us_per_request");
        const double wake = get(counters, "locker_run_cpu:wake_us");
        const double emitted = get(counters, "baseline_emit_cpu:cpu_us_per_request");
        if (single > 0 && own > 0 && wake > 0) {
            const double bound = own + 1.5 * wake;
            std::printf("locker run (%d items, real clock): %.2f us CPU per request, %.2fx the bound of own work "
                        "%.2f us + 1.5 x a bare wake-up's %.2f us (%.2f us); %.2fx in turns\n",
                        kPairs, single, single / bound, own, wake, bound, get(counters, "locker_run_cpu:median_ratio"));
            std::printf("  own work: %d lockers at once, %.1fx emitting the signal alone (%.3f us); wake-ups per "
                        "request %.3f, the bare timer's %.3f\n",
                        kLockersAtOnce, emitted > 0 ? own / emitted : 0.0, emitted,
                        get(counters, "locker_run_cpu:wake_ups_per_request"),
                        get(counters, "locker_run_cpu:bare_wake_ups_per_request"));
        }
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
            std::printf("flapping locker (2 ms, 5 s, %d items): longest chain %.0f, peak RSS %+.0f kB, %.3fx the idle "
                        "engine's %.0f kB\n",
                        kPairs, get(counters, "flapping_locker:longest_chain"), peakKb - idleKb, peakKb / idleKb,
                        idleKb);
        const double alone = get(counters, "protective_lock_delay/1:delay_ms_median");
        for (const int n : {1, 100, 10000}) {
            const std::string key = "protective_lock_delay/" + std::to_string(n);
            const double worst = get(counters, key + ":delay_ms_max");
            if (worst > 0 && alone > 0)
                std::printf(
                    "protective lock, %5d unrelated lockers changing: second request %.2f ms after the first "
                    "at worst (median %.2f, least %.2f), %.3fx the pause, %.3fx with one unrelated locker; goal "
                    "60 ms; changes posted in %.2f ms\n",
                    n, worst, get(counters, key + ":delay_ms_median"), get(counters, key + ":delay_ms_min"),
                    worst / double(kPause), worst / alone, get(counters, key + ":post_ms_median"));
        }
        const double firstAlone = get(counters, "priority_burst/100:first_ms_median");
        for (const int n : {100, 10000, 20000}) {
            const std::string key = "priority_burst/" + std::to_string(n);
            const double gap = get(counters, key + ":gap_ms_max");
            if (gap <= 0)
                continue;
            const double first = get(counters, key + ":first_ms_max");
            std::printf("priority-200 lock of %d pairs, %5d lower lockers of %d pairs under way: first request "
                        "%.2f ms after its change at worst (median %.2f; goal 5, %.2fx the burst of 100), worst gap "
                        "%.2f ms (median %.2f), %.3fx the pause; goal 60\n",
                        kPairs, n, kPairs, first, get(counters, key + ":first_ms_median"),
                        firstAlone > 0 ? get(counters, key + ":first_ms_median") / firstAlone : 0.0, gap,
                        get(counters, key + ":gap_ms_median"), gap / double(kPause));
        }
        for (const int n : {1000, 4000, 16000}) {
            const double idle = get(nsPerIteration, "baseline_rebuild_idle/" + std::to_string(n));
            const double busy = get(nsPerIteration, "rebuild_under_long_run/" + std::to_string(n));
            if (idle > 0 && busy > 0)
                std::printf("a rebuild under a run of %5d pairs, half sent, and its next two steps: %.2fx the same "
                            "rebuild with no run (%.1f us against %.1f us); flat over the sizes when linear\n",
                            n, busy / idle, busy / 1e3, idle / 1e3);
        }
        for (const int n : {1000, 4000, 16000}) {
            const double apart = get(nsPerIteration, "baseline_held_items_apart/" + std::to_string(n));
            const double stack = get(nsPerIteration, "held_stack_of_one_item/" + std::to_string(n));
            if (apart > 0 && stack > 0)
                std::printf("%5d lockers of one held item on, rebuilt, off: %.2fx the same with an item each "
                            "(%.2f ms against %.2f ms); flat over the sizes when linear\n",
                            n, stack / apart, stack / 1e6, apart / 1e6);
        }
        const double unheld = get(nsPerIteration, "baseline_change_unheld");
        const double heldChange = get(nsPerIteration, "change_held");
        if (unheld > 0 && heldChange > 0)
            std::printf("a locker change taking effect on %d held items (%d lockers each): %.2fx the same %d "
                        "requests without held items (%.1f ms against %.1f ms); goal 1.5\n",
                        kHeldItems, kHeldLockers, heldChange / unheld, kHeldItems, heldChange / 1e6, unheld / 1e6);
        const double plainRebuild = get(nsPerIteration, "baseline_rebuild_unheld");
        const double heldRebuild = get(nsPerIteration, "rebuild_held");
        if (plainRebuild > 0 && heldRebuild > 0)
            std::printf("the rebuild with those held items: %.2fx the plain rebuild (%.1f ms against %.1f ms); "
                        "goal 1.3\n",
                        heldRebuild / plainRebuild, heldRebuild / 1e6, plainRebuild / 1e6);
        for (const char *mode : {"all_at_once", "as_handled"}) {
            const std::string memory = std::string("runs_memory_") + mode;
            const double baseKb = get(counters, memory + ":idle_rss_kb");
            const double burstKb = get(counters, memory + ":held_rss_kb");
            if (baseKb <= 0 || burstKb <= 0)
                continue;
            const double runs = get(counters, memory + ":runs");
            const double bytes = (burstKb - baseKb) * 1024;
            std::printf("%d lockers changed at once, %s: handled in %.0f ms, then %.0f runs and %.0f requests; RSS "
                        "%+.1f MB, %.3fx the idle engine's %.1f MB: %.0f bytes per run there, %.0f per locker "
                        "changed; goal 1024\n",
                        kLockersChanged, mode, get(counters, memory + ":handled_ms"), runs,
                        get(counters, memory + ":requests_then"), bytes / (1 << 20), burstKb / baseKb, baseKb / 1024,
                        runs > 0 ? bytes / runs : 0.0, bytes / kLockersChanged);
            std::printf("  idle again: RSS %+.1f MB; a second later, after one more change: %+.1f MB\n",
                        (get(counters, memory + ":idle_again_rss_kb") - baseKb) / 1024,
                        (get(counters, memory + ":idle_later_rss_kb") - baseKb) / 1024);
        }
    }

private:
    // Nanoseconds per unit. kNanosecond falls to the default, which leaves the time as it is.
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
    // A missing key gives 0, which the callers take as not measured. find() is used because
    // operator[] would insert the key and can't be called on a const map.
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
    ratio_reporter reporter;
    return benchMain(argc, argv, {&reporter, {}, [&] { reporter.printRatios(); }});
}
