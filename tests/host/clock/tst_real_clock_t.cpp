#include "clock_source_t.h"
#include "single_shot_t.h"

#include <QEventLoop>
#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

using timing::clock_source_t;
using timing::single_shot_t;

class tst_real_clock_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void neverDecreases();
    void firesNoEarlier_data();
    void firesNoEarlier();
    void stopKeepsItQuiet();
    void firesInTheThreadItLivesIn();
};

void tst_real_clock_t::neverDecreases()
{
    clock_source_t &clock = clock_source_t::real();
    QCOMPARE(&clock, &clock_source_t::real());
    qint64 last = clock.nowMicroseconds();
    for (int i = 0; i < 10000; ++i) {
        const qint64 now = clock.nowMicroseconds();
        QVERIFY(now >= last);
        last = now;
    }
    QThread::msleep(3);
    QVERIFY(clock.now() >= last / 1000 + 3);
}

void tst_real_clock_t::firesNoEarlier_data()
{
    QTest::addColumn<qint64>("microseconds");
    QTest::newRow("whole milliseconds") << qint64(20'000);
    QTest::newRow("a fraction rounds up") << qint64(12'345);
    QTest::newRow("zero") << qint64(0);
}

void tst_real_clock_t::firesNoEarlier()
{
    QFETCH(qint64, microseconds);
    clock_source_t &clock = clock_source_t::real();
    single_shot_t timer(clock);
    qint64 firedAt = -1;
    connect(&timer, &single_shot_t::timeout, this, [&] { firedAt = clock.nowMicroseconds(); });
    const qint64 started = clock.nowMicroseconds();
    timer.startMicroseconds(microseconds);
    QCOMPARE(timer.dueMicroseconds() - started >= microseconds, true);
    QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 10000);
    QVERIFY2(firedAt >= timer.dueMicroseconds(), qPrintable(QString::number(timer.dueMicroseconds() - firedAt)));
    QVERIFY(!timer.isActive());
}

void tst_real_clock_t::stopKeepsItQuiet()
{
    single_shot_t timer(clock_source_t::real());
    QSignalSpy fired(&timer, &single_shot_t::timeout);
    timer.start(1);
    timer.stop();
    single_shot_t later(clock_source_t::real());
    QSignalSpy laterFired(&later, &single_shot_t::timeout);
    later.start(20);
    QVERIFY(laterFired.wait(10000));
    QCOMPARE(fired.count(), 0);
}

void tst_real_clock_t::firesInTheThreadItLivesIn()
{
    // A plain thread, so that ThreadSanitizer sees its start and its end.
    std::atomic<bool> firedThere{false};
    std::thread worker([&] {
        single_shot_t timer(clock_source_t::real());
        QEventLoop loop;
        const std::thread::id here = std::this_thread::get_id();
        connect(&timer, &single_shot_t::timeout, &loop, [&] {
            firedThere = std::this_thread::get_id() == here;
            loop.quit();
        });
        timer.start(1);
        // A timer that never fires fails the check below instead of holding the test up.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    });
    worker.join();
    QVERIFY(firedThere);
}

QTEST_GUILESS_MAIN(tst_real_clock_t)
#include "tst_real_clock_t.moc"
