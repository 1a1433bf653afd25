#include "datapoint_types.h"
#include "knxd_instance.h"
#include "lockhost_process.h"

#include <event_wait.h>
#include <datapoint_t.h>
#include <group_address_t.h>
#include <send_queue_t.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {

constexpr int kWait = 10000;
// The pace is checked on lockhost's own stamps of what it hands to knxd (its level-6 records), never on a
// receiver's, which a loaded machine wakes late for one telegram and on time for the next. The queue lets a
// telegram leave up to kSlack early and takes up to kSlack of lateness from the schedule, so two writes are at
// least an interval less twice the slack apart; reads keep their gap to the microsecond. A burst would show
// gaps of well under a millisecond.
constexpr qint64 kSlack = knx::send_queue_t::kSlack;
constexpr qint64 kReadGap = qint64(knx::send_queue_t::kReadGap) * 1000;
const QStringList kTrace{QStringLiteral("--log-level"), QStringLiteral("6")};
// One second of lockhost's bus timers in these tests, in ms (see run/script_command_t.cpp): the start-up waits two for
// answers, knxd is tried again after one. Where the test's own answer need not beat the wait, a shorter one.
const char kTimeScale[] = "LOCKHOST_TEST_TIME_SCALE_MS";
constexpr int kSecond = 50;
constexpr int kShortSecond = 20;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

// What a peer heard, as "ga apdu" texts.
QStringList heardTexts(const QList<knx_peer_t::heard> &heard)
{
    QStringList texts;
    for (const knx_peer_t::heard &h : heard)
        texts.append(knx::group_address_t(h.destination).toString() + QLatin1Char(' ')
                     + QString::fromLatin1(h.apdu.toHex()));
    return texts;
}

// The request lines among lockhost's JSON lines.
QList<QJsonObject> requestLines(const QList<QByteArray> &lines)
{
    QList<QJsonObject> requests;
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QLatin1String("locker")))
            requests.append(object);
    }
    return requests;
}

// A request line as "locker item=value", then what became of it: "sent", "sent kept", "queued", "queued kept",
// "dropped".
QString requestText(const QJsonObject &line)
{
    QString text = line.value(QLatin1String("locker")).toString() + QLatin1Char(' ')
        + line.value(QLatin1String("item")).toString() + QLatin1Char('=')
        + line.value(QLatin1String("value")).toString();
    for (const char *flag : {"sent", "queued", "dropped", "kept"})
        if (line.value(QLatin1String(flag)).toBool())
            text += QLatin1Char(' ') + QLatin1String(flag);
    return text;
}

QStringList requestTexts(const QList<QByteArray> &lines, const QString &only = QString())
{
    QStringList texts;
    for (const QJsonObject &line : requestLines(lines)) {
        const QString text = requestText(line);
        if (only.isEmpty() || text.section(QLatin1Char(' '), 2).split(QLatin1Char(' ')).contains(only))
            texts.append(text);
    }
    return texts;
}

// The time lockhost stamped a record of its log with, in ms since the epoch; -1 without one.
qint64 stampOf(const QByteArray &record)
{
    const QDateTime time =
        QDateTime::fromString(QString::fromLatin1(record.left(23)), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

// A telegram lockhost handed to knxd, from its send queue's level-6 record.
struct written_t
{
    QString service;
    QString address;
    // On the queue's clock, in microseconds.
    qint64 at = 0;
};

// What lockhost handed to knxd since its last connection, of one service ("GroupValueWrite", ...), in order;
// a record that does not parse is taken with at = -1 and shows in the gaps.
QList<written_t> writtenSince(const QByteArray &err, const QString &service)
{
    static const QRegularExpression record(
        QStringLiteral(R"re(\[KNX link\] Wrote (GroupValue\w+) to (\S+) at (\d+)\.(\d{3}) ms)re"));
    QList<written_t> written;
    for (const QByteArray &line : lockhost_run_t::splitLines(err)) {
        if (line.contains("[KNX link] Connected to ")) {
            written.clear();
            continue;
        }
        if (!line.contains("[KNX link] Wrote "))
            continue;
        const QRegularExpressionMatch m = record.match(QString::fromUtf8(line));
        if (!m.hasMatch()) {
            written.append({QString(), QString::fromUtf8(line), -1});
            continue;
        }
        if (m.captured(1) == service)
            written.append({m.captured(1), m.captured(2), m.captured(3).toLongLong() * 1000 + m.captured(4).toInt()});
    }
    return written;
}

QStringList addressesOf(const QList<written_t> &written)
{
    QStringList addresses;
    for (const written_t &w : written)
        addresses.append(w.address);
    return addresses;
}

// Each gap between the stamps at least least microseconds; the first that is not, or an empty string.
QString shortGap(const QList<written_t> &written, qint64 least)
{
    for (qsizetype i = 1; i < written.size(); ++i) {
        const qint64 gap = written.at(i).at - written.at(i - 1).at;
        if (written.at(i - 1).at < 0 || gap < least)
            return QStringLiteral("%1 us before %2 (%3 of %4), at least %5 us")
                .arg(gap)
                .arg(written.at(i).address)
                .arg(i)
                .arg(written.size() - 1)
                .arg(least);
    }
    return QString();
}

// A copy of a fixture in dir with the value of one item changed.
QString withValue(const QTemporaryDir &dir, const char *name, const QString &item, int value)
{
    QFile in(fixture(name));
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    QJsonArray items = root.value(QLatin1String("items")).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QJsonObject object = items.at(i).toObject();
        if (object.value(QLatin1String("id")).toString() == item)
            object.insert(QStringLiteral("value"), value);
        items.replace(i, object);
    }
    root.insert(QStringLiteral("items"), items);
    const QString path = dir.filePath(QLatin1String(name));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return QString();
    out.write(QJsonDocument(root).toJson());
    return path;
}

} // namespace

// lockhost on a knxd of the test's own, with libeibclient peers and knxtool on
// the other side: what it sends, when, and what it prints for it.
class tst_lockhost_knx : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void lockerWriteGivesPacedWrites_data();
    void lockerWriteGivesPacedWrites();
    void readsAtStart_data();
    void readsAtStart();
    void locksDueAtStart_data();
    void locksDueAtStart();
    void answersReadsOptIn_data();
    void answersReadsOptIn();
    void keptRequestsAfterReconnect_data();
    void keptRequestsAfterReconnect();
    void watchdogRunsOut_data();
    void watchdogRunsOut();
    void floodRecordsLimited();
    void endsOnQuitOrSignal_data();
    void endsOnQuitOrSignal();
    void pausedKnxdDuringBurst();
    void replacedRequestDropped();
    void higherLockerPassesWaiting();
    void measuredWindOnItsThreshold();
    void resendWaitsBehindOtherWrites();
    void badKnxField_data();
    void badKnxField();
    void heldAgainstOtherSenders_data();
    void heldAgainstOtherSenders();
    void badTestTimeScale_data();
    void badTestTimeScale();

private:
    // Starts lockhost on the test's knxd and waits until it is connected.
    void startLockhost(const QStringList &extra = {}, bool closedInput = true,
                       const QString &installation = fixture("knx_locks.json"));

    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<lockhost_process_t> m_lockhost;
};

void tst_lockhost_knx::init()
{
    qputenv(kTimeScale, QByteArray::number(kSecond));
    m_knxd = std::make_unique<knxd_instance_t>();
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
}

void tst_lockhost_knx::cleanup()
{
    m_lockhost.reset();
    m_knxd.reset();
}

void tst_lockhost_knx::startLockhost(const QStringList &extra, bool closedInput, const QString &installation)
{
    m_lockhost = std::make_unique<lockhost_process_t>();
    m_lockhost->start(QStringList{QStringLiteral("--json"), QStringLiteral("--installation"), installation,
                                  QStringLiteral("--knx"), m_knxd->url()}
                          + extra,
                      closedInput ? lockhost_process_t::input_t::closed : lockhost_process_t::input_t::open);
    // Without the pauses of QTRY_*, which would take much of the short times these tests set.
    QVERIFY2(waitFor([this] { return m_lockhost->connected(); }, kWait), m_lockhost->err().constData());
}

void tst_lockhost_knx::lockerWriteGivesPacedWrites_data()
{
    QTest::addColumn<QString>("locker");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("requests");

    const QStringList lock{"2/0/1: 01", "2/0/2: 01", "2/0/3: 01", "2/0/4: 01"};
    const QStringList locked{R"("locker":"wind_alarm","item":"blind_1","value":"1","ga":"2/0/1","sent":true})",
                             R"("locker":"wind_alarm","item":"blind_2","value":"1","ga":"2/0/2","sent":true})",
                             R"("locker":"wind_alarm","item":"blind_3","value":"1","ga":"2/0/3","sent":true})",
                             R"("locker":"wind_alarm","item":"blind_4","value":"1","ga":"2/0/4","sent":true})"};
    QTest::newRow("wind alarm locks four blinds") << "1/0/1" << 0 << lock << locked;
    // The chained run's first request waits its turn after the storm warning's.
    QTest::newRow("storm warning chains to the wind alarm")
        << "1/0/0" << 0 << QStringList{"1/0/1: 01"} + lock
        << QStringList{R"("locker":"storm_warning","item":"wind_alarm","value":"1","ga":"1/0/1","sent":true})"}
            + locked;
    QTest::newRow("override: blinds up, HVAC mode frost in one byte")
        << "0/0/1" << 0 << QStringList{"2/0/1: 00", "2/0/3: 00", "3/0/1: 04"}
        << QStringList{
               R"("locker":"service_override","item":"blind_1","value":"0","ga":"2/0/1","sent":true})",
               R"("locker":"service_override","item":"blind_3","value":"0","ga":"2/0/3","sent":true})",
               R"("locker":"service_override","item":"heating_mode","value":"frost","ga":"3/0/1","sent":true})"};
    QTest::newRow("--knx-rate 10: one write each 100 ms") << "1/0/1" << 10 << lock << locked;
}

void tst_lockhost_knx::lockerWriteGivesPacedWrites()
{
    QFETCH(QString, locker);
    QFETCH(int, rate);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, requests);

    QStringList extra = QStringList{QStringLiteral("--no-read")} + kTrace;
    if (rate)
        extra << QStringLiteral("--knx-rate") << QString::number(rate);
    else
        rate = 20;
    startLockhost(extra);
    knx_listener_t listener(m_knxd->url());
    knx_peer_t probe(m_knxd->url());
    // A second receiver: every write reaches each once.
    knx_peer_t timer(m_knxd->url());
    // groupsocketlisten says nothing when it is ready: it is once it hears a probe.
    QTRY_VERIFY_WITH_TIMEOUT((probe.send(0xFFFF, QByteArray::fromHex("0080")), !listener.lines().isEmpty()), kWait);
    const auto heard = [&listener] {
        QList<knx_listener_t::line> lines = listener.lines();
        lines.removeIf([](const knx_listener_t::line &l) { return l.text.contains(QLatin1String(" to 31/7/255:")); });
        return lines;
    };

    timer.clear();
    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), locker, "1"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(heard().size(), writes.size() + 1, kWait);
    const auto timed = [&timer] {
        QList<knx_peer_t::heard> list = timer.received();
        list.removeIf([](const knx_peer_t::heard &h) { return h.destination == 0xFFFF; });
        return list;
    };
    QTRY_COMPARE_WITH_TIMEOUT(timed().size(), writes.size() + 1, kWait);
    const QList<knx_listener_t::line> lines = heard();
    static const QRegularExpression write(QStringLiteral(R"re(^Write from (\d+\.\d+\.\d+) to (.*)$)re"));
    const QRegularExpressionMatch first = write.match(lines.first().text);
    QVERIFY2(first.hasMatch() && first.captured(2) == locker + QStringLiteral(": 01"), qPrintable(lines.first().text));
    const QString toolSource = first.captured(1);
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const QRegularExpressionMatch m = write.match(lines.at(i + 1).text);
        QVERIFY2(m.hasMatch() && m.captured(2) == writes.at(i), qPrintable(lines.at(i + 1).text));
        QVERIFY2(m.captured(1) != toolSource, qPrintable(lines.at(i + 1).text));
    }
    QStringList addresses;
    for (const QString &w : writes)
        addresses.append(w.section(QLatin1Char(':'), 0, 0));
    QStringList timedAddresses;
    for (const knx_peer_t::heard &h : timed().mid(1))
        timedAddresses.append(knx::group_address_t(h.destination).toString());
    QCOMPARE(timedAddresses, addresses);
    // Every write of lockhost's keeps the send queue's interval by lockhost's own stamps, and the run as a
    // whole its schedule: the slack is taken once from the span, not once per gap.
    QVERIFY(waitFor(
        [&] { return writtenSince(m_lockhost->err(), QStringLiteral("GroupValueWrite")).size() >= writes.size(); },
        kWait));
    const QList<written_t> written = writtenSince(m_lockhost->err(), QStringLiteral("GroupValueWrite"));
    QCOMPARE(addressesOf(written), addresses);
    const qint64 interval = 1000000 / rate;
    const QString gap = shortGap(written, interval - 2 * kSlack);
    QVERIFY2(gap.isEmpty(), qPrintable(gap));
    const qint64 span = written.constLast().at - written.constFirst().at;
    const qsizetype gaps = written.size() - 1;
    QVERIFY2(span >= interval * gaps - 2 * kSlack, qPrintable(QStringLiteral("%1 us for %2 gaps").arg(span).arg(gaps)));

    // What lockhost printed: the telegram it heard, with its sender, then each request once as
    // written; a request that waited its turn also has a line when it came.
    QTRY_COMPARE_WITH_TIMEOUT(requestTexts(m_lockhost->outLines(), QStringLiteral("sent")).size(), requests.size(),
                              kWait);
    const QList<QByteArray> out = m_lockhost->outLines();
    static const QRegularExpression rx(
        QStringLiteral(R"re(^\{"t_ms":\d+,"rx":"([^"]+)","src":"([^"]+)","item":"\w+","value":"1"\}$)re"));
    const QRegularExpressionMatch heardLine = rx.match(QString::fromUtf8(out.first()));
    QVERIFY2(heardLine.hasMatch(), out.first().constData());
    QCOMPARE(heardLine.captured(1), locker);
    QCOMPARE(heardLine.captured(2), toolSource);
    QList<QByteArray> sent = out.mid(1);
    sent.removeIf([](const QByteArray &line) { return line.contains(R"("queued":true)"); });
    QCOMPARE(sent.size(), requests.size());
    for (qsizetype i = 0; i < requests.size(); ++i)
        QVERIFY2(sent.at(i).startsWith("{\"t_ms\":") && sent.at(i).endsWith(',' + requests.at(i).toUtf8()),
                 sent.at(i).constData());
    const QString waiting = QStringLiteral("waiting for its turn at %1 telegrams a second").arg(rate);
    for (const QJsonObject &line : requestLines(out))
        if (line.value(QLatin1String("queued")).toBool())
            QCOMPARE(line.value(QLatin1String("reason")).toString(), waiting);
    if (rate == 10)
        QCOMPARE(requestTexts(out, QStringLiteral("queued")).size(), requests.size() - 1);
}

void tst_lockhost_knx::readsAtStart_data()
{
    QTest::addColumn<bool>("read");
    QTest::newRow("reads the lockers and applies a due lock") << true;
    QTest::newRow("--no-read asks nothing") << false;
}

void tst_lockhost_knx::readsAtStart()
{
    QFETCH(bool, read);

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    startLockhost(read ? kTrace : QStringList{QStringLiteral("--no-read")});
    if (!read) {
        // Something lockhost does hear and answers, so the absence of reads is not just slowness.
        QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "0/0/1", "1"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()),
                                  QStringList({"0/0/1 0081", "2/0/1 0080", "2/0/3 0080", "3/0/1 008004"}), kWait);
        return;
    }
    // One read per locker address, in the lockers' order, 50 ms apart; the storm warning is heard on its status
    // address.
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()), QStringList({"0/0/1 0000", "1/0/0 0000", "1/0/1 0000"}),
                              kWait);
    const QStringList lockers{"0/0/1", "1/0/0", "1/0/1"};
    QVERIFY(
        waitFor([&] { return writtenSince(m_lockhost->err(), QStringLiteral("GroupValueRead")).size() >= 3; }, kWait));
    const QList<written_t> reads = writtenSince(m_lockhost->err(), QStringLiteral("GroupValueRead"));
    QCOMPARE(addressesOf(reads), lockers);
    const QString gap = shortGap(reads, kReadGap);
    QVERIFY2(gap.isEmpty(), qPrintable(gap));
    peer.clear();
    // The wind alarm's device answers: the alarm is on, so the blinds are locked.
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0041")));
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()),
                              QStringList({"2/0/1 0081", "2/0/2 0081", "2/0/3 0081", "2/0/4 0081"}), kWait);
    QVERIFY2(m_lockhost->outLines().first().contains(R"("rx":"1/0/1")"), m_lockhost->outLines().first().constData());
}

void tst_lockhost_knx::locksDueAtStart_data()
{
    QTest::addColumn<int>("file");
    // The wind alarm's answer; -1: none.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("writes");

    const QStringList down{"2/0/1 0081", "2/0/2 0081"};
    QTest::newRow("file at 1, the bus answers 1: the on list runs once") << 1 << 1 << down;
    QTest::newRow("file at 0, the bus answers 1: the change runs it once") << 0 << 1 << down;
    QTest::newRow("file at 0, the bus answers 0: the off list does not run") << 0 << 0 << QStringList();
    QTest::newRow("file at 1, no answer: nothing runs") << 1 << -1 << QStringList();
    QTest::newRow("file at 1, the bus answers 0: a change, which runs the off list")
        << 1 << 0 << QStringList{"2/0/1 0080", "2/0/2 0080"};
}

void tst_lockhost_knx::locksDueAtStart()
{
    QFETCH(int, file);
    QFETCH(int, answer);
    QFETCH(QStringList, writes);

    QTemporaryDir dir;
    const QString installation = withValue(dir, "knx_start.json", QStringLiteral("wind_alarm"), file);
    QVERIFY(!installation.isEmpty());
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    // Whether the answer comes before the end of the start-up's wait or after it, the lock runs once; read
    // once, as a reread would be one more telegram.
    qputenv(kTimeScale, QByteArray::number(kShortSecond));
    startLockhost({QStringLiteral("--knx-reread"), QStringLiteral("0")}, true, installation);
    // "away" has "read": true: lockhost drives it, so it asks nobody for it.
    QVERIFY(waitFor([&] { return !peer.received().isEmpty(); }, kWait));
    QCOMPARE(heardTexts(peer.received()), QStringList{"1/0/1 0000"});
    peer.clear();
    if (answer >= 0)
        QVERIFY(peer.send(0x0801, QByteArray::fromHex(answer ? "0041" : "0040")));
    if (!writes.isEmpty())
        QVERIFY(waitFor([&] { return peer.received().size() == writes.size(); }, kWait));
    // Well past the start-up's wait for answers (two short seconds): the lock ran once, or not at all.
    QVERIFY(!waitFor([&] { return peer.received().size() > writes.size(); }, 6 * 2 * kShortSecond));
    QCOMPARE(heardTexts(peer.received()), writes);
    QCOMPARE(requestTexts(m_lockhost->outLines(), QStringLiteral("sent")).size(), writes.size());
}

void tst_lockhost_knx::answersReadsOptIn_data()
{
    QTest::addColumn<quint16>("address");
    QTest::addColumn<QStringList>("answer");

    QTest::newRow("an item with \"read\": true answers with its value") << quint16(0x1805) << QStringList{"3/0/5 0040"};
    QTest::newRow("an item without it does not") << quint16(0x1001) << QStringList();
}

void tst_lockhost_knx::answersReadsOptIn()
{
    QFETCH(quint16, address);
    QFETCH(QStringList, answer);

    knx_peer_t peer(m_knxd->url());
    startLockhost({QStringLiteral("--no-read")}, true, fixture("knx_start.json"));
    QVERIFY(peer.send(address, QByteArray::fromHex("0000")));
    // The line for a later write shows the read was handled.
    QVERIFY(peer.send(0x1002, QByteArray::fromHex("0080")));
    QVERIFY(waitFor([this] { return m_lockhost->outLines().size() == 1; }, kWait));
    QVERIFY(waitFor([&] { return peer.received().size() >= answer.size(); }, kWait));
    QVERIFY(!waitFor([&] { return peer.received().size() > answer.size(); }, 200));
    QCOMPARE(heardTexts(peer.received()), answer);
}

void tst_lockhost_knx::keptRequestsAfterReconnect_data()
{
    QTest::addColumn<bool>("windAnswers");
    QTest::addColumn<QStringList>("printed");

    const QString storm = QStringLiteral("storm_warning wind_alarm=1 ");
    const QStringList blinds{"blind_1", "blind_2", "blind_3", "blind_4"};
    QStringList kept{storm + QStringLiteral("sent kept")};
    QStringList relocked;
    for (const QString &blind : blinds) {
        kept.append(QStringLiteral("wind_alarm %1=1 sent kept").arg(blind));
        relocked.append(QStringLiteral("wind_alarm %1=1 dropped").arg(blind));
    }
    relocked.append(storm + QStringLiteral("sent kept"));
    for (const QString &blind : blinds)
        relocked.append(QStringLiteral("wind_alarm %1=1 sent").arg(blind));
    QTest::newRow("nobody answers: the kept requests go after the wait") << false << kept;
    QTest::newRow("the wind alarm answers 1: its lock sends the blinds anew") << true << relocked;
}

void tst_lockhost_knx::keptRequestsAfterReconnect()
{
    QFETCH(bool, windAnswers);
    QFETCH(QStringList, printed);

    // The wind alarm's answer must come within the start-up's wait: 300 ms, ten times what it takes.
    if (windAnswers)
        qputenv(kTimeScale, "150");
    // Read once: a reread would be one more telegram.
    startLockhost(QStringList{QStringLiteral("--knx-reread"), QStringLiteral("0")} + kTrace, false);
    m_knxd->kill();
    QVERIFY2(waitFor([this] { return m_lockhost->err().contains("[KNX link] Connection to "); }, kWait),
             m_lockhost->err().constData());
    // The storm warning's chain, while knxd is away: all of it is kept.
    m_lockhost->write("set storm_warning 1\n");
    QVERIFY(
        waitFor([this] { return requestTexts(m_lockhost->outLines(), QStringLiteral("kept")).size() == 5; }, kWait));
    QCOMPARE(requestTexts(m_lockhost->outLines()),
             QStringList({"storm_warning wind_alarm=1 queued kept", "wind_alarm blind_1=1 queued kept",
                          "wind_alarm blind_2=1 queued kept", "wind_alarm blind_3=1 queued kept",
                          "wind_alarm blind_4=1 queued kept"}));
    const qsizetype before = m_lockhost->outLines().size();

    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    QVERIFY(waitFor([this] { return m_lockhost->connections() == 2; }, kWait));
    const QStringList reads{"0/0/1 0000", "1/0/0 0000", "1/0/1 0000"};
    const QStringList writes{"1/0/1 0081", "2/0/1 0081", "2/0/2 0081", "2/0/3 0081", "2/0/4 0081"};
    // lockhost may connect before the peer does, which then misses the first reads: the wind alarm's is last.
    QVERIFY(waitFor([&] { return heardTexts(peer.received()).contains(reads.constLast()); }, kWait));
    if (windAnswers)
        QVERIFY(peer.send(0x0801, QByteArray::fromHex("0041")));
    QVERIFY2(waitFor([&] { return heardTexts(peer.received()).contains(writes.constLast()); }, kWait),
             qPrintable(heardTexts(peer.received()).join(QLatin1String(", "))));
    // Each once, after the reads, paced: a second write would follow within a pace or two.
    QVERIFY(!waitFor([&] { return heardTexts(peer.received()).size() > reads.size() + writes.size(); }, 150));
    const QStringList heard = heardTexts(peer.received());
    const qsizetype readsHeard = heard.size() - writes.size();
    QVERIFY2(readsHeard >= 1 && readsHeard <= reads.size(), qPrintable(heard.join(QLatin1String(", "))));
    QCOMPARE(heard, reads.mid(reads.size() - readsHeard) + writes);
    // Paced by lockhost's own stamps since the reconnect.
    QStringList addresses;
    for (const QString &w : writes)
        addresses.append(w.section(QLatin1Char(' '), 0, 0));
    QVERIFY(waitFor(
        [&] { return writtenSince(m_lockhost->err(), QStringLiteral("GroupValueWrite")).size() >= writes.size(); },
        kWait));
    const QList<written_t> written = writtenSince(m_lockhost->err(), QStringLiteral("GroupValueWrite"));
    QCOMPARE(addressesOf(written), addresses);
    const QString gap = shortGap(written, 1000000 / knx::send_queue_t::kDefaultRate - 2 * kSlack);
    QVERIFY2(gap.isEmpty(), qPrintable(gap));
    // What became of each request, leaving out the lines of those that waited their turn when they came.
    QStringList outcomes = requestTexts(m_lockhost->outLines().mid(before));
    outcomes.removeIf([](const QString &text) { return text.endsWith(QLatin1String(" queued")); });
    QCOMPARE(outcomes, printed);
}

void tst_lockhost_knx::watchdogRunsOut_data()
{
    QTest::addColumn<bool>("knxdAway");
    QTest::addColumn<int>("second");
    QTest::newRow("no telegram for a second: fail-safe, and its lock follows") << false << kShortSecond;
    // The kill must come within the first second from the start: 250 ms, ten times what it takes.
    QTest::newRow("knxd away for three seconds: nothing meanwhile, at once when back") << true << 250;
}

// The watchdog's exact time is tst_bridge_t's; here its second is shortened, and lockhost's own stamps show it
// ran out no earlier than a second after lockhost's start (the silence counts from there, the time before the
// connection included), and, after an outage that counts as silence too, not before the reconnect.
void tst_lockhost_knx::watchdogRunsOut()
{
    QFETCH(bool, knxdAway);
    QFETCH(int, second);

    qputenv(kTimeScale, QByteArray::number(second));
    std::unique_ptr<knx_peer_t> peer = std::make_unique<knx_peer_t>(m_knxd->url());
    startLockhost({QStringLiteral("--no-read")}, true, fixture("knx_watchdog.json"));
    const QByteArray scaled = QByteArray("WARNING [lockhost] ") + kTimeScale + '=' + QByteArray::number(second)
        + ": a second of the bus's timers lasts " + QByteArray::number(second) + " ms (for tests)";
    QVERIFY2(m_lockhost->errLines(scaled).size() == 1, m_lockhost->err().constData());
    // Logged before the bus's watchdogs begin.
    const qint64 startedAt = stampOf(m_lockhost->errLines(scaled).constFirst());
    const QByteArray ranOut = R"([KNX bridge] Watchdog of item "wind_alarm" ran out: no telegram for )";
    if (knxdAway) {
        peer.reset();
        m_knxd->kill();
        QVERIFY(!waitFor([&] { return !m_lockhost->errLines(ranOut).isEmpty(); }, 3 * second));
        QVERIFY(m_lockhost->errLines(ranOut).isEmpty());
        QString error;
        QVERIFY2(m_knxd->start(error), qPrintable(error));
        peer = std::make_unique<knx_peer_t>(m_knxd->url());
        QVERIFY(waitFor([this] { return m_lockhost->connections() == 2; }, kWait));
    }
    QVERIFY(waitFor([&] { return !m_lockhost->errLines(ranOut).isEmpty(); }, kWait));
    const QList<QByteArray> records = m_lockhost->errLines(ranOut);
    QCOMPARE(records.size(), 1);
    static const QRegularExpression record(
        QStringLiteral(R"re( ERROR .* no telegram for (\d+\.\d) s; set to its fail-safe value "1")re"));
    const QRegularExpressionMatch match = record.match(QString::fromUtf8(records.first()));
    QVERIFY2(match.hasMatch() && match.captured(1).toDouble() >= (knxdAway ? 3.0 : 1.0), records.first().constData());
    const qint64 connectedAt = stampOf(m_lockhost->errLines("[KNX link] Connected to ").constLast());
    const qint64 ranOutAt = stampOf(records.first());
    QVERIFY(startedAt >= 0 && connectedAt >= 0 && ranOutAt >= 0);
    // Stamps in whole ms: a millisecond less for rounding.
    QVERIFY2(ranOutAt - startedAt >= second - 1, qPrintable(QString::number(ranOutAt - startedAt)));
    if (knxdAway)
        QVERIFY2(ranOutAt >= connectedAt, qPrintable(QString::number(ranOutAt - connectedAt)));
    // The lock of the fail-safe value, and no telegram for the value itself. After the outage its requests go
    // out as the link comes back, when a new peer may not listen yet: lockhost's own lines tell they went.
    if (knxdAway) {
        QVERIFY(waitFor([&] { return requestTexts(m_lockhost->outLines(), QStringLiteral("sent")).size() == 2; }));
        QCOMPARE(requestTexts(m_lockhost->outLines(), QStringLiteral("sent")),
                 QStringList({"wind_alarm blind_1=1 sent", "wind_alarm blind_2=1 sent"}));
        return;
    }
    QVERIFY(waitFor([&] { return peer->received().size() == 2; }, kWait));
    QCOMPARE(heardTexts(peer->received()), QStringList({"2/0/1 0081", "2/0/2 0081"}));
}

void tst_lockhost_knx::floodRecordsLimited()
{
    // All 200 must come within one window: half a second, ten times what it takes.
    qputenv(kTimeScale, "500");
    knx_peer_t peer(m_knxd->url());
    startLockhost({QStringLiteral("--no-read")});
    // Two bytes where the HVAC mode has one, as fast as knxd takes them.
    for (int i = 0; i < 200; ++i)
        QVERIFY(peer.send(0x1801, QByteArray::fromHex("00800102")));
    QVERIFY(peer.send(0x1801, QByteArray::fromHex("008001")));
    QVERIFY(waitFor([this] { return m_lockhost->outLines().size() == 1; }, kWait));
    const QByteArray record = R"(Telegram to 3/0/1 for item "heating_mode" (DPT 20.102) ignored: payload 01 02 )";
    // The log has a writer of its own: its records may come after the line on standard output.
    QVERIFY(waitFor([&] { return !m_lockhost->errLines(record).isEmpty(); }, kWait));
    QVERIFY2(!m_lockhost->errLines(record).constFirst().contains("more like this"),
             m_lockhost->errLines(record).constFirst().constData());
    QVERIFY(waitFor([&] { return m_lockhost->errLines(record).size() >= 2; }, kWait));
    QCOMPARE(m_lockhost->errLines(record).size(), 2);
    QVERIFY2(m_lockhost->errLines(record).last().contains(
                 "[KNX bridge] 199 more like this within a second, not logged: Telegram to 3/0/1"),
             m_lockhost->errLines(record).last().constData());
}

void tst_lockhost_knx::endsOnQuitOrSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("quit") << 0;
}

void tst_lockhost_knx::endsOnQuitOrSignal()
{
    QFETCH(int, signal);

    // Standard input ends at once; the run goes on until told to stop.
    startLockhost({QStringLiteral("--no-read")}, signal != 0);
    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "1/0/1", "1"}), 0);
    QVERIFY(
        waitFor([this] { return requestTexts(m_lockhost->outLines(), QStringLiteral("sent")).size() == 4; }, kWait));
    QVERIFY(m_lockhost->running());
    QVERIFY(m_lockhost->stop(signal) >= 0);
    QCOMPARE(m_lockhost->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_lockhost->exitCode(), 0);
    // The engine's record of the last request made it out of the log queue.
    QVERIFY2(m_lockhost->err().contains("(blind_4) value: 1"), m_lockhost->err().constData());
}

// knxd stops reading (SIGSTOP, as a stuck interface makes it) while 1,000
// lockers' requests go out: lockhost still answers script lines, a locker
// without an address still runs its lock, and SIGTERM ends it with exit 0
// while knxd stays stopped.
void tst_lockhost_knx::pausedKnxdDuringBurst()
{
    constexpr int kLockers = 1000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QJsonArray items;
    QJsonArray elements;
    const auto address = [](int main, int i) { return QStringLiteral("%1/%2/%3").arg(main).arg(i / 256).arg(i % 256); };
    for (int i = 1; i <= kLockers; ++i) {
        items.append(QJsonObject{{"id", QStringLiteral("L%1").arg(i)},
                                 {"value", 0},
                                 {"knx", QJsonObject{{"ga", address(1, i)}, {"dpt", "1.005"}}}});
        items.append(QJsonObject{{"id", QStringLiteral("B%1").arg(i)},
                                 {"value", 0},
                                 {"knx", QJsonObject{{"ga", address(2, i)}, {"dpt", "1.008"}}}});
        elements.append(
            QJsonObject{{"id", QStringLiteral("E%1").arg(i)},
                        {"flags", 192},
                        {"function_map",
                         QJsonObject{{"lock_ui", QStringLiteral("L%1").arg(i)}, {"a", QStringLiteral("B%1").arg(i)}}},
                        {"lock_ui_map", QJsonObject{{"a", 1}}}});
    }
    items.append(QJsonObject{{"id", "local"}, {"value", 0}});
    items.append(QJsonObject{{"id", "lamp"}, {"value", 0}});
    elements.append(QJsonObject{{"id", "local_lamp"},
                                {"flags", 192},
                                {"function_map", QJsonObject{{"lock_ui", "local"}, {"a", "lamp"}}},
                                {"lock_ui_map", QJsonObject{{"a", 1}}}});
    const QString installation = dir.filePath(QStringLiteral("burst.json"));
    QFile file(installation);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"items", items}, {"elements", elements}}).toJson());
    file.close();

    // At 100 a second the burst fills the link's small socket buffer within a tenth of a second of knxd
    // stopping, and takes ten seconds to go out whole: a test woken late still stops knxd before its end.
    startLockhost({QStringLiteral("--no-read"), QStringLiteral("--knx-rate"), QStringLiteral("100")}, false,
                  installation);
    QByteArray burst;
    for (int i = 1; i <= kLockers; ++i)
        burst += "set L" + QByteArray::number(i) + " 1\n";
    m_lockhost->write(burst);
    QVERIFY2(waitFor([this] { return !requestTexts(m_lockhost->outLines(), QStringLiteral("sent")).isEmpty(); }, kWait),
             m_lockhost->err().constData());
    m_knxd->pause();

    // Every locker has run, its request sent or waiting for knxd.
    const auto requests = [this] {
        const QStringList texts = requestTexts(m_lockhost->outLines());
        return std::count_if(texts.cbegin(), texts.cend(),
                             [](const QString &text) { return text.startsWith(QLatin1Char('L')); });
    };
    QVERIFY2(waitFor([&] { return requests() >= kLockers; }, kWait), m_lockhost->err().constData());
    m_lockhost->write("set local 1\nmaps\n");
    const auto answered = [this] {
        const QList<QByteArray> lines = m_lockhost->outLines();
        const bool lamp = std::any_of(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
            return line.contains(R"("locker":"local","item":"lamp","value":"1")");
        });
        // The maps line and the lamp's request may come in either order.
        const bool maps = std::any_of(lines.cbegin(), lines.cend(),
                                      [](const QByteArray &line) { return line.startsWith(R"({"on":{)"); });
        return lamp && maps;
    };
    QVERIFY2(waitFor(answered, kWait), m_lockhost->outLines().join('\n').right(2000).constData());
    const QStringList sent = requestTexts(m_lockhost->outLines(), QStringLiteral("sent"));
    QVERIFY2(sent.size() < kLockers, "knxd was stopped after the burst had gone out");

    QVERIFY(m_lockhost->stop(SIGTERM) >= 0);
    QCOMPARE(m_lockhost->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_lockhost->exitCode(), 0);
    QVERIFY2(m_lockhost->err().contains("requests not handed to knxd"), m_lockhost->err().constData());
}

// A waiting request that a newer value for its address replaces gets its
// closing line: dropped, "replaced by a newer value".
void tst_lockhost_knx::replacedRequestDropped()
{
    // One a second: the wind alarm's requests wait 1, 2 and 3 s for their turn.
    startLockhost({QStringLiteral("--no-read"), QStringLiteral("--knx-rate"), QStringLiteral("1")}, false);
    m_lockhost->write("set wind_alarm 1\n");
    QVERIFY(waitFor([this] { return requestTexts(m_lockhost->outLines()).contains("wind_alarm blind_4=1 queued"); },
                    kWait));
    m_lockhost->write("set service_override 1\n");
    QVERIFY(waitFor(
        [this] { return requestTexts(m_lockhost->outLines()).contains("service_override blind_3=0 queued"); }, kWait));
    if (requestTexts(m_lockhost->outLines()).contains("wind_alarm blind_3=1 sent"))
        QSKIP("the machine took more than 2 s from the wind alarm to the override: nothing was left to replace");
    const auto dropped = [this] {
        QStringList texts;
        for (const QJsonObject &line : requestLines(m_lockhost->outLines()))
            if (line.value(QLatin1String("dropped")).toBool())
                texts.append(requestText(line) + QLatin1Char(' ') + line.value(QLatin1String("reason")).toString());
        return texts;
    };
    QCOMPARE(dropped(), QStringList{"wind_alarm blind_3=1 dropped replaced by a newer value"});
}

// The locker's "priority" reaches the send queue: a priority-200 lock's
// request is the next telegram out, before the lower lock's that wait.
void tst_lockhost_knx::higherLockerPassesWaiting()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installation = dir.filePath(QStringLiteral("priority.json"));
    QFile file(installation);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"items": [
        {"id": "low", "value": 0, "knx": {"ga": "1/0/1", "dpt": "1.005"}},
        {"id": "wind", "value": 0, "priority": 200, "knx": {"ga": "1/0/2", "dpt": "1.005"}},
        {"id": "b1", "value": 0, "knx": {"ga": "2/0/1", "dpt": "1.008"}},
        {"id": "b2", "value": 0, "knx": {"ga": "2/0/2", "dpt": "1.008"}},
        {"id": "b3", "value": 0, "knx": {"ga": "2/0/3", "dpt": "1.008"}},
        {"id": "w", "value": 0, "knx": {"ga": "3/0/1", "dpt": "1.008"}}],
      "elements": [
        {"id": "low_locks", "flags": 192, "function_map": {"lock_ui": "low", "a": "b1", "b": "b2", "c": "b3"},
         "lock_ui_map": {"a": 1, "b": 1, "c": 1}},
        {"id": "wind_locks", "flags": 192, "function_map": {"lock_ui": "wind", "a": "w"}, "lock_ui_map": {"a": 1}}]})");
    file.close();

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    // One a second: the lower lock's second request waits a second for its turn.
    startLockhost({QStringLiteral("--no-read"), QStringLiteral("--knx-rate"), QStringLiteral("1")}, false,
                  installation);
    m_lockhost->write("set low 1\n");
    QVERIFY(waitFor([this] { return requestTexts(m_lockhost->outLines()).contains("low b3=1 queued"); }, kWait));
    m_lockhost->write("set wind 1\n");
    QVERIFY(waitFor([this] { return requestTexts(m_lockhost->outLines()).contains("wind w=1 queued"); }, kWait));
    if (requestTexts(m_lockhost->outLines()).contains("low b2=1 sent"))
        QSKIP("the machine took more than a second from the lower lock to the higher one");
    QVERIFY(waitFor([&] { return peer.received().size() >= 2; }, kWait));
    QCOMPARE(heardTexts(peer.received()).mid(0, 2), QStringList({"2/0/1 0081", "3/0/1 0081"}));
}

// A weather station's wind speed (DPT 9.005) on limits with hysteresis: the
// blind goes up at 12.3 m/s, nothing moves at 8.0 or at 5.0 (between the
// limits), and the lock ends at 4.9, once the release delay has run out.
void tst_lockhost_knx::measuredWindOnItsThreshold()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installation = dir.filePath(QStringLiteral("wind.json"));
    QFile file(installation);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"items": [
        {"id": "wind", "value": 0, "threshold": {"on_at_or_above": 12, "off_below": 5}, "release_delay": 1,
         "knx": {"ga": "1/0/1", "dpt": "9.005"}},
        {"id": "blind", "value": 1, "knx": {"ga": "2/0/1", "dpt": "1.008"}},
        {"id": "alarm", "value": 0, "knx": {"ga": "3/0/1", "dpt": "1.001"}}],
      "elements": [
        {"id": "wind_on", "flags": 192, "function_map": {"lock_ui": "wind", "move": "blind", "lamp": "alarm"},
         "lock_ui_map": {"move": 0, "lamp": 1}},
        {"id": "wind_off", "flags": 64, "function_map": {"lock_ui": "wind", "lamp": "alarm"},
         "lock_ui_map": {"lamp": 0}}]})");
    file.close();

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    startLockhost(QStringList{QStringLiteral("--no-read")} + kTrace, false, installation);
    knx::datapoint_t speed;
    QString error;
    QVERIFY2(knx::datapoint_t::parse(QStringLiteral("9.005"), speed, error), qPrintable(error));
    const auto blow = [&](const char *metres) {
        QByteArray data;
        QString reason;
        QVERIFY2(speed.encode(QLatin1String(metres), data, reason), qPrintable(reason));
        QVERIFY(peer.send(0x0801, QByteArray::fromHex("0080") + data));
    };
    blow("12.3");
    QVERIFY2(waitFor([&] { return peer.received().size() >= 2; }, kWait), m_lockhost->err().constData());
    QCOMPARE(heardTexts(peer.received()), QStringList({"3/0/1 0081", "2/0/1 0080"}));
    blow("8.0");
    blow("5.0");
    // The release can reach the peer no sooner than its delay after the telegram left: a lower bound on the
    // test's own clock, which a loaded machine only makes longer.
    QElapsedTimer sinceOff;
    sinceOff.start();
    blow("4.9");
    QVERIFY2(waitFor([&] { return peer.received().size() >= 3; }, kWait), m_lockhost->err().constData());
    const qint64 releasedAfter = sinceOff.elapsed();
    // Had 8.0 or 5.0 ended the lock, its release would have come first.
    QCOMPARE(heardTexts(peer.received()).mid(2), QStringList({"3/0/1 0080"}));
    // The line may come after the telegram.
    QVERIFY(waitFor([this] { return requestTexts(m_lockhost->outLines()).size() >= 3; }, kWait));
    QCOMPARE(requestTexts(m_lockhost->outLines()),
             QStringList({"wind alarm=1 sent", "wind blind=0 sent", "wind alarm=0 sent"}));
    // The delay is a second of the engine's millisecond clock, which reads whole milliseconds.
    QVERIFY2(releasedAfter >= 990, qPrintable(QString::number(releasedAfter)));
}

// The wind alarm's cyclic re-send of the blind is due while a lower locker's
// writes still wait at one a second: it goes after all of them, whatever its
// locker's priority, where the alarm's own first request went before them.
void tst_lockhost_knx::resendWaitsBehindOtherWrites()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installation = dir.filePath(QStringLiteral("resend.json"));
    QFile file(installation);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray items;
    QByteArray map;
    QByteArray values;
    constexpr int kLower = 14;
    for (int i = 1; i <= kLower; ++i) {
        const QByteArray n = QByteArray::number(i);
        items += R"(, {"id": "b)" + n + R"(", "value": 0, "knx": {"ga": "3/0/)" + n + R"(", "dpt": "1.008"}})";
        map += (i > 1 ? ", " : "") + QByteArray(R"("b)") + n + R"(": "b)" + n + '"';
        values += (i > 1 ? ", " : "") + QByteArray(R"("b)") + n + R"(": 1)";
    }
    file.write(R"({"items": [
        {"id": "wind", "value": 0, "priority": 200, "knx": {"ga": "1/0/1", "dpt": "1.005"}},
        {"id": "low", "value": 0, "knx": {"ga": "1/0/2", "dpt": "1.005"}},
        {"id": "blind", "value": 0, "held": {"resend": 10}, "knx": {"ga": "2/0/1", "dpt": "1.008"}})"
               + items + R"(],
      "elements": [
        {"id": "wind_locks", "flags": 192, "function_map": {"lock_ui": "wind", "a": "blind"},
         "lock_ui_map": {"a": 1}},
        {"id": "low_locks", "flags": 192, "function_map": {"lock_ui": "low", )"
               + map + R"(}, "lock_ui_map": {)" + values + "}}]}");
    file.close();

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    startLockhost({QStringLiteral("--no-read"), QStringLiteral("--knx-rate"), QStringLiteral("1")}, false,
                  installation);
    m_lockhost->write("set wind 1\nset low 1\n");
    // Fourteen writes at one a second outlast the re-send's ten seconds.
    const qsizetype all = kLower + 2;
    QVERIFY2(waitFor([&] { return peer.received().size() >= all; }, 3 * kLower * 1000),
             qPrintable(heardTexts(peer.received()).join(QLatin1String(", "))));
    const QStringList heard = heardTexts(peer.received());
    QCOMPARE(heard.first(), QStringLiteral("2/0/1 0081"));
    QCOMPARE(heard.count(QStringLiteral("2/0/1 0081")), 2);
    QCOMPARE(heard.at(all - 1), QStringLiteral("2/0/1 0081"));
}

void tst_lockhost_knx::badKnxField_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("onStdout");

    QTest::newRow("run: exit 2 before anything connects")
        << QStringList{"--knx", "local:/nonexistent/knx.sock"} << 2 << false;
    QTest::newRow("check: a finding, exit 1") << QStringList{"check"} << 1 << true;
}

void tst_lockhost_knx::badKnxField()
{
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(bool, onStdout);

    const lockhost_run_t run =
        lockhost_run_t::run(command + QStringList{"--installation", fixture("knx_bad_field.json")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    const QByteArray fault =
        R"(item "blind": "knx" "dpt": unknown datapoint type ")" + test::unknownDpt().toUtf8() + '"';
    QVERIFY2((onStdout ? run.out : run.err).contains(fault), (run.out + run.err).constData());
    QVERIFY(!(onStdout ? run.err : run.out).contains(fault));
}

void tst_lockhost_knx::heldAgainstOtherSenders_data()
{
    // Telegrams of the peer, "GA APDU", each sent once lockhost has handled the one before.
    QTest::addColumn<QStringList>("telegrams");
    // How many telegrams the peer has heard from lockhost once it handled each.
    QTest::addColumn<QList<int>>("heardAfter");
    // What the peer hears from lockhost, "GA APDU".
    QTest::addColumn<QStringList>("heard");

    const QString windOn = QStringLiteral("1/0/1 0081");
    const QString windOff = QStringLiteral("1/0/1 0080");
    const QString wallSwitchDown = QStringLiteral("2/0/1 0080");
    QTest::newRow("a wall switch lowering the blind under the wind alarm is put back")
        << QStringList{windOn, wallSwitchDown} << QList<int>{1, 2} << QStringList{"2/0/1 0081", "2/0/1 0081"};
    QTest::newRow("wind and rain keep the blind up until both end")
        << QStringList{windOn, "1/0/2 0081", "1/0/2 0080", windOff} << QList<int>{1, 1, 1, 2}
        << QStringList{"2/0/1 0081", "2/0/1 0080"};
    QTest::newRow("when the alarm ends the blind does the wall switch's last command")
        << QStringList{windOn, "2/0/1 0081", wallSwitchDown, windOff} << QList<int>{1, 1, 2, 3}
        << QStringList{"2/0/1 0081", "2/0/1 0081", "2/0/1 0080"};
}

void tst_lockhost_knx::heldAgainstOtherSenders()
{
    QFETCH(QStringList, telegrams);
    QFETCH(QList<int>, heardAfter);
    QFETCH(QStringList, heard);

    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    startLockhost({QStringLiteral("--no-read")}, true, fixture("knx_held.json"));
    const auto received = [this] {
        const QList<QByteArray> lines = m_lockhost->outLines();
        return std::count_if(lines.cbegin(), lines.cend(),
                             [](const QByteArray &line) { return line.contains(R"("rx":)"); });
    };
    for (qsizetype i = 0; i < telegrams.size(); ++i) {
        const QString &telegram = telegrams.at(i);
        knx::group_address_t address;
        QString error;
        QVERIFY2(knx::group_address_t::parse(telegram.section(QLatin1Char(' '), 0, 0), address, error),
                 qPrintable(error));
        QVERIFY(peer.send(address.raw(), QByteArray::fromHex(telegram.section(QLatin1Char(' '), 1).toLatin1())));
        // Handled: lockhost printed it, and what it sends for it has come.
        QVERIFY2(waitFor([&] { return received() == i + 1 && peer.received().size() >= heardAfter.at(i); }, kWait),
                 qPrintable(heardTexts(peer.received()).join(QLatin1String(", "))));
    }
    // Nothing more follows.
    QVERIFY(!waitFor([&] { return peer.received().size() > heard.size(); }, 150));
    QCOMPARE(heardTexts(peer.received()), heard);
}

void tst_lockhost_knx::badTestTimeScale_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("not a number") << QByteArray("fast");
    QTest::newRow("zero") << QByteArray("0");
    QTest::newRow("longer than a second") << QByteArray("1001");
    QTest::newRow("empty") << QByteArray("");
}

// A bad test setting stops the run before anything connects, and says why.
void tst_lockhost_knx::badTestTimeScale()
{
    QFETCH(QByteArray, value);

    qputenv(kTimeScale, value);
    const lockhost_run_t run =
        lockhost_run_t::run({"--knx", "local:/nonexistent/knx.sock", "--installation", fixture("knx_locks.json")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    const QByteArray message =
        QByteArray("lockhost: ") + kTimeScale + " must be a whole number of ms from 1 to 1000, not '" + value + "'\n";
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(!run.err.contains("[KNX link]"));
}

QTEST_GUILESS_MAIN(tst_lockhost_knx)
#include "tst_lockhost_knx.moc"
