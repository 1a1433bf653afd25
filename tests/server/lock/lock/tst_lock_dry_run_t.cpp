#include "element_builder.h"
#include "engine_fixture.h"
#include "lock_dry_run_t.h"
#include "lock_t.h"
#include "recording_log.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

using lock_engine::lock_dry_run_t;
using lock_engine::lock_holds_t;
using lock_map_t = lock_engine::lock_runs_t::lock_map_t;
using element_list = QList<std::pair<QString, database::persistent::dbs::ps_object_element_t::data>>;

Q_DECLARE_METATYPE(lock_engine::lock_holds_t::threshold_t)

namespace {

// What the test does at a time: set an item in the store, another sender's
// write that the host tells of, a rebuild from other maps (with values a
// reload replaced silently), or a re-apply of the held locks.
struct action_t
{
    enum class kind_t { set, other, rebuild, reapply };
    kind_t kind = kind_t::set;
    qint64 at = 0;
    QString item;
    QString value;
    lock_map_t on;
    lock_map_t off;
    QHash<QString, QString> replaced;
};

struct installation_t
{
    QStringList lockers;
    QStringList items;
    lock_map_t on;
    lock_map_t off;
    QHash<QString, QString> values;
    lock_holds_t::settings_t settings;
    QList<action_t> actions;
    // The engine's clock runs to here at least, as the dry run's re-sends do.
    qint64 until = 0;
};

QString pick(QRandomGenerator &rng, const QStringList &from) { return from.at(int(rng.bounded(int(from.size())))); }

bool chance(QRandomGenerator &rng, int percent) { return int(rng.bounded(100)) < percent; }

// Lockers set items and lockers further down the list (chains of any depth,
// diamonds where two set the same one), now and then one further up (a cycle).
void fillMaps(QRandomGenerator &rng, const installation_t &inst, lock_map_t &on, lock_map_t &off)
{
    on.clear();
    off.clear();
    for (int k = 0; k < inst.lockers.size(); ++k) {
        for (lock_map_t *map : {&on, &off}) {
            QList<std::pair<QString, QString>> pairs;
            const int count = int(rng.bounded(5));
            for (int p = 0; p < count; ++p) {
                const int roll = int(rng.bounded(100));
                if (roll < 35 && k + 1 < inst.lockers.size())
                    pairs.append({inst.lockers.at(k + 1 + int(rng.bounded(int(inst.lockers.size()) - k - 1))),
                                  chance(rng, 50) ? QStringLiteral("1") : QStringLiteral("0")});
                else if (roll < 40)
                    pairs.append({pick(rng, inst.lockers), QStringLiteral("1")});
                else
                    pairs.append({pick(rng, inst.items), QString::number(rng.bounded(4))});
            }
            // A locker without pairs for a side is no key of that map.
            if (!pairs.isEmpty())
                map->insert(inst.lockers.at(k), pairs);
        }
    }
}

installation_t generate(quint32 seed)
{
    QRandomGenerator rng(seed);
    installation_t inst;
    const int lockers = 3 + int(rng.bounded(4));
    const int items = 3 + int(rng.bounded(5));
    for (int k = 0; k < lockers; ++k)
        inst.lockers.append(QStringLiteral("L%1").arg(k));
    for (int i = 0; i < items; ++i)
        inst.items.append(QStringLiteral("a%1").arg(i));
    fillMaps(rng, inst, inst.on, inst.off);
    for (const QString &id : std::as_const(inst.lockers))
        inst.values.insert(id, chance(rng, 20) ? QStringLiteral("1") : QStringLiteral("0"));
    for (const QString &id : std::as_const(inst.items))
        inst.values.insert(id, QString::number(rng.bounded(4)));
    const lock_holds_t::end_t ends[] = {lock_holds_t::end_t::off_map, lock_holds_t::end_t::none,
                                        lock_holds_t::end_t::previous, lock_holds_t::end_t::tracked,
                                        lock_holds_t::end_t::value};
    for (const QString &id : std::as_const(inst.items))
        if (chance(rng, 40))
            inst.settings.held.insert(id, {ends[rng.bounded(5)], QStringLiteral("9"), chance(rng, 50)});
    // Equal priorities as often as different ones.
    const int priorities[] = {50, 100, 200};
    for (const QString &id : std::as_const(inst.lockers))
        if (chance(rng, 50))
            inst.settings.priorities.insert(id, priorities[rng.bounded(3)]);

    const int actions = 3 + int(rng.bounded(6));
    for (int a = 0; a < actions; ++a) {
        action_t action;
        // On the pause's grid, where runs fall due, or anywhere; often in one millisecond.
        action.at = chance(rng, 60) ? qint64(rng.bounded(17)) * 50 : qint64(rng.bounded(850));
        const int roll = int(rng.bounded(100));
        if (roll < 55) {
            action.item = pick(rng, inst.lockers);
            action.value = QString::number(rng.bounded(3));
        } else if (roll < 75) {
            action.kind = action_t::kind_t::other;
            action.item = pick(rng, inst.items);
            action.value = QString::number(rng.bounded(4));
        } else if (roll < 85) {
            action.item = pick(rng, inst.items);
            action.value = QString::number(rng.bounded(4));
        } else if (roll < 95) {
            action.kind = action_t::kind_t::rebuild;
            fillMaps(rng, inst, action.on, action.off);
            if (chance(rng, 30))
                action.replaced.insert(pick(rng, inst.lockers), QString::number(rng.bounded(2)));
        } else {
            action.kind = action_t::kind_t::reapply;
        }
        inst.actions.append(action);
    }
    std::stable_sort(inst.actions.begin(), inst.actions.end(),
                     [](const action_t &a, const action_t &b) { return a.at < b.at; });

    // Measured lockers from a generator of their own, so that the installations above stay as they were.
    QRandomGenerator measured(seed ^ 0x7e5u);
    const auto reading = [&measured] {
        if (chance(measured, 10))
            return QStringLiteral("gusty");
        return QString::number(double(measured.bounded(200)) / 10.0);
    };
    for (const QString &id : std::as_const(inst.lockers)) {
        if (!chance(measured, 30))
            continue;
        const double low = double(measured.bounded(80)) / 10.0;
        const double high = low + double(measured.bounded(80)) / 10.0;
        if (chance(measured, 70))
            inst.settings.thresholds.insert(id, {true, high, low});
        else
            inst.settings.thresholds.insert(id, {false, low, high});
        if (chance(measured, 70))
            inst.values.insert(id, reading());
        for (action_t &action : inst.actions)
            if (action.kind == action_t::kind_t::set && action.item == id)
                action.value = reading();
    }
    // Release delays, measured or not, shorter and longer than the changes' spacing.
    QRandomGenerator delayed(seed ^ 0xde1au);
    for (const QString &id : std::as_const(inst.lockers))
        if (chance(delayed, 25))
            inst.settings.releaseDelays.insert(id, 10 + qint64(delayed.bounded(60)) * 10);
    // Locks that never give way, now and then paced across items.
    QRandomGenerator strict(seed ^ 0x5171u);
    for (const QString &id : std::as_const(inst.items)) {
        const auto held = inst.settings.held.find(id);
        if (held != inst.settings.held.end() && held->enforced && chance(strict, 50))
            held->yieldAfter = 0;
    }
    if (chance(strict, 30))
        inst.settings.restoreInterval = 20 + qint64(strict.bounded(20)) * 10;
    return inst;
}

// One element per locker and side, its pairs under ascending function keys.
element_list elementsOf(const lock_map_t &on, const lock_map_t &off)
{
    element_list elements;
    for (const auto &[map, onMap] : {std::pair{&on, true}, std::pair{&off, false}}) {
        for (auto it = map->cbegin(); it != map->cend(); ++it) {
            QMap<QString, QVariant> functions{{"lock_ui", it.key()}};
            QMap<QString, QVariant> values;
            for (qsizetype i = 0; i < it.value().size(); ++i) {
                const QString key = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
                functions.insert(key, it.value().at(i).first);
                values.insert(key, it.value().at(i).second);
            }
            const quint32 flags = onMap ? test::kFlagLock | test::kFlagOnMap : test::kFlagLock;
            elements.append({it.key() + (onMap ? QStringLiteral("_on") : QStringLiteral("_off")),
                             test::element(flags, functions, values)});
        }
    }
    return elements;
}

QString stateText(const lock_holds_t::state_t &state)
{
    QStringList holders;
    for (const lock_holds_t::holder_t &holder : state.holders)
        holders.append(holder.idLocker + QLatin1Char('=') + holder.value);
    return state.idItem + QStringLiteral(": ") + holders.join(QLatin1Char(' '))
        + (state.overridden ? QStringLiteral(" overridden") : QString());
}

// Requests with their times, then the final values and held states.
QStringList dryRun(const installation_t &inst)
{
    QHash<QString, QString> values = inst.values;
    lock_dry_run_t dry(
        inst.on, inst.off, [&values](const QString &id) { return values.contains(id); }, values);
    dry.setHoldSettings(inst.settings);
    for (const action_t &action : inst.actions) {
        switch (action.kind) {
        case action_t::kind_t::set:
            dry.change(action.at, action.item, action.value);
            break;
        case action_t::kind_t::other:
            dry.otherSender(action.at, action.item, action.value);
            break;
        case action_t::kind_t::rebuild:
            dry.rebuild(action.at, action.on, action.off, action.replaced);
            break;
        case action_t::kind_t::reapply:
            dry.reapply(action.at);
            break;
        }
    }
    QStringList seen;
    dry.run([&seen](const lock_dry_run_t::event_t &event) {
        if (event.kind == lock_dry_run_t::event_t::kind_t::request)
            seen.append(QStringLiteral("%1 %2:%3=%4").arg(event.at).arg(event.idLocker, event.idItem, event.value));
        return true;
    });
    for (const QString &id : inst.lockers + inst.items)
        seen.append(id + QLatin1Char('=') + dry.values().value(id));
    for (const QString &id : inst.items)
        if (inst.settings.held.contains(id))
            seen.append(stateText(dry.heldState(id)));
    return seen;
}

QStringList onTheEngine(const installation_t &inst)
{
    test::engine_fixture_t f;
    database::database_t &db = f.db;
    test::fill(db, inst.lockers + inst.items, elementsOf(inst.on, inst.off));
    for (auto it = inst.values.cbegin(); it != inst.values.cend(); ++it)
        db.getRealtime()->items()->list(it.key())->setValue(it.value());
    f.engine.setHoldSettings(inst.settings);
    f.engine.start(true);
    f.carryOut();
    for (const action_t &action : inst.actions) {
        f.advanceTo(action.at);
        switch (action.kind) {
        case action_t::kind_t::set:
            db.getRealtime()->setValue(action.item, action.value);
            break;
        case action_t::kind_t::other:
            db.getRealtime()->setValue(action.item, action.value);
            f.engine.otherSenderWrote(action.item, action.value);
            break;
        case action_t::kind_t::rebuild:
            db.getPersistent()->elements()->replace(elementsOf(action.on, action.off));
            for (auto it = action.replaced.cbegin(); it != action.replaced.cend(); ++it)
                db.getRealtime()->items()->list(it.key())->setValue(it.value());
            f.engine.updateMap();
            break;
        case action_t::kind_t::reapply:
            f.engine.reapplyHeld();
            break;
        }
    }
    f.advanceTo(std::max(inst.until, f.now()));
    QStringList seen;
    if (!f.runOut()) {
        seen.append(QStringLiteral("runs did not end"));
        return seen;
    }
    for (const test::request_t &r : std::as_const(f.requests))
        seen.append(QStringLiteral("%1 %2:%3=%4").arg(r.at()).arg(r.locker, r.item, r.value));
    for (const QString &id : inst.lockers + inst.items)
        seen.append(id + QLatin1Char('=') + db.getRealtime()->items()->list(id)->getValue());
    for (const QString &id : inst.items)
        if (inst.settings.held.contains(id))
            seen.append(stateText(f.engine.heldState(id)));
    return seen;
}

} // namespace

class tst_lock_dry_run_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void equalsTheEngine_data();
    void equalsTheEngine();
    void measuredLocker_data();
    void measuredLocker();
    void enforcedAgainstAWallSwitch_data();
    void enforcedAgainstAWallSwitch();
    void resentWhileHeld_data();
    void resentWhileHeld();
};

using threshold_t = lock_holds_t::threshold_t;

void tst_lock_dry_run_t::measuredLocker_data()
{
    QTest::addColumn<threshold_t>("limits");
    QTest::addColumn<qint64>("releaseDelay");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QString>("initial");
    // "ms=value" changes of the sensor; "ms=!reapply" re-applies the held locks.
    QTest::addColumn<QStringList>("readings");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("state");

    const threshold_t wind{true, 12, 5};
    const threshold_t frost{false, 3, 5};
    // No threshold: a contact, 1 or 0.
    const threshold_t contact{true, 0, 0};
    QTest::newRow("wind over its on limit, between, at and below its off limit")
        << wind << qint64(0) << false << "0" << QStringList{"0=12.3", "1000=8.0", "2000=5.0", "3000=4.9"}
        << QStringList{"0 sensor:blind=1", "3000 sensor:blind=0"} << "";
    QTest::newRow("wind at its on limit exactly, gusts within the on side")
        << wind << qint64(0) << false << "0" << QStringList{"0=12", "100=20.5", "200=13", "300=12.0"}
        << QStringList{"0 sensor:blind=1"} << "";
    QTest::newRow("between the limits from the off side stays off")
        << wind << qint64(0) << false << "0" << QStringList{"0=8", "100=11.99", "200=-3"} << QStringList{} << "";
    QTest::newRow("between the limits with no side known counts as on")
        << wind << qint64(0) << false << "" << QStringList{"0=8", "100=4", "200=11"}
        << QStringList{"0 sensor:blind=1", "100 sensor:blind=0"} << "";
    QTest::newRow("a text that is no number changes nothing")
        << wind << qint64(0) << false << "0" << QStringList{"0=15", "100=gusty", "200=", "300=14", "400=4"}
        << QStringList{"0 sensor:blind=1", "400 sensor:blind=0"} << "";
    QTest::newRow("frost at or below its on limit, off above its off limit")
        << frost << qint64(0) << false << "10" << QStringList{"0=4", "100=3", "200=4.5", "300=5", "400=5.1", "500=-2.5"}
        << QStringList{"100 sensor:blind=1", "400 sensor:blind=0", "500 sensor:blind=1"} << "";
    QTest::newRow("the hold stack follows the side, not the value")
        << wind << qint64(0) << true << "0" << QStringList{"0=12.5", "100=7", "200=11.9"}
        << QStringList{"0 sensor:blind=1"} << "blind: sensor=1";
    QTest::newRow("a held item released once the side is off")
        << wind << qint64(0) << true << "0" << QStringList{"0=30", "100=7", "200=0.5"}
        << QStringList{"0 sensor:blind=1", "200 sensor:blind=0"} << "blind: ";
    QTest::newRow("a release delay that runs out")
        << wind << qint64(2000) << false << "0" << QStringList{"0=15", "100=4"}
        << QStringList{"0 sensor:blind=1", "2100 sensor:blind=0"} << "";
    QTest::newRow("a gust cancels the release, the next one counts from its own start")
        << wind << qint64(2000) << false << "0" << QStringList{"0=15", "100=4", "1000=13", "3000=3", "4000=2"}
        << QStringList{"0 sensor:blind=1", "5000 sensor:blind=0"} << "";
    QTest::newRow("between the limits while the release is pending keeps it pending")
        << wind << qint64(2000) << false << "0" << QStringList{"0=15", "100=4", "500=8", "900=11.9"}
        << QStringList{"0 sensor:blind=1", "2100 sensor:blind=0"} << "";
    QTest::newRow("a bouncing contact released once, after it stayed off")
        << contact << qint64(500) << false << "0" << QStringList{"0=1", "50=0", "80=1", "100=0", "300=0"}
        << QStringList{"0 sensor:blind=1", "600 sensor:blind=0"} << "";
    QTest::newRow("the lock stays held and re-applied until the release")
        << wind << qint64(2000) << true << "0" << QStringList{"0=15", "100=4", "500=!reapply", "2500=!reapply"}
        << QStringList{"0 sensor:blind=1", "500 sensor:blind=1", "2100 sensor:blind=0"} << "blind: ";
    QTest::newRow("the release ends a held lock as a locker change would")
        << wind << qint64(1000) << true << "0" << QStringList{"0=15", "100=4"}
        << QStringList{"0 sensor:blind=1", "1100 sensor:blind=0"} << "blind: ";
}

// A measured sensor on a threshold: its side, not its value, picks the lock,
// on the dry run and on the engine alike.
void tst_lock_dry_run_t::measuredLocker()
{
    QFETCH(threshold_t, limits);
    QFETCH(qint64, releaseDelay);
    QFETCH(bool, held);
    QFETCH(QString, initial);
    QFETCH(QStringList, readings);
    QFETCH(QStringList, requests);
    QFETCH(QString, state);

    recording_log_t log;
    installation_t inst;
    inst.lockers = {QStringLiteral("sensor")};
    inst.items = {QStringLiteral("blind")};
    inst.on.insert(QStringLiteral("sensor"), {{QStringLiteral("blind"), QStringLiteral("1")}});
    inst.off.insert(QStringLiteral("sensor"), {{QStringLiteral("blind"), QStringLiteral("0")}});
    inst.values = {{QStringLiteral("sensor"), initial}, {QStringLiteral("blind"), QStringLiteral("0")}};
    if (limits.on != 0 || limits.off != 0)
        inst.settings.thresholds.insert(QStringLiteral("sensor"), limits);
    if (releaseDelay > 0)
        inst.settings.releaseDelays.insert(QStringLiteral("sensor"), releaseDelay);
    if (held)
        inst.settings.held.insert(QStringLiteral("blind"), {});
    for (const QString &reading : std::as_const(readings)) {
        action_t action;
        action.at = reading.section(QLatin1Char('='), 0, 0).toLongLong();
        action.item = QStringLiteral("sensor");
        action.value = reading.section(QLatin1Char('='), 1);
        if (action.value == QLatin1String("!reapply"))
            action.kind = action_t::kind_t::reapply;
        inst.actions.append(action);
    }
    const QStringList dry = dryRun(inst);
    const QStringList live = onTheEngine(inst);
    QCOMPARE(live, dry);
    QStringList sent;
    for (const QString &line : dry)
        if (line.at(0).isDigit())
            sent.append(line);
    QCOMPARE(sent, requests);
    if (held)
        QCOMPARE(dry.last(), state);
    // Each text that is no number is told once, at level 2, by the engine.
    const qsizetype notNumbers = std::count_if(readings.cbegin(), readings.cend(), [](const QString &reading) {
        bool ok = false;
        const QString value = reading.section(QLatin1Char('='), 1);
        value.toDouble(&ok);
        return !ok && !value.startsWith(QLatin1Char('!'));
    });
    QCOMPARE(log.messages(2).filter(QStringLiteral("(sensor) is not a number: its threshold side stays")).size(),
             notNumbers);
}

void tst_lock_dry_run_t::equalsTheEngine_data()
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<int>("count");
    QTest::newRow("400 fixed installations") << quint32(1) << 400;
    QTest::newRow("a fresh one") << QRandomGenerator::global()->generate() << 1;
}

// Random installations with chains, diamonds, cycles, held items, other
// senders, rebuilds under a run and changes in one millisecond: the dry run
// sends what the engine sends on a simulated clock, request for request, value
// for value and millisecond for millisecond, and ends in the same state.
void tst_lock_dry_run_t::equalsTheEngine()
{
    QFETCH(quint32, first);
    QFETCH(int, count);
    // The engine's records would only fill the output.
    recording_log_t log;
    for (int i = 0; i < count; ++i) {
        const quint32 seed = first + quint32(i);
        const installation_t inst = generate(seed);
        const QStringList dry = dryRun(inst);
        const QStringList live = onTheEngine(inst);
        if (dry == live)
            continue;
        qsizetype at = 0;
        while (at < dry.size() && at < live.size() && dry.at(at) == live.at(at))
            ++at;
        QFAIL(qPrintable(QStringLiteral("seed %1: first difference at line %2\ndry run: %3\nengine:  %4")
                             .arg(seed)
                             .arg(at)
                             .arg(dry.join(QStringLiteral(", ")), live.join(QStringLiteral(", ")))));
    }
}

void tst_lock_dry_run_t::enforcedAgainstAWallSwitch_data()
{
    QTest::addColumn<int>("yieldAfter");
    QTest::addColumn<qint64>("restoreInterval");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("writes");
    QTest::addColumn<qint64>("spacing");

    QTest::newRow("20 writes in 10 s, never yielding") << 0 << qint64(0) << QStringList{"blind"} << 20 << qint64(500);
    QTest::newRow("a sender every 10 ms") << 0 << qint64(0) << QStringList{"blind"} << 300 << qint64(10);
    QTest::newRow("two items, restores of both paced together")
        << 0 << qint64(300) << QStringList{"blind", "awning"} << 20 << qint64(500);
    QTest::newRow("yielding after 5 writes") << 5 << qint64(0) << QStringList{"blind"} << 20 << qint64(500);
}

// A wall switch writes the held blind again and again while the lock lasts:
// every write is answered, the first three at once, then at most one restore
// per second, and the blind ends at the lock's value within a second of the
// last write; with yield_after the lock gives way as before.
void tst_lock_dry_run_t::enforcedAgainstAWallSwitch()
{
    QFETCH(int, yieldAfter);
    QFETCH(qint64, restoreInterval);
    QFETCH(QStringList, items);
    QFETCH(int, writes);
    QFETCH(qint64, spacing);

    recording_log_t log;
    installation_t inst;
    inst.lockers = {QStringLiteral("W")};
    inst.items = items;
    QList<std::pair<QString, QString>> on;
    QList<std::pair<QString, QString>> off;
    for (const QString &item : items) {
        on.append({item, QStringLiteral("1")});
        off.append({item, QStringLiteral("0")});
        inst.values.insert(item, QStringLiteral("0"));
        inst.settings.held.insert(item, {lock_holds_t::end_t::off_map, QString(), true, yieldAfter});
    }
    inst.on.insert(QStringLiteral("W"), on);
    inst.off.insert(QStringLiteral("W"), off);
    inst.values.insert(QStringLiteral("W"), QStringLiteral("0"));
    inst.settings.restoreInterval = restoreInterval;
    inst.actions.append({action_t::kind_t::set, 0, QStringLiteral("W"), QStringLiteral("1"), {}, {}, {}});
    const qint64 first = 1000;
    for (int k = 0; k < writes; ++k)
        for (const QString &item : items)
            inst.actions.append({action_t::kind_t::other, first + k * spacing, item, QStringLiteral("0"), {}, {}, {}});
    const qint64 last = first + (writes - 1) * spacing;

    const QStringList dry = dryRun(inst);
    QCOMPARE(onTheEngine(inst), dry);
    // The restores per item, and of all items, by time.
    QHash<QString, QList<qint64>> restores;
    QList<qint64> all;
    for (const QString &line : dry) {
        if (!line.at(0).isDigit())
            continue;
        const qint64 at = line.section(QLatin1Char(' '), 0, 0).toLongLong();
        if (at < first)
            continue;
        restores[line.section(QLatin1Char(':'), 1).section(QLatin1Char('='), 0, 0)].append(at);
        all.append(at);
    }
    if (yieldAfter > 0) {
        for (const QString &item : items) {
            QCOMPARE(restores.value(item).size(), yieldAfter);
            QVERIFY(dry.contains(item + QStringLiteral("=0")));
        }
        return;
    }
    for (const QString &item : items) {
        const QList<qint64> &times = restores.value(item);
        QVERIFY2(!times.isEmpty(), qPrintable(item));
        // A restore within a second of each write.
        for (int k = 0; k < writes; ++k) {
            const qint64 write = first + k * spacing;
            QVERIFY2(std::any_of(times.cbegin(), times.cend(),
                                 [write](qint64 at) { return at >= write && at <= write + 1000; }),
                     qPrintable(QStringLiteral("%1: none after the write at %2").arg(item).arg(write)));
        }
        // After the first three, never two within a second.
        for (qsizetype i = lock_holds_t::kStrictBurst; i < times.size(); ++i)
            QVERIFY2(times.at(i) - times.at(i - 1) >= lock_holds_t::kStrictPace,
                     qPrintable(
                         QStringLiteral("%1: restores at %2 and %3").arg(item).arg(times.at(i - 1)).arg(times.at(i))));
        QVERIFY(times.last() <= last + 1000);
        QVERIFY(dry.contains(item + QStringLiteral("=1")));
    }
    // All items' restores together no closer than the interval, less the pause a run may put before one.
    std::sort(all.begin(), all.end());
    for (qsizetype i = 1; i < all.size(); ++i)
        QVERIFY(all.at(i) - all.at(i - 1) >= restoreInterval - lock_engine::lock_runs_t::kPause);
    // One record per 10 s counts the writes, instead of one per write: the first write's at once, and one at the
    // end of each window that had more.
    const qsizetype records = log.messages(2).filter(QStringLiteral("set by another sender")).size();
    QVERIFY2(records >= items.size() && records <= items.size() * ((last - first) / 10000 + 2),
             qPrintable(QString::number(records)));
}

void tst_lock_dry_run_t::resentWhileHeld_data()
{
    // "ms=value" changes of the locker W, "ms=!other" another sender's write of 0.
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("requests");

    QTest::newRow("every period after the last request, until one period after the script")
        << QStringList{"0=1", "5000=2"} << QStringList{"0 W:blind=1", "5000 W:blind=1", "15000 W:blind=1"};
    QTest::newRow("none after the release")
        << QStringList{"0=1", "25000=0"}
        << QStringList{"0 W:blind=1", "10000 W:blind=1", "20000 W:blind=1", "25000 W:blind=0"};
    QTest::newRow("after the other locker's run, whatever the priority")
        << QStringList{"0=1", "9950=!L"}
        << QStringList{"0 W:blind=1", "9950 L:lamp=1", "10000 L:lamp2=1", "10000 W:blind=1"};
}

// A held item's lock is sent again every period after its last request, for
// an actuator that missed it, after every other step due at that moment.
void tst_lock_dry_run_t::resentWhileHeld()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, requests);

    recording_log_t log;
    installation_t inst;
    inst.lockers = {QStringLiteral("L"), QStringLiteral("W")};
    inst.items = {QStringLiteral("blind"), QStringLiteral("lamp"), QStringLiteral("lamp2")};
    inst.on.insert(QStringLiteral("W"), {{QStringLiteral("blind"), QStringLiteral("1")}});
    inst.off.insert(QStringLiteral("W"), {{QStringLiteral("blind"), QStringLiteral("0")}});
    inst.on.insert(QStringLiteral("L"),
                   {{QStringLiteral("lamp"), QStringLiteral("1")}, {QStringLiteral("lamp2"), QStringLiteral("1")}});
    inst.values = {{QStringLiteral("W"), QStringLiteral("0")},
                   {QStringLiteral("L"), QStringLiteral("0")},
                   {QStringLiteral("blind"), QStringLiteral("0")},
                   {QStringLiteral("lamp"), QStringLiteral("0")},
                   {QStringLiteral("lamp2"), QStringLiteral("0")}};
    lock_holds_t::held_item_t held;
    held.resend = 10000;
    inst.settings.held.insert(QStringLiteral("blind"), held);
    // The re-send waits behind a lower locker's request due at its moment: L's second, 50 ms after its first.
    inst.settings.priorities.insert(QStringLiteral("W"), 200);
    inst.settings.priorities.insert(QStringLiteral("L"), 50);
    for (const QString &line : std::as_const(script)) {
        action_t action;
        action.at = line.section(QLatin1Char('='), 0, 0).toLongLong();
        const QString value = line.section(QLatin1Char('='), 1);
        action.item = value == QLatin1String("!L") ? QStringLiteral("L") : QStringLiteral("W");
        action.value = value == QLatin1String("!L") ? QStringLiteral("1") : value;
        inst.actions.append(action);
        inst.until = action.at + held.resend;
    }
    const QStringList dry = dryRun(inst);
    QCOMPARE(onTheEngine(inst), dry);
    QStringList sent;
    for (const QString &line : dry)
        if (line.at(0).isDigit())
            sent.append(line);
    QCOMPARE(sent, requests);
}

QTEST_GUILESS_MAIN(tst_lock_dry_run_t)
#include "tst_lock_dry_run_t.moc"
