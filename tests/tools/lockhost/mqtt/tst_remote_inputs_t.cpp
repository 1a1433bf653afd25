#include "mqtt/remote_inputs_t.h"

#include <recording_log.h>
#include <simulated_clock_t.h>

#include <QCoreApplication>
#include <QTest>

using lockhost::mqtt_fields_reader_t;
using lockhost::remote_inputs_t;

namespace {

// B's wind alarm, from A's status topic: silent for 10 s, it takes 1.
mqtt_fields_reader_t::field_t windInput(bool atOnce)
{
    mqtt_fields_reader_t::field_t field;
    field.status = QStringLiteral("site/a/status/item/wind");
    field.watchdog = 10;
    field.failsafe = QStringLiteral("1");
    field.failsafeOnDisconnect = atOnce;
    field.connected = "site/a/connected";
    return field;
}

} // namespace

class tst_remote_inputs_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void silence_data();
    void silence();
    void inputsWithoutWatchdogAreLeftAlone();
};

void tst_remote_inputs_t::silence_data()
{
    QTest::addColumn<bool>("atOnce");
    // "ms what": "link 1", "link 0", "peer 2" (A's connected topic), "val 0", "null".
    QTest::addColumn<QStringList>("events");
    // "ms due V" for each value the item is to take, "ms kept V" for a value held back during the fail-safe.
    QTest::addColumn<QStringList>("outcome");
    // What the level-2 record names after "silent for ".
    QTest::addColumn<QString>("record");

    const QStringList heard{"0 link 1", "0 peer 2", "0 val 0"};
    QTest::newRow("heard throughout: nothing") << false << heard << QStringList() << QString();
    QTest::newRow("never heard since the start")
        << false << QStringList() << QStringList{"10000 due 1"} << "10.0 s (not yet on the broker)";
    QTest::newRow("A gone: after the watchdog") << false << heard + QStringList{"5000 peer 0"}
                                                << QStringList{"15000 due 1"} << "10.0 s (site/a/connected is 0)";
    QTest::newRow("A's bus away: after the watchdog") << false << heard + QStringList{"5000 peer 1"}
                                                      << QStringList{"15000 due 1"} << "10.0 s (site/a/connected is 1)";
    QTest::newRow("A gone, fail-safe on disconnect: at once")
        << true << heard + QStringList{"5000 peer 0"} << QStringList{"5000 due 1"} << "0.0 s (site/a/connected is 0)";
    QTest::newRow("A back within the watchdog: nothing")
        << false << heard + QStringList{"5000 peer 1", "14999 peer 2"} << QStringList() << QString();
    QTest::newRow("null keeps the value, and the silence counts")
        << true << heard + QStringList{"2000 null"} << QStringList{"12000 due 1"} << "10.0 s (no value)";
    QTest::newRow("null, then a value in time")
        << false << heard + QStringList{"2000 null", "11999 val 0"} << QStringList() << QString();
    QTest::newRow("null, then A gone: from the null on")
        << false << heard + QStringList{"2000 null", "3000 peer 0"} << QStringList{"12000 due 1"}
        << "10.0 s (site/a/connected is 0)";
    QTest::newRow("own link lost") << false << heard + QStringList{"3000 link 0"} << QStringList{"13000 due 1"}
                                   << "10.0 s (the broker link is down)";
    QTest::newRow("own link lost, fail-safe on disconnect: at once")
        << true << heard + QStringList{"3000 link 0"} << QStringList{"3000 due 1"} << "0.0 s (the broker link is down)";
    QTest::newRow("link back: A's connected topic must come again")
        << false << heard + QStringList{"1000 link 0", "2000 link 1", "2000 val 0"} << QStringList{"11000 due 1"}
        << "10.0 s (site/a/connected not yet read)";
    QTest::newRow("values during the fail-safe kept, the newest taken once heard")
        << false << heard + QStringList{"1000 peer 0", "12000 val 0", "13000 val 1", "14000 peer 2"}
        << QStringList{"11000 due 1", "12000 kept 0", "13000 kept 1", "14000 due 1"}
        << "10.0 s (site/a/connected is 0)";
    QTest::newRow("A restarted: null until its bus tells, then its value")
        << false << heard + QStringList{"1000 peer 0", "12000 null", "12000 peer 2", "13000 val 0"}
        << QStringList{"11000 due 1", "13000 due 0"} << "10.0 s (site/a/connected is 0)";
}

void tst_remote_inputs_t::silence()
{
    QFETCH(bool, atOnce);
    QFETCH(QStringList, events);
    QFETCH(QStringList, outcome);
    QFETCH(QString, record);

    timing::simulated_clock_t clock;
    recording_log_t log;
    remote_inputs_t inputs(clock);
    QStringList seen;
    QStringList failsafes;
    connect(&inputs, &remote_inputs_t::valueDue, this, [&](const QString &item, const QString &value) {
        QCOMPARE(item, QStringLiteral("wind"));
        seen.append(QStringLiteral("%1 due %2").arg(clock.now()).arg(value));
    });
    connect(&inputs, &remote_inputs_t::failsafeChanged, this,
            [&](const QString &, bool failsafe) { failsafes.append(QString::number(int(failsafe))); });
    inputs.setFields({{QStringLiteral("wind"), windInput(atOnce)}});
    QCOMPARE(inputs.connectedTopics(), QList<QByteArray>{"site/a/connected"});
    for (const QString &event : std::as_const(events)) {
        const QStringList parts = event.split(QLatin1Char(' '));
        const qint64 at = parts.at(0).toLongLong();
        QVERIFY(at >= clock.now());
        clock.advance(at - clock.now());
        const QString what = parts.at(1);
        if (what == QLatin1String("link")) {
            inputs.linkChanged(parts.at(2) == QLatin1String("1"));
        } else if (what == QLatin1String("peer")) {
            inputs.connectedReceived("site/a/connected", parts.at(2).toUtf8());
        } else if (what == QLatin1String("null")) {
            inputs.unknownReceived(QStringLiteral("wind"));
        } else if (!inputs.valueReceived(QStringLiteral("wind"), parts.at(2))) {
            seen.append(QStringLiteral("%1 kept %2").arg(at).arg(parts.at(2)));
        }
    }
    clock.advance(100000);
    QCoreApplication::processEvents();
    QCOMPARE(seen, outcome);
    const QStringList records = log.messages(2);
    if (record.isEmpty()) {
        QVERIFY(records.isEmpty());
        QVERIFY(failsafes.isEmpty());
        return;
    }
    QCOMPARE(records,
             QStringList{QStringLiteral(R"([MQTT] Input of item "wind" from site/a/status/item/wind silent for %1: )"
                                        R"(set to its fail-safe value "1")")
                             .arg(record)});
    QCOMPARE(failsafes.value(0), QStringLiteral("1"));
    // Heard again where a second value came due.
    QCOMPARE(failsafes.size(), outcome.filter(QStringLiteral(" due ")).size());
}

void tst_remote_inputs_t::inputsWithoutWatchdogAreLeftAlone()
{
    timing::simulated_clock_t clock;
    recording_log_t log;
    remote_inputs_t inputs(clock);
    mqtt_fields_reader_t::field_t plain;
    plain.status = QStringLiteral("site/a/status/item/rain");
    inputs.setFields({{QStringLiteral("rain"), plain}});
    QVERIFY(inputs.connectedTopics().isEmpty());
    inputs.linkChanged(false);
    QVERIFY(inputs.valueReceived(QStringLiteral("rain"), QStringLiteral("1")));
    clock.advance(100000);
    QVERIFY(log.messages(2).isEmpty());
}

QTEST_GUILESS_MAIN(tst_remote_inputs_t)
#include "tst_remote_inputs_t.moc"
