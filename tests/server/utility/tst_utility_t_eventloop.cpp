/*
 * Checks that the waiting functions of utility_t block for at least the time asked, deliver events
 * meanwhile and also work in a thread without an event dispatcher. The test thread relies on the
 * QCoreApplication made by the main macro at the end, which lets queued calls and timers reach it.
 * Callbacks write to local variables, which the tests read once the wait is over.
 */
#include "recording_log.h"
#include "utility_t.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <thread>

using utility::utility_t;

class tst_utility_t_eventloop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitsItsFullLength_data();
    void waitsItsFullLength();
    void zeroAndNegativeReturnAtOnce_data();
    void zeroAndNegativeReturnAtOnce();
    void deliversQueuedCallsDuringTheWait();
    void waitsInThreadWithoutEventLoop();
    void haveEventLoop();
};

void tst_utility_t_eventloop::waitsItsFullLength_data()
{
    QTest::addColumn<bool>("seconds");
    QTest::addColumn<int>("amount");
    QTest::addColumn<qint64>("minimum");
    QTest::addColumn<QString>("message");
    QTest::newRow("amSleep(120)") << false << 120 << qint64(120) << "Wait 120 millisec....";
    QTest::newRow("aSleep(1)") << true << 1 << qint64(1000) << "Wait 1 sec....";
}

void tst_utility_t_eventloop::waitsItsFullLength()
{
    QFETCH(bool, seconds);
    QFETCH(int, amount);
    QFETCH(qint64, minimum);
    QFETCH(QString, message);
    recording_log_t log;
    QElapsedTimer clock;
    clock.start();
    if (seconds)
        utility_t::aSleep(amount);
    else
        utility_t::amSleep(amount);
    // A lower bound alone: a busy machine may stretch the wait, but it must not end early.
    QVERIFY(clock.elapsed() >= minimum);
    QCOMPARE(log.records().size(), 1);
    QCOMPARE(log.records().at(0).message, message);
    QCOMPARE(log.records().at(0).level, 6u);
    QCOMPARE(log.records().at(0).function, seconds ? QStringLiteral("aSleep") : QStringLiteral("amSleep"));
    QCOMPARE(log.records().at(0).file, QStringLiteral("server/utility/utility_t"));
}

void tst_utility_t_eventloop::zeroAndNegativeReturnAtOnce_data()
{
    QTest::addColumn<bool>("seconds");
    QTest::addColumn<int>("amount");
    QTest::addColumn<QString>("message");
    QTest::newRow("amSleep(0)") << false << 0 << "Wait 0 millisec....";
    QTest::newRow("amSleep(-5)") << false << -5 << "Wait -5 millisec....";
    QTest::newRow("aSleep(0)") << true << 0 << "Wait 0 sec....";
    QTest::newRow("aSleep(-1)") << true << -1 << "Wait -1 sec....";
}

void tst_utility_t_eventloop::zeroAndNegativeReturnAtOnce()
{
    QFETCH(bool, seconds);
    QFETCH(int, amount);
    QFETCH(QString, message);
    recording_log_t log;
    bool ran = false;
    // Serves as a probe: the call sits in this thread's event queue, so ran turns true if the
    // function under test processes events.
    QMetaObject::invokeMethod(
        this, [&] { ran = true; }, Qt::QueuedConnection);
    if (seconds)
        utility_t::aSleep(amount);
    else
        utility_t::amSleep(amount);
    QVERIFY(!ran);
    QCOMPARE(log.messages(6), QStringList{message});
    // Delivers the probe while ran, which it captures by reference, still exists.
    QCoreApplication::processEvents();
}

void tst_utility_t_eventloop::deliversQueuedCallsDuringTheWait()
{
    QElapsedTimer clock;
    clock.start();
    // -1 marks a callback that has not run. The 30 ms timer has to fire inside the 60 ms wait.
    qint64 queuedAt = -1;
    qint64 timerAt = -1;
    QMetaObject::invokeMethod(
        this, [&] { queuedAt = clock.elapsed(); }, Qt::QueuedConnection);
    QTimer::singleShot(30, this, [&] { timerAt = clock.elapsed(); });
    utility_t::amSleep(60);
    QVERIFY(queuedAt >= 0);
    QVERIFY(timerAt >= 30);
    QVERIFY(clock.elapsed() >= 60);
}

void tst_utility_t_eventloop::waitsInThreadWithoutEventLoop()
{
    qint64 waited = -1;
    // A bare std::thread has no event dispatcher.
    std::thread plain([&] {
        QElapsedTimer clock;
        clock.start();
        utility_t::amSleep(40);
        waited = clock.elapsed();
    });
    // join() also makes the thread's write to waited visible here, so a plain variable is enough.
    plain.join();
    QVERIFY(waited >= 40);
}

void tst_utility_t_eventloop::haveEventLoop()
{
    recording_log_t log;
    QThread notStarted;
    // A QThread gets its event dispatcher when it starts, so this one has none, while the main
    // thread has that of the application.
    QVERIFY(!utility_t::HaveEventLoop(&notStarted));
    QVERIFY(utility_t::HaveEventLoop(QThread::currentThread()));
    // Both answers are logged at level 2. The extra parentheses keep the comma inside the braces
    // from splitting the macro's arguments.
    QCOMPARE(log.messages(2), (QStringList{"Not have event loop", "Have event loop"}));
}

QTEST_GUILESS_MAIN(tst_utility_t_eventloop)
#include "tst_utility_t_eventloop.moc"
