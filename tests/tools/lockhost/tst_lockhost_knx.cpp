#include "knxd_instance.h"
#include "lockhost_run.h"

#include <group_address_t.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

constexpr int kWait = 10000;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("fixtures/") + QLatin1String(name)); }

// lockhost on a knxd, its output gathered as it comes.
class lockhost_process_t
{
public:
    lockhost_process_t() = default;
    ~lockhost_process_t()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
    lockhost_process_t(const lockhost_process_t &) = delete;
    lockhost_process_t &operator=(const lockhost_process_t &) = delete;

    // With closedInput, standard input is /dev/null, as under a service manager.
    void start(const QStringList &arguments, bool closedInput)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += m_process.readAllStandardError(); });
        if (closedInput)
            m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(LOCKHOST_PATH),
                        QStringList{QStringLiteral("--no-config"), QStringLiteral("--log-level"), QStringLiteral("4")}
                            + arguments);
    }

    bool connected() const { return m_err.contains("[KNX link] Connected to "); }
    int connections() const { return int(m_err.count("[KNX link] Connected to ")); }
    QList<QByteArray> outLines() const { return lockhost_run_t::splitLines(m_out); }
    QByteArray err() const { return m_err; }
    void write(const QByteArray &input) { m_process.write(input); }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool running() const { return m_process.state() == QProcess::Running; }
    bool waitForFinished() { return m_process.waitForFinished(kWait); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// What a peer heard, as "ga apdu" texts.
QStringList heardTexts(const QList<knx_peer_t::heard> &heard)
{
    QStringList texts;
    for (const knx_peer_t::heard &h : heard)
        texts.append(knx::group_address_t(h.destination).toString() + QLatin1Char(' ')
                     + QString::fromLatin1(h.apdu.toHex()));
    return texts;
}

// Keeps the event loop turning until the condition holds, so socket data is read as soon as it comes.
template<typename condition_t>
bool waitFor(condition_t condition, int timeout = kWait)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout)
            return false;
        QTest::qWait(1);
    }
    return true;
}

} // namespace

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
    void knxdRestartedInTheMiddleOfALock();
    void endsOnQuitOrSignal_data();
    void endsOnQuitOrSignal();
    void badKnxFieldExits2_data();
    void badKnxFieldExits2();

private:
    // Starts lockhost on the test's knxd and waits until it is connected.
    void startLockhost(const QStringList &extra = {}, bool closedInput = true);

    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<lockhost_process_t> m_lockhost;
};

void tst_lockhost_knx::init()
{
    m_knxd = std::make_unique<knxd_instance_t>();
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
}

void tst_lockhost_knx::cleanup()
{
    m_lockhost.reset();
    m_knxd.reset();
}

void tst_lockhost_knx::startLockhost(const QStringList &extra, bool closedInput)
{
    m_lockhost = std::make_unique<lockhost_process_t>();
    m_lockhost->start(QStringList{QStringLiteral("--json"), QStringLiteral("--installation"), fixture("knx_locks.json"),
                                  QStringLiteral("--knx"), m_knxd->url()}
                          + extra,
                      closedInput);
    QTRY_VERIFY2_WITH_TIMEOUT(m_lockhost->connected(), m_lockhost->err().constData(), kWait);
}

void tst_lockhost_knx::lockerWriteGivesPacedWrites_data()
{
    QTest::addColumn<QString>("locker");
    QTest::addColumn<QStringList>("writes");
    // The writes from this one on come from one engine run, 50 ms apart.
    QTest::addColumn<int>("pacedFrom");
    QTest::addColumn<QStringList>("requests");

    QTest::newRow("wind alarm locks four blinds")
        << "1/0/1" << QStringList{"2/0/1: 01", "2/0/2: 01", "2/0/3: 01", "2/0/4: 01"} << 0
        << QStringList{R"("locker":"wind_alarm","item":"blind_1","value":"1","ga":"2/0/1","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_2","value":"1","ga":"2/0/2","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_3","value":"1","ga":"2/0/3","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_4","value":"1","ga":"2/0/4","sent":true})"};
    QTest::newRow("storm warning chains to the wind alarm")
        << "1/0/0" << QStringList{"1/0/1: 01", "2/0/1: 01", "2/0/2: 01", "2/0/3: 01", "2/0/4: 01"} << 1
        << QStringList{R"("locker":"storm_warning","item":"wind_alarm","value":"1","ga":"1/0/1","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_1","value":"1","ga":"2/0/1","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_2","value":"1","ga":"2/0/2","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_3","value":"1","ga":"2/0/3","sent":true})",
                       R"("locker":"wind_alarm","item":"blind_4","value":"1","ga":"2/0/4","sent":true})"};
    QTest::newRow("override: blinds up, HVAC mode frost in one byte")
        << "0/0/1" << QStringList{"2/0/1: 00", "2/0/3: 00", "3/0/1: 04"} << 0
        << QStringList{
               R"("locker":"service_override","item":"blind_1","value":"0","ga":"2/0/1","sent":true})",
               R"("locker":"service_override","item":"blind_3","value":"0","ga":"2/0/3","sent":true})",
               R"("locker":"service_override","item":"heating_mode","value":"frost","ga":"3/0/1","sent":true})"};
}

void tst_lockhost_knx::lockerWriteGivesPacedWrites()
{
    QFETCH(QString, locker);
    QFETCH(QStringList, writes);
    QFETCH(int, pacedFrom);
    QFETCH(QStringList, requests);

    startLockhost({QStringLiteral("--no-read")});
    knx_listener_t listener(m_knxd->url());
    knx_peer_t probe(m_knxd->url());
    // Read in this process as soon as they come, so its times show the pace better than a pipe's.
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
    const QList<knx_peer_t::heard> times = timed();
    // One write coming late to this process shortens the next gap; the mean keeps the pace.
    for (qsizetype i = pacedFrom + 2; i < times.size(); ++i) {
        const qint64 gap = times.at(i).ms - times.at(i - 1).ms;
        QVERIFY2(gap >= 30 && gap < 500, qPrintable(QStringLiteral("%1 ms before write %2").arg(gap).arg(i)));
    }
    const qint64 span = times.constLast().ms - times.at(pacedFrom + 1).ms;
    const qsizetype gaps = times.size() - pacedFrom - 2;
    QVERIFY2(span >= 45 * gaps, qPrintable(QStringLiteral("%1 ms for %2 gaps").arg(span).arg(gaps)));

    // What lockhost printed: the telegram it heard, with its sender, then the requests.
    QTRY_COMPARE_WITH_TIMEOUT(m_lockhost->outLines().size(), requests.size() + 1, kWait);
    const QList<QByteArray> out = m_lockhost->outLines();
    static const QRegularExpression rx(
        QStringLiteral(R"re(^\{"t_ms":\d+,"rx":"([^"]+)","src":"([^"]+)","item":"\w+","value":"1"\}$)re"));
    const QRegularExpressionMatch heardLine = rx.match(QString::fromUtf8(out.first()));
    QVERIFY2(heardLine.hasMatch(), out.first().constData());
    QCOMPARE(heardLine.captured(1), locker);
    QCOMPARE(heardLine.captured(2), toolSource);
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QByteArray &line = out.at(i + 1);
        QVERIFY2(line.startsWith("{\"t_ms\":") && line.endsWith(',' + requests.at(i).toUtf8()), line.constData());
    }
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
    startLockhost(read ? QStringList() : QStringList{QStringLiteral("--no-read")});
    if (!read) {
        // Something lockhost does hear and answers, so the absence of reads is not just slowness.
        QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "0/0/1", "1"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()),
                                  QStringList({"0/0/1 0081", "2/0/1 0080", "2/0/3 0080", "3/0/1 008004"}), kWait);
        return;
    }
    // One read per locker address, in the lockers' order; the storm warning is heard on its status address.
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()), QStringList({"0/0/1 0000", "1/0/0 0000", "1/0/1 0000"}),
                              kWait);
    peer.clear();
    // The wind alarm's device answers: the alarm is on, so the blinds are locked.
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0041")));
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()),
                              QStringList({"2/0/1 0081", "2/0/2 0081", "2/0/3 0081", "2/0/4 0081"}), kWait);
    QVERIFY2(m_lockhost->outLines().first().contains(R"("rx":"1/0/1")"), m_lockhost->outLines().first().constData());
}

void tst_lockhost_knx::knxdRestartedInTheMiddleOfALock()
{
    startLockhost({}, false);
    {
        knx_peer_t peer(m_knxd->url());
        QVERIFY(peer.isOpen());
        QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "1/0/1", "1"}), 0);
        // knxd dies right after the first of the lock's four writes.
        QVERIFY(waitFor([&peer] { return peer.received().size() >= 2; }));
        m_knxd->kill();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(m_lockhost->err().contains("[KNX link] Connection to "), m_lockhost->err().constData(),
                              kWait);
    // Meanwhile the override raises two of the blinds again: only the newest value of each address may go out.
    m_lockhost->write("set service_override 1\n");
    // The telegram heard, the lock's four requests and the override's three.
    QTRY_COMPARE_WITH_TIMEOUT(m_lockhost->outLines().size(), 8, kWait);

    // The requests kept, as the output tells them: the newest per address, in the order of the last request.
    QStringList kept;
    static const QRegularExpression request(QStringLiteral(
        R"re("value":"(\w+)","ga":"([^"]+)","sent":false,"reason":"[^"]*kept until knxd is back"\}$)re"));
    for (const QByteArray &line : m_lockhost->outLines()) {
        const QRegularExpressionMatch m = request.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString ga = m.captured(2);
        kept.removeIf([&ga](const QString &text) { return text.startsWith(ga + QLatin1Char(' ')); });
        kept.append(ga
                    + (m.captured(1) == QLatin1String("frost") ? QStringLiteral(" 008004")
                                                               : QStringLiteral(" 008") + m.captured(1)));
    }
    QVERIFY2(kept.size() >= 3 && kept.contains(QStringLiteral("3/0/1 008004")),
             qPrintable(kept.join(QLatin1Char('|'))));

    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(m_lockhost->connections(), 2, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer.received()),
                              QStringList({"0/0/1 0000", "1/0/0 0000", "1/0/1 0000"}) + kept, kWait);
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
    QTRY_COMPARE_WITH_TIMEOUT(m_lockhost->outLines().size(), 5, kWait);
    QVERIFY(m_lockhost->running());
    if (signal)
        m_lockhost->signal(signal);
    else
        m_lockhost->write("quit\n");
    QVERIFY(m_lockhost->waitForFinished());
    QCOMPARE(m_lockhost->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_lockhost->exitCode(), 0);
    // The engine's record of the last request made it out of the log queue.
    QVERIFY2(m_lockhost->err().contains("(blind_4) value: 1"), m_lockhost->err().constData());
}

void tst_lockhost_knx::badKnxFieldExits2_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("run") << QStringList{"--knx", "local:/nonexistent/knx.sock"};
    QTest::newRow("check") << QStringList{"check"};
}

void tst_lockhost_knx::badKnxFieldExits2()
{
    QFETCH(QStringList, command);

    const lockhost_run_t run =
        lockhost_run_t::run(command + QStringList{"--installation", fixture("knx_bad_field.json")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(R"(lockhost: installation item "blind": "knx" "dpt": unknown datapoint type "4.001")"),
             run.err.constData());
    QVERIFY(run.out.isEmpty());
}

QTEST_GUILESS_MAIN(tst_lockhost_knx)
#include "tst_lockhost_knx.moc"
