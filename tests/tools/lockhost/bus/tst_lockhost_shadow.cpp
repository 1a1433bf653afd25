#include "knxd_instance.h"
#include "lockhost_process.h"
#include "lockhost_run.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// What must eventually hold, on a machine that may be loaded far beyond its processors.
constexpr int kWait = 20000;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

// The storm warning (status 1/0/0), then the service override (0/0/1): eight requests in two runs.
struct sent_t
{
    quint16 address;
    QByteArray apdu;
    int requestsAfter;
};
const QList<sent_t> kTelegrams{{0x0800, QByteArray::fromHex("0081"), 5}, {0x0001, QByteArray::fromHex("0081"), 8}};

// "locker item value" of each request line.
QStringList requests(const QList<QByteArray> &lines)
{
    QStringList result;
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QLatin1String("locker")))
            result.append(QStringList{object.value(QLatin1String("locker")).toString(),
                                      object.value(QLatin1String("item")).toString(),
                                      object.value(QLatin1String("value")).toString()}
                              .join(QLatin1Char(' ')));
    }
    return result;
}

// The individual addresses that knxtool vbusmonitor1 saw send, the test's marker to 31/7/255 aside.
QStringList senders(const QByteArray &monitor)
{
    static const QRegularExpression from(QStringLiteral(" from ([0-9]+\\.[0-9]+\\.[0-9]+) to (?!31/7/255)"));
    QStringList result;
    for (const QRegularExpressionMatch &match : from.globalMatch(QString::fromUtf8(monitor)))
        result.append(match.captured(1));
    return result;
}

} // namespace

// lockhost beside the building's logic: in shadow mode it hears what a normal run hears and asks for the same,
// and puts nothing on the bus; a run's recording replays to the same requests.
class tst_lockhost_shadow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void shadowRunAndReplay();

private:
    // One run on the test's knxd while the telegrams are sent from a second client: its output lines, and the
    // senders the bus monitor saw.
    void runOnBus(const QStringList &extra, QList<QByteArray> &lines, QStringList &seen);

    knxd_instance_t knxd;
    QTemporaryDir dir;
};

void tst_lockhost_shadow::initTestCase()
{
    QVERIFY(dir.isValid());
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
}

void tst_lockhost_shadow::runOnBus(const QStringList &extra, QList<QByteArray> &lines, QStringList &seen)
{
    QProcess monitor;
    test::dieWithParent(monitor);
    QByteArray shown;
    connect(&monitor, &QProcess::readyReadStandardOutput, &monitor, [&] { shown += monitor.readAllStandardOutput(); });
    monitor.start(QStringLiteral("knxtool"), {QStringLiteral("vbusmonitor1"), knxd.url()});
    QVERIFY(monitor.waitForStarted(kWait));
    lockhost_process_t lockhost;
    lockhost.start(QStringList{QStringLiteral("--json"), QStringLiteral("--installation"), fixture("knx_locks.json"),
                               QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read"),
                               QStringLiteral("--knx-rate"), QStringLiteral("1000")}
                       + extra,
                   lockhost_process_t::input_t::closed);
    QTRY_VERIFY_WITH_TIMEOUT(lockhost.connected(), kWait);
    knx_peer_t peer(knxd.url());
    QVERIFY(peer.isOpen());
    for (const sent_t &telegram : kTelegrams) {
        QVERIFY(peer.send(telegram.address, telegram.apdu));
        QTRY_COMPARE_WITH_TIMEOUT(requests(lockhost.outLines()).size(), telegram.requestsAfter, kWait);
    }
    QVERIFY(lockhost.stop(SIGTERM) >= 0);
    lines = lockhost.outLines();
    // knxd passes telegrams on in order: once the monitor shows the marker, it has shown all before it.
    QVERIFY(peer.send(0xFFFF, QByteArray::fromHex("0080")));
    QTRY_VERIFY_WITH_TIMEOUT(shown.contains(" to 31/7/255 "), kWait);
    monitor.kill();
    monitor.waitForFinished(kWait);
    seen = senders(shown);
}

void tst_lockhost_shadow::shadowRunAndReplay()
{
    QList<QByteArray> normal;
    QStringList normalSenders;
    runOnBus({}, normal, normalSenders);
    if (QTest::currentTestFailed())
        return;
    QList<QByteArray> shadow;
    QStringList shadowSenders;
    runOnBus({QStringLiteral("--shadow")}, shadow, shadowSenders);
    if (QTest::currentTestFailed())
        return;

    const QStringList expected{
        QStringLiteral("storm_warning wind_alarm 1"), QStringLiteral("wind_alarm blind_1 1"),
        QStringLiteral("wind_alarm blind_2 1"),       QStringLiteral("wind_alarm blind_3 1"),
        QStringLiteral("wind_alarm blind_4 1"),       QStringLiteral("service_override blind_1 0"),
        QStringLiteral("service_override blind_3 0"), QStringLiteral("service_override heating_mode frost")};
    QCOMPARE(requests(normal), expected);
    QCOMPARE(requests(shadow), expected);
    for (const QByteArray &line : std::as_const(shadow))
        if (line.contains("\"locker\""))
            QVERIFY2(line.endsWith("\"shadow\":true}") && !line.contains("\"sent\""), line.constData());
    // The monitor sees lockhost's writes in a normal run: in the shadow run it sees the peer's two telegrams only.
    QVERIFY2(normalSenders.size() > kTelegrams.size(), qPrintable(normalSenders.join(QLatin1Char(' '))));
    QCOMPARE(shadowSenders.size(), kTelegrams.size());
    QString peer;
    for (const QByteArray &line : std::as_const(shadow))
        if (line.contains("\"rx\""))
            peer = QJsonDocument::fromJson(line).object().value(QLatin1String("src")).toString();
    QCOMPARE(shadowSenders, QStringList(kTelegrams.size(), peer));

    // The normal run's output is both the recording and the expectation; times from the real clock are off by
    // what the machine took, so they are compared within a generous bound (replay's own times are exact).
    const QString trace = dir.filePath(QStringLiteral("trace.json"));
    const QString changed = dir.filePath(QStringLiteral("changed.json"));
    QFile out(trace);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QByteArray recorded;
    for (const QByteArray &line : std::as_const(normal))
        recorded += line + '\n';
    out.write(recorded);
    out.close();
    QFile other(changed);
    QVERIFY(other.open(QIODevice::WriteOnly));
    QByteArray edited = recorded;
    QVERIFY(edited.contains(R"("item":"blind_3","value":"1")"));
    edited.replace(R"("item":"blind_3","value":"1")", R"("item":"blind_3","value":"0")");
    other.write(edited);
    other.close();
    const QStringList replay{QStringLiteral("replay"),         trace,
                             QStringLiteral("--installation"), fixture("knx_locks.json"),
                             QStringLiteral("--json"),         QStringLiteral("--tolerance"),
                             QStringLiteral("10000"),          QStringLiteral("--expect")};
    const lockhost_run_t same = lockhost_run_t::run(replay + QStringList{trace});
    QVERIFY2(same.finished, same.err.constData());
    QCOMPARE(same.exitCode, 0);
    QCOMPARE(requests(same.outLines()), expected);
    const lockhost_run_t differs = lockhost_run_t::run(replay + QStringList{changed});
    QVERIFY(differs.finished);
    QCOMPARE(differs.exitCode, 1);
    const QList<QByteArray> errors = differs.errLines();
    QCOMPARE(errors.size(), 2);
    QVERIFY2(errors.at(0).startsWith(changed.toUtf8() + ':')
                 && errors.at(0).contains(": expected wind_alarm -> blind_3 = 0 at ")
                 && errors.at(0).contains(", replay gave wind_alarm -> blind_3 = 1 at "),
             errors.at(0).constData());
    QCOMPARE(errors.at(1), "lockhost: replay: 1 difference(s) from " + changed.toUtf8());
}

QTEST_GUILESS_MAIN(tst_lockhost_shadow)
#include "tst_lockhost_shadow.moc"
