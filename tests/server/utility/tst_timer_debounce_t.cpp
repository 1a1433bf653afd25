#include "timer_debounce_t.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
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
    void burstFromEightThreads_data();
    void burstFromEightThreads();
    void functionMayTriggerAgain();
    void argumentsOfLastTrigger();
    void destroyedWithParentedTimer();
    void destroyedWithPendingCallsAndOwnTimer();
    void ownerDeletedByTheFunction_data();
    void ownerDeletedByTheFunction();
};

void tst_timer_debounce_t::burstGivesOneCallAfterTheLastTrigger()
{
    QObject parent;
    QElapsedTimer clock;
    QList<qint64> fired;
    QList<qint64> triggers;
    timer_debounce_t<> debounce(&parent, 300, [&] { fired.append(clock.elapsed()); });
    clock.start();
    for (int i = 0; i < 5; ++i) {
        debounce.trigger();
        triggers.append(clock.elapsed());
        QTest::qWait(50);
    }
    if (fired.isEmpty())
        QCOMPARE(debounce.getTriggerCount(), 5);
    QTRY_VERIFY(!fired.isEmpty() && !debounce.isPending());
    // A stalled loop may leave 300 ms between two triggers, and the burst then
    // rightly splits in two: each call still comes 300 ms after the last trigger
    // before it, and none comes between triggers less than that apart.
    qsizetype expected = 1;
    for (qsizetype i = 1; i < triggers.size(); ++i)
        expected += triggers.at(i) - triggers.at(i - 1) >= 300 ? 1 : 0;
    QVERIFY2(fired.size() <= expected, qPrintable(QString::number(fired.size())));
    for (const qint64 at : std::as_const(fired)) {
        qint64 lastBefore = -1;
        for (const qint64 trigger : std::as_const(triggers))
            if (trigger <= at)
                lastBefore = trigger;
        QVERIFY2(at - lastBefore >= 300, qPrintable(QStringLiteral("%1 ms after a trigger").arg(at - lastBefore)));
    }
    QVERIFY(fired.last() - triggers.last() >= 300);
    QCOMPARE(debounce.getTriggerCount(), 0);
    const qsizetype calls = fired.size();
    QTest::qWait(400);
    QCOMPARE(fired.size(), calls);
}

void tst_timer_debounce_t::triggerAfterFireStartsNewBurst()
{
    QObject parent;
    int calls = 0;
    timer_debounce_t<> debounce(&parent, 30, [&] { ++calls; });
    debounce.trigger();
    QTRY_COMPARE(calls, 1);
    debounce.trigger();
    // A count of 1 rather than 2 shows that the first fire reset it. The check has to wait because
    // the trigger is still queued.
    QTRY_COMPARE(debounce.getTriggerCount(), 1);
    QTRY_COMPARE(calls, 2);
}

void tst_timer_debounce_t::burstLimitFiresAtOnce()
{
    QObject parent;
    int calls = 0;
    // Ten seconds is beyond the default five-second wait of QTRY_COMPARE, so a call seen here can
    // only come from the limit.
    timer_debounce_t<> debounce(&parent, 10000, [&] { ++calls; });
    debounce.setBurstLimit(3);
    for (int i = 0; i < 3; ++i)
        debounce.trigger();
    // Reaching the limit does not fire yet: with a limit of 3, the fourth trigger makes the call.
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
    // Pending is already true before any event is processed, unlike the trigger count, which stays
    // 0 until delivery.
    QVERIFY(debounce.isPending());
    // With no function to call, the timeout must still end the burst, or the object would stay
    // pending for good.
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
    // Waiting blocks this thread's event loop, so the queued triggers, 4 x 250 = 1000, are
    // delivered only afterwards and form a single burst.
    for (auto &t : threads)
        t->wait();
    QTRY_COMPARE(calls.load(), 1);
    // The function runs on the thread that owns the timer, not on one that called trigger().
    QCOMPARE(firedOn, QThread::currentThread());
    QTest::qWait(150);
    QCOMPARE(calls.load(), 1);
}

void tst_timer_debounce_t::burstFromEightThreads_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("burstLimit");
    QTest::addColumn<int>("fires");
    // A limit of 0 means no limit: all 10000 triggers end in one call.
    QTest::newRow("no limit: one fire after the last trigger") << 200 << 0 << 1;
    // 10 s interval: only the limit can fire within the test's wait.
    QTest::newRow("limit 3: a fire at once on every fourth trigger") << 10000 << 3 << 2500;
}

void tst_timer_debounce_t::burstFromEightThreads()
{
    QFETCH(int, interval);
    QFETCH(int, burstLimit);
    QFETCH(int, fires);
    constexpr int kThreads = 8;
    constexpr int kTriggers = 10000;
    QObject parent;
    QElapsedTimer clock;
    clock.start();
    // A plain int is enough, since the function runs only on this thread; just the start counter
    // is shared between the workers.
    int calls = 0;
    qint64 firedAt = 0;
    timer_debounce_t<> debounce(&parent, interval, [&] {
        ++calls;
        firedAt = clock.elapsed();
    });
    debounce.setBurstLimit(burstLimit);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // All threads start together, so the triggers interleave.
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // 10000 / 8 is 1250 without remainder. If the division left a rest, fewer triggers
            // would be sent and the expected 2500 fires (10000 / 4) would no longer hold.
            for (int i = 0; i < kTriggers / kThreads; ++i)
                debounce.trigger();
        });
    for (std::thread &t : threads)
        t.join();
    // After every trigger call; the last arrival on the timer's thread may come later still.
    const qint64 lastTrigger = clock.elapsed();
    // The wait stays below the 10 s interval of the limited row, so the timer cannot add a call
    // there.
    QTRY_COMPARE_WITH_TIMEOUT(calls, fires, 8000);
    // With a limit the calls come straight from triggers, so only the unlimited row has an
    // interval to measure.
    if (burstLimit == 0)
        QVERIFY2(firedAt - lastTrigger >= interval, qPrintable(QString::number(firedAt - lastTrigger)));
    QTRY_VERIFY(!debounce.isPending());
    QCOMPARE(debounce.getTriggerCount(), 0);
    // A trigger that reached the timer after the fire would start another burst.
    QTest::qWait(burstLimit == 0 ? interval + 100 : 100);
    QCOMPARE(calls, fires);
}

void tst_timer_debounce_t::functionMayTriggerAgain()
{
    QObject parent;
    int calls = 0;
    // Declared empty first so that the function can capture it by reference and use it once it is
    // set.
    std::unique_ptr<timer_debounce_t<>> debounce;
    debounce = std::make_unique<timer_debounce_t<>>(&parent, 10, [&] {
        // Calls 1 and 2 trigger again and call 3 does not, so the chain stops at 3. It works only
        // if firing clears the old burst without wiping out a trigger made inside the function.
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
    timer_debounce_t<QString, int> debounce(
        &parent, 20, [&](const QString &text, int n) { seen.append(text + QString::number(n)); });
    debounce.trigger(QStringLiteral("a"), 1);
    debounce.trigger(QStringLiteral("b"), 2);
    // Both triggers fall into one burst, so "a1" must never appear.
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
    // Delivers the first trigger, which starts the timer. The next one stays queued, so the object
    // is destroyed with both kinds of work open.
    QCoreApplication::processEvents();
    debounce->trigger();
    debounce.reset();
    const QList<QTimer *> timers = parent.findChildren<QTimer *>();
    QCOMPARE(timers.size(), 1);
    // The timer runs out (and the queued trigger is delivered) into the destroyed object's place.
    QTRY_VERIFY(!timers.first()->isActive());
    QCOMPARE(calls, 0);
}

void tst_timer_debounce_t::destroyedWithPendingCallsAndOwnTimer()
{
    int calls = 0;
    auto debounce = std::make_unique<timer_debounce_t<>>(nullptr, 20, [&] { ++calls; });
    debounce->trigger();
    // No events have been processed, so the trigger is still queued at this point; without a
    // parent, nothing else owns the timer.
    debounce.reset();
    QTest::qWait(60);
    QCOMPARE(calls, 0);
}

namespace {

// Holds its debounce timer as the lock engine does: the QTimer is the owner's child.
class owner_t : public QObject
{
public:
    std::unique_ptr<timer_debounce_t<>> debounce;
};

} // namespace

void tst_timer_debounce_t::ownerDeletedByTheFunction_data()
{
    QTest::addColumn<bool>("parented");
    QTest::addColumn<int>("burstLimit");
    QTest::newRow("timer a child of the owner") << true << 0;
    QTest::newRow("timer of its own") << false << 0;
    QTest::newRow("fired at the burst limit") << true << 1;
}

// Under AddressSanitizer: nothing of the freed object is touched after the function returns.
void tst_timer_debounce_t::ownerDeletedByTheFunction()
{
    QFETCH(bool, parented);
    QFETCH(int, burstLimit);
    auto *owner = new owner_t;
    QPointer<owner_t> watched(owner);
    int calls = 0;
    owner->debounce = std::make_unique<timer_debounce_t<>>(parented ? owner : nullptr, 10, [&calls, owner] {
        ++calls;
        delete owner;
    });
    owner->debounce->setBurstLimit(burstLimit);
    owner->debounce->trigger();
    if (burstLimit > 0)
        owner->debounce->trigger();
    QTRY_VERIFY(watched.isNull());
    QTest::qWait(30);
    QCOMPARE(calls, 1);
}

QTEST_GUILESS_MAIN(tst_timer_debounce_t)
#include "tst_timer_debounce_t.moc"
