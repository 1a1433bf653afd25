#include "element_builder.h"
#include "engine_fixture.h"
#include "lock_t.h"

#include <QHash>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

using lock_engine::lock_t;
using database::database_t;
using element_data = database::persistent::dbs::ps_object_element_t::data;
using pair_list = QList<std::pair<QString, QString>>;
using element_list = QList<std::pair<QString, element_data>>;

namespace {

using test::element;
using test::kFlagLock;
using test::kFlagOnMap;

constexpr int kLockers = 10000;
constexpr int kProtected = 30;
constexpr int kFlappingItems = 3;
// Changes of the flapping locker, 2 ms apart: counted rather than timed, so a loaded machine makes them slower, not
// fewer.
constexpr int kFlaps = 4000;

using test::fill;

// P protects p00..p29 (lock value 1). F flaps and locks f1..f3: 0 when it is
// 1 or more, 100 below. Each of the many lockers Lnnnnn locks Lnnnnn.a and
// Lnnnnn.b with values of its own.
struct installation_t
{
    QStringList items;
    element_list elements;
    // Governed item -> its locker.
    QHash<QString, QString> lockerOf;
    // Governed item -> the value its locker's change to 1 requests.
    QHash<QString, QString> onValue;
    QStringList protectedItems;
    QStringList flappingItems;
    QStringList lockers;
};

installation_t installation()
{
    installation_t s;
    // Adds one element for a locker. Item and value of a pair are tied by sharing a key, f00, f01
    // and so on. QMap sorts by key, so the padding keeps pair 2 (f02) ahead of pair 10 (f10).
    const auto govern = [&s](const QString &locker, const QString &idElement, quint32 flags,
                             const QList<std::pair<QString, QString>> &pairs) {
        QMap<QString, QVariant> functions{{"lock_ui", locker}};
        QMap<QString, QVariant> values;
        for (qsizetype i = 0; i < pairs.size(); ++i) {
            const QString key = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
            functions.insert(key, pairs.at(i).first);
            values.insert(key, pairs.at(i).second);
        }
        s.elements.append({idElement, element(flags, functions, values)});
    };

    s.items.append("P");
    pair_list protectedPairs;
    for (int i = 0; i < kProtected; ++i) {
        const QString item = QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
        s.items.append(item);
        s.protectedItems.append(item);
        s.lockerOf.insert(item, "P");
        s.onValue.insert(item, "1");
        protectedPairs.append({item, "1"});
    }
    govern("P", "eP", kFlagLock | kFlagOnMap, protectedPairs);

    s.items.append("F");
    pair_list flapOn;
    pair_list flapOff;
    for (int i = 1; i <= kFlappingItems; ++i) {
        const QString item = QStringLiteral("f%1").arg(i);
        s.items.append(item);
        s.flappingItems.append(item);
        s.lockerOf.insert(item, "F");
        s.onValue.insert(item, "0");
        flapOn.append({item, "0"});
        flapOff.append({item, "100"});
    }
    // Two elements name the same locker F, yet the lock map is keyed by locker, so F adds one
    // entry to the expected 10000 + 2.
    govern("F", "eF_on", kFlagLock | kFlagOnMap, flapOn);
    govern("F", "eF_off", kFlagLock, flapOff);

    for (int n = 0; n < kLockers; ++n) {
        const QString locker = QStringLiteral("L%1").arg(n, 5, 10, QLatin1Char('0'));
        const QString a = locker + QStringLiteral(".a");
        const QString b = locker + QStringLiteral(".b");
        s.lockers.append(locker);
        s.items.append({locker, a, b});
        s.lockerOf.insert(a, locker);
        s.lockerOf.insert(b, locker);
        // No two of these items share a value: L00007.a gets 14 and L00007.b gets 15. A value sent
        // to the wrong item therefore shows.
        s.onValue.insert(a, QString::number(2 * n));
        s.onValue.insert(b, QString::number(2 * n + 1));
        govern(locker, QStringLiteral("e") + locker, kFlagLock | kFlagOnMap,
               {{a, s.onValue.value(a)}, {b, s.onValue.value(b)}});
    }
    return s;
}

using test::request_t;

QString describe(const request_t &r) { return r.locker + QLatin1Char(':') + r.item + QLatin1Char('=') + r.value; }

} // namespace

class tst_lock_t_stress : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void flappingDone();

private Q_SLOTS:
    void burstBesideFlappingLockerAndReader();
};

void tst_lock_t_stress::burstBesideFlappingLockerAndReader()
{
    const installation_t setup = installation();
    // On the real clock, each request stamped by the engine when it emitted it.
    test::engine_fixture_t f(test::engine_fixture_t::clock_t::real);
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, setup.items, setup.elements);
    engine.start(true);
    QCOMPARE(engine.getLockMapOn().size(), kLockers + 2);
    engine.updateMap();

    QList<request_t> &requests = f.requests;
    // Room for all: growing it inside the slot would hold up the engine. Nothing is carried
    // out: the store keeps the lockers' values and no run chains.
    requests.reserve(2 * kLockers + kProtected + 2 * kFlaps * kFlappingItems);

    // Texts made before the threads start; see enginesDestroyedWithReportsQueued in tst_lock_t.
    const QString flapper = QStringLiteral("F");
    const QString flapValues[] = {QStringLiteral("1"), QStringLiteral("0")};
    const QString protector = QStringLiteral("P");
    const QString one = QStringLiteral("1");

    std::atomic<bool> stop{false};
    std::atomic<qint64> reads{0};
    std::atomic<bool> mapIntact{true};
    std::thread reader([&] {
        qint64 count = 0;
        bool intact = true;
        while (!stop.load(std::memory_order_relaxed)) {
            const lock_t::lock_map_t map = engine.getLockMapOn();
            intact = intact && map.size() == kLockers + 2 && map.value(protector).size() == kProtected;
            ++count;
        }
        reads.store(count);
        mapIntact.store(intact);
    });

    std::atomic<int> flaps{0};
    QSignalSpy flapped(this, &tst_lock_t_stress::flappingDone);
    std::thread writer([&] {
        for (int i = 0; i < kFlaps && !stop.load(); ++i) {
            db.getRealtime()->setValue(flapper, flapValues[i % 2]);
            flaps.store(i + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        QMetaObject::invokeMethod(this, &tst_lock_t_stress::flappingDone, Qt::QueuedConnection);
    });
    // Also on an early return: both threads use the engine and the database.
    const auto joinThreads = qScopeGuard([&] {
        stop.store(true);
        for (std::thread *thread : {&writer, &reader})
            if (thread->joinable())
                thread->join();
    });

    {
        QSignalSpy emitted(&engine, &lock_t::execFromLockFunction);
        db.getRealtime()->setValue(protector, one);
        const auto sawProtector = [&] {
            return std::any_of(requests.cbegin(), requests.cend(),
                               [](const request_t &r) { return r.locker == QLatin1String("P"); });
        };
        while (!sawProtector())
            QVERIFY(emitted.wait(5000));
    }
    for (const QString &locker : setup.lockers)
        db.getRealtime()->setValue(locker, one);

    // A real event loop: QTRY_* sleeps up to 10 ms between passes, holding up the engine on this thread.
    // Ten times the flapping's own time.
    QVERIFY(flapped.count() == 1 || flapped.wait(10 * kFlaps * 2));
    QTRY_VERIFY_WITH_TIMEOUT(engine.isIdle(), 30000);
    stop.store(true);
    writer.join();
    reader.join();

    QHash<QString, QList<const request_t *>> byItem;
    QHash<QString, QList<const request_t *>> byLocker;
    for (const request_t &r : requests) {
        QVERIFY2(setup.lockerOf.value(r.item) == r.locker, qPrintable(describe(r)));
        byItem[r.item].append(&r);
        byLocker[r.locker].append(&r);
    }

    QStringList protectedSeen;
    for (const request_t *r : byLocker.value("P"))
        protectedSeen.append(r->item + QLatin1Char('=') + r->value);
    QStringList protectedExpected;
    for (const QString &item : setup.protectedItems)
        protectedExpected.append(item + QStringLiteral("=1"));
    QCOMPARE(protectedSeen, protectedExpected);

    // One change each: every pair once, with its lock value.
    for (const QString &locker : setup.lockers) {
        for (const QString &item : {locker + QStringLiteral(".a"), locker + QStringLiteral(".b")}) {
            const QList<const request_t *> seen = byItem.value(item);
            QVERIFY2(seen.size() == 1, qPrintable(QStringLiteral("%1 requested %2 times").arg(item).arg(seen.size())));
            QCOMPARE(seen.first()->value, setup.onValue.value(item));
        }
    }

    QCOMPARE(flaps.load(), kFlaps);
    const bool lastFlapOn = flapValues[(flaps.load() - 1) % 2] == one;
    for (const QString &item : setup.flappingItems) {
        const QList<const request_t *> seen = byItem.value(item);
        QVERIFY2(!seen.isEmpty(), qPrintable(item));
        QCOMPARE(seen.last()->value, lastFlapOn ? setup.onValue.value(item) : QStringLiteral("100"));
    }

    QVERIFY(mapIntact.load());
    QVERIFY(reads.load() > 0);

    // The engine's pause by its own stamps: one run's requests never closer than that, whatever the load.
    // How late they come is a benchmark's figure (bench_lock_t: protective_lock_delay).
    for (const QList<const request_t *> &list : std::as_const(byLocker)) {
        for (qsizetype i = 1; i < list.size(); ++i) {
            const qint64 gap = list.at(i)->atUs - list.at(i - 1)->atUs;
            QVERIFY2(
                gap >= lock_t::kRequestPause * 1000,
                qPrintable(QStringLiteral("%1 came %2 us after the one before").arg(describe(*list.at(i))).arg(gap)));
        }
    }
}

QTEST_GUILESS_MAIN(tst_lock_t_stress)
#include "tst_lock_t_stress.moc"
