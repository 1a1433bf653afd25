#include "knxd_instance.h"
#include "silent_listener.h"

#include <link_t.h>
#include <recording_log.h>
#include <simulated_clock_t.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using knx::group_address_t;
using knx::link_t;
using knx::telegram_t;
using kind_t = telegram_t::kind_t;

namespace {

// Milliseconds a wait may last. It ends as soon as its condition holds, so a generous value costs
// time only when something fails.
constexpr int kWait = 5000;

// knxd hands its clients the addresses of -E 0.0.2:8; which one is its choice.
bool isClientAddress(quint16 source) { return source >= 0x0002 && source <= 0x0009; }

// The threads of this process, as the system counts them.
qsizetype threadCount()
{
    // Linux lists one directory per thread here; without . and .. the number of entries is the
    // number of threads.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Attempts that failed so far: the first is reported, the others traced.
qsizetype failures(const recording_log_t &log) { return log.messages(2).size() + log.messages(6).size(); }

// How long from now the earliest timer on @p clock is due, in microseconds.
qint64 dueIn(const timing::simulated_clock_t &clock) { return clock.nextDueMicroseconds() - clock.nowMicroseconds(); }

// Unpacks a spy on received into telegrams, in the order they were emitted; the signal's first
// argument is the telegram.
QList<telegram_t> telegrams(const QSignalSpy &spy)
{
    QList<telegram_t> result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).value<telegram_t>());
    return result;
}

} // namespace

class tst_link_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void receivesFromKnxtool_data();
    void receivesFromKnxtool();
    void receivesResponseFromPeer();
    void sendsEachKind_data();
    void sendsEachKind();
    void sendWithoutConnection();
    void unreachableUrl_data();
    void unreachableUrl();
    void silentPeerNeverBlocks_data();
    void silentPeerNeverBlocks();
    void retriesBackOff_data();
    void retriesBackOff();
    void retriesUntilKnxdIsThere();
    void reconnectsAfterKnxdDies();
    void closeStopsRetrying();
    void pausedKnxdNeverBlocks();

private:
    // The daemon of the current run; null between cleanup() and the next init().
    std::unique_ptr<knxd_instance_t> m_knxd;
};

void tst_link_t::init()
{
    m_knxd = std::make_unique<knxd_instance_t>();
    QString error;
    // If this fails, QTest skips the test function, so the tests can count on a started daemon.
    QVERIFY2(m_knxd->start(error), qPrintable(error));
}

void tst_link_t::cleanup() { m_knxd.reset(); }

void tst_link_t::receivesFromKnxtool_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ga");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("small");

    // A small telegram carries its value in the low six bits of the APDU's second byte, as
    // groupswrite sends it; groupwrite puts whole data bytes behind that byte. The link must keep
    // the two apart in the small flag.
    QTest::newRow("groupswrite: small write") << QStringList{"groupswrite", "1/2/3", "1"} << "1/2/3"
                                              << int(kind_t::write) << QByteArray::fromHex("01") << true;
    QTest::newRow("groupwrite: data bytes") << QStringList{"groupwrite", "1/2/4", "0c", "33"} << "1/2/4"
                                            << int(kind_t::write) << QByteArray::fromHex("0c33") << false;
    QTest::newRow("groupread") << QStringList{"groupread", "31/7/255"} << "31/7/255" << int(kind_t::read)
                               << QByteArray() << false;
}

void tst_link_t::receivesFromKnxtool()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ga);
    QFETCH(int, kind);
    QFETCH(QByteArray, data);
    QFETCH(bool, small);

    link_t link(m_knxd->url());
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QSignalSpy received(&link, &link_t::received);
    link.open();
    // wait() counts only signals that arrive while it runs, so this needs open() to report the
    // connection later, from the event loop, and not within the call.
    QVERIFY(connected.wait(kWait));
    QCOMPARE(connected.first().first().toBool(), true);
    QVERIFY(link.isConnected());

    // knxtool takes the URL right after its command, so the list becomes groupswrite, URL, 1/2/3,
    // 1. The URL belongs to the daemon of this run, so the table cannot hold it.
    arguments.insert(1, m_knxd->url());
    QCOMPARE(knxtool(arguments), 0);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, kWait);
    const telegram_t telegram = telegrams(received).first();
    QCOMPARE(telegram.destination.toString(), ga);
    QCOMPARE(int(telegram.kind), kind);
    QCOMPARE(telegram.data.toHex(), data.toHex());
    QCOMPARE(telegram.small, small);
    QVERIFY2(isClientAddress(telegram.source), qPrintable(telegram_t::individualText(telegram.source)));
}

void tst_link_t::receivesResponseFromPeer()
{
    link_t link(m_knxd->url());
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QSignalSpy received(&link, &link_t::received);
    link.open();
    QVERIFY(connected.wait(kWait));

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    // Two telegrams back to back must both come through one wake-up or two.
    QVERIFY(peer.send(0x0A03, QByteArray::fromHex("004080")));
    // 0x41 is 0x40 for a response plus the value 1 in the low six bits, so it must arrive as a
    // small telegram with data 01. The telegram before it, 00 40 80, has those bits empty and its
    // value in a byte of its own.
    QVERIFY(peer.send(0x0A04, QByteArray::fromHex("0041")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, kWait);
    const QList<telegram_t> heard = telegrams(received);
    QCOMPARE(int(heard.at(0).kind), int(kind_t::response));
    QCOMPARE(heard.at(0).destination, group_address_t(0x0A03));
    QCOMPARE(heard.at(0).data.toHex(), QByteArray("80"));
    QCOMPARE(heard.at(1).small, true);
    QCOMPARE(heard.at(1).data.toHex(), QByteArray("01"));
}

void tst_link_t::sendsEachKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("small");
    QTest::addColumn<QByteArray>("apdu");

    // The top two bits of the second APDU byte give the kind here: 00 read, 01 response, 10 write.
    // A small write of 1 is thus 0x80 | 0x01 = 0x81, while the byte write keeps 0x80 and adds ff
    // as a third byte.
    QTest::newRow("small write") << int(kind_t::write) << QByteArray::fromHex("01") << true
                                 << QByteArray::fromHex("0081");
    QTest::newRow("byte write") << int(kind_t::write) << QByteArray::fromHex("ff") << false
                                << QByteArray::fromHex("0080ff");
    QTest::newRow("read") << int(kind_t::read) << QByteArray() << false << QByteArray::fromHex("0000");
    QTest::newRow("response") << int(kind_t::response) << QByteArray::fromHex("0c33") << false
                              << QByteArray::fromHex("00400c33");
}

void tst_link_t::sendsEachKind()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, data);
    QFETCH(bool, small);
    QFETCH(QByteArray, apdu);

    // The peer has to be listening before the link sends, or it would miss the telegram.
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    link_t link(m_knxd->url());
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QSignalSpy received(&link, &link_t::received);
    link.open();
    QVERIFY(connected.wait(kWait));

    telegram_t telegram;
    telegram.kind = kind_t(kind);
    telegram.destination = group_address_t(0x0A03);
    telegram.data = data;
    telegram.small = small;
    QString error;
    QVERIFY2(link.send(telegram, error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received().size(), 1, kWait);
    QCOMPARE(peer.received().first().destination, quint16(0x0A03));
    QCOMPARE(peer.received().first().apdu.toHex(), apdu.toHex());
    // The test sets no source; the one the peer sees must come from the range knxd gives its
    // clients.
    QVERIFY(isClientAddress(peer.received().first().source));
    // knxd does not echo a client's own telegrams.
    QVERIFY(!received.wait(100));
}

void tst_link_t::sendWithoutConnection()
{
    // The daemon runs but the link is not opened, so it is the link's own state that makes send()
    // fail.
    link_t link(m_knxd->url());
    QString error;
    QVERIFY(!link.send(telegram_t(), error));
    QCOMPARE(error, QStringLiteral("not connected to knxd"));
}

void tst_link_t::unreachableUrl_data()
{
    QTest::addColumn<QString>("url");

    QTest::newRow("closed loopback port") << "ip:127.0.0.1:1";
    QTest::newRow("unknown scheme") << "serial:/dev/null";
    QTest::newRow("socket that is no socket") << "local:/dev/null";
}

void tst_link_t::unreachableUrl()
{
    QFETCH(QString, url);

    recording_log_t log;
    link_t link(url);
    QSignalSpy connected(&link, &link_t::connectedChanged);
    link.open();
    // The failure is awaited through the log because connectedChanged has to stay silent: the link
    // was not connected before, so nothing changed.
    QTRY_COMPARE_WITH_TIMEOUT(log.messages(2).size(), 1, kWait);
    QVERIFY2(log.messages(2).first().startsWith(QStringLiteral("[KNX link] Cannot connect to %1: ").arg(url)),
             qPrintable(log.messages(2).first()));
    QVERIFY(!link.isConnected());
    QCOMPARE(connected.size(), 0);
}

void tst_link_t::silentPeerNeverBlocks_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<int>("backlog");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("reason");

    using transport_t = silent_listener_t::transport_t;
    using backlog_t = silent_listener_t::backlog_t;
    // A held-back local connect ends when its listener goes; a dropped TCP one only at its next SYN, seconds
    // later, which would hide a thread too many in a row after it: so that row comes after the local one.
    // "taken": the system completes the connection, so the link goes on to open the group socket.
    QTest::newRow("local: connection held back")
        << int(transport_t::local) << int(backlog_t::full) << false << "connect: no answer within 0.3 s";
    QTest::newRow("ip: connection request dropped")
        << int(transport_t::tcp) << int(backlog_t::full) << false << "connect: no answer within 0.3 s";
    QTest::newRow("ip: connected, open never answered")
        << int(transport_t::tcp) << int(backlog_t::open) << true << "open group socket: no answer within 0.3 s";
    QTest::newRow("local: connected, open never answered")
        << int(transport_t::local) << int(backlog_t::open) << true << "open group socket: no answer within 0.3 s";
}

void tst_link_t::silentPeerNeverBlocks()
{
    QFETCH(int, transport);
    QFETCH(int, backlog);
    QFETCH(bool, taken);
    QFETCH(QString, reason);

    const silent_listener_t peer{silent_listener_t::transport_t(transport), silent_listener_t::backlog_t(backlog)};
    QVERIFY(peer.isListening());
    recording_log_t log;
    timing::simulated_clock_t clock;
    link_t link(peer.url(), clock);
    QCOMPARE(&link.clock(), &clock);
    link.setConnectTimeout(300);
    link.setRetryIntervals(50, 100);
    QSignalSpy connected(&link, &link_t::connectedChanged);
    const qsizetype threadsBefore = threadCount();
    // Each attempt waits the connect time-out on the clock, counted again from the connection when the system
    // takes it (which the link learns through its event loop, in real time): the time-out then stands 300 ms
    // from a moment just after the attempt.
    const auto attemptMade = [&] {
        const qint64 attempt = clock.nowMicroseconds();
        QCOMPARE(dueIn(clock), 300000);
        clock.advanceMicroseconds(1);
        if (taken)
            QVERIFY(QTest::qWaitFor([&] { return clock.nextDueMicroseconds() == attempt + 1 + 300000; }, kWait));
    };
    // A blocking connect would hold the event loop for the system's time-out (minutes) or for good.
    QElapsedTimer real;
    real.start();
    link.open();
    QVERIFY2(real.elapsed() < kWait, qPrintable(QString::number(real.elapsed())));
    attemptMade();
    if (QTest::currentTestFailed())
        return;

    // Not a microsecond before its time-out.
    clock.advanceMicroseconds(dueIn(clock) - 1);
    QVERIFY(log.messages(2).isEmpty());
    clock.advanceMicroseconds(1);
    QCOMPARE(log.messages(2),
             QStringList{QStringLiteral("[KNX link] Cannot connect to %1: %2").arg(peer.url(), reason)});
    // It goes on trying, quietly, at its intervals; a connect the system still waits for is waited for, not
    // started again.
    const QString still = QStringLiteral("[KNX link] Still no connection to %1: %2").arg(peer.url(), reason);
    for (const qint64 interval : {50000, 100000, 100000}) {
        QCOMPARE(dueIn(clock), interval);
        QVERIFY(clock.advanceToNext());
        attemptMade();
        if (QTest::currentTestFailed())
            return;
        const qsizetype before = log.count(still, 6);
        clock.advanceMicroseconds(dueIn(clock));
        QCOMPARE(log.count(still, 6), before + 1);
    }
    QVERIFY2(threadCount() <= threadsBefore + 1,
             qPrintable(QStringLiteral("%1 threads, %2 before").arg(threadCount()).arg(threadsBefore)));
    QCOMPARE(log.messages(2).size(), 1);
    QVERIFY(!link.isConnected());
    QCOMPARE(connected.size(), 0);

    real.restart();
    link.close();
    QVERIFY2(real.elapsed() < kWait, qPrintable(QString::number(real.elapsed())));
    // Nothing left to try again.
    QCOMPARE(clock.armed(), 0);
    const qsizetype records = failures(log);
    clock.advance(link_t::kMaxRetryInterval);
    QCoreApplication::processEvents();
    QCOMPARE(failures(log), records);
    QCOMPARE(connected.size(), 0);
}

void tst_link_t::retriesBackOff_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("longest");
    QTest::addColumn<QList<qint64>>("intervals");

    // Doubling from the first, then the longest on.
    QTest::newRow("set") << 100 << 400 << QList<qint64>({100000, 200000, 400000, 400000, 400000, 400000});
    // A long outage costs at most 3 s before knxd is tried again.
    QTest::newRow("defaults") << 0 << 0 << QList<qint64>({1000000, 2000000, 3000000, 3000000, 3000000, 3000000});
}

void tst_link_t::retriesBackOff()
{
    QFETCH(int, first);
    QFETCH(int, longest);
    QFETCH(QList<qint64>, intervals);

    m_knxd->stop();
    recording_log_t log;
    timing::simulated_clock_t clock;
    link_t link(m_knxd->url(), clock);
    if (first > 0)
        link.setRetryIntervals(first, longest);
    link.open();
    // Each attempt fails at once (nothing listens); then the link waits for its next one on the clock.
    QList<qint64> waited;
    for (qsizetype attempt = 1; attempt <= intervals.size(); ++attempt) {
        QVERIFY(QTest::qWaitFor([&] { return failures(log) == attempt; }, kWait));
        QCOMPARE(clock.armed(), 1);
        waited.append(dueIn(clock));
        if (attempt < intervals.size())
            QVERIFY(clock.advanceToNext());
    }
    QCOMPARE(waited, intervals);

    // Once connected, the next loss starts again at the first interval.
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QVERIFY(clock.advanceToNext());
    QVERIFY(connected.wait(kWait));
    QCOMPARE(clock.armed(), 0);
    m_knxd->kill();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWait);
    QCOMPARE(clock.armed(), 1);
    QCOMPARE(dueIn(clock), intervals.first());
}

void tst_link_t::retriesUntilKnxdIsThere()
{
    m_knxd->stop();
    recording_log_t log;
    timing::simulated_clock_t clock;
    link_t link(m_knxd->url(), clock);
    link.setRetryIntervals(100, 200);
    QSignalSpy connected(&link, &link_t::connectedChanged);
    link.open();
    const QString refused = QStringLiteral("[KNX link] Cannot connect to %1: connect: ").arg(m_knxd->url());
    QTRY_COMPARE_WITH_TIMEOUT(log.messages(2).size(), 1, kWait);
    QVERIFY2(log.messages(2).first().startsWith(refused), qPrintable(log.messages(2).first()));
    // The next attempts are traced, not reported again.
    for (qsizetype attempt = 2; attempt <= 3; ++attempt) {
        QVERIFY(clock.advanceToNext());
        QVERIFY(QTest::qWaitFor([&] { return failures(log) == attempt; }, kWait));
    }
    QCOMPARE(log.messages(6).size(), 2);
    QCOMPARE(log.messages(2).size(), 1);
    QCOMPARE(connected.size(), 0);

    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    QVERIFY(clock.advanceToNext());
    QVERIFY(connected.wait(kWait));
    QVERIFY(link.isConnected());
    QCOMPARE(log.count(QStringLiteral("[KNX link] Connected to ") + m_knxd->url(), 4), 1);
}

void tst_link_t::reconnectsAfterKnxdDies()
{
    recording_log_t log;
    timing::simulated_clock_t clock;
    link_t link(m_knxd->url(), clock);
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QSignalSpy received(&link, &link_t::received);
    link.open();
    QVERIFY(connected.wait(kWait));

    m_knxd->kill();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWait);
    QCOMPARE(connected.at(1).first().toBool(), false);
    QVERIFY(!link.isConnected());
    const QStringList errors = log.messages(2);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QStringLiteral("[KNX link] Connection to %1 lost: ").arg(m_knxd->url())),
             qPrintable(errors.first()));
    QString error;
    QVERIFY(!link.send(telegram_t(), error));
    // The first try again after the default interval.
    QCOMPARE(dueIn(clock), qint64(link_t::kRetryInterval) * 1000);

    QVERIFY2(m_knxd->start(error), qPrintable(error));
    clock.advanceMicroseconds(dueIn(clock) - 1);
    QCoreApplication::processEvents();
    QCOMPARE(connected.size(), 2);
    clock.advanceMicroseconds(1);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 3, kWait);
    QCOMPARE(connected.at(2).first().toBool(), true);
    QCOMPARE(log.count(QStringLiteral("[KNX link] Connected to ") + m_knxd->url(), 4), 2);

    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "1/2/3", "0"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, kWait);
}

// knxd that stops reading (a stuck interface): every send returns, the link
// says it is not writable, what the socket did not take goes out in order once
// knxd reads again, and closing never waits for knxd.
void tst_link_t::pausedKnxdNeverBlocks()
{
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    link_t link(m_knxd->url());
    QSignalSpy connected(&link, &link_t::connectedChanged);
    QSignalSpy writable(&link, &link_t::writable);
    link.open();
    QVERIFY(connected.wait(kWait));
    QVERIFY(link.isWritable());

    m_knxd->pause();
    // Far more than any socket buffer takes.
    constexpr int kCount = 2000;
    QString error;
    for (int i = 1; i <= kCount; ++i) {
        telegram_t telegram;
        telegram.destination = group_address_t(quint16(i));
        telegram.small = true;
        telegram.data = QByteArray(1, char(i % 2));
        QVERIFY2(link.send(telegram, error), qPrintable(error));
    }
    QVERIFY(!link.isWritable());
    link.awaitWritable();
    QVERIFY(link.awaitingWritable());
    QCoreApplication::processEvents();
    QCOMPARE(writable.size(), 0);
    QVERIFY(link.isConnected());

    m_knxd->resume();
    QVERIFY(writable.wait(kWait));
    QVERIFY(!link.awaitingWritable());
    QTRY_COMPARE_WITH_TIMEOUT(peer.received().size(), kCount, kWait);
    for (int i = 0; i < kCount; ++i)
        QCOMPARE(peer.received().at(i).destination, quint16(i + 1));

    // Paused again with frames the socket did not take: close() gives them up without waiting.
    m_knxd->pause();
    for (int i = 1; i <= kCount; ++i) {
        telegram_t telegram;
        telegram.destination = group_address_t(quint16(i));
        QVERIFY2(link.send(telegram, error), qPrintable(error));
    }
    QVERIFY(!link.isWritable());
    link.close();
    QVERIFY(!link.isConnected());
    QCOMPARE(connected.size(), 2);
}

void tst_link_t::closeStopsRetrying()
{
    recording_log_t log;
    timing::simulated_clock_t clock;
    link_t link(m_knxd->url(), clock);
    QSignalSpy connected(&link, &link_t::connectedChanged);
    link.open();
    QVERIFY(connected.wait(kWait));
    link.close();
    QCOMPARE(connected.size(), 2);
    QCOMPARE(connected.at(1).first().toBool(), false);
    m_knxd->kill();
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    // A loss the closed link still noticed would arm a retry.
    QCoreApplication::processEvents();
    QCOMPARE(clock.armed(), 0);
    clock.advance(link_t::kMaxRetryInterval);
    QVERIFY(!connected.wait(100));
    QCOMPARE(connected.size(), 2);
    QVERIFY(log.messages(2).isEmpty());
}

QTEST_GUILESS_MAIN(tst_link_t)
#include "tst_link_t.moc"
