#include "element_builder.h"
#include "engine_fixture.h"
#include "inspect/explainer_t.h"
#include "lockhost_run.h"
#include "run/hold_settings_reader_t.h"

#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using lockhost::explain_step_t;
using lockhost::explainer_t;

class tst_explainer_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void kindNames_data();
    void kindNames();
    void jsonLines();
    void deepChainsKeepTheirWidth();
    void explains_data();
    void explains();
    void matchesTheEngine_data();
    void matchesTheEngine();
    void program_data();
    void program();
    void scriptCommand();
    void manyRequestsStopAtALimit();
    void runsUnderWayGoOnBeside();
};

namespace {

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

QString example() { return QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json"); }

QHash<QString, QString> realtimeValues(const database::database_t &db)
{
    QHash<QString, QString> values;
    const auto items = db.getRealtime()->items()->getObjects();
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        values.insert(it.key(), it.value()->getValue());
    return values;
}

struct seen_request
{
    QString text;
    qint64 at;
};

} // namespace

void tst_explainer_t::explains_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("nested locks inside the pause; unchanged locker, missing item, value no integer")
        << fixture("chain.json") << "master"
        << "1"
        << QList<QByteArray>{"set master = 1 (now 0)",
                             "+0.000s  master -> zone = 1",
                             "+0.000s    zone -> c = 1",
                             "+0.050s    zone -> alarm = 1",
                             "+0.050s      alarm -> d = 1",
                             "+0.100s  master -> a = 1",
                             "+0.150s  master -> alarm = 1",
                             "+0.150s  (alarm already has the value 1: its lock does not fire)",
                             "+0.200s  (master -> ghost = 1 skipped: the item is not in the persistent store; no "
                             "request, no pause)",
                             "+0.200s  master -> b = 2",
                             "+0.250s  master -> mode = eco",
                             "+0.250s    (mode has the value eco, not an integer: no requests)",
                             "8 requests in 300 ms"};
    QTest::newRow("self-lock: the request for the running locker is not sent")
        << fixture("cycle_self.json") << "guard"
        << "1"
        << QList<QByteArray>{"set guard = 1 (now 0)", "+0.000s  guard -> lamp = 1",
                             "+0.050s  (lock cycle guard -> guard: guard is still running its lock; guard -> guard = 0 "
                             "not sent)",
                             "1 request in 50 ms"};
    QTest::newRow("three-locker cycle: the ring's last request is not sent, the outer lock goes on")
        << fixture("cycle_three.json") << "a"
        << "1"
        << QList<QByteArray>{"set a = 1 (now 0)",
                             "+0.000s  a -> b = 1",
                             "+0.000s    b -> c = 1",
                             "+0.000s      (lock cycle a -> b -> c -> a: a is still running its lock; c -> a = 0 not "
                             "sent)",
                             "+0.050s  a -> lamp = 1",
                             "3 requests in 100 ms"};
    QTest::newRow("no pairs for this side of the value")
        << fixture("chain.json") << "alarm"
        << "-1"
        << QList<QByteArray>{"set alarm = -1 (now 0)", "+0.000s  (alarm has no lock pairs for the value -1)",
                             "no requests"};
    QTest::newRow("changed locker value no integer")
        << fixture("chain.json") << "mode"
        << "1.0"
        << QList<QByteArray>{"set mode = 1.0 (now 0)", "+0.000s  (mode has the value 1.0, not an integer: no requests)",
                             "no requests"};
    QTest::newRow("no locker") << fixture("chain.json") << "a"
                               << "1"
                               << QList<QByteArray>{"set a = 1 (now 0)", "+0.000s  (a is no locker: nothing follows)",
                                                    "no requests"};
    QTest::newRow("a release moves items that a running lock holds; a lock that does not run is not named")
        << fixture("release_overrides_lock.json") << "rain"
        << "0"
        << QList<QByteArray>{"set rain = 0 (now 1)",
                             "+0.000s  rain -> blind = 0",
                             "+0.000s  (rain releases blind while the lock of wind still holds it)",
                             "+0.050s  rain -> awning = 0",
                             "+0.050s  (rain releases awning while the lock of wind still holds it)",
                             "2 requests in 100 ms"};
    QTest::newRow("a held item's release waits for the higher lock")
        << fixture("explain_held.json") << "rain_alarm"
        << "0"
        << QList<QByteArray>{"set rain_alarm = 0 (now 1)",
                             "+0.000s  (blind_move is held by wind_alarm: rain_alarm -> blind_move = 0 not sent)",
                             "held blind_move: wind_alarm (200) = 1 effective", "no requests"};
    QTest::newRow("the higher lock ending hands the held item to the lower one")
        << fixture("explain_held.json") << "wind_alarm"
        << "0"
        << QList<QByteArray>{"set wind_alarm = 0 (now 1)",
                             "+0.000s  (blind_move is held by rain_alarm: wind_alarm -> blind_move = 0 not sent)",
                             "+0.000s  rain_alarm -> blind_move = 1", "held blind_move: rain_alarm (100) = 1 effective",
                             "1 request in 50 ms"};
    QTest::newRow("same value causes nothing")
        << fixture("chain.json") << "master"
        << "0"
        << QList<QByteArray>{"set master = 0 (now 0)", "+0.000s  (master already has the value 0: nothing follows)",
                             "no requests"};
}

void tst_explainer_t::explains()
{
    QFETCH(QString, installation);
    QFETCH(QString, item);
    QFETCH(QString, value);
    QFETCH(QList<QByteArray>, expected);

    database::installation_t loaded;
    QString error;
    QVERIFY2(database::installation_loader_t::load(installation, loaded, error), qPrintable(error));
    lock_engine::lock_t::hold_settings_t holds;
    QStringList errors;
    QVERIFY2(lockhost::hold_settings_reader_t::read(loaded, holds, errors), qPrintable(errors.join(", ")));
    database::database_t db;
    db.loadInstallation(loaded);
    lock_engine::lock_t engine(&db);
    engine.start(true);
    const explainer_t explainer(engine.getLockMapOn(), engine.getLockMapOff(), db, holds);
    QCOMPARE(lockhost_run_t::splitLines(explainer.explain(item, value).text()), expected);
}

void tst_explainer_t::matchesTheEngine_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");

    QTest::newRow("nested chain with every kind of step") << fixture("chain.json") << "master"
                                                          << "1";
    QTest::newRow("release while another lock holds") << fixture("release_overrides_lock.json") << "rain"
                                                      << "0";
    QTest::newRow("example: storm warning raises the wind alarm") << example() << "storm_warning"
                                                                  << "1";
    QTest::newRow("example: service override") << example() << "service_override"
                                               << "1";
    QTest::newRow("example: window opened") << example() << "window_living"
                                            << "1";
    QTest::newRow("self-lock") << fixture("cycle_self.json") << "guard"
                               << "1";
    QTest::newRow("two-locker cycle") << fixture("cycle_two.json") << "a"
                                      << "1";
    QTest::newRow("three-locker cycle") << fixture("cycle_three.json") << "a"
                                        << "1";
}

void tst_explainer_t::matchesTheEngine()
{
    QFETCH(QString, installation);
    QFETCH(QString, item);
    QFETCH(QString, value);

    // The engine on a simulated clock, carrying its requests out as lockhost's executor does.
    test::engine_fixture_t fixture;
    database::database_t &db = fixture.db;
    lock_engine::lock_t &engine = fixture.engine;
    QString error;
    QVERIFY2(db.loadInstallationFile(installation, error), qPrintable(error));
    fixture.carryOut();
    // A rebuild that the load scheduled must not hold the end up by its real second.
    engine.setReloadInterval(10);
    engine.start(true);

    const QHash<QString, QString> before = realtimeValues(db);
    const lockhost::explanation_t explanation =
        explainer_t(engine.getLockMapOn(), engine.getLockMapOff(), db).explain(item, value);
    QCOMPARE(realtimeValues(db), before);
    QList<seen_request> expected;
    for (const explain_step_t &step : explanation.steps)
        if (step.kind == explain_step_t::kind_t::request)
            expected.append({step.idLocker + " -> " + step.idItem + " = " + step.value, step.milliseconds});
    QVERIFY(!expected.isEmpty());

    const qint64 start = fixture.now();
    QVERIFY(db.getRealtime()->setValue(item, value));
    QVERIFY(fixture.runOut());
    QTRY_VERIFY(engine.isIdle());
    QList<seen_request> seen;
    for (const test::request_t &request : std::as_const(fixture.requests))
        seen.append({request.locker + " -> " + request.item + " = " + request.value, request.at() - start});
    QCOMPARE(seen.size(), expected.size());
    // The explanation's times are the engine's own, to the millisecond.
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QCOMPARE(seen.at(i).text, expected.at(i).text);
        QCOMPARE(seen.at(i).at, expected.at(i).at);
    }
}

void tst_explainer_t::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QString installation = QStringLiteral("--installation");
    QTest::newRow("example chain") << QStringList{"explain", installation, example(), "storm_warning", "1"}
                                   << QList<QByteArray>{
                                          "set storm_warning = 1 (now 0)", "+0.000s  storm_warning -> wind_alarm = 1",
                                          "+0.000s    wind_alarm -> blind_living_move = 1",
                                          "+0.050s    wind_alarm -> blind_kitchen_move = 1", "3 requests in 100 ms"};
    QTest::newRow("negative value after --")
        << QStringList{"explain", installation, example(), "window_living", "--", "-1"}
        << QList<QByteArray>{"set window_living = -1 (now 0)", "+0.000s  window_living -> heating_living = 1",
                             "1 request in 50 ms"};
    QTest::newRow("value with a space, as JSON")
        << QStringList{"explain", "--json", installation, example(), "heating_living_mode", "eco plus"}
        << QList<QByteArray>{
               R"({"kind":"change","item":"heating_living_mode","value":"eco plus","previous":"comfort"})",
               R"({"kind":"no_locker","t_ms":0,"depth":0,"item":"heating_living_mode","value":"eco plus"})",
               R"({"kind":"end","requests":0,"t_ms":0})"};
    QTest::newRow("release note, as JSON")
        << QStringList{QStringLiteral("explain"),
                       QStringLiteral("--json"),
                       installation,
                       fixture("release_overrides_lock.json"),
                       QStringLiteral("rain"),
                       QStringLiteral("0")}
        << QList<QByteArray>{
               R"({"kind":"change","item":"rain","value":"0","previous":"1"})",
               R"({"kind":"request","t_ms":0,"depth":0,"locker":"rain","item":"blind","value":"0"})",
               R"({"kind":"release_overrides_lock","t_ms":0,"depth":0,"locker":"rain","item":"blind","lockers":["wind"]})",
               R"({"kind":"request","t_ms":50,"depth":0,"locker":"rain","item":"awning","value":"0"})",
               R"({"kind":"release_overrides_lock","t_ms":50,"depth":0,"locker":"rain","item":"awning","lockers":["wind"]})",
               R"({"kind":"end","requests":2,"t_ms":100})"};
}

void tst_explainer_t::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<QByteArray>, expected);

    const lockhost_run_t run = lockhost_run_t::run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.outLines(), expected);
}

void tst_explainer_t::scriptCommand()
{
    const QByteArray script = "explain storm_warning 1\n"
                              "set storm_warning 1\n"
                              "wait 300\n"
                              "explain storm_warning 1\n"
                              "disable\n"
                              "explain wind_alarm 0\n"
                              "explain nope 1\n"
                              "explain wind_alarm\n";
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), example(), QStringLiteral("--json")}, script);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);

    // Explanation lines carry a kind, the engine's requests do not.
    QStringList lines;
    for (const QByteArray &line : run.outLines()) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QString kind = object.value(QLatin1String("kind")).toString(QStringLiteral("sent"));
        lines.append(kind + QLatin1Char(' ') + object.value(QLatin1String("item")).toString());
    }
    QCOMPARE(lines,
             (QStringList{
                 "change storm_warning",
                 "request wind_alarm",
                 "request blind_living_move",
                 "request blind_kitchen_move",
                 "end ",
                 "sent wind_alarm",
                 "sent blind_living_move",
                 "sent blind_kitchen_move",
                 "change storm_warning",
                 "same_value storm_warning",
                 "end ",
                 "change wind_alarm",
                 "disabled wind_alarm",
                 "end ",
             }));
    QVERIFY2(run.err.contains("<stdin>:7: explain: unknown item 'nope'"), run.err.constData());
    QVERIFY2(run.err.contains("<stdin>:8: explain: expected an item and a value"), run.err.constData());
}

void tst_explainer_t::manyRequestsStopAtALimit()
{
    // Each locker toggles the next three times on either side: the requests multiply with every locker.
    database::database_t db;
    QList<std::pair<QString, QString>> items;
    QList<std::pair<QString, database::persistent::dbs::ps_object_element_t::data>> elements;
    const int lockers = 18;
    for (int i = 0; i < lockers; ++i) {
        const QString id = QStringLiteral("L%1").arg(i);
        const QString next = QStringLiteral("L%1").arg(i + 1);
        items.append({id, QStringLiteral("0")});
        if (i + 1 == lockers)
            continue;
        for (const quint32 flags : {test::kFlagLock | test::kFlagOnMap, test::kFlagLock}) {
            database::persistent::dbs::ps_object_element_t::data element;
            element.flags = flags;
            element.function_map = {{"lock_ui", id}, {"1", next}, {"2", next}, {"3", next}};
            element.lock_ui_map = {{"1", "1"}, {"2", "0"}, {"3", "1"}};
            elements.append({id + QString::number(flags), element});
        }
    }
    db.getPersistent()->items()->replace(items);
    db.getRealtime()->items()->replace(items);
    db.getPersistent()->elements()->replace(elements);
    lock_engine::lock_t engine(&db);
    engine.start(true);

    const lockhost::explanation_t explanation = explainer_t(engine.getLockMapOn(), engine.getLockMapOff(), db)
                                                    .explain(QStringLiteral("L0"), QStringLiteral("1"));
    QCOMPARE(explanation.requests(), explainer_t::maxRequests);
    QCOMPARE(explanation.steps.last().kind, explain_step_t::kind_t::too_long);
}

// A script's explain starts from the engine's runs: their remaining requests
// come between those of the change, marked, with the times still to wait.
void tst_explainer_t::runsUnderWayGoOnBeside()
{
    database::database_t db;
    QString error;
    QVERIFY2(db.loadInstallationFile(example(), error), qPrintable(error));
    lock_engine::lock_t engine(&db);
    engine.start(true);
    lock_engine::lock_t::run_info_t wind;
    wind.idLocker = QStringLiteral("wind_alarm");
    wind.value = QStringLiteral("1");
    wind.side = lock_engine::lock_side_t::on;
    wind.pairs = engine.getLockMapOn().value(wind.idLocker);
    QVERIFY(wind.pairs.size() >= 2);
    wind.position = 1;
    wind.due = 30;
    wind.lastRequest = -20;
    wind.chain = QStringList{wind.idLocker};
    const explainer_t explainer(engine.getLockMapOn(), engine.getLockMapOff(), db);

    const lockhost::explanation_t explanation =
        explainer.explain(QStringLiteral("window_living"), QStringLiteral("1"), true, {wind});
    QCOMPARE(lockhost_run_t::splitLines(explanation.text()),
             (QList<QByteArray>{"set window_living = 1 (now 0)", "+0.000s  window_living -> heating_living = 0",
                                "+0.030s  [in flight] wind_alarm -> blind_kitchen_move = 1", "2 requests in 80 ms"}));
    QVERIFY(explanation.json().contains(
        R"({"kind":"request","t_ms":30,"depth":0,"in_flight":true,"locker":"wind_alarm","item":"blind_kitchen_move","value":"1"})"));

    // The change of the same locker restarts its run: what follows is no longer in flight.
    const lockhost::explanation_t restarted =
        explainer.explain(QStringLiteral("wind_alarm"), QStringLiteral("2"), true, {wind});
    QCOMPARE(lockhost_run_t::splitLines(restarted.text()),
             (QList<QByteArray>{"set wind_alarm = 2 (now 0)", "+0.030s  wind_alarm -> blind_living_move = 1",
                                "+0.080s  wind_alarm -> blind_kitchen_move = 1", "2 requests in 130 ms"}));
}

void tst_explainer_t::kindNames_data()
{
    using kind_t = explain_step_t::kind_t;
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("name");

    QTest::newRow("request") << kind_t::request << "request";
    QTest::newRow("skipped") << kind_t::skipped << "skipped";
    QTest::newRow("not_realtime") << kind_t::not_realtime << "not_realtime";
    QTest::newRow("unchanged") << kind_t::unchanged << "unchanged";
    QTest::newRow("not_integer") << kind_t::not_integer << "not_integer";
    QTest::newRow("no_pairs") << kind_t::no_pairs << "no_pairs";
    QTest::newRow("cycle") << kind_t::cycle << "cycle";
    QTest::newRow("no_locker") << kind_t::no_locker << "no_locker";
    QTest::newRow("same_value") << kind_t::same_value << "same_value";
    QTest::newRow("disabled") << kind_t::disabled << "disabled";
    QTest::newRow("too_long") << kind_t::too_long << "too_long";
    QTest::newRow("release_overrides_lock") << kind_t::release_overrides_lock << "release_overrides_lock";
    QTest::newRow("too_many_restarts") << kind_t::too_many_restarts << "too_many_restarts";
}

void tst_explainer_t::kindNames()
{
    QFETCH(explain_step_t::kind_t, kind);
    QFETCH(QString, name);
    QCOMPARE(explain_step_t::kindName(kind), name);
}

// Each shape of an explanation's JSON lines, byte for byte: fields that a step lacks are left out.
void tst_explainer_t::jsonLines()
{
    using kind_t = explain_step_t::kind_t;
    const auto step = [](kind_t kind, qint64 at, int depth, const QString &locker, const QString &item,
                         const QString &value) {
        explain_step_t s;
        s.kind = kind;
        s.milliseconds = at;
        s.depth = depth;
        s.idLocker = locker;
        s.idItem = item;
        s.value = value;
        return s;
    };
    lockhost::explanation_t explanation;
    explanation.idItem = QStringLiteral("rain");
    explanation.value = QStringLiteral("say \"0\"");
    explanation.previous = QStringLiteral("1");
    explanation.duration = 100;
    explanation.steps.append(step(kind_t::request, 0, 0, "rain", "blind", "0"));
    explain_step_t release = step(kind_t::release_overrides_lock, 0, 0, "rain", "blind", QString());
    release.chain = QStringList{"wind", "frost"};
    explanation.steps.append(release);
    explain_step_t inFlight = step(kind_t::request, 30, 1, "wind_alarm", "blind_kitchen_move", "1");
    inFlight.inFlight = true;
    explanation.steps.append(inFlight);
    explain_step_t cycle = step(kind_t::cycle, 50, 2, "c", "a", "0");
    cycle.chain = QStringList{"a", "b", "c", "a"};
    explanation.steps.append(cycle);
    explanation.steps.append(step(kind_t::disabled, 50, 0, QString(), "rain", "0"));

    const QList<QByteArray> expected{
        R"({"kind":"change","item":"rain","value":"say \"0\"","previous":"1"})",
        R"({"kind":"request","t_ms":0,"depth":0,"locker":"rain","item":"blind","value":"0"})",
        R"({"kind":"release_overrides_lock","t_ms":0,"depth":0,"locker":"rain","item":"blind",)"
        R"("lockers":["wind","frost"]})",
        R"({"kind":"request","t_ms":30,"depth":1,"in_flight":true,"locker":"wind_alarm",)"
        R"("item":"blind_kitchen_move","value":"1"})",
        R"({"kind":"cycle","t_ms":50,"depth":2,"locker":"c","item":"a","value":"0","chain":["a","b","c","a"]})",
        R"({"kind":"disabled","t_ms":50,"depth":0,"item":"rain","value":"0"})",
        R"({"kind":"end","requests":2,"t_ms":100})",
    };
    QCOMPARE(explanation.json(), expected.join('\n') + '\n');
}

void tst_explainer_t::deepChainsKeepTheirWidth()
{
    lockhost::explanation_t explanation;
    explanation.idItem = QStringLiteral("l0");
    explanation.value = QStringLiteral("1");
    explanation.previous = QStringLiteral("0");
    const int cap = lockhost::explanation_t::kIndentedDepth;
    for (const int depth : {0, 1, cap, cap + 1, 10000}) {
        explain_step_t step;
        step.milliseconds = 50;
        step.depth = depth;
        step.idLocker = QStringLiteral("l%1").arg(depth);
        step.idItem = QStringLiteral("l%1").arg(depth + 1);
        step.value = QStringLiteral("1");
        explanation.steps.append(step);
    }
    const QList<QByteArray> lines = explanation.text().split('\n');
    const QByteArray indent(2 * cap, ' ');
    QCOMPARE(lines.at(1), QByteArray("+0.050s  l0 -> l1 = 1"));
    QCOMPARE(lines.at(2), QByteArray("+0.050s    l1 -> l2 = 1"));
    QCOMPARE(lines.at(3), "+0.050s  " + indent + "l16 -> l17 = 1");
    QCOMPARE(lines.at(4), "+0.050s  " + indent + "[depth 17] l17 -> l18 = 1");
    QCOMPARE(lines.at(5), "+0.050s  " + indent + "[depth 10000] l10000 -> l10001 = 1");
}

QTEST_GUILESS_MAIN(tst_explainer_t)
#include "tst_explainer_t.moc"
