#include "element_builder.h"
#include "engine_fixture.h"
#include "lock_dry_run_t.h"
#include "lock_holds_t.h"
#include "lock_t.h"
#include "recording_log.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <set>

using lock_engine::lock_dry_run_t;
using lock_engine::lock_holds_t;
using lock_map_t = lock_engine::lock_runs_t::lock_map_t;
using end_t = lock_holds_t::end_t;

namespace {

struct installation_t
{
    lock_map_t on;
    lock_map_t off;
    // Values at the start; every other item of the maps starts at "0".
    QHash<QString, QString> values;
    lock_holds_t::settings_t settings;
    // The maps of a "rebuild" action; the same maps when empty.
    lock_map_t rebuiltOn;
    lock_map_t rebuiltOff;
    // The settings of a "settings" action.
    lock_holds_t::settings_t newSettings = {};
};

// Settings that hold a single item. The value matters to rows that end with end_t::value; lockers
// missing from the priorities rank equally, which is what the rows about the latest activation
// rely on.
lock_holds_t::settings_t held(const QString &item, end_t end = end_t::off_map, bool enforced = false,
                              const QHash<QString, int> &priorities = {}, const QString &value = {})
{
    lock_holds_t::settings_t settings;
    settings.priorities = priorities;
    settings.held.insert(item, {end, value, enforced});
    return settings;
}

// Wind (priority 200) and rain (100) both raise the blind (1) and lower it (0) when they end.
installation_t windAndRain(const lock_holds_t::settings_t &settings)
{
    return {{{"W", {{"blind", "1"}}}, {"R", {{"blind", "1"}}}},
            {{"W", {{"blind", "0"}}}, {"R", {{"blind", "0"}}}},
            {},
            settings,
            {},
            {}};
}

// The gap between the two numbers has no meaning in these rows; what counts is that W ranks above
// R. The same numbers come back as holder priorities in stateChangesAreSignalled().
const QHash<QString, int> kWindOverRain{{"W", 200}, {"R", 100}};

// A blind position: the wind drives it to 100, the rain to 50; both give 0 when they end.
installation_t position(const lock_holds_t::settings_t &settings, const QString &start = QStringLiteral("30"))
{
    return {{{"W", {{"pos", "100"}}}, {"R", {{"pos", "50"}}}},
            {{"W", {{"pos", "0"}}}, {"R", {{"pos", "0"}}}},
            {{"pos", start}},
            settings,
            {},
            {}};
}

QString text(qint64 at, const QString &what) { return QString::number(at) + QLatin1Char(' ') + what; }

// "time locker:item=value" for requests, "time restore item locker=value", "time gave_up item".
QStringList runActions(lock_dry_run_t &dry, const QStringList &actions, const installation_t &installation)
{
    for (const QString &action : actions) {
        const QStringList words = action.split(QLatin1Char(' '));
        const qint64 at = words.at(0).toLongLong();
        const QString &verb = words.at(1);
        if (verb == QLatin1String("set"))
            dry.change(at, words.at(2), words.at(3));
        else if (verb == QLatin1String("other"))
            dry.otherSender(at, words.at(2), words.at(3));
        else if (verb == QLatin1String("reapply"))
            dry.reapply(at);
        else if (verb == QLatin1String("rebuild"))
            dry.rebuild(at, installation.rebuiltOn.isEmpty() ? installation.on : installation.rebuiltOn,
                        installation.rebuiltOn.isEmpty() ? installation.off : installation.rebuiltOff);
        else if (verb == QLatin1String("reload"))
            dry.rebuild(at, installation.on, installation.off, {{words.at(2), words.at(3)}});
        else if (verb == QLatin1String("settings"))
            dry.setHoldSettings(at, installation.newSettings);
    }
    QStringList seen;
    using kind_t = lock_dry_run_t::event_t::kind_t;
    dry.run([&seen](const lock_dry_run_t::event_t &event) {
        if (event.kind == kind_t::request)
            seen.append(
                text(event.at, event.idLocker + QLatin1Char(':') + event.idItem + QLatin1Char('=') + event.value));
        else if (event.kind == kind_t::restore)
            seen.append(
                text(event.at, QStringLiteral("restore %1 %2=%3").arg(event.idItem, event.holder, event.value)));
        else if (event.kind == kind_t::gave_up)
            seen.append(text(event.at, QStringLiteral("gave_up ") + event.idItem));
        return true;
    });
    return seen;
}

// "item: W=1 R=1", effective first; "item: free" without holders; " overridden" when marked.
QString stateText(const lock_holds_t::state_t &state)
{
    // The holders keep the order in which the state lists them, so comparing the text also checks
    // the ranking: "W=100 R=50" and "R=50 W=100" are different results.
    QStringList holders;
    for (const lock_holds_t::holder_t &holder : state.holders)
        holders.append(holder.idLocker + QLatin1Char('=') + holder.value);
    QString result =
        state.idItem + QStringLiteral(": ") + (holders.isEmpty() ? QStringLiteral("free") : holders.join(' '));
    if (state.overridden)
        result += QStringLiteral(" overridden");
    return result;
}

// One element per locker and side, its pairs under ascending function keys.
QList<std::pair<QString, database::persistent::dbs::ps_object_element_t::data>> elementsOf(const lock_map_t &on,
                                                                                           const lock_map_t &off)
{
    QList<std::pair<QString, database::persistent::dbs::ps_object_element_t::data>> elements;
    // Pointers keep the maps from being copied into the list. The on side comes first, so a locker
    // with both sides gives an element such as W_on ahead of W_off.
    for (const auto &[map, onMap] : {std::pair{&on, true}, std::pair{&off, false}}) {
        for (auto it = map->cbegin(); it != map->cend(); ++it) {
            QMap<QString, QVariant> functions{{"lock_ui", it.key()}};
            QMap<QString, QVariant> values;
            for (qsizetype i = 0; i < it.value().size(); ++i) {
                // The number is padded to two digits because the pairs are read in key order: f02
                // sorts before f10, while f2 would sort after it and change the order of the
                // requests.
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

QStringList itemsOf(const installation_t &installation)
{
    // Collects lockers and governed items alike, since both need a value in the store. Wind and
    // rain share the blind and stand on both sides, hence the check for ids already listed.
    QStringList items;
    for (const lock_map_t *map : {&installation.on, &installation.off})
        for (auto it = map->cbegin(); it != map->cend(); ++it) {
            if (!items.contains(it.key()))
                items.append(it.key());
            for (const auto &pair : it.value())
                if (!items.contains(pair.first))
                    items.append(pair.first);
        }
    return items;
}

// Drops the first word: "300 W:blind=0" becomes "W:blind=0", and "500 restore pos W=100" becomes
// "restore pos W=100".
QString withoutTime(const QString &line) { return line.section(QLatin1Char(' '), 1); }

// The end is excluded: from 500 to 2500 gives 200 writes, the last one at 2490.
QStringList otherSenderEvery10ms(const QString &item, qint64 from, qint64 to)
{
    QStringList actions;
    for (qint64 at = from; at < to; at += 10)
        actions.append(QStringLiteral("%1 other %2 0").arg(at).arg(item));
    return actions;
}

} // namespace

// Lets the row data travel through QVariant, as addColumn() and QFETCH need. It stands outside the
// unnamed namespace because the macro specialises a Qt template that lives in the global one.
Q_DECLARE_METATYPE(installation_t)

class tst_lock_holds_t : public QObject
{
    Q_OBJECT

private:
    void checkDryRun();
    void checkEngine();

private Q_SLOTS:
    void holds_data();
    void holds();
    void holdsOnTheEngine_data() { holds_data(); }
    void holdsOnTheEngine();
    void fieldCases_data();
    void fieldCases();
    void fieldCasesOnTheEngine_data() { fieldCases_data(); }
    void fieldCasesOnTheEngine();
    void stateChangesAreSignalled();
    void resendsAreMarked();
    void strictWritesCountedPerWindow_data();
    void strictWritesCountedPerWindow();
    void enablingMarksDriftAndSendsNothing();
    void aLockerIsNeverHeld();
    void manyLockersOnOneItem();
    void destroyedFromASignal_data();
    void destroyedFromASignal();
};

void tst_lock_holds_t::holds_data()
{
    QTest::addColumn<installation_t>("installation");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("state");

    const QStringList overlapping[] = {
        {"0 set W 1", "100 set R 1", "200 set R 0", "300 set W 0"},
        {"0 set W 1", "100 set R 1", "200 set W 0", "300 set R 0"},
        {"0 set R 1", "100 set W 1", "200 set W 0", "300 set R 0"},
        {"0 set R 1", "100 set W 1", "200 set R 0", "300 set W 0"},
    };
    const installation_t plain = windAndRain({});
    QTest::newRow("without settings every lock is sent once, as it comes")
        << plain << overlapping[0] << QStringList{"0 W:blind=1", "100 R:blind=1", "200 R:blind=0", "300 W:blind=0"}
        << "blind"
        << "0"
        << "blind: free";

    const installation_t windRain = windAndRain(held("blind", end_t::off_map, false, kWindOverRain));
    QTest::newRow("W1 R1 R0 W0: the blind stays up until both end")
        << windRain << overlapping[0] << QStringList{"0 W:blind=1", "300 W:blind=0"} << "blind"
        << "0"
        << "blind: free";
    // A hand-over is sent whatever the store holds: it may be stale.
    QTest::newRow("W1 R1 W0 R0") << windRain << overlapping[1]
                                 << QStringList{"0 W:blind=1", "200 R:blind=1", "300 R:blind=0"} << "blind"
                                 << "0"
                                 << "blind: free";
    QTest::newRow("R1 W1 W0 R0") << windRain << overlapping[2]
                                 << QStringList{"0 R:blind=1", "100 W:blind=1", "200 R:blind=1", "300 R:blind=0"}
                                 << "blind"
                                 << "0"
                                 << "blind: free";
    QTest::newRow("R1 W1 R0 W0") << windRain << overlapping[3]
                                 << QStringList{"0 R:blind=1", "100 W:blind=1", "300 W:blind=0"} << "blind"
                                 << "0"
                                 << "blind: free";
    QTest::newRow("both still on: the higher one is effective")
        << windRain << QStringList{"0 set R 1", "100 set W 1"} << QStringList{"0 R:blind=1", "100 W:blind=1"} << "blind"
        << "1"
        << "blind: W=1 R=1";

    const installation_t ranked = position(held("pos", end_t::off_map, false, kWindOverRain));
    QTest::newRow("a lower lock starting under a higher one sends nothing")
        << ranked << QStringList{"0 set W 1", "100 set R 1"} << QStringList{"0 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100 R=50";
    QTest::newRow("the higher lock ending hands over to the lower one, from the lower one's run")
        << ranked << QStringList{"0 set W 1", "100 set R 1", "200 set W 0"}
        << QStringList{"0 W:pos=100", "200 R:pos=50"} << "pos"
        << "50"
        << "pos: R=50";
    QTest::newRow("a higher lock starting takes over")
        << ranked << QStringList{"0 set R 1", "100 set W 1", "200 set W 0", "300 set R 0"}
        << QStringList{"0 R:pos=50", "100 W:pos=100", "200 R:pos=50", "300 R:pos=0"} << "pos"
        << "0"
        << "pos: free";
    QTest::newRow("a change on the on side keeps the lock's activation, and sends the lock again")
        << ranked << QStringList{"0 set W 1", "100 set R 1", "200 set W 2"}
        << QStringList{"0 W:pos=100", "200 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100 R=50";
    QTest::newRow("a value that is no integer leaves the state alone")
        << ranked << QStringList{"0 set W 1", "100 set W on"} << QStringList{"0 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100";

    const installation_t equal = position(held("pos"));
    QTest::newRow("equal priorities, different values: the latest activated wins")
        << equal << QStringList{"0 set W 1", "100 set R 1", "200 set R 0", "300 set W 0"}
        << QStringList{"0 W:pos=100", "100 R:pos=50", "200 W:pos=100", "300 W:pos=0"} << "pos"
        << "0"
        << "pos: free";
    QTest::newRow("equal priorities, equal values: the latest activated sends its own, the other ends silently")
        << windAndRain(held("blind")) << QStringList{"0 set W 1", "100 set R 1", "200 set W 0"}
        << QStringList{"0 W:blind=1", "100 R:blind=1"} << "blind"
        << "1"
        << "blind: R=1";

    const QStringList lockAndEnd{"0 set W 1", "300 set W 0"};
    QTest::newRow("end: off map") << position(held("pos")) << lockAndEnd << QStringList{"0 W:pos=100", "300 W:pos=0"}
                                  << "pos"
                                  << "0"
                                  << "pos: free";
    QTest::newRow("end: none") << position(held("pos", end_t::none)) << lockAndEnd << QStringList{"0 W:pos=100"}
                               << "pos"
                               << "100"
                               << "pos: free";
    QTest::newRow("end: previous") << position(held("pos", end_t::previous)) << lockAndEnd
                                   << QStringList{"0 W:pos=100", "300 W:pos=30"} << "pos"
                                   << "30"
                                   << "pos: free";
    QTest::newRow("end: a fixed value") << position(held("pos", end_t::value, false, {}, "75")) << lockAndEnd
                                        << QStringList{"0 W:pos=100", "300 W:pos=75"} << "pos"
                                        << "75"
                                        << "pos: free";
    QTest::newRow("end: tracked, with a write during the lock")
        << position(held("pos", end_t::tracked)) << QStringList{"0 set W 1", "150 other pos 80", "300 set W 0"}
        << QStringList{"0 W:pos=100", "300 W:pos=80"} << "pos"
        << "80"
        << "pos: free";
    QTest::newRow("end: tracked, without a write, is previous")
        << position(held("pos", end_t::tracked)) << lockAndEnd << QStringList{"0 W:pos=100", "300 W:pos=30"} << "pos"
        << "30"
        << "pos: free";
    QTest::newRow("end: previous under a flapping locker is the value before the first lock")
        << position(held("pos", end_t::previous))
        << QStringList{"0 set W 1", "10 set W 0", "20 set W 1", "30 set W 0", "200 set W 1", "210 set W 0"}
        << QStringList{"0 W:pos=100", "50 W:pos=30", "200 W:pos=100", "250 W:pos=30"} << "pos"
        << "30"
        << "pos: free";
    QTest::newRow("end: previous unknown falls back to the off map")
        << position(held("pos", end_t::previous), QString()) << lockAndEnd << QStringList{"0 W:pos=100", "300 W:pos=0"}
        << "pos"
        << "0"
        << "pos: free";
    QTest::newRow("the end runs once, when the last lock ends, from the ending run")
        << position(held("pos", end_t::previous))
        << QStringList{"0 set W 1", "100 set R 1", "200 set W 0", "300 set R 0"}
        << QStringList{"0 W:pos=100", "100 R:pos=50", "300 R:pos=30"} << "pos"
        << "30"
        << "pos: free";

    QTest::newRow("another sender's write without enforcement marks the item overridden")
        << position(held("pos")) << QStringList{"0 set W 1", "500 other pos 10"} << QStringList{"0 W:pos=100"} << "pos"
        << "10"
        << "pos: W=100 overridden";
    QTest::newRow("an enforced lock undoes another sender's write")
        << position(held("pos", end_t::off_map, true)) << QStringList{"0 set W 1", "500 other pos 10"}
        << QStringList{"0 W:pos=100", "500 restore pos W=100", "500 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100";
    QTest::newRow("a write that no request explains is another sender's, also without the host's word")
        << position(held("pos", end_t::off_map, true)) << QStringList{"0 set W 1", "1500 set pos 10"}
        << QStringList{"0 W:pos=100", "1500 restore pos W=100", "1500 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100";
    QTest::newRow("the actuator's status echo is no other sender's")
        << position(held("pos", end_t::off_map, true)) << QStringList{"0 set W 1", "30 set pos 100"}
        << QStringList{"0 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100";
    QTest::newRow("a write of the lock's own value is no override")
        << position(held("pos")) << QStringList{"0 set W 1", "500 other pos 100"} << QStringList{"0 W:pos=100"} << "pos"
        << "100"
        << "pos: W=100";
    QTest::newRow("writes every 10 ms for 2 s: paced restores, then the lock gives way")
        << position(held("pos", end_t::off_map, true))
        << QStringList{"0 set W 1"} + otherSenderEvery10ms("pos", 500, 2500)
        << QStringList{"0 W:pos=100",   "500 restore pos W=100", "500 W:pos=100", "510 restore pos W=100",
                       "550 W:pos=100", "550 restore pos W=100", "600 W:pos=100", "600 restore pos W=100",
                       "650 W:pos=100", "650 restore pos W=100", "700 W:pos=100", "700 gave_up pos"}
        << "pos"
        << "0"
        << "pos: W=100 overridden";
    QTest::newRow("an overridden item gets its lock from the next locker that starts")
        << position(held("pos")) << QStringList{"0 set W 1", "500 other pos 10", "600 set R 1"}
        << QStringList{"0 W:pos=100", "600 R:pos=50"} << "pos"
        << "50"
        << "pos: R=50 W=100";

    installation_t withoutWind = position(held("pos"));
    withoutWind.rebuiltOn = {{"R", {{"pos", "50"}}}};
    withoutWind.rebuiltOff = withoutWind.off;
    QTest::newRow("a rebuild keeps the lock state and sends nothing")
        << position(held("pos", end_t::previous)) << QStringList{"0 set W 1", "500 rebuild", "600 set W 0"}
        << QStringList{"0 W:pos=100", "600 W:pos=30"} << "pos"
        << "30"
        << "pos: free";
    QTest::newRow("a rebuild that drops the only lock runs its end")
        << withoutWind << QStringList{"0 set W 1", "500 rebuild"} << QStringList{"0 W:pos=100", "500 W:pos=0"} << "pos"
        << "0"
        << "pos: free";
    QTest::newRow("a reload that replaced the locker's value runs the end")
        << position(held("pos")) << QStringList{"0 set W 1", "500 reload W 0"}
        << QStringList{"0 W:pos=100", "500 W:pos=0"} << "pos"
        << "0"
        << "pos: free";
    QTest::newRow("re-apply sends the effective lock whatever the value")
        << position(held("pos", end_t::off_map, false, kWindOverRain))
        << QStringList{"0 set W 1", "100 set R 1", "500 reapply"} << QStringList{"0 W:pos=100", "500 W:pos=100"}
        << "pos"
        << "100"
        << "pos: W=100 R=50";
    QTest::newRow("re-apply leaves free items alone")
        << position(held("pos")) << QStringList{"0 set W 1", "100 set W 0", "500 reapply"}
        << QStringList{"0 W:pos=100", "100 W:pos=0"} << "pos"
        << "0"
        << "pos: free";
}

namespace {

QStringList times(qint64 from, qint64 step, int count, const std::function<QString(int)> &line)
{
    QStringList result;
    for (int i = 0; i < count; ++i)
        result.append(text(from + step * i, line(i)));
    return result;
}

QString light(int i) { return QStringLiteral("l%1").arg(i + 1, 2, 10, QLatin1Char('0')); }

} // namespace

// Corner cases met in the field, each with the installation that showed it.
void tst_lock_holds_t::fieldCases_data()
{
    QTest::addColumn<installation_t>("installation");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("state");

    // storm sets wind, wind sets the blind; storm bounces every 50 ms for 1.2 s.
    const auto storm = [](const lock_holds_t::settings_t &settings) {
        return installation_t{{{"storm", {{"wind", "1"}}}, {"wind", {{"blind", "1"}}}},
                              {{"storm", {{"wind", "0"}}}, {"wind", {{"blind", "0"}}}},
                              {},
                              settings,
                              {},
                              {}};
    };
    QStringList bouncing;
    QStringList bounced;
    for (int i = 0; i < 24; ++i) {
        const QString v = i % 2 ? QStringLiteral("0") : QStringLiteral("1");
        bouncing.append(QStringLiteral("%1 set storm %2").arg(50 * i).arg(v));
        bounced << text(50 * i, QStringLiteral("storm:wind=") + v) << text(50 * i, QStringLiteral("wind:blind=") + v);
    }
    QTest::newRow("a bouncing locker that sets another is no cycle, and a later change still moves all")
        << storm({}) << bouncing + QStringList{"4650 set storm 1"}
        << bounced + QStringList{"4650 storm:wind=1", "4650 wind:blind=1"} << "blind"
        << "1"
        << "blind: free";
    QTest::newRow("the same with the blind held: its stack follows the bouncing lock")
        << storm(held("blind")) << bouncing << bounced << "blind"
        << "0"
        << "blind: free";

    // W raises the blind, then switches 40 lights; a wall switch lowers the blind 100 ms in.
    installation_t lights{{{"W", {}}}, {}, {}, held("blind", end_t::off_map, true), {}, {}};
    lights.on["W"].append(std::pair<QString, QString>(QStringLiteral("blind"), QStringLiteral("1")));
    for (int i = 0; i < 40; ++i)
        lights.on["W"].append(std::pair<QString, QString>(light(i), QStringLiteral("1")));
    QTest::newRow("an enforced restore goes next in the holder's run, not after its list")
        << lights << QStringList{"0 set W 1", "100 other blind 0"}
        << QStringList{"0 W:blind=1", "50 W:l01=1", "100 W:l02=1", "100 restore blind W=1", "150 W:blind=1"}
            + times(200, 50, 38, [](int i) { return QStringLiteral("W:%1=1").arg(light(i + 2)); })
        << "blind"
        << "1"
        << "blind: W=1";

    // R (100) gives up after six writes; H (255) starts and sends 77; a wall switch writes 20.
    installation_t ranked{{{"R", {{"pos", "50"}}}, {"H", {{"pos", "77"}}}},
                          {},
                          {},
                          held("pos", end_t::off_map, true, {{"R", 100}, {"H", 255}}),
                          {},
                          {}};
    QTest::newRow("a new higher lock after a given-up one is enforced again")
        << ranked
        << QStringList{"0 set R 1",       "500 other pos 0",  "600 other pos 0", "700 other pos 0",  "800 other pos 0",
                       "900 other pos 0", "1000 other pos 0", "2000 set H 1",    "2500 other pos 20"}
        << QStringList{"0 R:pos=50",    "500 restore pos R=50",  "500 R:pos=50", "600 restore pos R=50",
                       "600 R:pos=50",  "700 restore pos R=50",  "700 R:pos=50", "800 restore pos R=50",
                       "800 R:pos=50",  "900 restore pos R=50",  "900 R:pos=50", "1000 gave_up pos",
                       "2000 H:pos=77", "2500 restore pos H=77", "2500 H:pos=77"}
        << "pos"
        << "77"
        << "pos: H=77 R=50";

    // S sets W while W is 1 already; W's own sensor goes 0 and back to 1 soon after.
    installation_t sensor{{{"S", {{"W", "1"}, {"p1", "1"}, {"p2", "1"}}}, {"W", {}}}, {}, {{"W", "1"}}, {}, {}, {}};
    for (int i = 0; i < 20; ++i)
        sensor.on["W"].append({QStringLiteral("w%1").arg(i + 1, 2, 10, QLatin1Char('0')), "1"});
    QTest::newRow("a request that changes nothing makes no later change its echo")
        << sensor << QStringList{"0 set S 1", "100 set W 0", "120 set W 1"}
        << QStringList{"0 S:W=1", "50 S:p1=1", "100 S:p2=1"}
            + times(120, 50, 20, [](int i) { return QStringLiteral("W:w%1=1").arg(i + 1, 2, 10, QLatin1Char('0')); })
        << "p2"
        << "1"
        << "p2: free";

    QTest::newRow("a held item's lock is sent also when the store holds its value already")
        << position(held("pos"), QStringLiteral("100")) << QStringList{"0 set W 1"} << QStringList{"0 W:pos=100"}
        << "pos"
        << "100"
        << "pos: W=100";

    installation_t withoutWind = position(held("pos", end_t::off_map, false, kWindOverRain));
    withoutWind.rebuiltOn = {{"R", {{"pos", "50"}}}};
    withoutWind.rebuiltOff = withoutWind.off;
    QTest::newRow("a rebuild without the effective locker sends the next lock")
        << withoutWind << QStringList{"0 set W 1", "100 set R 1", "500 rebuild"}
        << QStringList{"0 W:pos=100", "500 R:pos=50"} << "pos"
        << "50"
        << "pos: R=50";
    installation_t raised = position(held("pos", end_t::off_map, false, kWindOverRain));
    raised.newSettings = held("pos", end_t::off_map, false, {{"W", 200}, {"R", 250}});
    QTest::newRow("a priority raised above the effective lock's sends the new lock and clears the override")
        << raised << QStringList{"0 set W 1", "100 set R 1", "300 other pos 10", "500 settings"}
        << QStringList{"0 W:pos=100", "500 R:pos=50"} << "pos"
        << "50"
        << "pos: R=50 W=100";

    installation_t protective{
        {{"Q", {{"q1", "1"}, {"q2", "1"}}}, {"P", {{"p1", "1"}, {"p2", "1"}}}}, {}, {}, {}, {}, {}};
    protective.settings.priorities.insert("P", 200);
    QTest::newRow("runs due at one moment go by their locker's priority")
        << protective << QStringList{"0 set Q 1", "0 set P 1"}
        << QStringList{"0 Q:q1=1", "0 P:p1=1", "50 P:p2=1", "50 Q:q2=1"} << "p2"
        << "1"
        << "p2: free";

    // The end waits behind 40 lights of the off list; a user writes meanwhile.
    installation_t owed = position(held("pos", end_t::tracked));
    owed.off["W"] = {};
    for (int i = 0; i < 40; ++i)
        owed.off["W"].append(std::pair<QString, QString>(light(i), QStringLiteral("0")));
    owed.off["W"].append(std::pair<QString, QString>(QStringLiteral("pos"), QStringLiteral("0")));
    QTest::newRow("a user's write while the end is owed stands")
        << owed << QStringList{"0 set W 1", "300 set W 0", "1000 other pos 80"}
        << QStringList{"0 W:pos=100"} + times(300, 50, 40, [](int i) { return QStringLiteral("W:%1=0").arg(light(i)); })
        << "pos"
        << "80"
        << "pos: free";
}

void tst_lock_holds_t::holds() { checkDryRun(); }

void tst_lock_holds_t::fieldCases() { checkDryRun(); }

void tst_lock_holds_t::holdsOnTheEngine() { checkEngine(); }

void tst_lock_holds_t::fieldCasesOnTheEngine() { checkEngine(); }

void tst_lock_holds_t::checkDryRun()
{
    QFETCH(installation_t, installation);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, requests);
    QFETCH(QString, item);
    QFETCH(QString, value);
    QFETCH(QString, state);

    QHash<QString, QString> values;
    for (const QString &id : itemsOf(installation))
        values.insert(id, QStringLiteral("0"));
    for (auto it = installation.values.cbegin(); it != installation.values.cend(); ++it)
        values.insert(it.key(), it.value());
    lock_dry_run_t dry(
        installation.on, installation.off, [&values](const QString &id) { return values.contains(id); }, values);
    dry.setHoldSettings(installation.settings);

    const QStringList got = runActions(dry, actions, installation);
    QCOMPARE(got, requests);
    QCOMPARE(dry.values().value(item), value);
    QCOMPARE(stateText(dry.heldState(item)), state);
}

// The same rows on the engine, its store and a simulated clock: the same
// requests at the same times, the same restores, the same end.
void tst_lock_holds_t::checkEngine()
{
    QFETCH(installation_t, installation);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, requests);
    QFETCH(QString, item);
    QFETCH(QString, value);
    QFETCH(QString, state);

    test::engine_fixture_t f;
    database::database_t &db = f.db;
    test::fill(db, itemsOf(installation), elementsOf(installation.on, installation.off));
    for (auto it = installation.values.cbegin(); it != installation.values.cend(); ++it)
        db.getRealtime()->items()->list(it.key())->setValue(it.value());
    recording_log_t log;
    f.engine.setHoldSettings(installation.settings);
    f.engine.start(true);
    f.carryOut();
    for (const QString &action : std::as_const(actions)) {
        const QStringList words = action.split(QLatin1Char(' '));
        f.advanceTo(words.at(0).toInt());
        const QString &verb = words.at(1);
        if (verb == QLatin1String("set")) {
            db.getRealtime()->setValue(words.at(2), words.at(3));
        } else if (verb == QLatin1String("other")) {
            db.getRealtime()->setValue(words.at(2), words.at(3));
            f.engine.otherSenderWrote(words.at(2), words.at(3));
        } else if (verb == QLatin1String("reapply")) {
            f.engine.reapplyHeld();
        } else if (verb == QLatin1String("rebuild")) {
            if (!installation.rebuiltOn.isEmpty())
                db.getPersistent()->elements()->replace(elementsOf(installation.rebuiltOn, installation.rebuiltOff));
            f.engine.updateMap();
        } else if (verb == QLatin1String("reload")) {
            db.getRealtime()->items()->list(words.at(2))->setValue(words.at(3));
            f.engine.updateMap();
        } else if (verb == QLatin1String("settings")) {
            f.engine.setHoldSettings(installation.newSettings);
        }
        f.settle();
    }
    QVERIFY(f.runOut());
    QCOMPARE(db.getRealtime()->items()->list(item)->getValue(), value);

    QStringList expectedRequests;
    QStringList expectedRestores;
    for (const QString &line : std::as_const(requests)) {
        const QString what = withoutTime(line);
        if (what.startsWith(QLatin1String("restore ")) || what.startsWith(QLatin1String("gave_up ")))
            expectedRestores.append(what.section(QLatin1Char(' '), 0, 1));
        else
            expectedRequests.append(line);
    }
    QStringList sent;
    for (const test::request_t &r : std::as_const(f.requests))
        sent.append(text(r.at(), r.locker + QLatin1Char(':') + r.item + QLatin1Char('=') + r.value));
    QCOMPARE(sent, expectedRequests);
    QStringList restores;
    const auto restoreRecord = [](const QString &message) {
        return message.startsWith(QStringLiteral("[Lock engine] Held item "))
            && message.contains(QStringLiteral(" by another sender"));
    };
    for (const recording_log_t::record &record : log.records())
        if ((record.level == 3 || record.level == 2) && restoreRecord(record.message))
            restores.append((record.level == 3 ? QStringLiteral("restore ") : QStringLiteral("gave_up "))
                            + record.message.section(QLatin1Char(' '), 4, 4));
    QCOMPARE(restores, expectedRestores);
    QCOMPARE(stateText(f.engine.heldState(item)), state);
}

namespace {

// The wind and rain on one blind, held, on an engine with a store and a simulated clock.
struct holds_fixture_t : test::engine_fixture_t
{
    explicit holds_fixture_t(const lock_holds_t::settings_t &settings)
    {
        const installation_t installation = windAndRain(settings);
        test::fill(db, itemsOf(installation), elementsOf(installation.on, installation.off));
        engine.setHoldSettings(settings);
        engine.start(true);
        carryOut();
    }
};

} // namespace

void tst_lock_holds_t::stateChangesAreSignalled()
{
    holds_fixture_t fixture(held("blind", end_t::off_map, false, kWindOverRain));
    QSignalSpy changes(&fixture.engine, &lock_engine::lock_t::holdChanged);
    fixture.db.getRealtime()->setValue(QStringLiteral("R"), QStringLiteral("1"));
    fixture.settle();
    QCOMPARE(fixture.requests.size(), 1);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().first().toString(), QStringLiteral("blind"));
    fixture.advance(10);
    fixture.db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("1"));
    fixture.settle();
    QCOMPARE(changes.size(), 2);

    const lock_holds_t::state_t state = fixture.engine.heldState(QStringLiteral("blind"));
    QCOMPARE(state.holders.size(), 2);
    QCOMPARE(state.holders.first().idLocker, QStringLiteral("W"));
    QCOMPARE(state.holders.first().priority, 200);
    QCOMPARE(state.holders.last().priority, 100);
    QCOMPARE(state.previous, QStringLiteral("0"));
    const QList<lock_holds_t::state_t> states = fixture.engine.heldStates();
    QCOMPARE(states.size(), 1);
    QCOMPARE(stateText(states.first()), QStringLiteral("blind: W=1 R=1"));
    QVERIFY(fixture.runOut());
    // The higher lock sends its own value on taking over, as a plain lock does.
    QCOMPARE(fixture.requests.size(), 2);
    QCOMPARE(fixture.requests.last().locker, QStringLiteral("W"));
}

// A host sends a cyclic re-send behind its other writes: the engine tells it
// apart from the lock's own requests, also from a re-apply's, during the
// emission only.
void tst_lock_holds_t::resendsAreMarked()
{
    lock_holds_t::settings_t settings = held("blind", end_t::off_map, false, kWindOverRain);
    settings.held[QStringLiteral("blind")].resend = 10000;
    holds_fixture_t fixture(settings);
    QStringList seen;
    QObject::connect(&fixture.engine, &lock_engine::lock_t::execFromLockFunction, &fixture.engine,
                     [&](const QString &locker, const QString &item, const QString &value) {
                         seen.append(text(fixture.now(),
                                          locker + QLatin1Char(':') + item + QLatin1Char('=') + value
                                              + (fixture.engine.isResend() ? QStringLiteral(" again") : QString())));
                     });
    fixture.db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("1"));
    fixture.advanceTo(12000);
    fixture.engine.reapplyHeld();
    fixture.advanceTo(23000);
    fixture.db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("0"));
    fixture.advanceTo(60000);
    QCOMPARE(seen,
             QStringList({"0 W:blind=1", "10000 W:blind=1 again", "12000 W:blind=1", "22000 W:blind=1 again",
                          "23000 W:blind=0"}));
    QVERIFY(!fixture.engine.isResend());
}

void tst_lock_holds_t::strictWritesCountedPerWindow_data()
{
    // When another sender writes 0 to the blind under the wind's never-yielding lock, in ms.
    QTest::addColumn<QList<qint64>>("writes");
    // The level-2 count records, "at: N times in MS ms", at the engine's ms.
    QTest::addColumn<QStringList>("records");

    QTest::newRow("one write: recorded at once, nothing at the window's end")
        << QList<qint64>{1000} << QStringList{"1000: 1 times in 0 ms"};
    QTest::newRow("the writes after the first are counted at the window's end, though none follows")
        << QList<qint64>{1000, 2000, 3500} << QStringList{"1000: 1 times in 0 ms", "11000: 2 times in 10000 ms"};
    QList<qint64> everyHalfSecond;
    for (qint64 at = 0; at < 25000; at += 500)
        everyHalfSecond.append(at);
    QTest::newRow("a sender that keeps writing: one record per window, the last one too")
        << everyHalfSecond
        << QStringList{"0: 1 times in 0 ms", "10000: 19 times in 10000 ms", "20000: 20 times in 10000 ms",
                       "30000: 10 times in 10000 ms"};
    QTest::newRow("a quiet window ends the count: the next write is recorded at once")
        << QList<qint64>{0, 5000, 25000}
        << QStringList{"0: 1 times in 0 ms", "10000: 1 times in 10000 ms", "25000: 1 times in 0 ms"};
}

void tst_lock_holds_t::strictWritesCountedPerWindow()
{
    QFETCH(QList<qint64>, writes);
    QFETCH(QStringList, records);

    lock_holds_t::settings_t settings = held("blind", end_t::off_map, true, kWindOverRain);
    settings.held[QStringLiteral("blind")].yieldAfter = 0;
    holds_fixture_t fixture(settings);
    fixture.db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("1"));
    fixture.settle();
    recording_log_t log;
    static const QRegularExpression count(QStringLiteral("^\\[Lock engine\\] Held item blind set by another "
                                                         "sender (\\d+ times in \\d+ ms), last to 0: W restores 1$"));
    QStringList seen;
    qsizetype taken = 0;
    // Stamped at each millisecond a record is due and the one before, so that a late or early one shows.
    const auto take = [&] {
        const QList<recording_log_t::record> all = log.records();
        for (; taken < all.size(); ++taken) {
            const QRegularExpressionMatch match = count.match(all.at(taken).message);
            if (match.hasMatch()) {
                QVERIFY2(all.at(taken).level == 2, qPrintable(all.at(taken).message));
                seen.append(QString::number(fixture.now()) + QStringLiteral(": ") + match.captured(1));
            }
        }
    };
    std::set<qint64> checkpoints(writes.cbegin(), writes.cend());
    for (const QString &record : std::as_const(records)) {
        const qint64 at = record.section(QLatin1Char(':'), 0, 0).toLongLong();
        checkpoints.insert(at);
        checkpoints.insert(at - 1);
    }
    checkpoints.insert(*checkpoints.rbegin() + 3 * lock_holds_t::kRestoreWindow);
    for (const qint64 at : checkpoints) {
        if (at < 0)
            continue;
        fixture.advanceTo(at);
        take();
        if (writes.contains(at)) {
            fixture.db.getRealtime()->setValue(QStringLiteral("blind"), QStringLiteral("0"));
            fixture.engine.otherSenderWrote(QStringLiteral("blind"), QStringLiteral("0"));
            fixture.settle();
            take();
        }
    }
    QCOMPARE(seen, records);
    // Every write was answered: the blind is at the lock's value.
    QCOMPARE(fixture.db.getRealtime()->items()->list(QStringLiteral("blind"))->getValue(), QStringLiteral("1"));
}

void tst_lock_holds_t::enablingMarksDriftAndSendsNothing()
{
    holds_fixture_t fixture(held("blind", end_t::off_map, true));
    fixture.db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("1"));
    fixture.settle();
    QCOMPARE(fixture.requests.size(), 1);
    QVERIFY(fixture.runOut());
    fixture.engine.setEnabled(false);
    fixture.db.getRealtime()->setValue(QStringLiteral("blind"), QStringLiteral("0"));
    fixture.engine.otherSenderWrote(QStringLiteral("blind"), QStringLiteral("0"));
    fixture.advance(100);
    fixture.engine.setEnabled(true);
    QCOMPARE(stateText(fixture.engine.heldState(QStringLiteral("blind"))), QStringLiteral("blind: W=1 overridden"));
    // Past the restore window: nothing was kept back to be sent later.
    fixture.advance(lock_holds_t::kRestoreWindow + lock_engine::lock_runs_t::kCauseWindow);
    QCOMPARE(fixture.requests.size(), 1);
}

void tst_lock_holds_t::aLockerIsNeverHeld()
{
    recording_log_t log;
    lock_holds_t::settings_t settings = held("blind");
    settings.held.insert(QStringLiteral("R"), {});
    holds_fixture_t fixture(settings);
    QVERIFY(log.count(QStringLiteral("[Lock engine] Held item R is a locker: it is not held"), 3) >= 1);
    QCOMPARE(fixture.engine.heldStates().size(), 1);
    fixture.db.getRealtime()->setValue(QStringLiteral("R"), QStringLiteral("1"));
    fixture.settle();
    QCOMPARE(fixture.requests.size(), 1);
    QCOMPARE(stateText(fixture.engine.heldState(QStringLiteral("R"))), QStringLiteral("R: free"));
}

// Thirty lockers of three priorities on one item, turned on and off at random:
// the stack keeps the highest priority first, the latest activated first among
// equals, also once it is long enough to be indexed, and through rebuilds.
void tst_lock_holds_t::manyLockersOnOneItem()
{
    QRandomGenerator rng(7);
    const int count = 30;
    lock_holds_t::settings_t settings = held("pos");
    lock_map_t on;
    lock_map_t off;
    QHash<QString, QString> values{{"pos", "0"}};
    QStringList lockers;
    for (int k = 0; k < count; ++k) {
        const QString id = QStringLiteral("L%1").arg(k, 2, 10, QLatin1Char('0'));
        lockers.append(id);
        settings.priorities.insert(id, 50 * (1 + int(rng.bounded(3))));
        on.insert(id, {{"pos", QString::number(k)}});
        off.insert(id, {{"pos", "0"}});
        values.insert(id, "0");
    }
    const auto valueOf = [&values](const QString &id) { return values.value(id); };
    const auto listOf = [](const lock_map_t &map) {
        return [&map](const QString &id) -> const QList<std::pair<QString, QString>> * {
            const auto found = map.constFind(id);
            return found == map.cend() ? nullptr : &found.value();
        };
    };
    lock_holds_t holds;
    holds.configure(settings);
    const auto rebuild = [&] {
        holds.rebuilt([&](const QString &id) { return on.contains(id); }, listOf(on), listOf(off), lockers, valueOf);
    };
    rebuild();
    // The expected stack: (locker, activation), highest priority first, then the latest.
    QList<std::pair<QString, int>> expected;
    int activations = 0;
    for (int step = 0; step < 600; ++step) {
        const QString id = lockers.at(int(rng.bounded(count)));
        const bool active = std::any_of(expected.cbegin(), expected.cend(),
                                        [&](const std::pair<QString, int> &e) { return e.first == id; });
        // An active locker mostly goes off, sometimes to another on value.
        const QString value =
            active ? (rng.bounded(4) == 0 ? QStringLiteral("2") : QStringLiteral("0")) : QStringLiteral("1");
        values.insert(id, value);
        const lock_engine::lock_side_t side = lock_engine::lock_runs_t::sideForValue(value);
        holds.lockerChanged(id, side, side == lock_engine::lock_side_t::on ? on.value(id) : off.value(id), valueOf);
        if (side == lock_engine::lock_side_t::off)
            expected.removeIf([&](const std::pair<QString, int> &e) { return e.first == id; });
        else if (!active)
            expected.append({id, ++activations});
        if (step % 100 == 99)
            rebuild();
        std::stable_sort(expected.begin(), expected.end(), [&](const auto &a, const auto &b) {
            const int pa = settings.priorities.value(a.first);
            const int pb = settings.priorities.value(b.first);
            return pa != pb ? pa > pb : a.second > b.second;
        });
        QStringList want;
        for (const auto &e : std::as_const(expected))
            want.append(e.first);
        QStringList got;
        for (const lock_holds_t::holder_t &h : holds.state("pos").holders)
            got.append(h.idLocker);
        QVERIFY2(got == want,
                 qPrintable(QStringLiteral("step %1: %2 against %3").arg(step).arg(got.join(' '), want.join(' '))));
    }
    QVERIFY(activations > 100);
}

void tst_lock_holds_t::destroyedFromASignal_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<bool>("fromRequest");
    // W holds the blind, enforced; in the store W is on from the start unless the site turns it on.
    const QList<std::pair<const char *, QList<bool>>> sites{
        {"start", {false}},          {"reload", {false, true}},       {"enable", {false}},
        {"settings", {false, true}}, {"applyLock", {false, true}},    {"otherSender", {false, true}},
        {"reapply", {false, true}},  {"lockerChange", {false, true}},
    };
    for (const auto &[site, emitted] : sites)
        for (const bool fromRequest : emitted)
            QTest::addRow("%s, %s", site, fromRequest ? "execFromLockFunction" : "holdChanged")
                << QString::fromLatin1(site) << fromRequest;
}

// Under AddressSanitizer: a directly connected slot deletes the engine at each
// place that emits, and nothing touches the freed engine afterwards.
void tst_lock_holds_t::destroyedFromASignal()
{
    QFETCH(QString, site);
    QFETCH(bool, fromRequest);
    const installation_t installation = windAndRain(held("blind", end_t::off_map, true));
    database::database_t db;
    test::fill(db, itemsOf(installation), elementsOf(installation.on, installation.off));
    const bool onAtStart = site != QLatin1String("applyLock") && site != QLatin1String("lockerChange");
    if (onAtStart) {
        db.getRealtime()->items()->list(QStringLiteral("W"))->setValue(QStringLiteral("1"));
        if (site == QLatin1String("settings"))
            db.getRealtime()->items()->list(QStringLiteral("R"))->setValue(QStringLiteral("1"));
        db.getRealtime()->items()->list(QStringLiteral("blind"))->setValue(QStringLiteral("1"));
    }
    timing::simulated_clock_t clock;
    auto *engine = new lock_engine::lock_t(&db, clock);
    QPointer<lock_engine::lock_t> watched(engine);
    const auto deleteIt = [engine] { delete engine; };
    const auto arm = [&] {
        if (fromRequest)
            connect(engine, &lock_engine::lock_t::execFromLockFunction, this, deleteIt, Qt::DirectConnection);
        else
            connect(engine, &lock_engine::lock_t::holdChanged, this, deleteIt, Qt::DirectConnection);
    };
    engine->setHoldSettings(installation.settings);
    engine->setReloadInterval(1);
    if (site == QLatin1String("start"))
        arm();
    engine->start(true);
    if (site == QLatin1String("reload")) {
        arm();
        db.getRealtime()->items()->list(QStringLiteral("W"))->setValue(QStringLiteral("0"));
        db.getPersistent()->replaceElements(elementsOf(installation.on, installation.off));
    } else if (site == QLatin1String("enable")) {
        engine->setEnabled(false);
        db.getRealtime()->items()->list(QStringLiteral("blind"))->setValue(QStringLiteral("0"));
        arm();
        engine->setEnabled(true);
    } else if (site == QLatin1String("settings")) {
        // R's priority raised above W's: R takes over and sends its lock.
        arm();
        engine->setHoldSettings(held("blind", end_t::off_map, true, {{"R", 200}}));
    } else if (site == QLatin1String("applyLock")) {
        db.getRealtime()->items()->list(QStringLiteral("W"))->setValue(QStringLiteral("1"));
        arm();
        engine->applyLock(QStringLiteral("W"));
    } else if (site == QLatin1String("otherSender")) {
        arm();
        db.getRealtime()->items()->list(QStringLiteral("blind"))->setValue(QStringLiteral("0"));
        engine->otherSenderWrote(QStringLiteral("blind"), QStringLiteral("0"));
    } else if (site == QLatin1String("reapply")) {
        arm();
        engine->reapplyHeld();
    } else if (site == QLatin1String("lockerChange")) {
        arm();
        db.getRealtime()->setValue(QStringLiteral("W"), QStringLiteral("1"));
    }
    // The reload's debounce keeps to the real clock.
    QTRY_VERIFY(watched.isNull());
    clock.advance(3 * lock_engine::lock_runs_t::kCauseWindow);
    test::engine_fixture_t::settle();
    QCOMPARE(clock.armed(), 0);
}

QTEST_GUILESS_MAIN(tst_lock_holds_t)
#include "tst_lock_holds_t.moc"
