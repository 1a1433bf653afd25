#include "bus/knx_checker_t.h"
#include "inspect/lock_model_t.h"
#include "lockhost_run.h"
#include "run/hold_settings_reader_t.h"
#include "text_positions.h"

#include <database_t.h>
#include <datapoint_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using lockhost::knx_checker_t;
using lockhost::knx_finding_t;

namespace {

// One locker "wind" on blind "blind" and mode "mode", and a lamp that no lock governs; each row gives the items'
// "knx" fields.
QByteArray installation(const QByteArray &windKnx, const QByteArray &blindKnx, const QByteArray &modeKnx,
                        const QByteArray &lampKnx = {})
{
    const auto item = [](const char *id, const char *value, const QByteArray &knx) {
        return "{\"id\":\"" + QByteArray(id) + "\",\"value\":\"" + value + '"'
            + (knx.isEmpty() ? QByteArray() : ",\"knx\":" + knx) + '}';
    };
    return R"({"items":[)" + item("wind", "0", windKnx) + ',' + item("blind", "0", blindKnx) + ','
        + item("mode", "comfort", modeKnx) + ',' + item("lamp", "0", lampKnx) + R"(],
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
    lock_engine::lock_t::hold_settings_t settings;
    QStringList errors;
    if (!lockhost::hold_settings_reader_t::read(parsed, settings, errors)) {
        error = errors.join(QLatin1Char('\n'));
        return false;
    }
    database::database_t db;
    db.loadInstallation(parsed);
    lock_engine::lock_t engine(&db);
    engine.setHoldSettings(settings);
    engine.start(true);
    const QList<knx_finding_t> findings =
        knx_checker_t::check(lockhost::lock_model_t(engine, db), db, QStringLiteral("installation.json"),
                             lockhost::text_lines_t(json), parsed.knxOffsets);
    for (const knx_finding_t &finding : std::as_const(findings))
        lines.append(finding.text().chopped(1));
    return true;
}

// The warnings a run wrote to stderr, in order.
QList<QByteArray> warningLines(const lockhost_run_t &run)
{
    QList<QByteArray> warnings;
    for (const QByteArray &line : run.errLines())
        if (line.contains(": warning: "))
            warnings.append(line);
    return warnings;
}

// The types the messages list, as the table gives them.
const QByteArray kSupported = knx::datapoint_t::supported().toUtf8();

const QByteArray kWind = R"({"ga":"1/0/1","dpt":"1.005"})";
const QByteArray kBlind = R"({"ga":"2/0/1","dpt":"1.008"})";
const QByteArray kMode = R"({"ga":"3/0/1","dpt":"20.102"})";

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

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
    void programLine_data();
    void programLine();
    void program_data();
    void program();
    void warnsOffTheBus();
    void warningsDeepInALargeFile();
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

    const QByteArray badGa = R"( "ga": bad group address "2/8/1": a three-level group address is main/middle/sub, )"
                             R"(0-31/0-7/0-255, so lockhost --knx does not start)";
    QTest::newRow("bad locker field: placed at its key, and no locker_without_address besides")
        << installation(R"({"ga":"2/8/1","dpt":"1.005"})", kBlind, kMode)
        << QList<QByteArray>{R"(bad_knx_field: installation.json:1:36: item "wind": "knx")" + badGa};
    QTest::newRow("bad governed item field: no item_without_ga besides")
        << installation(kWind, R"({"ga":"2/0/1","dpt":"1.008","read":"yes"})", kMode)
        << QList<QByteArray>{R"(bad_knx_field: installation.json:1:98: item "blind": "knx" "read" must be true or )"
                             R"(false, so lockhost --knx does not start)"};
    QTest::newRow("every bad field in item order, then the other findings")
        << installation(R"({"ga":"2/8/1","dpt":"1.005"})", kBlind, R"({"ga":"3/0/1","dpt":"1.001"})",
                        R"({"ga":"5/0/1","dpt":"1.001","failsafe":0})")
        << QList<QByteArray>{
               R"(bad_knx_field: installation.json:1:36: item "wind": "knx")" + badGa,
               R"(bad_knx_field: installation.json:1:226: item "lamp": "knx" "failsafe" needs a "watchdog" (seconds) )"
               R"(that runs out, so lockhost --knx does not start)",
               R"(lock_value_not_encodable: element wind_locks, locker wind: item mode (DPT 1.001) cannot take frost: )"
               R"("frost" is not "0" or "1")"};

    QTest::newRow("switch and up/down on one address encode alike")
        << installation(kWind, kBlind, kMode, R"({"ga":"2/0/1","dpt":"1.001"})") << QList<QByteArray>{};
    QTest::newRow("up/down and percent on one address")
        << installation(kWind, kBlind, kMode, R"({"status":["2/0/1"],"dpt":"5.001"})")
        << QList<QByteArray>{R"(dpts_differ_on_address: address 2/0/1: item blind (DPT 1.008) and item lamp )"
                             R"((DPT 5.001) encode values differently, so one misreads the other's telegrams)"};
    QTest::newRow("a pair on two shared addresses, reported once")
        << installation(kWind, R"({"ga":"2/0/1","status":["2/0/2"],"dpt":"1.008"})", kMode,
                        R"({"ga":"2/0/2","status":["2/0/1"],"dpt":"5.001"})")
        << QList<QByteArray>{R"(dpts_differ_on_address: address 2/0/1: item blind (DPT 1.008) and item lamp )"
                             R"((DPT 5.001) encode values differently, so one misreads the other's telegrams)"};
    QTest::newRow("one item against two others on two addresses: both pairs")
        << installation(kWind, kBlind, kMode, R"({"ga":"2/0/1","status":["3/0/1"],"dpt":"5.001"})")
        << QList<QByteArray>{R"(dpts_differ_on_address: address 2/0/1: item blind (DPT 1.008) and item lamp )"
                             R"((DPT 5.001) encode values differently, so one misreads the other's telegrams)",
                             R"(dpts_differ_on_address: address 3/0/1: item mode (DPT 20.102) and item lamp )"
                             R"((DPT 5.001) encode values differently, so one misreads the other's telegrams)"};
    QTest::newRow("HVAC mode and a plain byte on one address")
        << installation(kWind, kBlind, kMode, R"({"ga":"3/0/1","dpt":"5.010"})")
        << QList<QByteArray>{R"(dpts_differ_on_address: address 3/0/1: item mode (DPT 20.102) and item lamp )"
                             R"((DPT 5.010) encode values differently, so one misreads the other's telegrams)"};

    QTest::newRow("read answered on another item's status address")
        << installation(kWind, R"({"ga":"2/0/1","status":["2/0/2"],"dpt":"1.008"})", kMode,
                        R"({"ga":"2/0/2","dpt":"1.001","read":true})")
        << QList<QByteArray>{R"(read_on_status_address: item lamp answers reads on 2/0/2, a status address of item )"
                             R"(blind, whose device answers too, so two devices would answer)"};
    QTest::newRow("read on an address another item is written to: its device is no status source")
        << installation(kWind, kBlind, kMode, R"({"ga":"2/0/1","dpt":"1.001","read":true})") << QList<QByteArray>{};
    QTest::newRow("read on an address of its own")
        << installation(kWind, kBlind, kMode, R"({"ga":"5/0/1","dpt":"1.001","read":true})") << QList<QByteArray>{};
    QTest::newRow("several readers: in item order, each with the others fed back there in item order")
        << installation(R"({"ga":"1/0/1","status":["2/0/2"],"dpt":"1.005"})",
                        R"({"ga":"2/0/1","status":["3/0/2","2/0/2"],"dpt":"1.008"})",
                        R"({"ga":"3/0/2","dpt":"1.001","read":true})", R"({"ga":"2/0/2","dpt":"1.001","read":true})")
        << QList<QByteArray>{
               R"(lock_value_not_encodable: element wind_locks, locker wind: item mode (DPT 1.001) cannot take frost: )"
               R"("frost" is not "0" or "1")",
               R"(read_on_status_address: item mode answers reads on 3/0/2, a status address of item )"
               R"(blind, whose device answers too, so two devices would answer)",
               R"(read_on_status_address: item lamp answers reads on 2/0/2, a status address of item )"
               R"(wind, whose device answers too, so two devices would answer)",
               R"(read_on_status_address: item lamp answers reads on 2/0/2, a status address of item )"
               R"(blind, whose device answers too, so two devices would answer)"};

    QTest::newRow("fail-safe on the side with the locks")
        << installation(R"({"ga":"1/0/1","dpt":"1.005","watchdog":60,"failsafe":1})", kBlind, kMode)
        << QList<QByteArray>{};
    QTest::newRow("fail-safe on the off side, which has no pairs")
        << installation(R"({"ga":"1/0/1","dpt":"1.005","watchdog":60,"failsafe":false})", kBlind, kMode)
        << QList<QByteArray>{R"(failsafe_without_pairs: locker wind: the fail-safe value 0 selects the off map, )"
                             R"(which has no lock pairs for it, so a silent sensor locks nothing)"};
    QTest::newRow("a negative fail-safe selects the off side")
        << installation(R"({"ga":"1/0/1","dpt":"6.010","watchdog":60,"failsafe":-1})", kBlind, kMode)
        << QList<QByteArray>{R"(failsafe_without_pairs: locker wind: the fail-safe value -1 selects the off map, )"
                             R"(which has no lock pairs for it, so a silent sensor locks nothing)"};
    QTest::newRow("a subtype the table lacks: reported, and its locks checked with the main type's codec")
        << installation(kWind, R"({"ga":"2/0/1","dpt":"1.099"})", R"({"ga":"3/0/1","dpt":"1.098"})")
        << QList<QByteArray>{
               "unknown_dpt_subtype: item blind: DPT 1.099 is no known subtype, so it travels as any 1.x does",
               "unknown_dpt_subtype: item mode: DPT 1.098 is no known subtype, so it travels as any 1.x does",
               R"(lock_value_not_encodable: element wind_locks, locker wind: item mode (DPT 1.098) cannot take frost: )"
               R"("frost" is not "0" or "1")"};
    QTest::newRow("a main type alone names no subtype")
        << installation(kWind, R"({"ga":"2/0/1","dpt":"1"})", kMode) << QList<QByteArray>{};
    QTest::newRow("a fail-safe that is no integer")
        << installation(R"({"ga":"1/0/1","dpt":"9.001","watchdog":60,"failsafe":21.5})", kBlind, kMode)
        << QList<QByteArray>{R"(failsafe_not_integer: locker wind: the fail-safe value 21.5 is no integer, so it )"
                             R"(selects no lock map and a silent sensor locks nothing)",
                             R"(measured_without_threshold: locker wind (DPT 9.001) has no "threshold", so it locks )"
                             R"(only on whole numbers)"};
    const QByteArray measured = installation(R"({"ga":"1/0/1","dpt":"9.005"})", kBlind, kMode);
    QTest::newRow("a wind speed without a threshold")
        << measured
        << QList<QByteArray>{R"(measured_without_threshold: locker wind (DPT 9.005) has no "threshold", so it locks )"
                             R"(only on whole numbers)"};
    QTest::newRow("a wind speed with a threshold") << QByteArray(measured).replace(
        R"("id":"wind")", R"("id":"wind","threshold":{"on_at_or_above":12,"off_below":5})")
                                                   << QList<QByteArray>{};
    QTest::newRow("a 14.x locker without a threshold; a 9.x item that is no locker needs none")
        << installation(R"({"ga":"1/0/1","dpt":"14.005"})", kBlind, kMode, R"({"ga":"5/0/1","dpt":"9.001"})")
        << QList<QByteArray>{R"(measured_without_threshold: locker wind (DPT 14.005) has no "threshold", so it locks )"
                             R"(only on whole numbers)"};
    // A threshold locker's fail-safe is a number on one side of its limits, as the engine reads the sensor.
    const auto withLimits = [](const QByteArray &knx, const char *limits) {
        return installation(knx, kBlind, kMode)
            .replace(R"("id":"wind")", QByteArray(R"("id":"wind","threshold":)") + limits);
    };
    const char rising[] = R"({"on_at_or_above":12,"off_below":5})";
    QTest::newRow("a threshold locker's fail-safe of 21.5: on, the side with the locks")
        << withLimits(R"({"ga":"1/0/1","dpt":"9.005","watchdog":60,"failsafe":21.5})", rising) << QList<QByteArray>{};
    QTest::newRow("a threshold locker's fail-safe at its on limit exactly")
        << withLimits(R"({"ga":"1/0/1","dpt":"9.005","watchdog":60,"failsafe":12})", rising) << QList<QByteArray>{};
    QTest::newRow("a threshold locker's fail-safe below its off limit: the off side, which has no pairs")
        << withLimits(R"({"ga":"1/0/1","dpt":"9.005","watchdog":60,"failsafe":4.9})", rising)
        << QList<QByteArray>{R"(failsafe_without_pairs: locker wind: the fail-safe value 4.9 selects the off map, )"
                             R"(which has no lock pairs for it, so a silent sensor locks nothing)"};
    QTest::newRow("a threshold locker's fail-safe between its limits")
        << withLimits(R"({"ga":"1/0/1","dpt":"9.005","watchdog":60,"failsafe":5})", rising)
        << QList<QByteArray>{R"(failsafe_between_limits: locker wind: the fail-safe value 5 lies between the )"
                             R"(threshold's limits (on at or above 12, off below 5), so it keeps the side the locker )"
                             R"(is on and a silent sensor may lock nothing)"};
    QTest::newRow("a frost locker's fail-safe of -2.5: on") << withLimits(
        R"({"ga":"1/0/1","dpt":"9.001","watchdog":60,"failsafe":-2.5})", R"({"on_at_or_below":3,"off_above":5})")
                                                            << QList<QByteArray>{};
    QTest::newRow("a frost locker's fail-safe between its limits")
        << withLimits(R"({"ga":"1/0/1","dpt":"9.001","watchdog":60,"failsafe":4.5})",
                      R"({"on_at_or_below":3,"off_above":5})")
        << QList<QByteArray>{R"(failsafe_between_limits: locker wind: the fail-safe value 4.5 lies between the )"
                             R"(threshold's limits (on at or below 3, off above 5), so it keeps the side the locker )"
                             R"(is on and a silent sensor may lock nothing)"};
    QTest::newRow("a threshold locker's fail-safe that is no number")
        << withLimits(R"({"ga":"1/0/1","dpt":"20.102","watchdog":60,"failsafe":"frost"})", rising)
        << QList<QByteArray>{R"(failsafe_not_integer: locker wind: the fail-safe value frost is no number, so it )"
                             R"(selects no lock map and a silent sensor locks nothing)"};
    QTest::newRow("forced operation as the fail-safe: on side")
        << installation(R"({"ga":"1/0/1","dpt":"2.001","watchdog":60,"failsafe":"forced_on"})", kBlind, kMode)
        << QList<QByteArray>{};
    QTest::newRow("a watchdog on an item that is no locker")
        << installation(kWind, kBlind, kMode, R"({"ga":"5/0/1","dpt":"1.001","watchdog":60,"failsafe":0})")
        << QList<QByteArray>{};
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

void tst_knx_checker_t::programLine_data()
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

void tst_knx_checker_t::program_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QString file = fixture("knx_bad_fields.json");
    QTest::newRow("text") << false
                          << QList<QByteArray>{
                                 "bad_knx_field: " + file.toUtf8()
                                     + R"(:3:42: item "wind_alarm": "knx" "dpt": unknown datapoint type "1.0088" )"
                                       R"((supported: )"
                                     + kSupported + R"(), so lockhost --knx does not start)",
                                 "bad_knx_field: " + file.toUtf8()
                                     + R"(:4:44: item "blind_living": "knx" "ga": bad group address "2/8/3": a )"
                                       R"(three-level group address is main/middle/sub, 0-31/0-7/0-255, so lockhost )"
                                       R"(--knx does not start)",
                                 "bad_knx_field: " + file.toUtf8()
                                     + R"(:6:10: item "blind_kitchen": "knx" unknown key "stauts" (known: "ga", )"
                                       R"("status", "dpt", "watchdog", "failsafe", "read"), so lockhost --knx does )"
                                       R"(not start)",
                                 R"(lock_value_not_encodable: element wind_locks, locker wind_alarm: item )"
                                 R"(heating_mode (DPT 1.001) cannot take frost: "frost" is not "0" or "1")"};
    QTest::newRow("json") << true
                          << QList<QByteArray>{
                                 R"({"kind":"bad_knx_field","file":")" + file.toUtf8()
                                     + R"(","line":3,"column":42,"item":"wind_alarm","reason":"\"dpt\": unknown )"
                                       R"(datapoint type \"1.0088\" (supported: )"
                                     + kSupported + R"x()"})x",
                                 R"({"kind":"bad_knx_field","file":")" + file.toUtf8()
                                     + R"(","line":4,"column":44,"item":"blind_living","reason":"\"ga\": bad group )"
                                       R"(address \"2/8/3\": a three-level group address is main/middle/sub, )"
                                       R"(0-31/0-7/0-255"})",
                                 R"({"kind":"bad_knx_field","file":")" + file.toUtf8()
                                     + R"(","line":6,"column":10,"item":"blind_kitchen","reason":"unknown key )"
                                       R"(\"stauts\" (known: \"ga\", \"status\", \"dpt\", \"watchdog\", )"
                                       R"x(\"failsafe\", \"read\")"})x",
                                 R"({"kind":"lock_value_not_encodable","element":"wind_locks","locker":"wind_alarm",)"
                                 R"("item":"heating_mode","value":"frost","dpt":"1.001","reason":"\"frost\" is )"
                                 R"(not \"0\" or \"1\""})"};
}

void tst_knx_checker_t::program()
{
    QFETCH(bool, json);
    QFETCH(QList<QByteArray>, expected);

    QStringList arguments{QStringLiteral("check"), QStringLiteral("--installation"), fixture("knx_bad_fields.json")};
    if (json)
        arguments.append(QStringLiteral("--json"));
    const lockhost_run_t run = lockhost_run_t::run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.outLines(), expected);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.exitCode, 1);
}

void tst_knx_checker_t::warnsOffTheBus()
{
    const QString file = fixture("knx_bad_fields.json");
    const lockhost_run_t run = lockhost_run_t::run({QStringLiteral("--installation"), file},
                                                   QByteArrayLiteral("set wind_alarm 1\nwait 100\n"));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> warnings = warningLines(run);
    QCOMPARE(
        warnings,
        (QList<QByteArray>{file.toUtf8()
                               + R"(:3:42: warning: item "wind_alarm": "knx" "dpt": unknown datapoint type "1.0088" )"
                                 R"((supported: )"
                               + kSupported + ')',
                           file.toUtf8()
                               + R"(:4:44: warning: item "blind_living": "knx" "ga": bad group address "2/8/3": a )"
                                 R"(three-level group address is main/middle/sub, 0-31/0-7/0-255)",
                           file.toUtf8()
                               + R"(:6:10: warning: item "blind_kitchen": "knx" unknown key "stauts" (known: "ga", )"
                                 R"("status", "dpt", "watchdog", "failsafe", "read"))"}));
    // The run went on: the lock's requests were made.
    QVERIFY2(run.out.contains("wind_alarm -> heating_mode = frost"), run.out.constData());

    const lockhost_run_t quiet = lockhost_run_t::run(
        {QStringLiteral("--installation"), file, QStringLiteral("--log-level"), QStringLiteral("1")}, QByteArray());
    QVERIFY(!quiet.err.contains(": warning: "));
}

// The file's text is freed before the stores are filled: the warnings are placed from its lines, also deep in a
// large file with characters beyond ASCII (and beyond the BMP) before them on their lines.
void tst_knx_checker_t::warningsDeepInALargeFile()
{
    constexpr int kItems = 30000;
    constexpr int kBad = 29000;
    QByteArray text = R"({"items": [)";
    text += '\n';
    for (int i = 0; i < kItems; ++i) {
        const QByteArray id = "item" + QByteArray::number(i);
        text += R"(  {"id": ")" + id + R"(", "name": "K\u00fcche Ã¼ ð¬", "value": "0", )";
        if (i == kBad)
            text += R"("extra": 1, "knx": {"ga": "0/8/1", "dpt": "1.001"}})";
        else
            text += R"("knx": {"ga": "0/0/1", "dpt": "1.001"}})";
        text += i + 1 < kItems ? ",\n" : "\n";
    }
    text += R"(], "elements": []})";
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("large.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    file.close();

    const auto place = [&](const QByteArray &marker) {
        const qsizetype offset = text.indexOf(marker, text.indexOf("\"item" + QByteArray::number(kBad) + '"'));
        const auto [line, column] = text_positions::counted(text, offset);
        return path.toUtf8() + ':' + QByteArray::number(line) + ':' + QByteArray::number(column) + ": warning: ";
    };
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), path}, QByteArrayLiteral("quit\n"));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> warnings = warningLines(run);
    QCOMPARE(warnings.size(), 2);
    QCOMPARE(warnings.at(0),
             place("\"extra\"") + "items[" + QByteArray::number(kBad) + "].extra: unknown key of an item"
                 + warnings.at(0).mid(warnings.at(0).indexOf(" (expected")));
    QVERIFY2(
        warnings.at(1).startsWith(place("\"knx\"") + "item \"item" + QByteArray::number(kBad) + "\": \"knx\" \"ga\""),
        warnings.at(1).constData());
}

void tst_knx_checker_t::programLine()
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
    QTest::newRow("bad_knx_field") << kind_t::bad_knx_field << "bad_knx_field";
    QTest::newRow("unknown_dpt_subtype") << kind_t::unknown_dpt_subtype << "unknown_dpt_subtype";
    QTest::newRow("dpts_differ_on_address") << kind_t::dpts_differ_on_address << "dpts_differ_on_address";
    QTest::newRow("read_on_status_address") << kind_t::read_on_status_address << "read_on_status_address";
    QTest::newRow("failsafe_not_integer") << kind_t::failsafe_not_integer << "failsafe_not_integer";
    QTest::newRow("failsafe_without_pairs") << kind_t::failsafe_without_pairs << "failsafe_without_pairs";
    QTest::newRow("measured_without_threshold") << kind_t::measured_without_threshold << "measured_without_threshold";
    QTest::newRow("failsafe_between_limits") << kind_t::failsafe_between_limits << "failsafe_between_limits";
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

    QTest::newRow("a subtype the table lacks")
        << knx_finding_t{kind_t::unknown_dpt_subtype, {}, {}, "blind", {}, "9.099", {}}
        << QByteArray(R"({"kind":"unknown_dpt_subtype","item":"blind","dpt":"9.099"})"
                      "\n");
    knx_finding_t shared{kind_t::dpts_differ_on_address, {}, {}, "blind", {}, "1.008", {}};
    shared.otherItem = QStringLiteral("lamp");
    shared.otherDpt = QStringLiteral("5.001");
    shared.address = QStringLiteral("2/0/1");
    QTest::newRow("two types on one address: both items and types, in order")
        << shared
        << QByteArray(R"({"kind":"dpts_differ_on_address","address":"2/0/1","items":["blind","lamp"],)"
                      R"("dpts":["1.008","5.001"]})"
                      "\n");
    knx_finding_t answers{kind_t::read_on_status_address, {}, {}, "lamp", {}, {}, {}};
    answers.otherItem = QStringLiteral("blind");
    answers.address = QStringLiteral("2/0/2");
    QTest::newRow("a read answer on a status address")
        << answers
        << QByteArray(R"({"kind":"read_on_status_address","item":"lamp","address":"2/0/2","status_of":"blind"})"
                      "\n");
    QTest::newRow("a fail-safe that is no integer")
        << knx_finding_t{kind_t::failsafe_not_integer, {}, "wind", {}, "21.5", {}, {}}
        << QByteArray(R"({"kind":"failsafe_not_integer","locker":"wind","value":"21.5"})"
                      "\n");
    QTest::newRow("a fail-safe between a threshold's limits")
        << knx_finding_t{kind_t::failsafe_between_limits, {}, "wind", {}, "8", {}, "on at or above 12, off below 5"}
        << QByteArray(R"({"kind":"failsafe_between_limits","locker":"wind","value":"8",)"
                      R"("limits":"on at or above 12, off below 5"})"
                      "\n");
    knx_finding_t empty{kind_t::failsafe_without_pairs, {}, "wind", {}, "0", {}, {}};
    empty.map = QStringLiteral("off");
    knx_finding_t measured{kind_t::measured_without_threshold, {}, "wind", {}, {}, "9.005", {}};
    QTest::newRow("a measured locker without a threshold")
        << measured
        << QByteArray(R"({"kind":"measured_without_threshold","locker":"wind","dpt":"9.005"})"
                      "\n");
    QTest::newRow("a fail-safe whose map has no pairs")
        << empty
        << QByteArray(R"({"kind":"failsafe_without_pairs","locker":"wind","value":"0","map":"off"})"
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
