#include "simulated_clock_t.h"
#include "single_shot_t.h"

#include <QList>
#include <QTest>

#include <memory>

using timing::simulated_clock_t;
using timing::single_shot_t;

class tst_simulated_clock_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void standsUntilAdvanced();
    void firesAtExactDueTimes_data();
    void firesAtExactDueTimes();
    void rearmedFromItsTimeoutFiresInTheSameAdvance();
    void nestedAdvanceHolds_data();
    void nestedAdvanceHolds();
    void stopAndDeleteDisarm();
    void advanceToNext();
};

void tst_simulated_clock_t::standsUntilAdvanced()
{
    simulated_clock_t clock(2500);
    QCOMPARE(clock.nowMicroseconds(), 2500);
    QCOMPARE(clock.now(), 2);
    clock.advance(3);
    QCOMPARE(clock.nowMicroseconds(), 5500);
    clock.advanceMicroseconds(-10);
    QCOMPARE(clock.nowMicroseconds(), 5500);
}

void tst_simulated_clock_t::firesAtExactDueTimes_data()
{
    QTest::addColumn<QList<qint64>>("delays");
    QTest::addColumn<qint64>("advance");
    QTest::addColumn<QList<qint64>>("fired");

    QTest::newRow("in due order, not start order")
        << QList<qint64>{30, 10, 20} << qint64(100) << QList<qint64>{10, 20, 30};
    QTest::newRow("one due at the end of the advance fires") << QList<qint64>{50} << qint64(50) << QList<qint64>{50};
    QTest::newRow("one due after the end waits") << QList<qint64>{51} << qint64(50) << QList<qint64>{};
    QTest::newRow("equal times in the order armed") << QList<qint64>{5, 5} << qint64(5) << QList<qint64>{5, 5};
    QTest::newRow("zero delay fires on the next advance, even by 0")
        << QList<qint64>{0} << qint64(0) << QList<qint64>{0};
}

void tst_simulated_clock_t::firesAtExactDueTimes()
{
    QFETCH(QList<qint64>, delays);
    QFETCH(qint64, advance);
    QFETCH(QList<qint64>, fired);

    simulated_clock_t clock;
    std::vector<std::unique_ptr<single_shot_t>> timers;
    QList<qint64> at;
    QList<int> order;
    for (int i = 0; i < delays.size(); ++i) {
        timers.push_back(std::make_unique<single_shot_t>(clock));
        connect(timers.back().get(), &single_shot_t::timeout, this, [&, i] {
            at.append(clock.now());
            order.append(i);
            QVERIFY(!timers.at(i)->isActive());
        });
        timers.back()->start(delays.at(i));
        QVERIFY(timers.back()->isActive());
    }
    clock.advance(advance);
    QCOMPARE(at, fired);
    QCOMPARE(clock.now(), advance);
    if (QTest::currentDataTag() == QByteArrayLiteral("equal times in the order armed"))
        QCOMPARE(order, (QList<int>{0, 1}));
}

void tst_simulated_clock_t::rearmedFromItsTimeoutFiresInTheSameAdvance()
{
    simulated_clock_t clock;
    single_shot_t pacer(clock);
    QList<qint64> at;
    connect(&pacer, &single_shot_t::timeout, this, [&] {
        at.append(clock.nowMicroseconds());
        pacer.startMicroseconds(20'000);
    });
    pacer.start(0);
    clock.advance(65);
    QCOMPARE(at, (QList<qint64>{0, 20'000, 40'000, 60'000}));
    QVERIFY(pacer.isActive());
    QCOMPARE(pacer.dueMicroseconds(), 80'000);
    QCOMPARE(clock.nextDueMicroseconds(), 80'000);
}

void tst_simulated_clock_t::nestedAdvanceHolds_data()
{
    QTest::addColumn<qint64>("outer");
    QTest::addColumn<qint64>("nested");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QList<qint64>>("watcherFired");

    // The slot at 10 ms advances by nested; a watcher is due at 25 ms.
    QTest::newRow("nested past the outer end") << qint64(15) << qint64(20) << qint64(30) << QList<qint64>{25};
    QTest::newRow("nested within the outer end") << qint64(40) << qint64(5) << qint64(40) << QList<qint64>{25};
    QTest::newRow("nested short of the watcher") << qint64(12) << qint64(1) << qint64(12) << QList<qint64>{};
}

void tst_simulated_clock_t::nestedAdvanceHolds()
{
    QFETCH(qint64, outer);
    QFETCH(qint64, nested);
    QFETCH(qint64, end);
    QFETCH(QList<qint64>, watcherFired);

    simulated_clock_t clock;
    single_shot_t stepper(clock);
    single_shot_t watcher(clock);
    QList<qint64> seen;
    QList<qint64> fired;
    connect(&stepper, &single_shot_t::timeout, this, [&] {
        clock.advance(nested);
        seen.append(clock.now());
    });
    connect(&watcher, &single_shot_t::timeout, this, [&] {
        fired.append(clock.now());
        seen.append(clock.now());
    });
    stepper.start(10);
    watcher.start(25);
    clock.advance(outer);
    QCOMPARE(fired, watcherFired);
    QCOMPARE(clock.now(), end);
    // The time read never goes back.
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY2(seen.at(i - 1) <= seen.at(i), qPrintable(QString::number(i)));
    QVERIFY(seen.isEmpty() || seen.last() <= clock.now());
}

void tst_simulated_clock_t::stopAndDeleteDisarm()
{
    simulated_clock_t clock;
    int fired = 0;
    single_shot_t stopped(clock);
    connect(&stopped, &single_shot_t::timeout, this, [&] { ++fired; });
    stopped.start(10);
    stopped.stop();
    stopped.stop();
    QVERIFY(!stopped.isActive());
    {
        single_shot_t gone(clock);
        connect(&gone, &single_shot_t::timeout, this, [&] { ++fired; });
        gone.start(10);
        QCOMPARE(clock.armed(), 1);
    }
    QCOMPARE(clock.armed(), 0);

    // A timeout that deletes a timer due at the same time keeps it from firing.
    auto victim = std::make_unique<single_shot_t>(clock);
    connect(victim.get(), &single_shot_t::timeout, this, [&] { ++fired; });
    single_shot_t killer(clock);
    connect(&killer, &single_shot_t::timeout, this, [&] { victim.reset(); });
    killer.start(5);
    victim->start(5);
    clock.advance(100);
    QCOMPARE(fired, 0);
    QCOMPARE(clock.nextDueMicroseconds(), -1);
}

void tst_simulated_clock_t::advanceToNext()
{
    simulated_clock_t clock;
    QVERIFY(!clock.advanceToNext());
    single_shot_t a(clock);
    single_shot_t b(clock);
    int fired = 0;
    connect(&a, &single_shot_t::timeout, this, [&] { ++fired; });
    connect(&b, &single_shot_t::timeout, this, [&] { ++fired; });
    a.start(40);
    b.start(40);
    QVERIFY(clock.advanceToNext());
    QCOMPARE(clock.now(), 40);
    QCOMPARE(fired, 2);
    QVERIFY(!clock.advanceToNext());
    QCOMPARE(clock.now(), 40);
}

QTEST_GUILESS_MAIN(tst_simulated_clock_t)
#include "tst_simulated_clock_t.moc"
