#include "lockhost_run.h"

#include <knx_checker_t.h>
#include <lock_model_t.h>

#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <QTemporaryDir>
#include <QTest>

using lockhost::knx_checker_t;
using lockhost::knx_finding_t;

namespace {

// One locker "wind" on blind "blind" and mode "mode"; each row gives the items' "knx" fields.
QByteArray installation(const QByteArray &windKnx, const QByteArray &blindKnx, const QByteArray &modeKnx)
{
    const auto item = [](const char *id, const char *value, const QByteArray &knx) {
        return "{\"id\":\"" + QByteArray(id) + "\",\"value\":\"" + value + '"'
            + (knx.isEmpty() ? QByteArray() : ",\"knx\":" + knx) + '}';
    };
    return R"({"items":[)" + item("wind", "0", windKnx) + ',' + item("blind", "0", blindKnx) + ','
        + item("mode", "comfort", modeKnx) + R"(,{"id":"lamp","value":"0"}],
       "elements":[{"id":"wind_locks","flags":192,
                    "function_map":{"lock_ui":"wind","move":"blind","hvac":"mode"},
                    "lock_ui_map":{"move":1,"hvac":"frost"}},
                   {"id":"lamp","flags":0,"function_map":{"switch":"lamp"}}]})";
}

bool check(const QByteArray &json, QList<QByteArray> &lines, QString &error)
{
    database::installation_t parsed;
    if (!database::installation_loader_t::parse(json, parsed, error))
        return false;
    database::database_t db;
    db.loadInstallation(parsed);
    lock_engine::lock_t engine(&db);
    engine.start(true);
    QList<knx_finding_t> findings;
    if (!knx_checker_t::check(lockhost::lock_model_t(engine, db), db, findings, error))
        return false;
    for (const knx_finding_t &finding : std::as_const(findings))
        lines.append(finding.text().chopped(1));
    return true;
}

// Three valid fields on three different addresses, with types that can carry the lock values 1 and
// frost. Together they give no finding, so a row can swap one of them and know that what is
// reported comes from that change.
const QByteArray kWind = R"({"ga":"1/0/1","dpt":"1.005"})";
const QByteArray kBlind = R"({"ga":"2/0/1","dpt":"1.008"})";
const QByteArray kMode = R"({"ga":"3/0/1","dpt":"20.102"})";

} // namespace

class tst_knx_checker_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void kindNames_data();
    void kindNames();
    void jsonLines_data();
    void jsonLines();
    void findings_data();
    void findings();
    void badFieldIsAnError();
    void program_data();
    void program();
};

void tst_knx_checker_t::findings_data()
{
    QTest::addColumn<QByteArray>("installation");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("no knx field anywhere: no bus findings") << installation({}, {}, {}) << QList<QByteArray>{};
    QTest::newRow("every lock on the bus") << installation(kWind, kBlind, kMode) << QList<QByteArray>{};
    QTest::newRow("a locker heard on a status address only")
        << installation(R"({"status":["1/0/1"],"dpt":"1.005"})", kBlind, kMode) << QList<QByteArray>{};
    QTest::newRow("locker without any address, reported once per element")
        << installation({}, kBlind, kMode)
        << QList<QByteArray>{"locker_without_address: element wind_locks, locker wind: the locker has no KNX address, "
                             "so it never hears the bus"};
    QTest::newRow("governed items without knx, or with status only")
        << installation(kWind, {}, R"({"status":["3/0/2"],"dpt":"20.102"})")
        << QList<QByteArray>{
               R"(item_without_ga: element wind_locks, locker wind: item mode has no "ga", so its requests never reach the bus)",
               R"(item_without_ga: element wind_locks, locker wind: item blind has no "ga", so its requests never reach the bus)"};
    QTest::newRow("frost on a switch")
        << installation(kWind, kBlind, R"({"ga":"3/0/1","dpt":"1.001"})")
        << QList<QByteArray>{
               R"(lock_value_not_encodable: element wind_locks, locker wind: item mode (DPT 1.001) cannot take frost: )"
               R"("frost" is not "0" or "1")"};
}

void tst_knx_checker_t::findings()
{
    QFETCH(QByteArray, installation);
    QFETCH(QList<QByteArray>, expected);

    QList<QByteArray> lines;
    QString error;
    QVERIFY2(check(installation, lines, error), qPrintable(error));
    QCOMPARE(lines, expected);
}

void tst_knx_checker_t::badFieldIsAnError()
{
    QList<QByteArray> lines;
    QString error;
    QVERIFY(!check(installation(kWind, R"({"ga":"2/8/1","dpt":"1.008"})", kMode), lines, error));
    QCOMPARE(error,
             QStringLiteral(R"(item "blind": "knx" "ga": bad group address "2/8/1": a three-level group address )"
                            R"(is main/middle/sub, 0-31/0-7/0-255)"));
}

void tst_knx_checker_t::program_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("text") << false
                          << QByteArray(R"(item_without_ga: element wind_locks, locker wind: item blind has no "ga", )"
                                        R"(so its requests never reach the bus)");
    QTest::newRow("json") << true
                          << QByteArray(
                                 R"({"kind":"item_without_ga","element":"wind_locks","locker":"wind","item":"blind"})");
}

void tst_knx_checker_t::program()
{
    QFETCH(bool, json);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("installation.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(installation(kWind, {}, kMode));
    file.close();
    QStringList arguments{QStringLiteral("check"), QStringLiteral("--installation"), file.fileName()};
    if (json)
        arguments.append(QStringLiteral("--json"));
    const lockhost_run_t run = lockhost_run_t::run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.outLines(), QList<QByteArray>{expected});
    QCOMPARE(run.exitCode, 1);
}

void tst_knx_checker_t::kindNames_data()
{
    using kind_t = knx_finding_t::kind_t;
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("name");

    QTest::newRow("locker_without_address") << kind_t::locker_without_address << "locker_without_address";
    QTest::newRow("item_without_ga") << kind_t::item_without_ga << "item_without_ga";
    QTest::newRow("lock_value_not_encodable") << kind_t::lock_value_not_encodable << "lock_value_not_encodable";
}

void tst_knx_checker_t::kindNames()
{
    QFETCH(knx_finding_t::kind_t, kind);
    QFETCH(QString, name);
    QCOMPARE(knx_finding_t::kindName(kind), name);
}

void tst_knx_checker_t::jsonLines_data()
{
    using kind_t = knx_finding_t::kind_t;
    QTest::addColumn<knx_finding_t>("finding");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("a locker without address: no item")
        << knx_finding_t{kind_t::locker_without_address, "wind_locks", "wind", "blind", {}, {}, {}}
        << QByteArray(R"({"kind":"locker_without_address","element":"wind_locks","locker":"wind"})"
                      "\n");
    QTest::newRow("an item without ga")
        << knx_finding_t{kind_t::item_without_ga, "wind_locks", "wind", "blind", {}, {}, {}}
        << QByteArray(R"({"kind":"item_without_ga","element":"wind_locks","locker":"wind","item":"blind"})"
                      "\n");
    QTest::newRow("a value the type cannot encode, the reason escaped")
        << knx_finding_t{kind_t::lock_value_not_encodable, "wind_locks", "wind", "mode", "frost", "1.001",
                         R"("frost" is not "0" or "1")"}
        << QByteArray(R"({"kind":"lock_value_not_encodable","element":"wind_locks","locker":"wind","item":"mode",)"
                      R"("value":"frost","dpt":"1.001","reason":"\"frost\" is not \"0\" or \"1\""})"
                      "\n");
}

void tst_knx_checker_t::jsonLines()
{
    QFETCH(knx_finding_t, finding);
    QFETCH(QByteArray, expected);
    QCOMPARE(finding.json(), expected);
}

QTEST_GUILESS_MAIN(tst_knx_checker_t)
#include "tst_knx_checker_t.moc"
