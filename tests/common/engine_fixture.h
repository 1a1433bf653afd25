#ifndef TESTS_ENGINE_FIXTURE_H
#define TESTS_ENGINE_FIXTURE_H

#include <clock_source_t.h>
#include <database_t.h>
#include <lock_t.h>
#include <real_clock_t.h>
#include <simulated_clock_t.h>
#include <single_shot_t.h>

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>

namespace test {

// The real clock, remembering the last reading taken on each thread. Read from
// a slot connected directly to execFromLockFunction, that reading is the
// engine's stamp of the request, the one its pause counts from: no later
// moment of the receiver that a loaded machine may push back.
class stamping_clock_t final : public timing::real_clock_t
{
public:
    qint64 nowMicroseconds() const override
    {
        const qint64 now = real_clock_t::nowMicroseconds();
        last() = now;
        return now;
    }
    qint64 lastReading() const { return last(); }

private:
    static qint64 &last()
    {
        static thread_local qint64 value = 0;
        return value;
    }
};

// A request of the engine, stamped with its clock when it emitted it.
struct request_t
{
    QString locker;
    QString item;
    QString value;
    qint64 atUs;
    qint64 at() const { return atUs / 1000; }
};

// Counts the events delivered to the main thread's objects.
class delivery_counter_t final : public QObject
{
public:
    using QObject::QObject;
    std::atomic<long long> delivered{0};

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        ++delivered;
        return QObject::eventFilter(watched, event);
    }
};

// An engine on a database, with the clock it runs on and every request it
// emits, in order. Simulated by default: time stands until the test moves it
// with advanceTo(); on the real clock each request carries the engine's own
// stamp. Fill db (test::fill) before start().
class engine_fixture_t
{
public:
    enum class clock_t { simulated, real };

    // originUs: where the simulated clock starts; off a whole millisecond, the
    // test's times keep that offset, as a real clock's readings would.
    explicit engine_fixture_t(clock_t kind = clock_t::simulated, qint64 originUs = 0)
        : simulated(originUs)
        , phaseUs(originUs % 1000)
        , clock(kind == clock_t::simulated ? static_cast<timing::clock_source_t &>(simulated)
                                           : static_cast<timing::clock_source_t &>(stamping))
        , engine(&db, clock)
    {
        // Directly, so that the stamp is taken before anything else runs on the thread.
        QObject::connect(
            &engine, &lock_engine::lock_t::execFromLockFunction, &engine,
            [this](const QString &locker, const QString &item, const QString &value) {
                const qint64 at = &clock == &stamping ? stamping.lastReading() : simulated.nowMicroseconds();
                requests.append({locker, item, value, at});
            },
            Qt::DirectConnection);
    }

    // Carries each request out as a host does: the realtime store takes the value.
    void carryOut(QString (*stored)(const QString &) = nullptr)
    {
        QObject::connect(&engine, &lock_engine::lock_t::execFromLockFunction, &db,
                         [this, stored](const QString &, const QString &item, const QString &value) {
                             db.getRealtime()->setValue(item, stored ? stored(value) : value);
                         });
    }

    // "item=value" of every request, in order.
    QStringList items() const
    {
        QStringList result;
        for (const request_t &r : requests)
            result.append(r.item + QLatin1Char('=') + r.value);
        return result;
    }

    // The engine's milliseconds now.
    qint64 now() const { return clock.now(); }

    // Delivers what the stores and the engine posted, also what that posts in
    // turn, however deep: a chain of lockers posts one change per link.
    static void settle()
    {
        static delivery_counter_t *counter = [] {
            auto *c = new delivery_counter_t(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(c);
            return c;
        }();
        for (int round = 0; round < 16; ++round)
            QCoreApplication::processEvents();
        for (int round = 0; round < 100'000; ++round) {
            const long long before = counter->delivered.load();
            QCoreApplication::processEvents();
            if (counter->delivered.load() == before)
                break;
        }
    }

    // Moves the simulated clock to @p ms, stopping at every due time on the way
    // so that the changes the requests make reach the engine at that time.
    void advanceTo(qint64 ms)
    {
        settle();
        const qint64 until = ms * 1000 + phaseUs;
        for (;;) {
            const qint64 next = simulated.nextDueMicroseconds();
            if (next < 0 || next > until)
                break;
            simulated.advanceMicroseconds(next - simulated.nowMicroseconds());
            settle();
        }
        simulated.advanceMicroseconds(until - simulated.nowMicroseconds());
        settle();
    }
    void advance(qint64 ms) { advanceTo(now() + ms); }

    // Runs the simulated clock on until no run and no pending release is left, at most @p limitMs on; whether it got
    // there.
    bool runOut(qint64 limitMs = 600'000)
    {
        const qint64 end = now() + limitMs;
        settle();
        const auto busy = [this] {
            return !engine.getRuns().isEmpty() || !engine.pendingReleases().isEmpty()
                || !engine.pacedRestores().isEmpty();
        };
        while (busy() && now() < end) {
            const qint64 next = simulated.nextDueMicroseconds();
            advanceTo(next < 0 ? end : std::min(end, (next + 999) / 1000));
        }
        return !busy();
    }

    database::database_t db;
    timing::simulated_clock_t simulated;
    qint64 phaseUs;
    stamping_clock_t stamping;
    timing::clock_source_t &clock;
    lock_engine::lock_t engine;
    QList<request_t> requests;
};

} // namespace test

#endif
