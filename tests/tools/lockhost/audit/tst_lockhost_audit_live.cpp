#include "knxd_instance.h"
#include "lockhost_process.h"
#include "lockhost_run.h"
#include "mosquitto_instance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// What must eventually hold, on a machine that may be loaded far beyond its processors.
constexpr int kWait = 20000;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

} // namespace

// lockhost on its own knxd and broker (in a network namespace of the test's own) with --audit: a change from
// the broker, from a device on the bus and from the script, and the engine's requests they cause, each listed
// with its cause.
class tst_lockhost_audit_live : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyChangeWithItsCause();
};

void tst_lockhost_audit_live::everyChangeWithItsCause()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    knxd_instance_t knxd;
    mosquitto_instance_t broker;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    QVERIFY2(broker.start(error), qPrintable(error));
    const QString file = dir.filePath(QStringLiteral("audit.db"));
    lockhost_process_t lockhost;
    lockhost.start({QStringLiteral("--json"), QStringLiteral("--installation"), fixture("mqtt_locks.json"),
                    QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read"), QStringLiteral("--knx-rate"),
                    QStringLiteral("1000"), QStringLiteral("--mqtt"), broker.url(), QStringLiteral("--mqtt-prefix"),
                    QStringLiteral("site"), QStringLiteral("--audit"), file});
    QTRY_VERIFY_WITH_TIMEOUT(lockhost.connected() && !lockhost.errLines("[MQTT link] Connected to").isEmpty(), kWait);
    const auto requests = [&lockhost] {
        int count = 0;
        for (const QByteArray &line : lockhost.outLines())
            count += QJsonDocument::fromJson(line).object().contains(QLatin1String("locker"));
        return count;
    };
    // Sent again until lockhost, whose subscription may still be on its way, takes it; again it changes nothing.
    QTRY_VERIFY_WITH_TIMEOUT((mqttPublish(broker.port(), "site/set/item/wind_alarm", "1"), requests() == 4), kWait);
    knx_peer_t peer(knxd.url());
    QVERIFY(peer.send(0x0001, QByteArray::fromHex("0081")));
    QTRY_VERIFY2_WITH_TIMEOUT(requests() == 6, lockhost.outLines().join('\n').constData(), kWait);
    lockhost.write("set temperature 22.5\nquit\n");
    QVERIFY(lockhost.waitForEnd() >= 0);
    QCOMPARE(lockhost.exitCode(), 0);
    QString peerAddress;
    for (const QByteArray &line : lockhost.outLines())
        if (line.contains("\"rx\""))
            peerAddress = QJsonDocument::fromJson(line).object().value(QLatin1String("src")).toString();
    QVERIFY(!peerAddress.isEmpty());

    const lockhost_run_t audit =
        lockhost_run_t::run({QStringLiteral("audit"), QStringLiteral("--audit"), file, QStringLiteral("--json")});
    QCOMPARE(audit.exitCode, 0);
    QStringList rows;
    for (const QByteArray &line : audit.outLines()) {
        const QJsonObject row = QJsonDocument::fromJson(line).object();
        QStringList chain;
        for (const QJsonValue &locker : row.value(QLatin1String("chain")).toArray())
            chain.append(locker.toString());
        rows.append(QStringLiteral("%1 %2 -> %3 %4 %5 [%6]")
                        .arg(row.value(QLatin1String("item")).toString(), row.value(QLatin1String("old")).toString(),
                             row.value(QLatin1String("new")).toString(), row.value(QLatin1String("cause")).toString(),
                             row.value(QLatin1String("source")).toString(), chain.join(QLatin1Char(','))));
    }
    const QStringList expected{
        QStringLiteral("wind_alarm 0 -> 1 mqtt site/set/item/wind_alarm []"),
        QStringLiteral("blind_1 0 -> 1 engine wind_alarm [wind_alarm]"),
        QStringLiteral("blind_2 0 -> 1 engine wind_alarm [wind_alarm]"),
        QStringLiteral("blind_3 0 -> 1 engine wind_alarm [wind_alarm]"),
        QStringLiteral("blind_4 0 -> 1 engine wind_alarm [wind_alarm]"),
        QStringLiteral("service_override 0 -> 1 bus-write %1 []").arg(peerAddress),
        QStringLiteral("blind_1 1 -> 0 engine service_override [service_override]"),
        QStringLiteral("blind_3 1 -> 0 engine service_override [service_override]"),
        QStringLiteral("temperature 21.5 -> 22.5 script  []"),
    };
    QVERIFY2(rows == expected,
             qPrintable(rows.join(QLatin1Char('\n')) + QStringLiteral("\n---\n")
                        + QString::fromUtf8(lockhost.outLines().join('\n'))));
}

QTEST_GUILESS_MAIN(tst_lockhost_audit_live)
#include "tst_lockhost_audit_live.moc"
