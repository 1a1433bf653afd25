/*
 * Checks the queue between callers and the KNX link, mostly with a knxd and a listening peer
 * behind it. enqueue() tells at once whether a telegram was written, waits for its turn, is kept
 * for lack of a connection or is refused; entries that had to wait are announced by the written
 * signal when they leave. The tests state telegrams as short texts and turn the queue's entries
 * and the peer's records back into such texts, so order and merging compare as string lists. The
 * full-queue test runs without a link.
 */
#include "knxd_instance.h"

#include <event_wait.h>
#include <link_t.h>
#include <send_queue_t.h>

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
// A peer stamps a telegram when its event loop reads it, which may be late by a few ms (up to 10 under an
// emulator).
constexpr qint64 kJitter = 10;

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

QStringList texts(const QList<send_queue_t::entry_t> &entries)
{
    QStringList result;
    for (const send_queue_t::entry_t &entry : entries)
        result.append(text(entry.telegram));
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
    void ordersAndMerges_data();
    void ordersAndMerges();
    void heldLaterGoesFirst();
    void readsKeepTheirGap();
    void keptUntilReleased();
    void lossKeepsWritesOnly();
    void fullQueueDropsOldest_data();
    void fullQueueDropsOldest();

private:
    void connectLink();

    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<link_t> m_link;
};

void tst_send_queue_t::init()
{
    m_knxd = std::make_unique<knxd_instance_t>();
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    // Created but not opened, so that a test can fill the queue before the first connection;
    // connectLink() opens it.
    m_link = std::make_unique<link_t>(m_knxd->url());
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
    send_queue_t queue(m_link.get());
    if (rate)
        queue.setRate(rate);
    else
        rate = send_queue_t::kDefaultRate;
    QCOMPARE(queue.rate(), rate);
    QSignalSpy written(&queue, &send_queue_t::written);
    // The gaps as the queue writes, free of the peer's stamping.
    QElapsedTimer clock;
    QList<qint64> writtenAt;
    connect(&queue, &send_queue_t::written, &queue, [&] { writtenAt.append(clock.nsecsElapsed() / 1000); });

    QList<accepted_t> accepted;
    clock.start();
    // The first telegram leaves inside enqueue() and brings no written signal, so its time is
    // entered by hand. Together with the count - 1 signals this makes count stamps.
    writtenAt.append(0);
    // Each telegram gets an address of its own; writes to one address would merge and leave fewer
    // to time.
    for (int i = 0; i < count; ++i)
        accepted.append(queue.enqueue(telegram(QStringLiteral("write 1/1/%1 1").arg(i)), QString::number(i)));
    QCOMPARE(accepted.first(), accepted_t::written);
    QCOMPARE(accepted.count(accepted_t::waiting), count - 1);
    // The event loop has not run since the first telegram left, so the paced ones must all still
    // be there.
    QCOMPARE(queue.size(), count - 1);

    QVERIFY(waitFor([&] { return peer.received().size() == count; }));
    QCOMPARE(written.size(), count - 1);
    QCOMPARE(queue.size(), 0);
    const qint64 interval = 1000 / rate;
    // kSlack is in microseconds; here it becomes milliseconds, like interval. The stamps stay in
    // microseconds, hence the factor 1000 in the check of the gaps.
    const qint64 slack = send_queue_t::kSlack / 1000;
    QCOMPARE(writtenAt.size(), count);
    // A write up to kSlack late is taken from the schedule, and the next may leave kSlack early.
    for (int i = 1; i < count; ++i) {
        const qint64 gap = writtenAt.at(i) - writtenAt.at(i - 1);
        QVERIFY2(gap >= (interval - 2 * slack) * 1000, qPrintable(QStringLiteral("%1 us before %2").arg(gap).arg(i)));
    }
    // The schedule does not drift: the span is the intervals' sum, give or take a tick.
    const qint64 span = (writtenAt.constLast() - writtenAt.constFirst()) / 1000;
    // For 15 telegrams at 50 a second the sum is 14 * 20 = 280 ms and the limit 305 ms. A delay of
    // just 2 ms added to each interval would give 308 ms and fail, though each single gap would
    // look fine.
    QVERIFY2(span >= interval * (count - 1) - slack && span <= interval * (count - 1) + 25,
             qPrintable(QStringLiteral("%1 ms for %2 intervals of %3 ms").arg(span).arg(count - 1).arg(interval)));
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
    // Each row opens with a write that finds the queue empty and leaves at once, so the rest has
    // to wait and can be examined. Here the value 0 takes the place of the older 1 and stays ahead
    // of 1/1/3.
    QTest::newRow("a newer value replaces the queued one in place")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"write 1/1/2 0", "write 1/1/3 1"};
    // The first write has already left, so there is nothing to replace and the bus gets both
    // values.
    QTest::newRow("a value for the address just written waits anew")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/1 0"} << QList<accepted_t>{at_once, waits}
        << QStringList{"write 1/1/1 0"};
    // Held entries keep the order of their requests, 3 before 4; the held addresses end up in a
    // set, which gives no order of its own.
    QTest::newRow("held addresses go first")
        << QStringList{"1/1/4", "1/1/3"}
        << QStringList{"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1", "write 1/1/5 1"}
        << QList<accepted_t>{at_once, waits, waits, waits, waits}
        << QStringList{"write 1/1/3 1", "write 1/1/4 1", "write 1/1/2 1", "write 1/1/5 1"};
    QTest::newRow("reads and answers before the other writes")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "read 1/1/3", "answer 1/1/4 1"}
        << QList<accepted_t>{at_once, waits, waits, waits}
        << QStringList{"read 1/1/3", "answer 1/1/4 1", "write 1/1/2 1"};
    // The repeated read also returns waiting, although it adds no entry: the read already queued
    // serves both requests.
    QTest::newRow("a second read of an address is the first")
        << QStringList() << QStringList{"write 1/1/1 1", "read 1/1/2", "read 1/1/3", "read 1/1/2"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"read 1/1/2", "read 1/1/3"};
    QTest::newRow("a read and a value of one address are two entries")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "read 1/1/2"}
        << QList<accepted_t>{at_once, waits, waits} << QStringList{"read 1/1/2", "write 1/1/2 1"};
    // enqueue() returns waiting for the answer too, yet no entry is added and the write keeps its
    // own value 1, not the answer's 0.
    QTest::newRow("an answer leaves a queued write alone")
        << QStringList() << QStringList{"write 1/1/1 1", "write 1/1/2 1", "answer 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits} << QStringList{"write 1/1/2 1"};
    // The write takes over the answer's position and so goes ahead of the answer to 1/1/3, where a
    // write newly queued would go behind it.
    QTest::newRow("a write takes a queued answer's place")
        << QStringList() << QStringList{"write 1/1/1 1", "answer 1/1/2 1", "answer 1/1/3 1", "write 1/1/2 0"}
        << QList<accepted_t>{at_once, waits, waits, waits} << QStringList{"write 1/1/2 0", "answer 1/1/3 1"};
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
    send_queue_t queue(m_link.get());
    queue.setRate(50);
    QSet<group_address_t> addresses;
    for (const QString &a : std::as_const(held))
        addresses.insert(address(a));
    // Set before the first request, so it shapes the order from the start; heldLaterGoesFirst()
    // changes it with entries already queued.
    queue.setHeld(addresses);

    QList<accepted_t> outcomes;
    for (const QString &request : std::as_const(requests))
        outcomes.append(queue.enqueue(telegram(request), request));
    QCOMPARE(outcomes, accepted);
    // Checked before the event loop runs again; at 50 a second the entries would start to leave
    // after 20 ms.
    QCOMPARE(texts(queue.entries()), waiting);

    // The bus must hear the first request and then the others just as entries() listed them, so
    // the listing is checked against what is really sent.
    const QStringList expected = QStringList{requests.first()} + waiting;
    QVERIFY(waitFor([&] { return heardTexts(peer).size() == expected.size(); }));
    QCOMPARE(heardTexts(peer), expected);
    QCOMPARE(queue.size(), 0);
}

void tst_send_queue_t::heldLaterGoesFirst()
{
    knx_peer_t peer(m_knxd->url());
    connectLink();
    send_queue_t queue(m_link.get());
    queue.setRate(50);
    for (const char *request : {"write 1/1/1 1", "write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1"})
        queue.enqueue(telegram(QLatin1String(request)), QString());
    queue.setHeld({address(QStringLiteral("1/1/4")), address(QStringLiteral("1/1/3"))});
    // 1/1/1 has already left. Among the held addresses the order of arrival counts, 3 before 4,
    // and 1/1/2 falls behind both.
    QCOMPARE(texts(queue.entries()), QStringList({"write 1/1/3 1", "write 1/1/4 1", "write 1/1/2 1"}));
    queue.setHeld({});
    // With nothing held, the order of arrival is back: holding moves entries forward without
    // losing where they stood.
    QCOMPARE(texts(queue.entries()), QStringList({"write 1/1/2 1", "write 1/1/3 1", "write 1/1/4 1"}));
}

void tst_send_queue_t::readsKeepTheirGap()
{
    knx_peer_t peer(m_knxd->url());
    connectLink();
    send_queue_t queue(m_link.get());
    // The highest rate keeps the general pace short, so that the gap between reads is what holds
    // the reads back.
    queue.setRate(send_queue_t::kMaxRate);
    for (const char *request : {"read 1/1/1", "read 1/1/2", "read 1/1/3", "write 2/1/1 1", "write 2/1/2 1"})
        queue.enqueue(telegram(QLatin1String(request)), QString());

    QVERIFY(waitFor([&] { return peer.received().size() == 5; }));
    // The writes need not wait for the reads' gap.
    QCOMPARE(heardTexts(peer),
             QStringList({"read 1/1/1", "write 2/1/1 1", "write 2/1/2 1", "read 1/1/2", "read 1/1/3"}));
    const QList<knx_peer_t::heard> heard = peer.received();
    // Index 3 is the second read, measured from the first at 0; index 4 is the third, measured
    // from the second. The entries at 1 and 2 are the writes that went in between.
    for (const int i : {3, 4}) {
        const qint64 gap = heard.at(i).ms - heard.at(i == 3 ? 0 : 3).ms;
        QVERIFY2(gap >= send_queue_t::kReadGap - kJitter, qPrintable(QString::number(gap)));
    }
    // Both writes must have passed while the second read was still waiting out its gap.
    QVERIFY2(heard.at(2).ms - heard.at(0).ms < send_queue_t::kReadGap - kJitter,
             qPrintable(QString::number(heard.at(2).ms - heard.at(0).ms)));
}

void tst_send_queue_t::keptUntilReleased()
{
    knx_peer_t peer(m_knxd->url());
    send_queue_t queue(m_link.get());
    queue.setRate(50);
    QSignalSpy written(&queue, &send_queue_t::written);

    // Before the first connection: writes are kept, reads refused.
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/1 1")), QStringLiteral("a")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/2 1")), QStringLiteral("b")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/3 1")), QStringLiteral("c")), accepted_t::kept);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("read 1/1/9")), QString()), accepted_t::refused);
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("answer 1/1/9 1")), QString()), accepted_t::refused);
    // The refused read and answer leave no entry behind, so only a, b and c are queued.
    QCOMPARE(queue.size(), 3);

    connectLink();
    // Connected, the kept writes still wait; a read and a newer value for b do not.
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("read 1/1/9")), QString()), accepted_t::written);
    // The newer value takes over the entry of b and clears its kept mark, so it goes out without
    // releaseKept(), while a and c stay behind.
    QCOMPARE(queue.enqueue(telegram(QStringLiteral("write 1/1/2 0")), QStringLiteral("b2")), accepted_t::waiting);
    // Two telegrams reach the bus but only one is signalled: the read left inside enqueue(), whose
    // return value already said so.
    QVERIFY(waitFor([&] { return written.size() == 1 && peer.received().size() == 2; }));
    QCOMPARE(items(written), QStringList{"b2"});
    QVERIFY(!written.first().first().value<send_queue_t::entry_t>().kept);
    QCOMPARE(heardTexts(peer), QStringList({"read 1/1/9", "write 1/1/2 0"}));

    // dropKept() removes kept entries by address and hands them back, so the caller can see which
    // requests will not be sent. Here that is a, and c remains as the one write.
    const QList<send_queue_t::entry_t> removed = queue.dropKept({address(QStringLiteral("1/1/1"))});
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().item, QStringLiteral("a"));
    QVERIFY(removed.first().kept);
    QCOMPARE(queue.writes(), 1);

    queue.releaseKept();
    QVERIFY(waitFor([&] { return written.size() == 2 && peer.received().size() == 3; }));
    // The entry still has its kept mark when it is announced, so a receiver can tell a write that
    // was held over from a fresh one, such as b2 above.
    const send_queue_t::entry_t last = written.last().first().value<send_queue_t::entry_t>();
    QCOMPARE(last.item, QStringLiteral("c"));
    QVERIFY(last.kept);
    QCOMPARE(heardTexts(peer), QStringList({"read 1/1/9", "write 1/1/2 0", "write 1/1/3 1"}));
    QCOMPARE(queue.size(), 0);
}

void tst_send_queue_t::lossKeepsWritesOnly()
{
    connectLink();
    send_queue_t queue(m_link.get());
    // At one telegram a second, the four behind the first are still queued when knxd is killed.
    queue.setRate(1);
    for (const char *request : {"write 1/1/1 1", "write 1/1/2 1", "read 1/1/3", "answer 1/1/4 1", "write 1/1/5 1"})
        queue.enqueue(telegram(QLatin1String(request)), QString());
    QCOMPARE(queue.size(), 4);

    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    m_knxd->kill();
    QVERIFY(connected.wait(kWait));
    // The loss removes the read and the answer and marks the two waiting writes as kept, in their
    // old order.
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
    // The wait has to run out here: the test passes when 300 ms go by without a telegram.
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

QTEST_GUILESS_MAIN(tst_send_queue_t)
#include "tst_send_queue_t.moc"
