#include "knxd_instance.h"
#include "lockhost_process.h"
#include "silent_listener.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kWait = 10000;
// One second of lockhost's bus timers in these tests, in ms (see run/script_command_t.cpp): connecting may take five.
const char kTimeScale[] = "LOCKHOST_TEST_TIME_SCALE_MS";
constexpr int kSecond = 50;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

// A pipe for lockhost's standard output whose reading end the test holds, and may close as `| head` does.
class result_pipe_t
{
public:
    result_pipe_t()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            m_reader = ends[0];
            m_writer = ends[1];
        }
    }
    ~result_pipe_t()
    {
        closeWriter();
        closeReader();
    }
    result_pipe_t(const result_pipe_t &) = delete;
    result_pipe_t &operator=(const result_pipe_t &) = delete;

    int writer() const { return m_writer; }
    // After the child started: only the child writes.
    void closeWriter() { closeEnd(m_writer); }
    void closeReader() { closeEnd(m_reader); }

    // The next line, or an empty one after the timeout.
    QByteArray readLine(int timeout)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_buffer.contains('\n') && clock.elapsed() < timeout) {
            pollfd descriptor{m_reader, POLLIN, 0};
            if (::poll(&descriptor, 1, int(timeout - clock.elapsed())) != 1)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(m_reader, chunk, sizeof chunk);
            if (got <= 0)
                break;
            m_buffer.append(chunk, got);
        }
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0)
            return QByteArray();
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }

private:
    static void closeEnd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int m_reader = -1;
    int m_writer = -1;
    QByteArray m_buffer;
};

// lockhost on the bus with the locks fixture, its results going into results when given.
void startOnBus(lockhost_process_t &lockhost, const QString &url, const QStringList &extra = {},
                result_pipe_t *results = nullptr)
{
    lockhost.start(QStringList{QStringLiteral("--json"), QStringLiteral("--installation"), fixture("knx_locks.json"),
                               QStringLiteral("--knx"), url}
                       + extra,
                   lockhost_process_t::input_t::open, results ? results->writer() : -1);
    if (results)
        results->closeWriter();
}

// The number the stop record gives, or 0 without one.
int unsentAtStop(const QByteArray &err)
{
    static const QRegularExpression record(
        QStringLiteral(R"re(ERROR \[lockhost\] Stopped with (\d+) requests? not handed to knxd)re"));
    const QRegularExpressionMatch m = record.match(QString::fromUtf8(err));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

qsizetype sentLines(const QList<QByteArray> &lines)
{
    return std::count_if(lines.cbegin(), lines.cend(),
                         [](const QByteArray &line) { return line.contains(R"("sent":true)"); });
}

} // namespace

class tst_lockhost_stop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void silentPeerBlocksNothing_data();
    void silentPeerBlocksNothing();
    void stopsDuringAFlap_data();
    void stopsDuringAFlap();
    void closedOutputEndsTheRun_data();
    void closedOutputEndsTheRun();
    void stopCountsWhatDidNotGoOut_data();
    void stopCountsWhatDidNotGoOut();
};

void tst_lockhost_stop::initTestCase() { qputenv(kTimeScale, QByteArray::number(kSecond)); }

void tst_lockhost_stop::silentPeerBlocksNothing_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<int>("backlog");
    QTest::addColumn<QString>("reason");

    using transport_t = silent_listener_t::transport_t;
    using backlog_t = silent_listener_t::backlog_t;
    QTest::newRow("ip: connection request dropped") << int(transport_t::tcp) << int(backlog_t::full) << "connect";
    QTest::newRow("ip: connected, open never answered")
        << int(transport_t::tcp) << int(backlog_t::open) << "open group socket";
    QTest::newRow("local: connected, open never answered")
        << int(transport_t::local) << int(backlog_t::open) << "open group socket";
}

void tst_lockhost_stop::silentPeerBlocksNothing()
{
    QFETCH(int, transport);
    QFETCH(int, backlog);
    QFETCH(QString, reason);

    const silent_listener_t peer{silent_listener_t::transport_t(transport), silent_listener_t::backlog_t(backlog)};
    QVERIFY(peer.isListening());
    lockhost_process_t lockhost;
    startOnBus(lockhost, peer.url());
    // Script lines are answered while the connection hangs: the engine's requests are kept, maps are printed.
    lockhost.write("set wind_alarm 1\nmaps\n");
    QTRY_COMPARE_WITH_TIMEOUT(lockhost.outLines().size(), 5, kWait);
    QList<QByteArray> requests = lockhost.outLines();
    const auto maps = [](const QByteArray &line) { return line.startsWith(R"({"on":)"); };
    QCOMPARE(std::count_if(requests.cbegin(), requests.cend(), maps), 1);
    requests.removeIf(maps);
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QByteArray &line = requests.at(i);
        QVERIFY2(
            line.contains(QStringLiteral(R"("locker":"wind_alarm","item":"blind_%1","value":"1")").arg(i + 1).toUtf8())
                && line.contains(R"("sent":false,"queued":true,"kept":true)"),
            line.constData());
    }

    // Five seconds of the bus: a quarter of a real one.
    const QByteArray record = QStringLiteral("ERROR [KNX link] Cannot connect to %1: %2: no answer within %3 s")
                                  .arg(peer.url(), reason)
                                  .arg(5 * kSecond / 1000.0)
                                  .toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(lockhost.err().contains(record), lockhost.err().constData(), kWait);
    lockhost.write("maps\n");
    QTRY_COMPARE_WITH_TIMEOUT(lockhost.outLines().size(), 6, kWait);

    // The connect never ends (or not for minutes): a stop that waited for it would not end within kWait.
    const qint64 stop = lockhost.stop(SIGTERM);
    QVERIFY2(stop >= 0, qPrintable(QString::number(stop)));
    QCOMPARE(lockhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lockhost.exitCode(), 0);
    QCOMPARE(unsentAtStop(lockhost.err()), 4);
}

void tst_lockhost_stop::stopsDuringAFlap_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("quit") << 0;
}

void tst_lockhost_stop::stopsDuringAFlap()
{
    QFETCH(int, signal);

    knxd_instance_t knxd;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    lockhost_process_t lockhost;
    startOnBus(lockhost, knxd.url(), {QStringLiteral("--no-read")});
    QTRY_VERIFY2_WITH_TIMEOUT(lockhost.connected(), lockhost.err().constData(), kWait);

    // The wind alarm and the service override toggle every 5 ms, each against the other, so that each
    // toggle moves two blinds and the engine is never idle for long.
    knx_peer_t device(knxd.url());
    QVERIFY(device.isOpen());
    bool on = false;
    QTimer flap;
    flap.setTimerType(Qt::PreciseTimer);
    QObject::connect(&flap, &QTimer::timeout, &flap, [&] {
        on = !on;
        const QByteArray rise = QByteArray::fromHex("0081");
        const QByteArray fall = QByteArray::fromHex("0080");
        device.send(0x0801, on ? rise : fall);
        device.send(0x0001, on ? fall : rise);
    });
    flap.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(lockhost.outLines().size() >= 40, kWait);
    QTest::qWait(300);
    QVERIFY(lockhost.running());

    // The flap goes on while the test waits: a stop that waited for the engine to be idle would not end.
    const qint64 stop = lockhost.stop(signal);
    qInfo("stopped %lld ms after the request", stop);
    QVERIFY2(stop >= 0, qPrintable(QString::number(stop)));
    QCOMPARE(lockhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lockhost.exitCode(), 0);
    // The log queue was flushed. Whether requests were still waiting for the rate at that moment depends on
    // the flap's phase; stopCountsWhatDidNotGoOut() pins the count itself.
    QVERIFY2(lockhost.err().contains("[Lock engine]"), lockhost.err().constData());
}

void tst_lockhost_stop::closedOutputEndsTheRun_data()
{
    QTest::addColumn<bool>("secondTelegram");
    QTest::newRow("noticed at the next write") << true;
    QTest::newRow("noticed within a second without one") << false;
}

void tst_lockhost_stop::closedOutputEndsTheRun()
{
    QFETCH(bool, secondTelegram);

    knxd_instance_t knxd;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    result_pipe_t results;
    lockhost_process_t lockhost;
    startOnBus(lockhost, knxd.url(), {QStringLiteral("--no-read")}, &results);
    QTRY_VERIFY2_WITH_TIMEOUT(lockhost.connected(), lockhost.err().constData(), kWait);

    // As `lockhost ... | head -1`: the first line read, then the reader goes.
    QCOMPARE(knxtool({"groupswrite", knxd.url(), "0/0/1", "1"}), 0);
    const QByteArray first = results.readLine(kWait);
    QVERIFY2(first.contains(R"("rx":"0/0/1")"), first.constData());
    results.closeReader();
    if (secondTelegram)
        QCOMPARE(knxtool({"groupswrite", knxd.url(), "0/0/1", "0"}), 0);

    // Without a telegram nothing more is written: only the check each second notices, within kWait.
    const qint64 end = lockhost.waitForEnd();
    QVERIFY2(end >= 0, lockhost.err().constData());
    QCOMPARE(lockhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lockhost.exitCode(), 4);
    QVERIFY2(lockhost.err().contains("lockhost: cannot write the results: Broken pipe\n"), lockhost.err().constData());
}

void tst_lockhost_stop::stopCountsWhatDidNotGoOut_data()
{
    QTest::addColumn<bool>("knxdUp");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("unsent");

    QTest::newRow("all sent: no record") << true << QStringList{} << 0;
    QTest::newRow("waiting for their turn") << true << QStringList{"--knx-rate", "1"} << 3;
    QTest::newRow("kept until knxd is back") << false << QStringList{} << 4;
}

void tst_lockhost_stop::stopCountsWhatDidNotGoOut()
{
    QFETCH(bool, knxdUp);
    QFETCH(QStringList, options);
    QFETCH(int, unsent);

    knxd_instance_t knxd;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    lockhost_process_t lockhost;
    startOnBus(lockhost, knxd.url(), QStringList{QStringLiteral("--no-read")} + options);
    QTRY_VERIFY2_WITH_TIMEOUT(lockhost.connected(), lockhost.err().constData(), kWait);
    if (!knxdUp) {
        knxd.kill();
        QTRY_VERIFY2_WITH_TIMEOUT(lockhost.err().contains("[KNX link] Connection to "), lockhost.err().constData(),
                                  kWait);
    }
    // The wind alarm locks four blinds.
    lockhost.write("set wind_alarm 1\n");
    QTRY_VERIFY_WITH_TIMEOUT(lockhost.outLines().size() >= 4, kWait);
    if (unsent == 0)
        QTRY_COMPARE_WITH_TIMEOUT(sentLines(lockhost.outLines()), 4, kWait);
    else
        QTest::qWait(200);

    QVERIFY(lockhost.stop(SIGTERM) >= 0);
    QCOMPARE(lockhost.exitCode(), 0);
    QCOMPARE(unsentAtStop(lockhost.err()), unsent);
    QCOMPARE(lockhost.err().count("[lockhost] Stopped with"), unsent ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_lockhost_stop)
#include "tst_lockhost_stop.moc"
