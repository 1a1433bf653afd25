#include "knxd_instance.h"
#include "recording_log.h"

#include <event_wait.h>
#include <link_t.h>
#include <send_queue_t.h>
#include <simulated_clock_t.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using knx::group_address_t;
using knx::link_t;
using knx::send_queue_t;
using knx::telegram_t;
using accepted_t = send_queue_t::accepted_t;

// The accepted column of ordersAndMerges_data() holds a list of these, and test data columns need
// types known to the metatype system.
Q_DECLARE_METATYPE(send_queue_t::accepted_t)

namespace {

constexpr int kWait = 5000;
constexpr qint64 kSlack = send_queue_t::kSlack;

// A bad text is a mistake in the test itself, so qFatal ends the program instead of letting the
// test go on with a wrong address.
group_address_t address(const QString &text)
{
    group_address_t result;
    QString error;
    if (!group_address_t::parse(text, result, error))
        qFatal("%s", qPrintable(error));
    return result;
}

// "write 1/1/1 1", "answer 1/1/1 0" or "read 1/1/1": a telegram of one bit.
telegram_t telegram(const QString &text)
{
    // The words are kind, address and value, and a read has no value. Any first word other than
    // read or answer makes a write, so "answer 1/1/1 0" becomes a small response with the single
    // data byte 00.
    const QStringList words = text.split(QLatin1Char(' '));
    telegram_t result;
    result.kind = words.at(0) == QLatin1String("read") ? telegram_t::kind_t::read
        : words.at(0) == QLatin1String("answer")       ? telegram_t::kind_t::response
                                                       : telegram_t::kind_t::write;
    result.destination = address(words.at(1));
    if (result.kind != telegram_t::kind_t::read) {
        result.small = true;
        result.data = QByteArray(1, char(words.at(2).toInt()));
    }
    return result;
}

// The same text back, so that entries and what the bus heard compare with the requests.
QString text(const telegram_t &t)
{
    const QString kind = t.kind == telegram_t::kind_t::read ? QStringLiteral("read")
        : t.kind == telegram_t::kind_t::response            ? QStringLiteral("answer")
                                                            : QStringLiteral("write");
    QString result = kind + QLatin1Char(' ') + t.destination.toString();
    // A write or an answer ends in its first data byte as a number, or 0 if there is no data; a
    // read ends after the address, just as in the requests.
    if (t.kind != telegram_t::kind_t::read)
        result += QLatin1Char(' ') + QString::number(t.data.isEmpty() ? 0 : int(t.data.at(0)));
    return result;
}

// "resend 1/1/1 1" is a write that only repeats its value.
bool isResend(const QString &request) { return request.startsWith(QLatin1String("resend ")); }

// As the bus hears a request: a re-send is a write.
QString onTheBus(QString request)
{
    if (isResend(request))
        request.replace(0, 6, QStringLiteral("write"));
    return request;
}

QStringList texts(const QList<send_queue_t::entry_t> &entries)
{
    QStringList result;
    for (const send_queue_t::entry_t &entry : entries) {
        QString t = text(entry.telegram);
        if (entry.resend)
            t.replace(0, 5, QStringLiteral("resend"));
        result.append(t);
    }
    return result;
}

// Decodes the APDUs the peer recorded, in the order heard. The destination is recorded beside the
// APDU, not in it, so it is set after decoding. An APDU that does not decode is left out, which
// makes the list shorter than peer.received().
QStringList heardTexts(const knx_peer_t &peer)
{
    QStringList result;
    for (const knx_peer_t::heard &h : peer.received()) {
        telegram_t t;
        if (telegram_t::fromApdu(h.apdu, t)) {
            t.destination = group_address_t(h.destination);
            result.append(text(t));
        }
    }
    return result;
}

// Collects the tags that callers passed to enqueue(), in the order the entries were announced.
// They tell two telegrams to one address apart.
QStringList items(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).value<send_queue_t::entry_t>().item);
    return result;
}

} // namespace

// The queue in front of the link: its pace, its order, one entry per address,
// what it keeps while knxd is away and what it drops when full.
class tst_send_queue_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void pacesAtItsRate_data();
    void pacesAtItsRate();
    void pacesOnTheRealClock();
    void slackKeepsTheSchedule_data();
    void slackKeepsTheSchedule();
    void ordersAndMerges_data();
    void ordersAndMerges();
    void heldLaterGoesFirst();
    void readsKeepTheirGap();
    void recordsEachTelegram();
    void keptUntilReleased();
    void lossKeepsWritesOnly();
    void fullQueueDropsOldest_data();
    void fullQueueDropsOldest();
    void higherLockerGoesFirst_data();
    void higherLockerGoesFirst();
    void replacedWritesAreReported();
    void pausedKnxdHoldsTheQueue();

private:
    // When the queue handed a telegram to the link, on the queue's clock.
    struct sent_t
    {
        QString item;
        qint64 at;
    };

    void connectLink();
    void track(send_queue_t &queue);
    accepted_t enqueue(send_queue_t &queue, const QString &request, const QString &item);
    void advance(qint64 microseconds);
    QList<qint64> sentAt() const;

    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<link_t> m_link;
    std::unique_ptr<timing::simulated_clock_t> m_clock;
    QList<sent_t> m_sent;
};

void tst_send_queue_t::init()
{
    m_knxd = std::make_unique<knxd_instance_t>();
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    m_link = std::make_unique<link_t>(m_knxd->url());
    m_clock = std::make_unique<timing::simulated_clock_t>();
    m_sent.clear();
}

void tst_send_queue_t::cleanup()
{
    // The link goes before its daemon, so the teardown does not look to it like a lost connection.
    m_link.reset();
    m_knxd.reset();
}

void tst_send_queue_t::connectLink()
{
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    m_link->open();
    QVERIFY(connected.wait(kWait));
}

// Stamps each write in a direct slot, so the time is the queue's clock as the queue wrote.
void tst_send_queue_t::track(send_queue_t &queue)
{
    connect(&queue, &send_queue_t::written, &queue, [this, &queue](const send_queue_t::entry_t &entry) {
        m_sent.append({entry.item, queue.clock().nowMicroseconds()});
    });
}

// enqueue() that also stamps a telegram written at once, which written() does not report.
accepted_t tst_send_queue_t::enqueue(send_queue_t &queue, const QString &request, const QString &item)
{
    const accepted_t accepted = queue.enqueue(telegram(request), item);
    if (accepted == accepted_t::written)
        m_sent.append({item, queue.clock().nowMicroseconds()});
    return accepted;
}

// The simulated clock fires the queue's timers at their exact times, one due time after the other; between
// them the link's socket gets the event loop, and knxd the real time to take a telegram before the queue hands
// over the next one (the simulated time stands meanwhile).
void tst_send_queue_t::advance(qint64 microseconds)
{
    const qint64 until = m_clock->nowMicroseconds() + microseconds;
    const auto settle = [this] {
        QCoreApplication::processEvents();
        return waitFor([&] { return !m_link->awaitingWritable(); });
    };
    QVERIFY(settle());
    for (qint64 due = m_clock->nextDueMicroseconds(); due >= 0 && due <= until; due = m_clock->nextDueMicroseconds()) {
        m_clock->advanceMicroseconds(due - m_clock->nowMicroseconds());
        QVERIFY(settle());
    }
    m_clock->advanceMicroseconds(until - m_clock->nowMicroseconds());
    QVERIFY(settle());
}

QList<qint64> tst_send_queue_t::sentAt() const
{
    QList<qint64> result;
    for (const sent_t &sent : m_sent)
        result.append(sent.at);
    return result;
}

void tst_send_queue_t::pacesAtItsRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("count");

    // A rate of 0 stands for not calling setRate(). The intervals are 1000 / rate, so the rows
    // last about 7 * 50 = 350 ms, 14 * 20 = 280 ms and 3 * 200 = 600 ms.
    QTest::newRow("default: 20 a second") << 0 << 8;
    QTest::newRow("50 a second") << 50 << 15;
    QTest::newRow("5 a second") << 5 << 4;
}

void tst_send_queue_t::pacesAtItsRate()
{
    QFETCH(int, rate);
    QFETCH(int, count);

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    advance(123456);
    const qint64 start = m_clock->nowMicroseconds();
    send_queue_t queue(m_link.get(), *m_clock);
    QCOMPARE(&queue.clock(), m_clock.get());
    if (rate)
        queue.setRate(rate);
    else
        rate = send_queue_t::kDefaultRate;
    QCOMPARE(queue.rate(), rate);
    track(queue);

    QList<accepted_t> accepted;
    for (int i = 0; i < count; ++i)
        accepted.append(enqueue(queue, QStringLiteral("write 1/1/%1 1").arg(i), QString::number(i)));
    QCOMPARE(accepted.first(), accepted_t::written);
    QCOMPARE(accepted.count(accepted_t::waiting), count - 1);
    QCOMPARE(queue.size(), count - 1);

    const qint64 interval = 1000000 / rate;
    // Each write may leave kSlack before its slot, and the slots keep their distance: the first at once, then
    // one every interval from it, each kSlack early. Nothing drifts, nothing goes before its time.
    QList<qint64> expected{start};
    for (int i = 1; i < count; ++i)
        expected.append(start + i * interval - kSlack);
    advance(expected.constLast() - start - 1);
    QCOMPARE(queue.size(), 1);
    advance(1);
    QCOMPARE(queue.size(), 0);
    QCOMPARE(sentAt(), expected);
    QVERIFY(!m_clock->armed());

    QVERIFY(waitFor([&] { return peer.received().size() == count; }));
    QStringList heard;
    for (int i = 0; i < count; ++i)
        heard.append(QStringLiteral("write 1/1/%1 1").arg(i));
    QCOMPARE(heardTexts(peer), heard);
}

// The real clock's timers fire late under load, never early: each write is at least its share of intervals
// after the first, less the slack of the first and its own.
void tst_send_queue_t::pacesOnTheRealClock()
{
    constexpr int rate = 50;
    constexpr int count = 6;
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    send_queue_t queue(m_link.get());
    QCOMPARE(&queue.clock(), &timing::clock_source_t::real());
    queue.setRate(rate);
    track(queue);
    const qint64 start = queue.clock().nowMicroseconds();
    for (int i = 0; i < count; ++i)
        enqueue(queue, QStringLiteral("write 1/1/%1 1").arg(i), QString::number(i));

    QVERIFY(waitFor([&] { return peer.received().size() == count; }));
    QCOMPARE(m_sent.size(), count);
    const qint64 interval = 1000000 / rate;
    for (int i = 1; i < count; ++i) {
        const qint64 after = m_sent.at(i).at - start;
        QVERIFY2(after >= i * interval - 2 * kSlack,
                 qPrintable(QStringLiteral("write %1 after %2 us").arg(i).arg(after)));
    }
}

void tst_send_queue_t::slackKeepsTheSchedule_data()
{
    QTest::addColumn<qint64>("arrival");
    QTest::addColumn<QList<qint64>>("expected");

    // The default rate: a slot every 50,000 us. The first write leaves at 0, so its successor's slot is at
    // 50,000; two writes come at the arrival time and the first of them may leave kSlack (2,000 us) early.
    QTest::newRow("too early: waits for its slot less the slack") << qint64(47000) << QList<qint64>{0, 48000, 98000};
    QTest::newRow("early within the slack: at once, on schedule") << qint64(49000) << QList<qint64>{0, 49000, 98000};
    QTest::newRow("on its slot") << qint64(50000) << QList<qint64>{0, 50000, 98000};
    QTest::newRow("late by the slack: the schedule holds") << qint64(52000) << QList<qint64>{0, 52000, 98000};
    // Later than that, the slot moves so that the next one does not follow at once.
    QTest::newRow("late beyond the slack: the schedule moves") << qint64(55000) << QList<qint64>{0, 55000, 101000};
    QTest::newRow("after an idle second: no burst") << qint64(1000000) << QList<qint64>{0, 1000000, 1046000};
}

void tst_send_queue_t::slackKeepsTheSchedule()
{
    QFETCH(qint64, arrival);
    QFETCH(QList<qint64>, expected);

    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    track(queue);
    QCOMPARE(enqueue(queue, QStringLiteral("write 1/1/1 1"), QStringLiteral("a")), accepted_t::written);
    QVERIFY(!m_clock->armed());
    advance(arrival);
    enqueue(queue, QStringLiteral("write 1/1/2 1"), QStringLiteral("b"));
    enqueue(queue, QStringLiteral("write 1/1/3 1"), QStringLiteral("c"));
    advance(expected.constLast() - arrival - 1);
    QCOMPARE(queue.size(), 1);
    advance(1);
    QCOMPARE(queue.size(), 0);
    QCOMPARE(sentAt(), expected);
}

void tst_send_queue_t::ordersAndMerges_data()
{
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QList<accepted_t>>("accepted");
    // What waits after the first request went out at once, in the order it goes.
    QTest::addColumn<QStringList>("waiting");

    const accepted_t at_once = accepted_t::written;
    const accepted_t waits = accepted_t::waiting;
    QTest::newRow("a newer value replaces the queued one in place")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"write 1/1/2 0", "write 1/1/3 1"};
    QTest::newRow("a value for the address just written waits anew")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/1 0"} << QList<accepted_t>{at_once, waits}
        << QStringList{"write 1/1/1 0"};
    QTest::newRow("held addresses go first")
        << QStringList{"1/1/4", "1/1/3"}
        << QStringList{"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1", "write 1/1/5 1"}
        << QList<accepted_t>{at_once, waits, waits, waits, waits}
        << QStringList{"write 1/1/3 1", "write 1/1/4 1", "write 1/1/2 1", "write 1/1/5 1"};
    QTest::newRow("reads and answers before the other writes")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "read 1/1/3", "answer 1/1/4 1"}
        << QList<accepted_t>{at_once, waits, waits, waits}
        << QStringList{"read 1/1/3", "answer 1/1/4 1", "write 1/1/2 1"};
    QTest::newRow("a second read of an address is the first")
        << QStringList() << QStringList{"write 1/1/1 1", "read 1/1/2", "read 1/1/3", "read 1/1/2"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"read 1/1/2", "read 1/1/3"};
    QTest::newRow("a read and a value of one address are two entries")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "read 1/1/2"}
        << QList<accepted_t>{at_once, waits, waits} << QStringList{"read 1/1/2", "write 1/1/2 1"};
    QTest::newRow("an answer leaves a queued write alone")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "answer 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits} << QStringList{"write 1/1/2 1"};
    QTest::newRow("a write takes a queued answer's place")
        << QStringList() << QStringList{"write 1/1/1 1", "answer 1/1/2 1", "answer 1/1/3 1", "write 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"write 1/1/2 0", "answer 1/1/3 1"};
    QTest::newRow("a re-send goes behind every other write, held ones included")
        << QStringList{"1/1/3"} << QStringList{"write 1/1/1 1", "resend 1/1/2 1", "write 1/1/3 1",
                                               "write 1/1/4 1", "read 1/1/5",     "resend 1/1/6 1"}
        << QList<accepted_t>{at_once, waits, waits, waits, waits, waits}
        << QStringList{"write 1/1/3 1", "read 1/1/5", "write 1/1/4 1", "resend 1/1/2 1", "resend 1/1/6 1"};
    QTest::newRow("a re-send never replaces a newer queued value")
        << QStringList()
        << QStringList{"write 1/1/1 1", "write 1/1/2 0", "answer 1/1/3 0", "resend 1/1/2 1", "resend 1/1/3 1"}
        << QList<accepted_t>{at_once, waits, waits, accepted_t::superseded, accepted_t::superseded}
        << QStringList{"answer 1/1/3 0", "write 1/1/2 0"};
    QTest::newRow("a newer value drops a queued re-send and waits by its own age")
        << QStringList() << QStringList{"write 1/1/1 1", "resend 1/1/2 1", "write 1/1/3 1", "write 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"write 1/1/3 1", "write 1/1/2 0"};
    QTest::newRow("a newer re-send replaces a queued one in place")
        << QStringList() << QStringList{"write 1/1/1 1", "resend 1/1/2 1", "resend 1/1/3 1", "resend 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"resend 1/1/2 0", "resend 1/1/3 1"};
    QTest::newRow("an answer leaves a queued re-send alone")
        << QStringList() << QStringList{"write 1/1/1 1", "resend 1/1/2 1", "answer 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits} << QStringList{"resend 1/1/2 1"};
}

void tst_send_queue_t::ordersAndMerges()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, requests);
    QFETCH(QList<accepted_t>, accepted);
    QFETCH(QStringList, waiting);

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(50);
    QSet<group_address_t> addresses;
    for (const QString &a : std::as_const(held))
        addresses.insert(address(a));
    queue.setHeld(addresses);

    QList<accepted_t> outcomes;
    for (const QString &request : std::as_const(requests))
        outcomes.append(queue.enqueue(telegram(request), request, send_queue_t::kDefaultPriority, isResend(request)));
    QCOMPARE(outcomes, accepted);
    QCOMPARE(texts(queue.entries()), waiting);

    QStringList expected{requests.first()};
    for (const QString &request : std::as_const(waiting))
        expected.append(onTheBus(request));
    // Reads keep their gap from each other, so this is more than the pace alone needs.
    advance(1000000);
    QCOMPARE(queue.size(), 0);
    QVERIFY(waitFor([&] { return heardTexts(peer).size() == expected.size(); }));
    QCOMPARE(heardTexts(peer), expected);
    QCOMPARE(queue.size(), 0);
}

void tst_send_queue_t::heldLaterGoesFirst()
{
    knx_peer_t peer(m_knxd->url());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(50);
    for (const char *request : {"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1"})
        queue.enqueue(telegram(QLatin1String(request)), QString());
    queue.setHeld({address(QStringLiteral("1/1/4")), address(QStringLiteral("1/1/3"))});
    QCOMPARE(texts(queue.entries()), QStringList({"write 1/1/3 1", "write 1/1/4 1", "write 1/1/2 1"}));
    queue.setHeld({});
    QCOMPARE(texts(queue.entries()), QStringList({"write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1"}));
}

void tst_send_queue_t::readsKeepTheirGap()
{
    knx_peer_t peer(m_knxd->url());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(send_queue_t::kMaxRate);
    track(queue);
    for (const char *request : {"read 1/1/1", "read 1/1/2", "read 1/1/3", "write 2/1/1 1", "write 2/1/2 1"})
        enqueue(queue, QLatin1String(request), QLatin1String(request));

    // The writes need not wait for the reads' gap (one slot each, the slack lets them go at once); the reads
    // keep it to the microsecond.
    const qint64 gap = qint64(send_queue_t::kReadGap) * 1000;
    advance(2 * gap - 1);
    QCOMPARE(queue.size(), 1);
    advance(1);
    QCOMPARE(queue.size(), 0);
    QCOMPARE(sentAt(), QList<qint64>({0, 0, 0, gap, 2 * gap}));
    QStringList order;
    for (const sent_t &sent : std::as_const(m_sent))
        order.append(sent.item);
    const QStringList expected{"read 1/1/1", "write 2/1/1 1", "write 2/1/2 1", "read 1/1/2", "read 1/1/3"};
    QCOMPARE(order, expected);
    // Unlike a write, a read has no slack: one that comes just before its gap is over waits for it.
    advance(gap - 500);
    QCOMPARE(enqueue(queue, QStringLiteral("read 1/1/4"), QStringLiteral("read 1/1/4")), accepted_t::waiting);
    advance(500);
    QCOMPARE(queue.size(), 0);
    QCOMPARE(m_sent.constLast().at, 3 * gap);
    QVERIFY(waitFor([&] { return peer.received().size() == 6; }));
    QCOMPARE(heardTexts(peer), expected + QStringList{"read 1/1/4"});
}

// One trace record per telegram handed to knxd, stamped with the queue's clock at its slot, to the microsecond:
// what a test on the real clock checks the pace by.
void tst_send_queue_t::recordsEachTelegram()
{
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    advance(1002);
    recording_log_t log;
    send_queue_t queue(m_link.get(), *m_clock);
    QCOMPARE(enqueue(queue, QStringLiteral("write 1/1/1 1"), QStringLiteral("a")), accepted_t::written);
    QCOMPARE(enqueue(queue, QStringLiteral("read 1/1/2"), QString()), accepted_t::waiting);
    QCOMPARE(enqueue(queue, QStringLiteral("answer 1/1/3 0"), QString()), accepted_t::waiting);
    advance(48000);
    advance(50000);
    QVERIFY(waitFor([&] { return peer.received().size() == 3; }));
    QCOMPARE(log.messages(utility::logs::Trace),
             QStringList({"[KNX link] Wrote GroupValueWrite to 1/1/1 at 1.002 ms",
                          "[KNX link] Wrote GroupValueRead to 1/1/2 at 49.002 ms",
                          "[KNX link] Wrote GroupValueResponse to 1/1/3 at 99.002 ms"}));
    QCOMPARE(log.records().size(), 3);
}

void tst_send_queue_t::keptUntilReleased()
{
    knx_peer_t peer(m_knxd->url());
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(50);
    QSignalSpy written(&queue, &send_queue_t::written);
    track(queue);

    // Before the first connection: writes are kept, reads refused.
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/1 1")), QStringLiteral("a")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/2 1")), QStringLiteral("b")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/3 1")), QStringLiteral("c")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("read 1/1/9")), QString()), accepted_t::refused);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("answer 1/1/9 1")), QString()), accepted_t::refused);
    QCOMPARE(queue.size(), 3);

    connectLink();
    // Connected, the kept writes still wait; a read and a newer value for b do not.
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("read 1/1/9")), QString()), accepted_t::written);
    const qint64 start = m_clock->nowMicroseconds();
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/2 0")), QStringLiteral("b2")), accepted_t::waiting);
    // Paced behind the read, kept ones or not: its slot less the slack.
    advance(20000 - kSlack);
    QCOMPARE(written.size(), 1);
    QCOMPARE(m_sent.constLast().at, start + 20000 - kSlack);
    QVERIFY(waitFor([&] { return peer.received().size() == 2; }));
    QCOMPARE(items(written), QStringList{"b2"});
    QVERIFY(!written.first().first().value<send_queue_t::entry_t>().kept);
    QCOMPARE(heardTexts(peer), QStringList({"read 1/1/9", "write 1/1/2 0"}));

    const QList<send_queue_t::entry_t> removed = queue.dropKept({address(QStringLiteral("1/1/1"))});
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().item, QStringLiteral("a"));
    QVERIFY(removed.first().kept);
    QCOMPARE(queue.writes(), 1);

    queue.releaseKept();
    QCOMPARE(written.size(), 1);
    // Released, a kept write takes the next slot of the pace, no sooner.
    advance(20000 - 1);
    QCOMPARE(written.size(), 1);
    advance(1);
    QCOMPARE(written.size(), 2);
    QCOMPARE(m_sent.constLast().at, start + 2 * 20000 - kSlack);
    QVERIFY(waitFor([&] { return peer.received().size() == 3; }));
    const send_queue_t::entry_t last = written.last().first().value<send_queue_t::entry_t>();
    QCOMPARE(last.item, QStringLiteral("c"));
    QVERIFY(last.kept);
    QCOMPARE(heardTexts(peer), QStringList({"read 1/1/9", "write 1/1/2 0", "write 1/1/3 1"}));
    QCOMPARE(queue.size(), 0);
}

void tst_send_queue_t::lossKeepsWritesOnly()
{
    // Back within a tenth of a second, not the link's default second.
    m_link->setRetryIntervals(50, 100);
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(1);
    QSignalSpy written(&queue, &send_queue_t::written);
    for (const char *request : {"write 1/1/1 1", "write 1/1/2 1", "read 1/1/3", "answer 1/1/4 1", "write 1/1/5 1"})
        queue.enqueue(telegram(QLatin1String(request)), QString());
    QCOMPARE(queue.size(), 4);

    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    m_knxd->kill();
    QVERIFY(connected.wait(kWait));
    const QList<send_queue_t::entry_t> entries = queue.entries();
    QCOMPARE(texts(entries), QStringList({"write 1/1/2 1", "write 1/1/5 1"}));
    QVERIFY(entries.at(0).kept && entries.at(1).kept);
    QCOMPARE(queue.writes(), 2);

    // Back again: nothing of it goes before releaseKept().
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    knx_peer_t peer(m_knxd->url());
    QVERIFY(connected.wait(kWait));
    QVERIFY(m_link->isConnected());
    QCOMPARE(queue.size(), 2);
    // Well past every slot of the pace: still nothing.
    advance(10 * 1000000);
    QCOMPARE(queue.size(), 2);
    QCOMPARE(written.size(), 0);
    QVERIFY(!waitFor([&] { return !peer.received().isEmpty(); }, 300));
}

void tst_send_queue_t::fullQueueDropsOldest_data()
{
    QTest::addColumn<bool>("allHeld");
    QTest::addColumn<int>("droppedRaw");

    // The entries are writes to 1 ... kCapacity; the oldest, to 1, is held.
    QTest::newRow("the oldest not held goes") << false << 2;
    QTest::newRow("all held: the oldest goes") << true << 1;
}

void tst_send_queue_t::fullQueueDropsOldest()
{
    QFETCH(bool, allHeld);
    QFETCH(int, droppedRaw);

    // Without a link everything is kept, so the queue fills.
    send_queue_t queue(nullptr);
    QSet<group_address_t> held{group_address_t(1)};
    // The set reaches kCapacity + 1, so the newcomer is held as well and the queue has no entry
    // without that preference to give up first.
    if (allHeld)
        for (int raw = 2; raw <= send_queue_t::kCapacity + 1; ++raw)
            held.insert(group_address_t(quint16(raw)));
    queue.setHeld(held);
    QSignalSpy dropped(&queue, &send_queue_t::dropped);
    telegram_t t = telegram(QStringLiteral("write 0/0/1 1"));
    // The number serves as both address and item, so a dropped entry shows its place in the order
    // of arrival.
    for (int raw = 1; raw <= send_queue_t::kCapacity; ++raw) {
        t.destination = group_address_t(quint16(raw));
        QCOMPARE(queue.enqueue(t, QString::number(raw)), accepted_t::kept);
    }
    QCOMPARE(dropped.size(), 0);
    // A newer value for a queued address takes no room.
    QCOMPARE(queue.enqueue(t, QStringLiteral("again")), accepted_t::kept);
    // t still has the address of the last round, kCapacity, so the value went into that entry and
    // even a full queue dropped nothing.
    QCOMPARE(dropped.size(), 0);

    t.destination = group_address_t(quint16(send_queue_t::kCapacity + 1));
    QCOMPARE(queue.enqueue(t, QStringLiteral("newest")), accepted_t::kept);
    // The newcomer is accepted at the price of one other entry, so the size stays at its limit.
    QCOMPARE(queue.size(), send_queue_t::kCapacity);
    QCOMPARE(dropped.size(), 1);
    const send_queue_t::entry_t gone = dropped.first().at(0).value<send_queue_t::entry_t>();
    // With only 1 held, it is passed over and 2 goes; with all held, age alone decides and 1 goes.
    // The signal delivers the whole entry, so its item can be matched to the request.
    QCOMPARE(gone.telegram.destination.raw(), quint16(droppedRaw));
    QCOMPARE(gone.item, QString::number(droppedRaw));
    // The newcomer stands last in both rows: held or not, it arrived after the others of its
    // group.
    QCOMPARE(queue.entries().constLast().item, QStringLiteral("newest"));
}

void tst_send_queue_t::higherLockerGoesFirst_data()
{
    QTest::addColumn<bool>("heldWaiting");
    QTest::addColumn<QStringList>("protective");
    // What goes out next, after the one that left at once.
    QTest::addColumn<QStringList>("next");

    QTest::newRow("behind 5,000 lower requests") << false << QStringList{"p"} << QStringList{"p"};
    QTest::newRow("a held item still first") << true << QStringList{"p"} << QStringList{"held", "p"};
    QTest::newRow("equal priorities by age") << false << QStringList{"p", "q"} << QStringList{"p", "q"};
}

// On knxd, by order: requests of a priority-200 locker go before the 5,000
// lower ones waiting (of priorities 0 to 199, mixed), held items before all.
void tst_send_queue_t::higherLockerGoesFirst()
{
    QFETCH(bool, heldWaiting);
    QFETCH(QStringList, protective);
    QFETCH(QStringList, next);

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    const group_address_t heldAddress = address(QStringLiteral("4/0/1"));
    queue.setHeld({heldAddress});
    track(queue);

    const auto write = [](quint16 raw) {
        telegram_t t;
        t.destination = group_address_t(raw);
        t.small = true;
        t.data = QByteArray(1, '\x01');
        return t;
    };
    QCOMPARE(queue.enqueue(write(0x0800), QStringLiteral("first")), accepted_t::written);
    for (int i = 1; i <= 5000; ++i)
        QCOMPARE(queue.enqueue(write(quint16(0x0800 + i)), QStringLiteral("low%1").arg(i), (i * 7) % 200),
                 accepted_t::waiting);
    if (heldWaiting)
        QCOMPARE(queue.enqueue(write(heldAddress.raw()), QStringLiteral("held")), accepted_t::waiting);
    for (int i = 0; i < protective.size(); ++i)
        QCOMPARE(queue.enqueue(write(quint16(0x3000 + i)), protective.at(i), 200), accepted_t::waiting);

    QStringList order;
    const QList<send_queue_t::entry_t> entries = queue.entries();
    for (qsizetype i = 0; i < next.size(); ++i)
        order.append(entries.at(i).item);
    QCOMPARE(order, next);
    // Below them, higher priorities first, and the oldest first among equals.
    for (qsizetype i = next.size() + 1; i < entries.size(); ++i) {
        const send_queue_t::entry_t &before = entries.at(i - 1);
        const send_queue_t::entry_t &after = entries.at(i);
        QVERIFY(before.priority > after.priority
                || (before.priority == after.priority && before.item.mid(3).toInt() < after.item.mid(3).toInt()));
    }

    // The slots that follow carry them, and the bus hears them in that order.
    for (qsizetype i = 0; i < next.size(); ++i)
        advance(queue.rate() > 0 ? 1000000 / queue.rate() : 0);
    QStringList sent;
    for (const sent_t &s : std::as_const(m_sent))
        sent.append(s.item);
    QCOMPARE(sent, next);
    QVERIFY(waitFor([&] { return peer.received().size() == 1 + next.size(); }));
    QCOMPARE(peer.received().at(1).destination, heldWaiting ? heldAddress.raw() : quint16(0x3000));
}

// A write that a newer value replaces never goes out: replaced() names it, once;
// an answer that a write replaces, or a read asked again, is no request.
void tst_send_queue_t::replacedWritesAreReported()
{
    knx_peer_t peer(m_knxd->url());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    QSignalSpy replaced(&queue, &send_queue_t::replaced);
    for (const char *request : {"write 1/1/1 1", "write 1/1/2 1", "write 1/1/2 0", "answer 1/1/3 1", "write 1/1/3 0",
                                "read 1/1/4", "read 1/1/4", "write 1/1/2 1"})
        queue.enqueue(telegram(QLatin1String(request)), QLatin1String(request));
    QCOMPARE(items(replaced), QStringList({"write 1/1/2 1", "write 1/1/2 0"}));
    QCOMPARE(texts(queue.entries()), QStringList({"write 1/1/3 0", "read 1/1/4", "write 1/1/2 1"}));

    // A re-send that a newer value drops is reported; one that gives way to a queued value was never queued.
    replaced.clear();
    queue.enqueue(telegram(QStringLiteral("write 1/1/5 1")), QStringLiteral("repeat"), send_queue_t::kDefaultPriority,
                  true);
    queue.enqueue(telegram(QStringLiteral("write 1/1/5 0")), QStringLiteral("newer"));
    queue.enqueue(telegram(QStringLiteral("write 1/1/5 1")), QStringLiteral("late repeat"),
                  send_queue_t::kDefaultPriority, true);
    QCOMPARE(items(replaced), QStringList{"repeat"});
    QVERIFY(replaced.first().first().value<send_queue_t::entry_t>().resend);

    // A kept write too: it waited for knxd, and the newer value goes in its place.
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    m_knxd->kill();
    QVERIFY(connected.wait(kWait));
    replaced.clear();
    queue.enqueue(telegram(QStringLiteral("write 1/1/3 1")), QStringLiteral("newer"));
    QCOMPARE(items(replaced), QStringList{"write 1/1/3 0"});
    QVERIFY(replaced.first().first().value<send_queue_t::entry_t>().kept);
}

// knxd stops reading: the queue stops handing telegrams over once the link is
// no longer writable, so rereads of an address merge into one and values
// replace each other; once knxd reads again, all goes out, each newest value.
void tst_send_queue_t::pausedKnxdHoldsTheQueue()
{
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectLink();
    send_queue_t queue(m_link.get(), *m_clock);
    queue.setRate(50);
    track(queue);
    QSignalSpy replaced(&queue, &send_queue_t::replaced);

    m_knxd->pause();
    // More than any socket buffer takes; the simulated time goes on, knxd gets none.
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        enqueue(queue, QStringLiteral("read 1/2/1"), QStringLiteral("reread"));
        enqueue(queue, QStringLiteral("write 1/1/%1 %2").arg(round % 3).arg(round % 2), QStringLiteral("w"));
        m_clock->advanceMicroseconds(20000);
        QCoreApplication::processEvents();
    }
    QVERIFY(m_link->awaitingWritable());
    const QStringList waiting = texts(queue.entries());
    QCOMPARE(waiting.count(QStringLiteral("read 1/2/1")), 1);
    QVERIFY2(waiting.size() <= 4, qPrintable(waiting.join(QLatin1String(", "))));
    const auto handed = [&](const QString &item) {
        return std::count_if(m_sent.cbegin(), m_sent.cend(), [&](const sent_t &s) { return s.item == item; });
    };
    const qsizetype readsHanded = handed(QStringLiteral("reread"));
    QVERIFY(readsHanded < kRounds / 2);
    QCOMPARE(handed(QStringLiteral("w")) + replaced.size() + waiting.size() - 1, qsizetype(kRounds));

    m_knxd->resume();
    advance(1000000);
    QCOMPARE(queue.size(), 0);
    const qsizetype total = m_sent.size();
    QVERIFY(waitFor([&] { return peer.received().size() == total; }));
    const QStringList heard = heardTexts(peer);
    QCOMPARE(heard.count(QStringLiteral("read 1/2/1")), handed(QStringLiteral("reread")));
    QCOMPARE(handed(QStringLiteral("reread")), readsHanded + 1);
    // The newest value of each address is the last the bus heard there.
    for (int a = 0; a < 3; ++a) {
        const int lastRound = kRounds - 1 - ((kRounds - 1 - a) % 3);
        QString last;
        for (const QString &h : heard)
            if (h.startsWith(QStringLiteral("write 1/1/%1 ").arg(a)))
                last = h;
        QCOMPARE(last, QStringLiteral("write 1/1/%1 %2").arg(a).arg(lastRound % 2));
    }
}

QTEST_GUILESS_MAIN(tst_send_queue_t)
#include "tst_send_queue_t.moc"
