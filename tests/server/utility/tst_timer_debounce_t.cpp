#include "timer_debounce_t.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

using utility::timer_debounce_t;

class tst_timer_debounce_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void burstGivesOneCallAfterTheLastTrigger();
    void triggerAfterFireStartsNewBurst();
    void burstLimitFiresAtOnce();
    void emptyFunctionClearsPending();
    void triggerIsQueuedOnOwnThread();
    void triggersFromOtherThreads();
    void functionMayTriggerAgain();
    void argumentsOfLastTrigger();
    void destroyedWithParentedTimer();
    void destroyedWithPendingCallsAndOwnTimer();
};

void tst_timer_debounce_t::burstGivesOneCallAfterTheLastTrigger()
{
    QObject parent;
    int calls = 0;
    QElapsedTimer clock;
    qint64 lastTrigger = 0;
    qint64 firedAt = 0;
    timer_debounce_t<> debounce(&parent, 300, [&] {
        ++calls;
        firedAt = clock.elapsed();
    });
    clock.start();
    for (int i = 0; i < 5; ++i) {
        debounce.trigger();
        lastTrigger = clock.elapsed();
        QTest::qWait(50);
        QCOMPARE(calls, 0);
    }
    QCOMPARE(debounce.getTriggerCount(), 5);
    QTRY_COMPARE(calls, 1);
    QVERIFY(firedAt - lastTrigger >= 300);
    QCOMPARE(debounce.getTriggerCount(), 0);
    QVERIFY(!debounce.isPending());
    QTest::qWait(400);
    QCOMPARE(calls, 1);
}

void tst_timer_debounce_t::triggerAfterFireStartsNewBurst()
{
    QObject parent;
    int calls = 0;
    timer_debounce_t<> debounce(&parent, 30, [&] { ++calls; });
    debounce.trigger();
    QTRY_COMPARE(calls, 1);
    debounce.trigger();
    QTRY_COMPARE(debounce.getTriggerCount(), 1);
    QTRY_COMPARE(calls, 2);
}

void tst_timer_debounce_t::burstLimitFiresAtOnce()
{
    QObject parent;
    int calls = 0;
    timer_debounce_t<> debounce(&parent, 10000, [&] { ++calls; });
    debounce.setBurstLimit(3);
    for (int i = 0; i < 3; ++i)
        debounce.trigger();
    QTRY_COMPARE(debounce.getTriggerCount(), 3);
    QCOMPARE(calls, 0);
    debounce.trigger();
    QTRY_COMPARE(calls, 1);
    QCOMPARE(debounce.getTriggerCount(), 0);
    QVERIFY(!debounce.isPending());
}

void tst_timer_debounce_t::emptyFunctionClearsPending()
{
    QObject parent;
    timer_debounce_t<> debounce(&parent, 20, {});
    debounce.trigger();
    QVERIFY(debounce.isPending());
    QTRY_VERIFY(!debounce.isPending());
    QCOMPARE(debounce.getTriggerCount(), 0);
}

void tst_timer_debounce_t::triggerIsQueuedOnOwnThread()
{
    QObject parent;
    timer_debounce_t<> debounce(&parent, 20, {});
    debounce.trigger();
    QCOMPARE(debounce.getTriggerCount(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(debounce.getTriggerCount(), 1);
}

void tst_timer_debounce_t::triggersFromOtherThreads()
{
    QObject parent;
    std::atomic<int> calls{0};
    QThread *firedOn = nullptr;
    timer_debounce_t<> debounce(&parent, 100, [&] {
        ++calls;
        firedOn = QThread::currentThread();
    });
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(QThread::create([&] {
            for (int i = 0; i < 250; ++i)
                debounce.trigger();
        }));
    for (auto &t : threads)
        t->start();
    for (auto &t : threads)
        t->wait();
    QTRY_COMPARE(calls.load(), 1);
    QCOMPARE(firedOn, QThread::currentThread());
    QTest::qWait(150);
    QCOMPARE(calls.load(), 1);
}

void tst_timer_debounce_t::functionMayTriggerAgain()
{
    QObject parent;
    int calls = 0;
    std::unique_ptr<timer_debounce_t<>> debounce;
    debounce = std::make_unique<timer_debounce_t<>>(&parent, 10, [&] {
        if (++calls < 3)
            debounce->trigger();
    });
    debounce->trigger();
    QTRY_COMPARE(calls, 3);
    QTRY_VERIFY(!debounce->isPending());
}

void tst_timer_debounce_t::argumentsOfLastTrigger()
{
    QObject parent;
    QStringList seen;
    timer_debounce_t<QString, int> debounce(&parent, 20, [&](const QString &text, int n) { seen.append(text + QString::number(n)); });
    debounce.trigger(QStringLiteral("a"), 1);
    debounce.trigger(QStringLiteral("b"), 2);
    QTRY_COMPARE(seen, QStringList{"b2"});
}

void tst_timer_debounce_t::destroyedWithParentedTimer()
{
    // The QTimer outlives the debounce object with its parent; neither a running
    // timer nor a queued trigger may reach the destroyed object.
    QObject parent;
    int calls = 0;
    auto debounce = std::make_unique<timer_debounce_t<>>(&parent, 20, [&] { ++calls; });
    debounce->trigger();
    QCoreApplication::processEvents();
    debounce->trigger();
    debounce.reset();
    QCOMPARE(parent.findChildren<QTimer *>().size(), 1);
    QTest::qWait(80);
    QCOMPARE(calls, 0);
}

void tst_timer_debounce_t::destroyedWithPendingCallsAndOwnTimer()
{
    int calls = 0;
    auto debounce = std::make_unique<timer_debounce_t<>>(nullptr, 20, [&] { ++calls; });
    debounce->trigger();
    debounce.reset();
    QTest::qWait(60);
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(tst_timer_debounce_t)
#include "tst_timer_debounce_t.moc"
