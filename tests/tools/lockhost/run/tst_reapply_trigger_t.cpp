#include "run/hold_settings_reader_t.h"
#include "run/reapply_trigger_t.h"
#include "runner_t.h"

#include "engine_fixture.h"

#include <installation_loader_t.h>

#include <QSignalSpy>
#include <QTest>

using lockhost::reapply_trigger_t;

namespace {

// "item=value after 10 s" of each trigger read, sorted.
QStringList triggerTexts(const QHash<QString, reapply_trigger_t::setting_t> &triggers)
{
    QStringList texts;
    for (auto it = triggers.cbegin(); it != triggers.cend(); ++it)
        texts.append(QStringLiteral("%1=%2 after %3 s").arg(it.key(), it->value).arg(it->delay));
    texts.sort();
    return texts;
}

bool load(database::database_t &db, const QByteArray &json, database::installation_t &installation, QString &error)
{
    if (!database::installation_loader_t::parse(json, installation, error))
        return false;
    db.loadInstallation(installation);
    return true;
}

// A power supply whose return re-sends the locks: the wind alarm is on and holds the blind, the rain alarm is off.
QByteArray powerInstallation(const QByteArray &delay)
{
    return R"({"items": [
    {"id": "psu", "value": "0", "reapply_on": "1")"
        + delay + R"(},
    {"id": "wind", "value": "1"},
    {"id": "rain", "value": "0"},
    {"id": "blind", "value": "1", "held": true},
    {"id": "awning", "value": "0"}
  ],
  "elements": [
    {"id": "b", "flags": 192, "function_map": {"lock_ui": "wind", "move": "blind"}, "lock_ui_map": {"move": 1}},
    {"id": "a", "flags": 192, "function_map": {"lock_ui": "rain", "move": "awning"}, "lock_ui_map": {"move": 1}}
  ]})";
}

} // namespace

class tst_reapply_trigger_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_data();
    void reads();
    void reappliesAfterItsDelay_data();
    void reappliesAfterItsDelay();
    void sendsWhatAReconnectSends();
};

void tst_reapply_trigger_t::reads_data()
{
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QStringList>("triggers");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("none") << QByteArray(R"({"id": "psu", "value": 0})") << QStringList() << QStringList();
    QTest::newRow("the default delay, and the longest")
        << QByteArray(R"({"id": "a", "value": 0, "reapply_on": 1},
                      {"id": "b", "value": 0, "reapply_on": "on", "reapply_delay": 86400})")
        << QStringList{"a=1 after 5 s", "b=on after 86400 s"} << QStringList();
    QTest::newRow("the canonical text of the item's type")
        << QByteArray(R"({"id": "a", "value": 0, "reapply_on": true, "knx": {"status": ["1/0/1"], "dpt": "1.001"}},
                      {"id": "b", "value": 0, "reapply_on": "21.50", "knx": {"status": ["1/0/2"], "dpt": "9.001"}})")
        << QStringList{"a=1 after 5 s", "b=21.5 after 5 s"} << QStringList();
    QTest::newRow("bad keys, each named, the good ones kept")
        << QByteArray(R"({"id": "a", "value": 0, "reapply_delay": 10},
                      {"id": "b", "value": 0, "reapply_on": [1]},
                      {"id": "c", "value": 0, "reapply_on": 1, "reapply_delay": 0},
                      {"id": "d", "value": 0, "reapply_on": 1, "reapply_delay": 1.5},
                      {"id": "e", "value": 0, "reapply_on": 1, "reapply_delay": "5"},
                      {"id": "f", "value": 0, "reapply_on": 1, "reapply_delay": 86401},
                      {"id": "g", "value": 0, "reapply_on": 2, "knx": {"status": ["1/0/1"], "dpt": "1.001"}},
                      {"id": "h", "value": 0, "reapply_on": 1, "reapply_delay": 1},
                      {"id": "wind", "value": 0, "reapply_on": 1},
                      {"id": "blind", "value": 0})")
        << QStringList{"h=1 after 1 s"}
        << QStringList{R"(item "a": "reapply_delay" needs a "reapply_on" value)",
                       R"(item "b": "reapply_on" must be a string, number or boolean)",
                       R"(item "c": "reapply_delay" must be a whole number of seconds from 1 to 86400)",
                       R"(item "d": "reapply_delay" must be a whole number of seconds from 1 to 86400)",
                       R"(item "e": "reapply_delay" must be a whole number of seconds from 1 to 86400)",
                       R"(item "f": "reapply_delay" must be a whole number of seconds from 1 to 86400)",
                       R"(item "g": "reapply_on": "2" is not "0" or "1")",
                       R"(item "wind": "reapply_on" is for an item that is no locker: its own change runs its lock)"};
}

void tst_reapply_trigger_t::reads()
{
    QFETCH(QByteArray, items);
    QFETCH(QStringList, triggers);
    QFETCH(QStringList, errors);

    database::database_t db;
    database::installation_t installation;
    QString error;
    QVERIFY2(load(db, "{\"items\": [" + items + R"(], "elements": [{"id": "e", "flags": 192,
                           "function_map": {"lock_ui": "wind", "move": "blind"}, "lock_ui_map": {"move": 1}}]})",
                  installation, error),
             qPrintable(error));
    lock_engine::lock_t engine(&db);
    QHash<QString, reapply_trigger_t::setting_t> read;
    QStringList reasons;
    QCOMPARE(
        reapply_trigger_t::read(installation.lockSettings, db, lockhost::runner_t::lockersOf(engine), read, reasons),
        errors.isEmpty());
    QCOMPARE(reasons, errors);
    QCOMPARE(triggerTexts(read), triggers);
}

void tst_reapply_trigger_t::reappliesAfterItsDelay_data()
{
    // The "reapply_delay" key as the item writes it, empty for none.
    QTest::addColumn<QByteArray>("delay");
    // "ms=value": the power supply's status at that time.
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QList<qint64>>("reapplied");

    QTest::newRow("after the delay") << QByteArray(R"(, "reapply_delay": 10)") << QStringList{"1000=1"}
                                     << QList<qint64>{11000};
    QTest::newRow("after 5 s without one") << QByteArray() << QStringList{"1000=1"} << QList<qint64>{6000};
    QTest::newRow("another value: nothing")
        << QByteArray(R"(, "reapply_delay": 10)") << QStringList{"1000=2"} << QList<qint64>{};
    QTest::newRow("flapping within the delay: once")
        << QByteArray(R"(, "reapply_delay": 10)") << QStringList{"1000=1", "4000=0", "5000=1", "10999=0", "10999=1"}
        << QList<qint64>{11000};
    QTest::newRow("a change after the re-apply: again")
        << QByteArray(R"(, "reapply_delay": 10)") << QStringList{"1000=1", "4000=0", "11000=1"}
        << QList<qint64>{11000, 21000};
    QTest::newRow("a change at the moment it re-applies counts for the next")
        << QByteArray(R"(, "reapply_delay": 10)") << QStringList{"1000=1", "11000=0", "11000=1"}
        << QList<qint64>{11000, 21000};
}

void tst_reapply_trigger_t::reappliesAfterItsDelay()
{
    QFETCH(QByteArray, delay);
    QFETCH(QStringList, changes);
    QFETCH(QList<qint64>, reapplied);

    test::engine_fixture_t f;
    database::installation_t installation;
    QString error;
    QVERIFY2(load(f.db, powerInstallation(delay), installation, error), qPrintable(error));
    QHash<QString, reapply_trigger_t::setting_t> triggers;
    QStringList errors;
    QVERIFY(reapply_trigger_t::read(installation.lockSettings, f.db, lockhost::runner_t::lockersOf(f.engine), triggers,
                                    errors));
    f.carryOut();
    f.engine.start(true);
    reapply_trigger_t trigger(&f.engine, &f.db, f.simulated);
    trigger.setTriggers(triggers);
    QList<qint64> seen;
    connect(&trigger, &reapply_trigger_t::reapplied, this, [&] { seen.append(f.now()); });
    for (const QString &change : std::as_const(changes)) {
        const qint64 at = change.section(QLatin1Char('='), 0, 0).toLongLong();
        f.advanceTo(at);
        f.db.getRealtime()->setValue(QStringLiteral("psu"), change.section(QLatin1Char('='), 1));
        test::engine_fixture_t::settle();
    }
    f.advanceTo(40000);
    QCOMPARE(seen, reapplied);
}

// The lockers on their on side run their locks, then the held items get theirs; the off side sends nothing.
void tst_reapply_trigger_t::sendsWhatAReconnectSends()
{
    test::engine_fixture_t f;
    database::installation_t installation;
    QString error;
    QVERIFY2(load(f.db, powerInstallation(QByteArray(R"(, "reapply_delay": 1)")), installation, error),
             qPrintable(error));
    lock_engine::lock_t::hold_settings_t holds;
    QHash<QString, reapply_trigger_t::setting_t> triggers;
    QStringList errors;
    QVERIFY(lockhost::hold_settings_reader_t::read(installation, holds, errors));
    QVERIFY(reapply_trigger_t::read(installation.lockSettings, f.db, lockhost::runner_t::lockersOf(f.engine), triggers,
                                    errors));
    f.engine.setHoldSettings(holds);
    f.carryOut();
    f.engine.start(true);
    reapply_trigger_t trigger(&f.engine, &f.db, f.simulated);
    trigger.setTriggers(triggers);
    QVERIFY(f.runOut());
    f.requests.clear();
    f.db.getRealtime()->setValue(QStringLiteral("psu"), QStringLiteral("1"));
    f.advanceTo(999);
    QVERIFY(f.requests.isEmpty());
    f.advanceTo(1000);
    QVERIFY(f.runOut());
    QVERIFY(!f.requests.isEmpty());
    QCOMPARE(f.requests.first().at(), 1000);
    QStringList sent = f.items();
    sent.removeDuplicates();
    QCOMPARE(sent, QStringList{"blind=1"});
    for (const test::request_t &request : std::as_const(f.requests))
        QCOMPARE(request.locker, QStringLiteral("wind"));
}

QTEST_GUILESS_MAIN(tst_reapply_trigger_t)
#include "tst_reapply_trigger_t.moc"
