#include "inspect/checker_t.h"
#include "inspect/lock_model_t.h"
#include "lockhost_run.h"
#include "run/hold_settings_reader_t.h"

#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using lockhost::checker_t;
using lockhost::finding_t;
using lockhost::lock_model_t;

class tst_checker_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void kindNames_data();
    void kindNames();
    void jsonLines_data();
    void jsonLines();
    void cleanResult_data();
    void cleanResult();
    void findings_data();
    void findings();
    void modelFollowsTheEngineMaps_data();
    void modelFollowsTheEngineMaps();
    void program_data();
    void program();
    void passedOverKeys_data();
    void passedOverKeys();
    void plantedCyclesInALongChain();
};

namespace {

QList<QByteArray> checkLines(const QString &path)
{
    database::installation_t installation;
    QString error;
    if (!database::installation_loader_t::load(path, installation, error))
        return {error.toUtf8()};
    lock_engine::lock_t::hold_settings_t holds;
    QStringList errors;
    if (!lockhost::hold_settings_reader_t::read(installation, holds, errors))
        return {errors.join(QLatin1Char('\n')).toUtf8()};
    database::database_t db;
    db.loadInstallation(installation);
    lock_engine::lock_t engine(&db);
    engine.setHoldSettings(holds);
    engine.start(true);
    QList<QByteArray> lines;
    for (const finding_t &finding : checker_t::check(lock_model_t(engine, db)))
        lines.append(finding.text().chopped(1));
    return lines;
}

} // namespace

void tst_checker_t::findings_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("clean: chain, both maps, an element without flag 64") << "check_clean.json" << QList<QByteArray>{};
    QTest::newRow("example installation is clean")
        << QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json") << QList<QByteArray>{};
    QTest::newRow("lock_ui keys without function, in key order")
        << "check_key_without_function.json"
        << QList<QByteArray>{"key_without_function: element blind, locker wind: lock_ui key angle has no function, so "
                             "it locks nothing",
                             "key_without_function: element blind, locker wind: lock_ui key tilt has no function, so "
                             "it locks nothing"};
    QTest::newRow("pair item only in the realtime store")
        << "check_item_not_persistent.json"
        << QList<QByteArray>{"item_not_persistent: element shading, locker wind: item awning is not in the persistent "
                             "store, so no request is sent for it"};
    QTest::newRow("locker only in the realtime store")
        << "check_locker_not_persistent.json"
        << QList<QByteArray>{
               "locker_not_persistent: element blind, locker wind: the locker is not in the persistent store"};
    QTest::newRow("locker only in the persistent store")
        << "check_locker_not_realtime.json"
        << QList<QByteArray>{
               "locker_not_realtime: element blind, locker wind: the locker is not in the realtime store, "
               "so it never changes"};
    QTest::newRow("flag 64 without lock_ui")
        << "check_no_locker.json"
        << QList<QByteArray>{"no_locker: element blind: flag 64 but no \"lock_ui\" in the function map, so the element "
                             "takes no part"};
    QTest::newRow("locker without lock values")
        << "check_no_lock_values.json"
        << QList<QByteArray>{
               "no_lock_values: element blind, locker wind: the lock_ui map is empty, so the element locks "
               "nothing"};
    QTest::newRow("a locker that sets itself through the lock_ui key")
        << "cycle_self.json" << QList<QByteArray>{"cycle: guard -> guard (element guard_resets_itself)"};
    QTest::newRow("three lockers in a ring")
        << "cycle_three.json" << QList<QByteArray>{"cycle: a -> b -> c -> a (elements a_sets_b, b_sets_c, c_clears_a)"};
    QTest::newRow("a ring either locker enters is one cycle")
        << "cycle_two.json" << QList<QByteArray>{"cycle: a -> b -> a (elements a_sets_b, b_sets_a)"};
    QTest::newRow("two rings sharing a locker are one cycle, a locker setting itself is another")
        << "cycle_component.json"
        << QList<QByteArray>{"cycle: a -> b -> a (elements a_sets_b, b_sets_a)",
                             "cycle: d -> d (element d_resets_itself)"};
    QTest::newRow("a ring that the values never close is no cycle")
        << "check_ring_not_closed.json" << QList<QByteArray>{};
    QTest::newRow("a locker or lock values without flag 64")
        << "check_not_locking.json"
        << QList<QByteArray>{
               "not_locking: element forgot_flag, locker wind: a locker or lock values but no flag 64, so "
               "the element takes no part",
               "not_locking: element values_only: a locker or lock values but no flag 64, so the element "
               "takes no part"};
    QTest::newRow("ids no script can name, in id order")
        << "check_id_not_addressable.json"
        << QList<QByteArray>{"id_not_addressable: item carriage\\u000dreturn: no script line can name it",
                             "id_not_addressable: item line\\u000abreak: no script line can name it"};
    QTest::newRow("release of one of three on-map lockers; an item with one on-map locker is left alone")
        << "release_overrides_lock.json"
        << QList<QByteArray>{
               "release_overrides_lock: element blind_rain_over, locker rain: item blind is also locked by "
               "frost, wind, and the off map moves it when this locker falls below 1, while those locks "
               "may still hold (a held item would wait for its last lock)"};
    QTest::newRow("held items: equal priorities that differ, a held locker, no release finding")
        << "check_held.json"
        << QList<QByteArray>{"equal_priorities_differ: held item blind: frost and rain have the same priority 100 "
                             "but lock it to 50 and 80, so the one that starts last wins",
                             "held_locker: item storm is held but is a locker, so it is not held"};
}

void tst_checker_t::findings()
{
    QFETCH(QString, fixture);
    QFETCH(QList<QByteArray>, expected);
    const QString path =
        fixture.startsWith(QLatin1Char('/')) ? fixture : QFINDTESTDATA(QStringLiteral("../fixtures/") + fixture);
    QCOMPARE(checkLines(path), expected);
}

void tst_checker_t::modelFollowsTheEngineMaps_data()
{
    QTest::addColumn<QString>("fixture");
    for (const char *name : {"chain.json", "cycle_three.json", "check_key_without_function.json", "locks.json"})
        QTest::newRow(name) << name;
}

void tst_checker_t::modelFollowsTheEngineMaps()
{
    QFETCH(QString, fixture);
    database::database_t db;
    QString error;
    QVERIFY2(db.loadInstallationFile(QFINDTESTDATA(QStringLiteral("../fixtures/") + fixture), error),
             qPrintable(error));
    lock_engine::lock_t engine(&db);
    engine.start(true);
    const lock_model_t model(engine, db);
    const auto mapOf = [&](bool onMap) {
        lock_engine::lock_t::lock_map_t map;
        for (const QString &locker : model.lockers())
            for (const lockhost::lock_edge_t &edge : model.edgesOf(locker, onMap))
                map[locker].append({edge.idItem, edge.value});
        return map;
    };
    QCOMPARE(mapOf(true), engine.getLockMapOn());
    QCOMPARE(mapOf(false), engine.getLockMapOff());
}

void tst_checker_t::program_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("kinds");

    QTest::newRow("clean") << "check_clean.json" << 0 << QStringList();
    QTest::newRow("two keys without function")
        << "check_key_without_function.json" << 1 << QStringList{"key_without_function", "key_without_function"};
    QTest::newRow("missing item and no cycle") << "chain.json" << 1 << QStringList{"item_not_persistent"};
    QTest::newRow("self-lock") << "cycle_self.json" << 1 << QStringList{"cycle"};
    QTest::newRow("keys the load passes over, first")
        << "check_keys.json" << 1 << QStringList{"unknown_key", "unknown_key", "duplicate_key", "unknown_key"};
    QTest::newRow("not locking") << "check_not_locking.json" << 1 << QStringList{"not_locking", "not_locking"};
    QTest::newRow("not addressable") << "check_id_not_addressable.json" << 1
                                     << QStringList{"id_not_addressable", "id_not_addressable"};
    QTest::newRow("release undoes another lock")
        << "release_overrides_lock.json" << 1 << QStringList{QStringLiteral("release_overrides_lock")};
}

void tst_checker_t::program()
{
    QFETCH(QString, fixture);
    QFETCH(int, exitCode);
    QFETCH(QStringList, kinds);

    const QString path = QFINDTESTDATA(QStringLiteral("../fixtures/") + fixture);
    const lockhost_run_t text = lockhost_run_t::run({QStringLiteral("check"), QStringLiteral("--installation"), path});
    QVERIFY(text.finished);
    QCOMPARE(text.exitCode, exitCode);
    QVERIFY2(text.err.isEmpty(), text.err.constData());
    if (kinds.isEmpty())
        QVERIFY(text.out.startsWith("no findings: "));
    else
        QCOMPARE(text.outLines().size(), kinds.size());

    const lockhost_run_t json = lockhost_run_t::run(
        {QStringLiteral("check"), QStringLiteral("--json"), QStringLiteral("--installation"), path});
    QVERIFY(json.finished);
    QCOMPARE(json.exitCode, exitCode);
    QStringList seen;
    for (const QByteArray &line : json.outLines()) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        seen.append(object.value(QLatin1String("kind")).toString());
        if (seen.last() == QLatin1String("no_findings")) {
            QVERIFY(object.value(QLatin1String("elements")).isDouble());
            seen.removeLast();
        } else if (seen.last() == QLatin1String("cycle")) {
            QCOMPARE(object.value(QLatin1String("lockers")).toArray(), (QJsonArray{"guard", "guard"}));
            QCOMPARE(object.value(QLatin1String("elements")).toArray(), QJsonArray{"guard_resets_itself"});
        } else if (seen.last().endsWith(QLatin1String("_key"))) {
            QVERIFY(object.value(QLatin1String("line")).toInt() > 1);
            QVERIFY(!object.value(QLatin1String("path")).toString().isEmpty());
        } else if (seen.last() == QLatin1String("id_not_addressable")) {
            QVERIFY(!object.value(QLatin1String("item")).toString().isEmpty());
        } else {
            QVERIFY(!object.value(QLatin1String("element")).toString().isEmpty());
        }
        if (!seen.isEmpty() && seen.last() == QLatin1String("release_overrides_lock")) {
            QCOMPARE(object.value(QLatin1String("locker")).toString(), QStringLiteral("rain"));
            QCOMPARE(object.value(QLatin1String("item")).toString(), QStringLiteral("blind"));
            QCOMPARE(object.value(QLatin1String("lockers")).toArray(),
                     (QJsonArray{QStringLiteral("frost"), QStringLiteral("wind")}));
        }
    }
    QCOMPARE(seen, kinds);
    // An empty result is one line a script can tell from a failure, which prints none.
    QCOMPARE(json.outLines().size(), qMax(kinds.size(), qsizetype(1)));
}

void tst_checker_t::passedOverKeys_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("onStdout");
    QTest::addColumn<QList<QByteArray>>("lines");

    const QString keys = QFINDTESTDATA("../fixtures/check_keys.json");
    const QByteArray file = keys.toUtf8();
    const QByteArray item = "unknown key of an item (expected id, name, value, store, knx, priority, held, mqtt, "
                            "reapply_on, reapply_delay, threshold, release_delay)";
    QTest::newRow("check lists them as findings")
        << QStringList{QStringLiteral("check"), QStringLiteral("--installation"), keys} << 1 << true
        << QList<QByteArray>{"unknown_key: " + file + ":2:5: itemz: unknown key (expected items, elements)",
                             "unknown_key: " + file + ":4:21: items[0].flag: " + item,
                             "duplicate_key: " + file + ":4:32: items[0].id: duplicate key (the last value counts)",
                             "unknown_key: " + file
                                 + ":7:21: elements[0].lock_ui_maps: unknown key of an element "
                                   "(expected id, flags, function_map, lock_ui_map)"};
    QTest::newRow("a run warns and goes on")
        << QStringList{QStringLiteral("--installation"), keys} << 0 << false
        << QList<QByteArray>{file + ":2:5: warning: itemz: unknown key (expected items, elements)",
                             file + ":4:21: warning: items[0].flag: " + item,
                             file + ":4:32: warning: items[0].id: duplicate key (the last value counts)",
                             file
                                 + ":7:21: warning: elements[0].lock_ui_maps: unknown key of an element "
                                   "(expected id, flags, function_map, lock_ui_map)"};
    QTest::newRow("no warnings below level 3")
        << QStringList{QStringLiteral("--installation"), keys, QStringLiteral("--log-level"), QStringLiteral("2")} << 0
        << false << QList<QByteArray>{};
}

void tst_checker_t::passedOverKeys()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, onStdout);
    QFETCH(QList<QByteArray>, lines);

    const lockhost_run_t run = lockhost_run_t::run(arguments, "maps\n");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    if (onStdout) {
        QCOMPARE(run.outLines(), lines);
        QVERIFY(run.err.isEmpty());
    } else {
        QCOMPARE(run.errLines(), lines);
        QVERIFY(run.out.startsWith("lock map on"));
    }
}

// The kinds are the JSON "kind" values and the first word of each text line.
void tst_checker_t::kindNames_data()
{
    using kind_t = finding_t::kind_t;
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("name");

    QTest::newRow("key_without_function") << kind_t::key_without_function << "key_without_function";
    QTest::newRow("item_not_persistent") << kind_t::item_not_persistent << "item_not_persistent";
    QTest::newRow("locker_not_persistent") << kind_t::locker_not_persistent << "locker_not_persistent";
    QTest::newRow("locker_not_realtime") << kind_t::locker_not_realtime << "locker_not_realtime";
    QTest::newRow("no_locker") << kind_t::no_locker << "no_locker";
    QTest::newRow("no_lock_values") << kind_t::no_lock_values << "no_lock_values";
    QTest::newRow("cycle") << kind_t::cycle << "cycle";
    QTest::newRow("unknown_key") << kind_t::unknown_key << "unknown_key";
    QTest::newRow("duplicate_key") << kind_t::duplicate_key << "duplicate_key";
    QTest::newRow("not_locking") << kind_t::not_locking << "not_locking";
    QTest::newRow("id_not_addressable") << kind_t::id_not_addressable << "id_not_addressable";
    QTest::newRow("release_overrides_lock") << kind_t::release_overrides_lock << "release_overrides_lock";
}

void tst_checker_t::kindNames()
{
    QFETCH(finding_t::kind_t, kind);
    QFETCH(QString, name);
    QCOMPARE(finding_t::kindName(kind), name);
}

// Each shape of check's JSON lines, byte for byte.
void tst_checker_t::jsonLines_data()
{
    using kind_t = finding_t::kind_t;
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("expected");

    finding_t key = finding_t::make(kind_t::unknown_key, QString(), QString(), QStringLiteral("items[0].flag"));
    key.file = QStringLiteral("/x/check_keys.json");
    key.line = 4;
    key.column = 21;
    key.detail = QStringLiteral("unknown key of an item");
    QTest::newRow("a key the load passed over, where it stands")
        << key.json()
        << QByteArray(R"({"kind":"unknown_key","file":"/x/check_keys.json","line":4,"column":21,)"
                      R"("path":"items[0].flag"})"
                      "\n");
    key.kind = kind_t::duplicate_key;
    QTest::newRow("a duplicate key")
        << key.json()
        << QByteArray(R"({"kind":"duplicate_key","file":"/x/check_keys.json","line":4,"column":21,)"
                      R"("path":"items[0].flag"})"
                      "\n");
    QTest::newRow("an id no script can name, escaped")
        << finding_t::make(kind_t::id_not_addressable, QString(), QString(), QStringLiteral("line\nbreak")).json()
        << QByteArray(R"({"kind":"id_not_addressable","item":"line\nbreak"})"
                      "\n");
    finding_t equal = finding_t::make(kind_t::equal_priorities_differ, QString(), QString(), QStringLiteral("blind"));
    equal.lockers = {QStringLiteral("frost"), QStringLiteral("rain")};
    equal.values = {QStringLiteral("50"), QStringLiteral("80")};
    equal.priority = 100;
    QTest::newRow("lockers of one priority that differ on a held item")
        << equal.json()
        << QByteArray(R"({"kind":"equal_priorities_differ","item":"blind","lockers":["frost","rain"],)"
                      R"("values":["50","80"],"priority":100})"
                      "\n");
    QTest::newRow("a held locker")
        << finding_t::make(kind_t::held_locker, QString(), QString(), QStringLiteral("storm")).json()
        << QByteArray(R"({"kind":"held_locker","item":"storm"})"
                      "\n");

    finding_t cycle = finding_t::make(kind_t::cycle, QString());
    cycle.cycle.steps = {
        {QStringLiteral("a_sets_b"), QStringLiteral("a"), true, QStringLiteral("b"), QStringLiteral("1")},
        {QStringLiteral("b_clears_a"), QStringLiteral("b"), false, QStringLiteral("a"), QStringLiteral("0")}};
    QTest::newRow("a cycle with its steps on either map")
        << cycle.json()
        << QByteArray(R"({"kind":"cycle","lockers":["a","b","a"],"elements":["a_sets_b","b_clears_a"],"steps":[)"
                      R"({"element":"a_sets_b","locker":"a","map":"on","item":"b","value":"1"},)"
                      R"({"element":"b_clears_a","locker":"b","map":"off","item":"a","value":"0"}]})"
                      "\n");
    QTest::newRow("a key without function")
        << finding_t::make(kind_t::key_without_function, QStringLiteral("blind"), QStringLiteral("wind"),
                           QStringLiteral("angle"))
               .json()
        << QByteArray(R"({"kind":"key_without_function","element":"blind","locker":"wind","key":"angle"})"
                      "\n");
    QTest::newRow("an item not in the persistent store")
        << finding_t::make(kind_t::item_not_persistent, QStringLiteral("shading"), QStringLiteral("wind"),
                           QStringLiteral("awning"))
               .json()
        << QByteArray(R"({"kind":"item_not_persistent","element":"shading","locker":"wind","item":"awning"})"
                      "\n");
    finding_t release = finding_t::make(kind_t::release_overrides_lock, QStringLiteral("blind_rain_over"),
                                        QStringLiteral("rain"), QStringLiteral("blind"));
    release.lockers = QStringList{QStringLiteral("frost"), QStringLiteral("wind")};
    QTest::newRow("a release that undoes other locks")
        << release.json()
        << QByteArray(R"({"kind":"release_overrides_lock","element":"blind_rain_over","locker":"rain","item":"blind",)"
                      R"("lockers":["frost","wind"]})"
                      "\n");
    QTest::newRow("no locker: none is named")
        << finding_t::make(kind_t::no_locker, QStringLiteral("blind"), QStringLiteral("wind")).json()
        << QByteArray(R"({"kind":"no_locker","element":"blind"})"
                      "\n");
    QTest::newRow("not locking, with a locker")
        << finding_t::make(kind_t::not_locking, QStringLiteral("forgot_flag"), QStringLiteral("wind")).json()
        << QByteArray(R"({"kind":"not_locking","element":"forgot_flag","locker":"wind"})"
                      "\n");
    QTest::newRow("not locking, lock values only")
        << finding_t::make(kind_t::not_locking, QStringLiteral("values_only")).json()
        << QByteArray(R"({"kind":"not_locking","element":"values_only"})"
                      "\n");
    QTest::newRow("a locker finding, quotes and non-ASCII kept")
        << finding_t::make(kind_t::locker_not_realtime,
                           QString::fromUtf8("k\xc3\xbc"
                                             "che \"1\""),
                           QStringLiteral("wind"))
               .json()
        << QByteArray("{\"kind\":\"locker_not_realtime\",\"element\":\"k\xc3\xbc"
                      "che \\\"1\\\"\",\"locker\":\"wind\"}\n");
}

void tst_checker_t::jsonLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, expected);
    QCOMPARE(line, expected);
}

void tst_checker_t::cleanResult_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("text") << false << QByteArray("no findings: 4 elements, 2 lockers\n");
    QTest::newRow("json") << true
                          << QByteArray(R"({"kind":"no_findings","elements":4,"lockers":2})"
                                        "\n");
}

void tst_checker_t::cleanResult()
{
    QFETCH(bool, json);
    QFETCH(QByteArray, expected);

    QStringList arguments{QStringLiteral("check"), QStringLiteral("--installation"),
                          QFINDTESTDATA("../fixtures/check_clean.json")};
    if (json)
        arguments.append(QStringLiteral("--json"));
    const lockhost_run_t run = lockhost_run_t::run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expected);
}

// A thousand lockers feed one chain of a thousand, so a search that walks the
// chain again from every feeder runs out of any shared budget long before the end.
void tst_checker_t::plantedCyclesInALongChain()
{
    constexpr int kChain = 1000;
    const auto id = [](const char *prefix, int n) {
        return QLatin1String(prefix) + QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
    };
    QJsonArray items;
    QJsonArray elements;
    const auto sets = [&](const QString &element, const QString &locker, const QString &item, int value) {
        elements.append(QJsonObject{{"id", element},
                                    {"flags", 192},
                                    {"function_map", QJsonObject{{"lock_ui", locker}, {"1", item}}},
                                    {"lock_ui_map", QJsonObject{{"1", value}}}});
    };
    for (int i = 0; i < kChain; ++i) {
        for (const char *prefix : {"f", "k"})
            items.append(QJsonObject{{"id", id(prefix, i)}, {"name", id(prefix, i)}, {"value", 0}});
        sets(id("f", i) + QStringLiteral("_feeds"), id("f", i), id("k", 0), 1);
        if (i + 1 < kChain)
            sets(id("k", i) + QStringLiteral("_next"), id("k", i), id("k", i + 1), 1);
    }
    QList<QByteArray> expected;
    for (int start = 50; start < kChain; start += 100) {
        const int length = start / 100 + 1;
        if (length == 5) {
            sets(id("k", start) + QStringLiteral("_self"), id("k", start), id("k", start), 0);
            expected.append("cycle: " + id("k", start).toUtf8() + " -> " + id("k", start).toUtf8() + " (element "
                            + id("k", start).toUtf8() + "_self)");
            continue;
        }
        const int last = start + length - 1;
        // Closing with 0 switches the start to its other map, which still counts as setting it again.
        sets(id("k", last) + QStringLiteral("_back"), id("k", last), id("k", start), length % 2);
        QByteArray lockers;
        QByteArray names;
        for (int i = start; i <= last; ++i) {
            lockers += id("k", i).toUtf8() + " -> ";
            names += (i == start ? "" : ", ") + id("k", i).toUtf8() + "_next";
        }
        names = length == 1 ? QByteArray() : names.left(names.lastIndexOf(", ")) + ", ";
        expected.append("cycle: " + lockers + id("k", start).toUtf8() + (length == 1 ? " (element " : " (elements ")
                        + names + id("k", last).toUtf8() + "_back)");
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("planted.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"items", items}, {"elements", elements}}).toJson(QJsonDocument::Compact));
    file.close();

    QCOMPARE(checkLines(file.fileName()), expected);
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("check"), QStringLiteral("--installation"), file.fileName()});
    QVERIFY(run.finished);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.outLines(), expected);
}

QTEST_GUILESS_MAIN(tst_checker_t)
#include "tst_checker_t.moc"
