#include "element_builder.h"
#include "engine_fixture.h"
#include "lock_dry_run_t.h"
#include "lock_t.h"
#include "recording_log.h"
#include "worker_thread.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using lock_engine::lock_t;
using database::database_t;
using element_data = database::persistent::dbs::ps_object_element_t::data;
using pair_list = QList<std::pair<QString, QString>>;
using lock_map = lock_t::lock_map_t;
using element_list = QList<std::pair<QString, element_data>>;

// Needed for the types used as test data columns: addColumn() and QFETCH pass them through
// QVariant.
Q_DECLARE_METATYPE(lock_map)
Q_DECLARE_METATYPE(lock_t::lock_side_t)

namespace {

// Ends in a blank. Messages that start with a blank of their own therefore have two after the
// bracket, and the expected texts below repeat that exactly.
const QString kPrefix = QStringLiteral("[Lock engine] ");
// The rebuild's interval in the tests that wait for it; the engine's own is pinned in constants().
constexpr int kShortReload = 200;

using test::element;
using test::kFlagLock;
using test::kFlagOnMap;

using test::fill;

using test::engine_fixture_t;
using test::request_t;
using clock_kind = test::engine_fixture_t::clock_t;
constexpr qint64 kPause = lock_t::kRequestPause;

// An installation: items (in both stores, value "0") and elements.
struct fixture_t
{
    QStringList items;
    // A list and not a map, because the order of the elements decides the order of a locker's
    // pairs when several elements name the same locker.
    element_list elements;
};

// A realtime change made by the test, at a time after the start.
struct change_t
{
    int at;
    QString item;
    QString value;
};
using change_list = QList<change_t>;
using value_map = QMap<QString, QString>;

// L governs i1..in: lock value 0 on its on map, 100 on its off map.
fixture_t governed(int count)
{
    // L comes first in the items, and flappingLockerFromAnotherThread() counts on it when it takes
    // the governed items with mid(1).
    fixture_t f{{"L"}, {}};
    QMap<QString, QVariant> functions{{"lock_ui", "L"}};
    QMap<QString, QVariant> on;
    QMap<QString, QVariant> off;
    for (int i = 1; i <= count; ++i) {
        // Padded to two digits so that key order, in which pairs are sent, equals the order of the
        // numbers: f02, f10 rather than f10, f2.
        const QString key = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        f.items.append(QStringLiteral("i%1").arg(i));
        functions.insert(key, f.items.last());
        on.insert(key, "0");
        off.insert(key, "100");
    }
    // Both elements share the function map, so the two sides address the same items and differ
    // only in the values and in the flag for the on map.
    f.elements = {{"on", element(kFlagLock | kFlagOnMap, functions, on)}, {"off", element(kFlagLock, functions, off)}};
    return f;
}

value_map valuesOf(const database_t &db, const QStringList &items)
{
    value_map result;
    for (const QString &id : items) {
        const auto *item = db.getRealtime()->items()->list(id);
        // An id that isn't in the store gives an empty text instead of being skipped, so the
        // result has the same keys as the expected map and the two can be compared directly.
        result.insert(id, item ? item->getValue() : QString());
    }
    return result;
}

// What the test does at a time after the start: changes an item, or rebuilds
// the maps from other elements after a reload that replaced some values silently.
struct action_t
{
    action_t() = default;
    action_t(int time, const QString &id, const QString &text) : at(time), item(id), value(text) { }
    // Makes a rebuild: the item stays empty, which is the mark both players of the rows go by. The
    // values in the last argument are set without a change report just before the maps are read.
    action_t(int time, const element_list &rebuilt, const value_map &silently)
        : at(time)
        , elements(rebuilt)
        , replaced(silently)
    {
    }

    int at = 0;
    QString item; // empty: a rebuild
    QString value;
    element_list elements;
    value_map replaced;
};
using action_list = QList<action_t>;

action_t rebuildAt(int at, const element_list &elements, const value_map &replaced = {})
{
    return action_t(at, elements, replaced);
}

std::pair<lock_map, lock_map> mapsOf(const element_list &elements)
{
    // Lets a short-lived engine build the maps, so the dry run in runs() works with the result of
    // the real build rules. What is returned are copies, as engine and database end with this
    // function.
    database_t db;
    fill(db, {}, elements);
    lock_t engine(&db);
    engine.start(true);
    return {engine.getLockMapOn(), engine.getLockMapOff()};
}

// A host that stores integers in their plain form, as a bus link does.
QString canonicalForm(const QString &value)
{
    bool ok = false;
    // "+1" becomes "1" and "+0" becomes "0", while a text that is no integer stays as it is. The
    // row with the rewriting host uses this to make the stored value differ from the requested
    // one.
    const int number = value.toInt(&ok);
    return ok ? QString::number(number) : value;
}

// Lockers k0..k(n-1), each governing x<k> and y<k> with "1" on its on map.
fixture_t manyLockers(int count)
{
    fixture_t f;
    for (int k = 0; k < count; ++k) {
        const QString locker = QStringLiteral("k%1").arg(k);
        const QString x = QStringLiteral("x%1").arg(k);
        const QString y = QStringLiteral("y%1").arg(k);
        f.items << locker << x << y;
        // The keys "1" and "2" put x before y in each run. There is no element for the off side,
        // so only a change to a value above 0 sends anything.
        f.elements.append(
            {locker,
             element(kFlagLock | kFlagOnMap, {{"lock_ui", locker}, {"1", x}, {"2", y}}, {{"1", "1"}, {"2", "1"}})});
    }
    return f;
}

// L governs i1..i30 with onValue on its on map and offValue on its off map.
element_list thirtyItems(const QString &onValue, const QString &offValue)
{
    // Unlike governed(), this gives elements without items and leaves both values open, so one row
    // can start with one set of lock values and rebuild with another.
    QMap<QString, QVariant> functions{{"lock_ui", "L"}};
    QMap<QString, QVariant> on;
    QMap<QString, QVariant> off;
    for (int i = 1; i <= 30; ++i) {
        const QString key = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        functions.insert(key, QStringLiteral("i%1").arg(i));
        on.insert(key, onValue);
        off.insert(key, offValue);
    }
    return {{"on", element(kFlagLock | kFlagOnMap, functions, on)}, {"off", element(kFlagLock, functions, off)}};
}

QString requestText(qint64 at, const QString &locker, const QString &item, const QString &value)
{
    // The last three texts go in with one call, which fills their places in a single pass; a %
    // inside an item or a value is then not taken for a place to fill.
    return QStringLiteral("%1 %2:%3=%4").arg(at).arg(locker, item, value);
}

// The requests of one locker, without their times.
QStringList requestsOf(const QStringList &requests, const QString &locker)
{
    QStringList result;
    // The blank and the colon belong to the tag so that k1 doesn't also match k10. In "50 k0:y0=1"
    // the tag " k0:" is found at 2, and the text from 3 on is kept.
    const QString tag = QLatin1Char(' ') + locker + QLatin1Char(':');
    for (const QString &r : requests) {
        const qsizetype at = r.indexOf(tag);
        // The match must be at the first blank of the line, directly after the time. A locker's
        // name that turns up later, inside a value, doesn't count.
        if (at > 0 && r.indexOf(QLatin1Char(' ')) == at)
            result.append(r.mid(at + 1));
    }
    return result;
}

// An empty list stands for all lockers, so a row without a choice compares everything.
bool watchedLocker(const QStringList &watched, const QString &locker)
{
    return watched.isEmpty() || watched.contains(locker);
}

} // namespace

Q_DECLARE_METATYPE(fixture_t)
Q_DECLARE_METATYPE(change_list)
Q_DECLARE_METATYPE(action_list)

class tst_lock_t : public QObject
{
    Q_OBJECT

private:
    void runOnTheEngine(qint64 originUs);

private Q_SLOTS:
    void constants();
    void metaObjectInterface();
    void newInstanceWithoutParent();
    void nullDatabase();
    void secondWiringDoesNotDoubleDelivery();
    void startAndEnable();
    void buildsMaps_data();
    void buildsMaps();
    void rebuildDropsPreviousEntries();
    void triggerPicksMapByValue_data();
    void triggerPicksMapByValue();
    void triggerWhenDisabledOrNoLocker();
    void lockerMissingFromStores();
    void missingItemCostsNoPause();
    void requestsArePaced();
    void chainedLockerRunsInsidePause();
    void burstOfReportsGivesOneRebuild();
    void reportsWhileDisabled();
    void rebuildScheduledBeforeDisableStillRuns();
    void noDeliveryAfterDestruction();
    void slotsRunOnEngineThread();
    void describeElement_data();
    void describeElement();
    void descriptionsFollowTheBuild();
    void rebuildsOfRandomInstallations();
    void sideForValue_data();
    void sideForValue();
    void requestsStayConsistentWhileStoresChange();
    void enginesDestroyedWithReportsQueued();
    void destroyedFromARequest_data();
    void destroyedFromARequest();
    void newestValueWins_data();
    void newestValueWins();
    void flappingLockerFromAnotherThread();
    void stoppedMidLock_data();
    void stoppedMidLock();
    void changesWhileDisabledAreReported();
    void applyLockRunsTheCurrentValue();
    void runsUnderWayAreShown();
    void slotWaitingOnAReaderDoesNotBlock();
    void restartsBeyondTheLimitStop();
    void aBurstLetsAProtectiveLockIn();
    void stopWhileAnotherThreadReads();
    void runs_data();
    void runs();
    void runsOnTheEngine_data() { runs_data(); }
    void runsOnTheEngine();
    void runsBetweenMilliseconds_data() { runs_data(); }
    void runsBetweenMilliseconds();
    void runsOnRealClock_data();
    void runsOnRealClock();

private:
    // runs_data() gives only the rows that also run on the real clock.
    bool realClockRows = false;
};

// The one place where the engine's numbers are written out.
void tst_lock_t::constants()
{
    QCOMPARE(lock_t::kFlagLock, 64u);
    QCOMPARE(lock_t::kFlagOnMap, 128u);
    QCOMPARE(lock_t::kReloadInterval, 1000);
    QCOMPARE(lock_t::kRequestPause, 50);

    // A fresh engine rebuilds one interval after a report.
    database_t db;
    lock_t engine(&db);
    engine.start(true);
    recording_log_t log;
    QElapsedTimer clock;
    clock.start();
    Q_EMIT db.getPersistent()->onPersistentChangeElements(QJsonObject());
    QTRY_COMPARE_WITH_TIMEOUT(log.count(kPrefix + QStringLiteral("Reload lock engine ..."), 4), 1,
                              10 * lock_t::kReloadInterval);
    QVERIFY(clock.elapsed() >= 990);
}

void tst_lock_t::metaObjectInterface()
{
    const QMetaObject &mo = lock_t::staticMetaObject;
    // The names and their order are an interface in themselves: other code may connect or invoke
    // by text, and moc numbers the methods in the order listed here.
    QCOMPARE(mo.className(), "lock_engine::lock_t");
    QCOMPARE(mo.superClass(), &QObject::staticMetaObject);
    // moc lists every signal before the slots: the newer signal comes second.
    const QList<QByteArray> expected = {
        "execFromLockFunction(QString,QString,QString)",
        "holdChanged(QString)",
        "onRealtimeChangeDatabase(QJsonObject)",
        "onRealtimeChangeItems(QJsonObject)",
        "onRealtimeChangeItem(QJsonObject,QString)",
        "onPersistentChangeDatabase(QJsonObject)",
        "onPersistentChangeElements(QJsonObject)",
        "onPersistentChangeElement(QJsonObject,QString)",
        "start(bool)",
        "applyLock(QString)",
    };
    // The offset skips what QObject contributes, so only the class's own ten methods are counted.
    // An added signal, slot or invokable method fails here first.
    QCOMPARE(mo.methodCount() - mo.methodOffset(), int(expected.size()));
    for (int i = 0; i < int(expected.size()); ++i) {
        const QMetaMethod m = mo.method(mo.methodOffset() + i);
        QCOMPARE(m.methodSignature(), expected.at(i));
        // By index: 0 and 1 are signals, 2 to 7 private slots, 8 is the public slot start, and 9,
        // applyLock, is an invokable method that is no slot.
        const QMetaMethod::MethodType type =
            i <= 1 ? QMetaMethod::Signal : (i == 9 ? QMetaMethod::Method : QMetaMethod::Slot);
        QCOMPARE(m.methodType(), type);
        const QMetaMethod::Access access = i <= 1 || i >= 8 ? QMetaMethod::Public : QMetaMethod::Private;
        QCOMPARE(m.access(), access);
    }
    QCOMPARE(mo.method(mo.methodOffset()).parameterNames(), (QList<QByteArray>{"idItemLocker", "idItem", "value"}));

    // One constructor with a default argument appears twice in the meta-object, with and without
    // the parent.
    QCOMPARE(mo.constructorCount(), 2);
    QCOMPARE(mo.constructor(0).methodSignature(), QByteArray("lock_t(database_t*,QObject*)"));
    QCOMPARE(mo.constructor(0).parameterNames(), (QList<QByteArray>{"_database", "parent"}));
    QCOMPARE(mo.constructor(1).methodSignature(), QByteArray("lock_t(database_t*)"));
    QCOMPARE(mo.propertyCount() - mo.propertyOffset(), 0);
    QCOMPARE(mo.enumeratorCount() - mo.enumeratorOffset(), 0);
    QCOMPARE(mo.classInfoCount() - mo.classInfoOffset(), 0);
}

void tst_lock_t::newInstanceWithoutParent()
{
    database_t db;
    // Without a parent nobody else deletes the object, so the pointer owns it. The second one
    // below belongs to its parent, which is destroyed before the database.
    std::unique_ptr<QObject> object(lock_t::staticMetaObject.newInstance(Q_ARG(database_t *, &db)));
    QVERIFY(object);
    QCOMPARE(object->parent(), nullptr);
    QVERIFY(qobject_cast<lock_t *>(object.get()));

    QObject parent;
    QObject *child = lock_t::staticMetaObject.newInstance(Q_ARG(database_t *, &db), Q_ARG(QObject *, &parent));
    QVERIFY(child);
    QCOMPARE(child->parent(), &parent);
}

void tst_lock_t::nullDatabase()
{
    recording_log_t log;
    {
        lock_t engine(nullptr);
        const QList<recording_log_t::record> records = log.records();
        // Constructing without a database leaves two records with the same text: level 0 from the
        // constructor and level 2 from the wiring it calls.
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).message, kPrefix + QStringLiteral(" Database is null"));
        QCOMPARE(records.at(0).level, 0u);
        QCOMPARE(records.at(0).function, QStringLiteral("lock_t"));
        QCOMPARE(records.at(0).file, QStringLiteral("server/lock/lock/lock_t"));
        QCOMPARE(records.at(1).message, kPrefix + QStringLiteral(" Database is null"));
        QCOMPARE(records.at(1).level, 2u);
        QCOMPARE(records.at(1).function, QStringLiteral("init_database_event"));
        QVERIFY(!engine.getEnabled());

        // Starting still works and enables the engine; with nothing to read, both maps simply stay
        // empty.
        engine.start(true);
        QVERIFY(engine.getEnabled());
        QVERIFY(engine.getLockMapOn().isEmpty());
        QVERIFY(engine.getLockMapOff().isEmpty());
        // Cleared as the last step before the engine goes out of scope, so the single record
        // checked afterwards can only come from its destruction.
        log.clear();
    }
    QCOMPARE(log.messages(2), QStringList{kPrefix + QStringLiteral(" Database is null")});
}

void tst_lock_t::secondWiringDoesNotDoubleDelivery()
{
    engine_fixture_t f;
    fill(f.db, {"locker", "a"},
         {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "locker"}, {"f", "a"}}, {{"f", "1"}})}});
    f.engine.init_database_event(true);
    f.engine.start(true);
    f.db.getRealtime()->setValue("locker", "1");
    f.settle();
    QCOMPARE(f.requests.size(), 1);
    QVERIFY(f.runOut());
    f.advance(10 * kPause);
    QCOMPARE(f.requests.size(), 1);
}

void tst_lock_t::startAndEnable()
{
    engine_fixture_t f;
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, {"locker", "a"}, {{"e", element(kFlagLock, {{"lock_ui", "locker"}, {"f", "a"}}, {{"f", "0"}})}});
    QVERIFY(!engine.getEnabled());
    QVERIFY(engine.getLockMapOff().isEmpty());

    engine.start(true);
    QVERIFY(engine.getEnabled());
    QCOMPARE(engine.getLockMapOff().value("locker"), (pair_list{{"a", "0"}}));

    engine.setEnabled(false);
    QVERIFY(!engine.getEnabled());
    QCOMPARE(engine.getLockMapOff().size(), 1);

    engine.start(false);
    QVERIFY(!engine.getEnabled());
    QVERIFY(engine.getLockMapOff().isEmpty());
    QVERIFY(engine.getLockMapOn().isEmpty());

    // Enabled with empty maps: a locker change finds no locker.
    engine.setEnabled(true);
    db.getRealtime()->setValue("locker", "1");
    f.advance(kPause);
    QVERIFY(f.requests.isEmpty());
}

void tst_lock_t::buildsMaps_data()
{
    QTest::addColumn<element_list>("elements");
    QTest::addColumn<lock_map>("on");
    QTest::addColumn<lock_map>("off");
    QTest::addColumn<QStringList>("traces");

    const QString notFound = kPrefix + QStringLiteral(" Not found locker in function_map::lock_ui");
    using elements = element_list;

    // The flag for the on map isn't enough: without flag 64 an element takes no part at all, and
    // that isn't worth a trace, unlike a missing locker.
    QTest::newRow("without flag 64 nothing, silently")
        << elements{{"e", element(kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}} << lock_map()
        << lock_map() << QStringList();
    QTest::newRow("no locker in function map")
        << elements{{"e", element(kFlagLock | kFlagOnMap, {{"f", "a"}}, {{"f", "1"}})}} << lock_map() << lock_map()
        << QStringList{notFound};
    // A pair needs its key in both maps of the element. Here f exists only among the functions and
    // g only among the values, so not even an empty entry for L is made.
    QTest::newRow("no shared key, silently")
        << elements{{"e", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"g", "1"}})}} << lock_map() << lock_map()
        << QStringList();
    // The pairs follow the keys a, m, z, not the order in which they are written. Key x has a
    // value but no function and drops out, and the integer 2 becomes the text "2".
    QTest::newRow("flag 128 chooses the on map, pairs in key order")
        << elements{{"e",
                     element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"z", "iz"}, {"a", "ia"}, {"m", "im"}},
                             {{"z", "3"}, {"a", "1"}, {"m", 2}, {"x", "9"}})}}
        << lock_map{{"L", {{"ia", "1"}, {"im", "2"}, {"iz", "3"}}}} << lock_map() << QStringList();
    // Within an element the key order counts, between elements the order of the elements: "second"
    // is listed first, so its pair b=1 leads.
    QTest::newRow("two elements of one locker, in element order")
        << elements{{"second", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "b"}}, {{"f", "1"}})},
                    {"first", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "0"}})}}
        << lock_map{{"L", {{"b", "1"}, {"a", "0"}}}} << lock_map() << QStringList();
    QTest::newRow("one locker in both maps")
        << elements{{"up", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})},
                    {"down", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "0"}})}}
        << lock_map{{"L", {{"a", "1"}}}} << lock_map{{"L", {{"a", "0"}}}} << QStringList();
    QTest::newRow("lock_ui key locks the locker itself")
        << elements{{"e", element(kFlagLock, {{"lock_ui", "L"}}, {{"lock_ui", "5"}})}} << lock_map()
        << lock_map{{"L", {{"L", "5"}}}} << QStringList();
    QTest::newRow("empty locker text gives the empty key")
        << elements{{"e", element(kFlagLock, {{"lock_ui", ""}, {"f", "a"}}, {{"f", "1"}})}} << lock_map()
        << lock_map{{"", {{"a", "1"}}}} << QStringList();
    // Duplicates aren't merged. Two elements with the same pair send the same request twice, each
    // with its pause.
    QTest::newRow("same pair twice is kept twice")
        << elements{{"e1", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})},
                    {"e2", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}}
        << lock_map() << lock_map{{"L", {{"a", "1"}, {"a", "1"}}}} << QStringList();
}

void tst_lock_t::buildsMaps()
{
    QFETCH(element_list, elements);
    QFETCH(lock_map, on);
    QFETCH(lock_map, off);
    QFETCH(QStringList, traces);

    database_t db;
    fill(db, {}, elements);
    lock_t engine(&db);
    // Created after the engine, so that only records made by the build itself are compared, both
    // their text and the function they come from.
    recording_log_t log;
    engine.start(true);
    QCOMPARE(engine.getLockMapOn(), on);
    QCOMPARE(engine.getLockMapOff(), off);
    QCOMPARE(log.messages(6), traces);
    for (const recording_log_t::record &r : log.records())
        QCOMPARE(r.function, QStringLiteral("getLockMapValue"));
}

void tst_lock_t::rebuildDropsPreviousEntries()
{
    database_t db;
    fill(db, {}, {{"e1", element(kFlagLock, {{"lock_ui", "L1"}, {"f", "a"}}, {{"f", "1"}})}});
    lock_t engine(&db);
    engine.start(true);
    QCOMPARE(engine.getLockMapOff().keys(), QStringList{"L1"});

    // The elements are replaced directly and the rebuild is called by hand, so the result can be
    // checked at once instead of after the reload interval.
    db.getPersistent()->elements()->replace(
        {{"e2", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L2"}, {"f", "b"}}, {{"f", "0"}})}});
    engine.updateMap();
    // L1 has no element any more and the off side no element at all. A build that only added to
    // the previous maps would keep L1 here.
    QVERIFY(engine.getLockMapOff().isEmpty());
    QCOMPARE(engine.getLockMapOn().keys(), QStringList{"L2"});
}

void tst_lock_t::triggerPicksMapByValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("level");

    // The message for a value that can't be read as an integer. It has level 2 and takes the place
    // of the trigger message, and nothing is sent.
    const QString conversion =
        kPrefix + QStringLiteral("Value item locker name of L(L) is not a integer ... error conversion... ");
    QTest::newRow("1 reads the on map") << "1" << QStringList{"a=on"} << kPrefix + " Locker trigger with value: 1" << 4;
    QTest::newRow("above 1 reads the on map")
        << "7" << QStringList{"a=on"} << kPrefix + " Locker trigger with value: 7" << 4;
    QTest::newRow("0 reads the off map") << "0" << QStringList{"a=off"} << kPrefix + " Locker trigger with value: 0"
                                         << 4;
    QTest::newRow("negative reads the off map")
        << "-3" << QStringList{"a=off"} << kPrefix + " Locker trigger with value: -3" << 4;
    QTest::newRow("letters are no integer") << "on" << QStringList() << conversion << 2;
    QTest::newRow("fraction is no integer") << "1.5" << QStringList() << conversion << 2;
    QTest::newRow("empty is no integer") << "" << QStringList() << conversion << 2;
}

void tst_lock_t::triggerPicksMapByValue()
{
    QFETCH(QString, value);
    QFETCH(QStringList, requests);
    QFETCH(QString, message);
    QFETCH(int, level);

    engine_fixture_t f;
    fill(f.db, {"L", "a"},
         {{"up", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "on"}})},
          {"down", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "off"}})}});
    f.db.getRealtime()->items()->list("L")->setValue("unset");
    f.engine.start(true);
    recording_log_t log;

    f.db.getRealtime()->setValue("L", value);
    f.settle();
    QCOMPARE(log.count(message, level), 1);
    QVERIFY(f.runOut());
    QCOMPARE(f.items(), requests);
    for (const request_t &r : f.requests)
        QCOMPARE(r.locker, QStringLiteral("L"));
}

void tst_lock_t::triggerWhenDisabledOrNoLocker()
{
    engine_fixture_t f;
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, {"L", "a", "other"},
         {{"up", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}});
    recording_log_t log;

    db.getRealtime()->setValue("L", "1");
    db.getRealtime()->setValue("other", "1");
    f.settle();
    QCOMPARE(log.count(kPrefix + QStringLiteral("Lock function disable"), 6), 2);
    QCOMPARE(log.records().size(), 2);
    QCOMPARE(log.records().at(0).function, QStringLiteral("onRealtimeChangeItem"));

    engine.start(true);
    log.clear();
    db.getRealtime()->setValue("other", "0");
    f.advance(kPause);
    QVERIFY(log.records().isEmpty());

    // A locker whose value has pairs only on the other side.
    db.getRealtime()->setValue("L", "0");
    f.settle();
    QCOMPARE(
        log.count(
            kPrefix + QStringLiteral("item locker name of L (L) not have command last item value associated ... "), 3),
        1);
    f.advance(kPause);
    QVERIFY(f.requests.isEmpty());
}

void tst_lock_t::lockerMissingFromStores()
{
    engine_fixture_t f;
    fill(f.db, {"a"}, {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "ghost"}, {"f", "a"}}, {{"f", "1"}})}});
    f.engine.start(true);
    QCOMPARE(f.engine.getLockMapOn().keys(), QStringList{"ghost"});
    recording_log_t log;

    Q_EMIT f.db.getRealtime()->onRealtimeChangeItem(QJsonObject(), QStringLiteral("ghost"));
    f.settle();
    QCOMPARE(
        log.count(kPrefix + QStringLiteral("Value item locker (ghost) is not a integer ... error conversion... "), 2),
        1);
    f.advance(kPause);
    QVERIFY(f.requests.isEmpty());
}

void tst_lock_t::missingItemCostsNoPause()
{
    engine_fixture_t f;
    fill(f.db, {"L", "a", "c"},
         {{"e",
           element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"1", "a"}, {"2", "gone"}, {"3", "c"}},
                   {{"1", "x"}, {"2", "y"}, {"3", "z"}})}});
    f.engine.start(true);
    recording_log_t log;

    f.db.getRealtime()->setValue("L", "1");
    QVERIFY(f.runOut());
    QCOMPARE(f.items(), (QStringList{"a=x", "c=z"}));
    // The missing item takes no pause of its own: c follows a after one.
    QCOMPARE(f.requests.at(0).at(), 0);
    QCOMPARE(f.requests.at(1).at(), kPause);
    QCOMPARE(log.count(kPrefix + QStringLiteral("Item gone not found in persistent database"), 2), 1);
    QCOMPARE(log.count(kPrefix + QStringLiteral(" set item: name of a (a) value: x"), 4), 1);
    QVERIFY(f.engine.isIdle());
}

void tst_lock_t::requestsArePaced()
{
    engine_fixture_t f;
    fill(f.db, {"L", "a", "b", "c"},
         {{"e",
           element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"1", "a"}, {"2", "b"}, {"3", "c"}},
                   {{"1", "1"}, {"2", "1"}, {"3", "1"}})}});
    f.engine.start(true);
    f.advanceTo(10);
    f.db.getRealtime()->setValue("L", "1");
    f.advanceTo(10 + kPause - 1);
    QCOMPARE(f.requests.size(), 1);
    // The pause follows each request: the next one comes when it is over, no sooner, no later.
    f.advanceTo(10 + kPause);
    QCOMPARE(f.requests.size(), 2);
    QVERIFY(f.runOut());
    QCOMPARE(f.requests.size(), 3);
    QCOMPARE(f.requests.at(0).atUs, 10'000);
    QCOMPARE(f.requests.at(1).atUs, (10 + kPause) * 1000);
    QCOMPARE(f.requests.at(2).atUs, (10 + 2 * kPause) * 1000);
    // The run ends one pause after its last request.
    QCOMPARE(f.now(), 10 + 3 * kPause);
}

void tst_lock_t::chainedLockerRunsInsidePause()
{
    engine_fixture_t f;
    fill(f.db, {"L1", "L2", "a", "b"},
         {{"e1",
           element(kFlagLock | kFlagOnMap, {{"lock_ui", "L1"}, {"1", "L2"}, {"2", "a"}}, {{"1", "1"}, {"2", "1"}})},
          {"e2", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L2"}, {"1", "b"}}, {{"1", "1"}})}});
    f.engine.start(true);
    // The host carries the requests out, so L1's request for L2 wakes L2's lock.
    f.carryOut();

    f.db.getRealtime()->setValue("L1", "1");
    QVERIFY(f.runOut());
    QCOMPARE(f.items(), (QStringList{"L2=1", "b=1", "a=1"}));
    QCOMPARE(f.requests.at(1).locker, QStringLiteral("L2"));
    QCOMPARE(f.requests.at(2).locker, QStringLiteral("L1"));
    // L2 runs inside L1's pause; L1 goes on when L2's run ends, one pause after b.
    QCOMPARE(f.requests.at(0).at(), 0);
    QCOMPARE(f.requests.at(1).at(), 0);
    QCOMPARE(f.requests.at(2).at(), kPause);
}

void tst_lock_t::burstOfReportsGivesOneRebuild()
{
    database_t db;
    fill(db, {}, {});
    lock_t engine(&db);
    engine.setReloadInterval(kShortReload);
    engine.start(true);
    recording_log_t log;
    const QString reload = kPrefix + QStringLiteral("Reload lock engine ...");

    QElapsedTimer clock;
    clock.start();
    Q_EMIT db.getRealtime()->onRealtimeChangeDatabase(QJsonObject());
    QTest::qWait(kShortReload / 4);
    Q_EMIT db.getRealtime()->onRealtimeChangeItems(QJsonObject());
    QTest::qWait(kShortReload / 4);
    Q_EMIT db.getPersistent()->onPersistentChangeDatabase(QJsonObject());
    QTest::qWait(kShortReload / 4);
    Q_EMIT db.getPersistent()->onPersistentChangeElements(QJsonObject());
    QTest::qWait(kShortReload / 4);
    db.getPersistent()->setElement("e", element(kFlagLock, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}}));
    const qint64 lastReport = clock.elapsed();
    db.getRealtime()->setValue("nothing", "1");

    QTRY_COMPARE_WITH_TIMEOUT(log.count(reload, 4), 1, 5000);
    QVERIFY(clock.elapsed() - lastReport >= kShortReload - 10);
    QCOMPARE(engine.getLockMapOff().keys(), QStringList{"L"});
    QTest::qWait(kShortReload);
    QCOMPARE(log.count(reload), 1);

    const QStringList expected = {
        kPrefix + " - Local persistent items updated -", kPrefix + " - Local persistent items updated -",
        kPrefix + " - Local persistent database updated -", kPrefix + " - Local persistent elements updated -",
        kPrefix + " - Local persistent elements updated -"};
    QCOMPARE(log.messages(6), expected);
    const QStringList functions = {"onRealtimeChangeDatabase", "onRealtimeChangeItems", "onPersistentChangeDatabase",
                                   "onPersistentChangeElements", "onPersistentChangeElement"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(log.records().at(i).function, functions.at(i));
    QCOMPARE(log.records().at(5).function, QStringLiteral("operator()"));

    // A single realtime item schedules nothing.
    log.clear();
    db.getRealtime()->items()->replace({{"x", "0"}});
    db.getRealtime()->setValue("x", "1");
    QTest::qWait(kShortReload * 3 / 2);
    QCOMPARE(log.count(reload), 0);
    QVERIFY(engine.isIdle());
}

void tst_lock_t::reportsWhileDisabled()
{
    database_t db;
    lock_t engine(&db);
    engine.setReloadInterval(kShortReload);
    recording_log_t log;
    Q_EMIT db.getPersistent()->onPersistentChangeElements(QJsonObject());
    QTRY_COMPARE(log.count(kPrefix + QStringLiteral("Lock function disable"), 6), 1);
    // A report during the disabled phase is dropped and not saved up: no timer runs, and one and a
    // half intervals later there is still no rebuild.
    QVERIFY(engine.isIdle());
    QTest::qWait(kShortReload * 3 / 2);
    QCOMPARE(log.count(kPrefix + QStringLiteral("Reload lock engine ...")), 0);
}

void tst_lock_t::rebuildScheduledBeforeDisableStillRuns()
{
    database_t db;
    lock_t engine(&db);
    engine.setReloadInterval(kShortReload);
    engine.start(true);
    recording_log_t log;
    Q_EMIT db.getPersistent()->onPersistentChangeDatabase(QJsonObject());
    QTRY_VERIFY(!engine.isIdle());
    engine.setEnabled(false);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(kPrefix + QStringLiteral("Reload lock engine ..."), 4), 1, 5000);
    QTRY_VERIFY(engine.isIdle());
}

void tst_lock_t::noDeliveryAfterDestruction()
{
    database_t db;
    fill(db, {"L", "a"}, {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}});
    auto engine = std::make_unique<lock_t>(&db);
    engine->setReloadInterval(kShortReload);
    engine->start(true);
    // Queued deliveries and a pending rebuild for an engine that then goes away.
    db.getRealtime()->setValue("L", "1");
    Q_EMIT db.getPersistent()->onPersistentChangeElements(QJsonObject());
    // Destroyed with a change, a report and perhaps a rebuild still to be handled, without a turn
    // of the event loop in between.
    engine.reset();
    // disconnect() returns false when there was nothing to disconnect, so these two lines show
    // that the engine left no connection behind on either store.
    QVERIFY(!QObject::disconnect(db.getRealtime(), nullptr, nullptr, nullptr));
    QVERIFY(!QObject::disconnect(db.getPersistent(), nullptr, nullptr, nullptr));
    db.getRealtime()->setValue("L", "0");
    // Gives queued deliveries and a forgotten timer the time to run; the test passes if nothing
    // reaches the destroyed engine.
    QTest::qWait(kShortReload * 3 / 2);
}

void tst_lock_t::slotsRunOnEngineThread()
{
    database_t db;
    fill(db, {"L", "a"}, {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}});
    worker_thread worker;
    lock_t *engine = nullptr;
    std::mutex seenMutex;
    QList<QThread *> seenOn;
    // The engine is created on the worker, because a QObject belongs to the thread that constructs
    // it and its queued slots run there.
    worker.call([&] {
        engine = new lock_t(&db);
        engine->start(true);
        // A direct connection runs the slot on the thread that emits, so the recorded thread is
        // the engine's own. A queued one would only show where the receiver lives.
        connect(
            engine, &lock_t::execFromLockFunction, engine,
            [&] {
                // The list is filled on the worker and read on the test's thread, so both sides
                // take the mutex.
                const std::lock_guard<std::mutex> lock(seenMutex);
                seenOn.append(QThread::currentThread());
            },
            Qt::DirectConnection);
    });
    QVERIFY(engine);
    QCOMPARE(engine->thread(), worker.thread());
    // Written from the test's thread, while the engine lives on the worker: the change has to
    // cross over before the lock runs.
    db.getRealtime()->setValue("L", "1");
    const auto seen = [&] {
        const std::lock_guard<std::mutex> lock(seenMutex);
        return seenOn;
    };
    QTRY_COMPARE(seen().size(), 1);
    QCOMPARE(seen().first(), worker.thread());
    const auto idle = [&] {
        bool result = false;
        // isIdle() is asked on the engine's own thread, where its runs are handled.
        worker.call([&] { result = engine->isIdle(); });
        return result;
    };
    QTRY_VERIFY(idle());
    // Deleted on its own thread and before the worker ends, so no slot can be running on it at
    // that moment.
    worker.call([engine] { delete engine; });
}

// Build k of element e maps L's lock to one of three items, each with its own
// value; a pair read half from one build and half from another names an item
// with another item's value.
void tst_lock_t::requestsStayConsistentWhileStoresChange()
{
    const QStringList items{"a", "b", "c"};
    const QStringList values{"1", "2", "3"};
    const auto build = [&](int k) {
        return element_list{
            {"e",
             element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", items.at(k % 3)}}, {{"f", values.at(k % 3)}})}};
    };
    database_t db;
    fill(db, {"L", "a", "b", "c"}, build(0));
    lock_t engine(&db);
    // The stores' reports schedule a rebuild too, which the engine must be past to be idle.
    engine.setReloadInterval(kShortReload);
    engine.start(true);

    std::atomic<int> current{0};
    std::atomic<int> rebuiltFrom{0};
    QStringList faults;
    int requests = 0;
    connect(&engine, &lock_t::execFromLockFunction, this,
            [&](const QString &locker, const QString &item, const QString &value) {
                ++requests;
                const int k = current.load();
                const QString pair = item + QLatin1Char('=') + value;
                const QString now = items.at(k % 3) + QLatin1Char('=') + values.at(k % 3);
                const QString before = items.at((k + 2) % 3) + QLatin1Char('=') + values.at((k + 2) % 3);
                if (locker != QLatin1String("L") || !db.getPersistent()->items()->list(item)
                    || (pair != now && pair != before))
                    faults.append(QStringLiteral("%1 in build %2").arg(pair).arg(k));
            });
    // The engine's thread rebuilds often, also inside the engine's request pauses.
    QTimer rebuild;
    connect(&rebuild, &QTimer::timeout, &engine, [&] {
        const int k = current.load();
        engine.updateMap();
        rebuiltFrom.store(k);
    });
    rebuild.start(5);

    std::atomic<bool> done{false};
    // Texts made before the writer starts; see enginesDestroyedWithReportsQueued.
    const QString locker = QStringLiteral("L");
    QStringList numbers;
    for (int i = 0; i < 100; ++i)
        numbers.append(QString::number(i));
    std::thread writer([&] {
        QElapsedTimer clock;
        clock.start();
        // A count of writes and of builds rather than a time, which a loaded machine would fill with fewer;
        // the time only ends an engine that stopped rebuilding.
        for (int i = 0; (i < 500 || current.load() <= 10) && clock.elapsed() < 30000; ++i) {
            db.getRealtime()->setValue(items.at(i % 3), numbers.at(i % 100));
            if (i % 25 == 0)
                db.getRealtime()->setValue(locker, numbers.at(1 - (i / 25) % 2));
            // A new build only once the engine has rebuilt from the last one, so
            // its maps hold the current or the previous build.
            const int k = current.load();
            if (rebuiltFrom.load() == k) {
                db.getPersistent()->replaceElements(build(k + 1));
                current.store(k + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done.store(true);
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    writer.join();
    rebuild.stop();
    QTRY_VERIFY_WITH_TIMEOUT(engine.isIdle(), 10000);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(", ")));
    QVERIFY(requests > 0);
    QVERIFY(current.load() > 10);
}

// Reports still queued when an engine goes are dropped, never delivered to it.
// (The writers use texts made before they start: Debian's Qt releases the copies
// queued with a report inside the library, where ThreadSanitizer cannot see the
// count, so a text freed there after the writer dropped its own reference would
// be reported.)
void tst_lock_t::enginesDestroyedWithReportsQueued()
{
#ifdef __SANITIZE_THREAD__
    // Disconnecting while another thread emits frees Qt's connection lists under Qt's own futex lock.
    QSKIP("Qt's connection bookkeeping is invisible to ThreadSanitizer; runs in the plain and AddressSanitizer builds");
#endif
    database_t db;
    fill(db, {"L", "a"}, {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})}});
    std::atomic<bool> stop{false};
    const QString a = QStringLiteral("a");
    const QString locker = QStringLiteral("L");
    QStringList numbers;
    for (int i = 0; i < 100; ++i)
        numbers.append(QString::number(i));
    std::thread writer([&] {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; !stop.load(); ++i) {
            // Changes an item that is governed but no locker, to keep a steady stream of reports
            // queued for whichever engine is alive.
            db.getRealtime()->setValue(a, numbers.at(i % 100));
            // Lockers change below the engine's pace of one request per 50 ms: a faster
            // stream nests handler inside handler without bound.
            db.getRealtime()->setValue(locker, numbers.at((clock.elapsed() / 60) % 2));
            // Each tenth step also replaces the element, so reports about both stores can be
            // waiting when an engine goes.
            if (i % 10 == 0)
                db.getPersistent()->replaceElements(
                    {{"e",
                      element(kFlagLock | kFlagOnMap, {{"lock_ui", locker}, {"f", a}}, {{"f", numbers.at(i % 100)}})}});
            std::this_thread::yield();
        }
    });
    // The engines that exist at present, kept by address. An address can be used again for a later
    // engine, which is why it is removed on destruction and entered anew on creation.
    std::set<const lock_t *> alive;
    int strays = 0;
    for (int round = 0; round < 40; ++round) {
        auto *engine = new lock_t(&db);
        alive.insert(engine);
        connect(engine, &lock_t::execFromLockFunction, this, [&, engine] {
            // Counts requests that arrive although the engine they come from is no longer in the
            // set. The pointer is only compared and not followed.
            if (!alive.count(engine))
                ++strays;
        });
        connect(engine, &QObject::destroyed, this, [&, engine] { alive.erase(engine); });
        engine->start(true);
        // Lets the engine live for 5 ms with the event loop running, enough to start a run and too
        // short to finish with all that is queued.
        QTest::qWait(5);
        // Odd rounds delete at once and even rounds leave it to the event loop, where more reports
        // can be delivered before the deletion.
        if (round % 2)
            delete engine;
        else
            engine->deleteLater();
    }
    // The writer uses the database and the texts of this function, so it is stopped and joined
    // before any of them goes out of scope.
    stop.store(true);
    writer.join();
    // The database must outlive every engine: wait for the deferred deletions.
    QTRY_VERIFY_WITH_TIMEOUT(alive.empty(), 10000);
    QCOMPARE(strays, 0);
}

void tst_lock_t::destroyedFromARequest_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("deleteLater() from a slot") << "deleteLater";
    QTest::newRow("delete from a directly connected slot") << "delete";
    QTest::newRow("its parent deleted from a directly connected slot") << "parent";
}

// No handler waits any more, so nothing is left running on a freed engine: the
// request that deletes it is its last.
void tst_lock_t::destroyedFromARequest()
{
    QFETCH(QString, how);
    database_t db;
    fill(
        db, {"L", "a", "b"},
        {{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"1", "a"}, {"2", "b"}}, {{"1", "1"}, {"2", "1"}})}});
    timing::simulated_clock_t clock;
    auto *parent = new QObject;
    auto *engine = new lock_t(&db, clock, parent);
    engine->start(true);
    QStringList seen;
    bool destroyed = false;
    connect(engine, &QObject::destroyed, this, [&] { destroyed = true; });
    connect(
        engine, &lock_t::execFromLockFunction, this,
        [&](const QString &, const QString &item, const QString &) {
            seen.append(item);
            if (how == QLatin1String("deleteLater"))
                engine->deleteLater();
            else if (how == QLatin1String("delete"))
                delete engine;
            else
                delete parent;
        },
        Qt::DirectConnection);
    db.getRealtime()->setValue("L", "1");
    QTRY_VERIFY(destroyed);
    // Past the time of the second request: nothing is left to send it.
    clock.advance(3 * kPause);
    engine_fixture_t::settle();
    QCOMPARE(seen, QStringList{"a"});
    QCOMPARE(clock.armed(), 0);
    if (how != QLatin1String("parent"))
        delete parent;
}

void tst_lock_t::describeElement_data()
{
    QTest::addColumn<element_list>("elements");
    QTest::addColumn<bool>("takesPart");
    QTest::addColumn<bool>("onMap");
    QTest::addColumn<bool>("hasLocker");
    QTest::addColumn<QString>("locker");
    QTest::addColumn<pair_list>("pairs");
    QTest::addColumn<QStringList>("keysWithoutFunction");

    using elements = element_list;
    QTest::newRow("unknown element") << elements() << false << false << false << QString() << pair_list()
                                     << QStringList();
    // All fields stay at their defaults, also the one for the on map, although that flag is set:
    // without flag 64 the element isn't looked at further.
    QTest::newRow("without flag 64 nothing is read")
        << elements{{"e", element(kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}, {"g", "1"}})}} << false
        << false << false << QString() << pair_list() << QStringList();
    // Key g has no function, yet the list of such keys is empty: when the locker is missing, the
    // pairs aren't examined any more.
    QTest::newRow("flag 64 without locker")
        << elements{{"e", element(kFlagLock | kFlagOnMap, {{"f", "a"}}, {{"f", "1"}, {"g", "1"}})}} << true << true
        << false << QString() << pair_list() << QStringList();
    // Only m is in both maps and gives a pair. The keys b and z have a value but no function, and
    // they are listed in key order, not as written.
    QTest::newRow("keys without function, in key order")
        << elements{{"e", element(kFlagLock, {{"lock_ui", "L"}, {"m", "im"}}, {{"z", "1"}, {"m", "2"}, {"b", "3"}})}}
        << true << false << true << "L" << pair_list{{"im", "2"}} << QStringList{"b", "z"};
    QTest::newRow("lock_ui key is a pair on the locker")
        << elements{{"e", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}}, {{"lock_ui", "0"}})}} << true << true
        << true << "L" << pair_list{{"L", "0"}} << QStringList();
    // An empty text is a valid locker name for the build, so a caller has to ask hasLocker and
    // can't tell from an empty idLocker.
    QTest::newRow("empty locker text is a locker")
        << elements{{"e", element(kFlagLock, {{"lock_ui", ""}, {"f", "a"}}, {{"f", "1"}})}} << true << false << true
        << "" << pair_list{{"a", "1"}} << QStringList();
}

void tst_lock_t::describeElement()
{
    QFETCH(element_list, elements);
    QFETCH(bool, takesPart);
    QFETCH(bool, onMap);
    QFETCH(bool, hasLocker);
    QFETCH(QString, locker);
    QFETCH(pair_list, pairs);
    QFETCH(QStringList, keysWithoutFunction);

    database_t db;
    fill(db, {}, elements);
    lock_t engine(&db);
    recording_log_t log;
    // The engine was never started. A description reads the element from the database at the time
    // of the call and needs neither the maps nor an enabled engine.
    const lock_t::element_lock_t described = engine.describeElement(QStringLiteral("e"));
    QCOMPARE(described.idElement, QStringLiteral("e"));
    QCOMPARE(described.takesPart, takesPart);
    QCOMPARE(described.onMap, onMap);
    QCOMPARE(described.hasLocker, hasLocker);
    QCOMPARE(described.idLocker, locker);
    QCOMPARE(described.pairs, pairs);
    QCOMPARE(described.keysWithoutFunction, keysWithoutFunction);
    // A description is silent; only the build reports a missing locker.
    QVERIFY(log.records().isEmpty());
}

// Random installations built one after another on one engine (so each build
// starts from the previous one's maps) against the rules written out plainly.
namespace {

// The maps that the build rules give for the database's elements, built the
// plain way.
std::pair<lock_map, lock_map> expectedMaps(const database_t &db)
{
    lock_map on;
    lock_map off;
    QList<QString> ids;
    QMap<QString, QList<QString>> byType;
    // Only the id list is used. It has the order of the elements, which the expected maps depend
    // on when several elements name one locker.
    db.getPersistent()->elements()->getElements(byType, ids);
    for (const QString &id : std::as_const(ids)) {
        const element_data d = db.getPersistent()->elements()->list(id)->getData();
        if (!(d.flags & kFlagLock) || !d.function_map.contains("lock_ui"))
            continue;
        pair_list pairs;
        for (auto it = d.lock_ui_map.constBegin(); it != d.lock_ui_map.constEnd(); ++it)
            if (d.function_map.contains(it.key()))
                pairs.append({d.function_map.value(it.key()).toString(), it.value().toString()});
        // The test for emptiness comes before the access by key, because that access creates the
        // entry; a locker without pairs would otherwise appear with an empty list.
        if (!pairs.isEmpty())
            ((d.flags & kFlagOnMap) ? on : off)[d.function_map.value("lock_ui").toString()].append(pairs);
    }
    return {on, off};
}

// Copies that share no text with the original.
pair_list deepCopy(const pair_list &pairs)
{
    // Copying a Qt container shares its data. Building each text from its characters gives
    // separate memory, so a change made in place to the original can't reach the copy as well.
    pair_list result;
    for (const auto &[item, value] : pairs)
        result.append({QString(item.constData(), item.size()), QString(value.constData(), value.size())});
    return result;
}

lock_map deepCopy(const lock_map &map)
{
    lock_map result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        result.insert(QString(it.key().constData(), it.key().size()), deepCopy(it.value()));
    return result;
}

} // namespace

void tst_lock_t::rebuildsOfRandomInstallations()
{
    // "lock_ui" is among the keys so that lockers which lock themselves turn up too, and "zz"
    // sorts behind it, so pairs occur on both sides of that key.
    const QStringList keys{"a", "b", "c", "lock_ui", "zz"};
    const QStringList lockers{"L1", "L2", "L3", ""};
    // Two entries carry the extra bits 1 and 2, which the build has to ignore, and two lack flag
    // 64, so their elements must not appear.
    const QList<quint32> flags{0,          kFlagLock,     kFlagLock | kFlagOnMap,
                               kFlagOnMap, kFlagLock | 1, kFlagLock | kFlagOnMap | 2};
    // A fixed seed makes the rounds the same in each execution, so a failure can be repeated.
    QRandomGenerator random(20261223);
    const auto anyValue = [&]() -> QVariant {
        // One in four values is an integer from -2 to 2, as the upper bound is excluded, one in
        // four a bool, and the others are the texts v0 to v3. Few distinct values make equal pairs
        // likely.
        switch (random.bounded(4)) {
        case 0:
            return int(random.bounded(-2, 3));
        case 1:
            return random.bounded(2) == 1;
        default:
            return QStringLiteral("v%1").arg(random.bounded(4));
        }
    };
    const auto anyElement = [&]() -> std::pair<QString, element_data> {
        QMap<QString, QVariant> functions;
        QMap<QString, QVariant> lockValues;
        for (const QString &key : keys) {
            // Each key enters each of the two maps with a chance of two in three, independently,
            // so shared keys, keys on one side only and missing lockers all occur.
            if (random.bounded(3) != 0)
                functions.insert(
                    key, key == QLatin1String("lock_ui") ? QVariant(lockers.at(random.bounded(4))) : anyValue());
            if (random.bounded(3) != 0)
                lockValues.insert(key, anyValue());
        }
        // There are only ten ids, so the list may hold the same id more than once.
        return {QStringLiteral("e%1").arg(random.bounded(10)),
                element(flags.at(random.bounded(int(flags.size()))), functions, lockValues)};
    };
    database_t db;
    lock_t engine(&db);
    element_list elements;
    for (int round = 0; round < 3000; ++round) {
        // Most rounds change a few elements and keep the rest, texts and all,
        // as a rebuild after a small change of a large installation sees them.
        if (random.bounded(4) == 0) {
            // About one round in four starts over with up to seven elements; the others make up to
            // two changes to what is there, possibly none.
            elements.clear();
            for (int e = int(random.bounded(8)); e > 0; --e)
                elements.append(anyElement());
        } else {
            for (int change = int(random.bounded(3)); change > 0; --change) {
                // An empty list is dealt with first, because a random position needs at least one
                // element. Position 0 is still right for inserting; removing and replacing check
                // for emptiness themselves.
                const qsizetype at = elements.isEmpty() ? 0 : qsizetype(random.bounded(int(elements.size())));
                switch (random.bounded(3)) {
                case 0:
                    elements.insert(at, anyElement());
                    break;
                case 1:
                    if (!elements.isEmpty())
                        elements.remove(at);
                    break;
                default:
                    // Keeps the id and changes only the content, as an edited element does.
                    if (!elements.isEmpty())
                        elements[at].second = anyElement().second;
                }
            }
        }
        fill(db, {}, elements);

        // A reader that holds a map or a list across the rebuild keeps what it read.
        const lock_map heldMap = random.bounded(4) == 0 ? engine.getLockMapOn() : lock_map();
        const pair_list heldList = engine.getLockMapOff().value(lockers.at(random.bounded(3)));
        // Taken before the rebuild. Comparing with an ordinary copy would prove little, since it
        // shares its data with the held map.
        const lock_map heldMapContent = deepCopy(heldMap);
        const pair_list heldListContent = deepCopy(heldList);

        engine.updateMap();

        // The engine was never started here. updateMap() builds the maps whether or not the engine
        // is enabled.
        const auto [expectedOn, expectedOff] = expectedMaps(db);
        QCOMPARE(engine.getLockMapOn(), expectedOn);
        QCOMPARE(engine.getLockMapOff(), expectedOff);
        QCOMPARE(heldMap, heldMapContent);
        QCOMPARE(heldList, heldListContent);
    }
}

void tst_lock_t::descriptionsFollowTheBuild()
{
    database_t db;
    fill(db, {},
         {{"b", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "x"}}, {{"f", "1"}})},
          {"a", element(kFlagLock, {{"lock_ui", "L"}, {"f", "y"}}, {{"f", "0"}})},
          {"c", element(kFlagLock | kFlagOnMap, {{"lock_ui", "M"}, {"f", "x"}, {"g", "y"}}, {{"g", "1"}, {"f", "2"}})},
          {"d", element(kFlagLock, {{"f", "x"}}, {{"f", "1"}})}});
    lock_t engine(&db);
    engine.start(true);
    const QList<lock_t::element_lock_t> described = engine.describeElements();
    QStringList ids;
    lock_map on;
    lock_map off;
    for (const lock_t::element_lock_t &e : described) {
        ids.append(e.idElement);
        // Element d has no locker and so no pairs; it is described but adds nothing to the maps
        // put together here.
        if (!e.pairs.isEmpty())
            (e.onMap ? on : off)[e.idLocker].append(e.pairs);
    }
    // The order is that of the elements, b before a, and not alphabetical. The comparison of the
    // maps depends on it, as pairs are appended in this order.
    QCOMPARE(ids, (QStringList{"b", "a", "c", "d"}));
    QCOMPARE(on, engine.getLockMapOn());
    QCOMPARE(off, engine.getLockMapOff());
    // Without a database there is nothing to describe, and the result is an empty list.
    QVERIFY(lock_t(nullptr).describeElements().isEmpty());
}

void tst_lock_t::sideForValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<lock_t::lock_side_t>("side");

    // The border lies between 0 and 1: whatever is above 0 is on, and 0 itself and negative
    // numbers are off.
    QTest::newRow("one is on") << "1" << lock_t::lock_side_t::on;
    QTest::newRow("large is on") << "255" << lock_t::lock_side_t::on;
    QTest::newRow("zero is off") << "0" << lock_t::lock_side_t::off;
    QTest::newRow("negative is off") << "-4" << lock_t::lock_side_t::off;
    QTest::newRow("fraction is no integer") << "0.5" << lock_t::lock_side_t::none;
    QTest::newRow("letters are no integer") << "on" << lock_t::lock_side_t::none;
    // No integer means no side, which is different from off: with off the engine would send the
    // off map's requests.
    QTest::newRow("empty is no integer") << "" << lock_t::lock_side_t::none;
}

void tst_lock_t::sideForValue()
{
    QFETCH(QString, value);
    QFETCH(lock_t::lock_side_t, side);
    QCOMPARE(lock_t::sideForValue(value), side);
}

void tst_lock_t::newestValueWins_data()
{
    QTest::addColumn<fixture_t>("installation");
    QTest::addColumn<value_map>("initial");
    QTest::addColumn<change_list>("changes");
    // "locker:item=value" in order; not compared when the row gives none.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<value_map>("final");
    QTest::addColumn<QString>("cycle");
    // Longest time from the last change to the last request; negative: not checked.
    QTest::addColumn<int>("settleMs");

    // The governed items start at 50, a value on neither side, so reaching 0 or 100 proves that a
    // request was carried out.
    const value_map fifty{{"i1", "50"}, {"i2", "50"}, {"i3", "50"}};
    // i1=0 goes out at once. The change at 20 ms arrives in the pause, so the run begins again
    // with the off side from i1 and not from i2; otherwise i1 would keep the value of a lock that
    // is over.
    QTest::newRow("1 then 0 at 20 ms: the lock restarts with 0")
        << governed(3) << fifty << change_list{{0, "L", "1"}, {20, "L", "0"}}
        << QStringList{"L:i1=0", "L:i1=100", "L:i2=100", "L:i3=100"}
        << value_map{{"i1", "100"}, {"i2", "100"}, {"i3", "100"}} << QString() << -1;
    // L starts at 1 here, so that writing 0 is a change.
    QTest::newRow("0 then 1 at 20 ms: the lock restarts with 1")
        << governed(3) << value_map{{"L", "1"}, {"i1", "50"}, {"i2", "50"}, {"i3", "50"}}
        << change_list{{0, "L", "0"}, {20, "L", "1"}} << QStringList{"L:i1=100", "L:i1=0", "L:i2=0", "L:i3=0"}
        << value_map{{"i1", "0"}, {"i2", "0"}, {"i3", "0"}} << QString() << -1;

    // The changes run from 0 to 195 ms. The last one has the odd index 39 and writes 0, so the off
    // side's 100 is the final value.
    change_list flapping;
    for (int i = 0; i < 40; ++i)
        flapping.append({5 * i, "L", i % 2 ? "0" : "1"});
    // Which requests go out on the way depends on timing, so none are listed. From the last change
    // on, three requests with their pauses take up to 150 ms, and 100 ms are added for a busy
    // machine.
    QTest::newRow("40 changes 5 ms apart settle at the last value")
        << governed(3) << fifty << flapping << QStringList() << value_map{{"i1", "100"}, {"i2", "100"}, {"i3", "100"}}
        << QString() << 3 * 50 + 100;

    const fixture_t chain{
        {"L1", "L2", "a", "b"},
        {{"e1",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "L1"}, {"1", "L2"}, {"2", "a"}}, {{"1", "1"}, {"2", "1"}})},
         {"e2", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L2"}, {"1", "b"}}, {{"1", "1"}})}}};
    QTest::newRow("a chained locker still runs inside the pause")
        << chain << value_map() << change_list{{0, "L1", "1"}} << QStringList{"L1:L2=1", "L2:b=1", "L1:a=1"}
        << value_map{{"L2", "1"}, {"a", "1"}, {"b", "1"}} << QString() << -1;

    // Sets its own locker back on either side: without a guard it never ends.
    const fixture_t self{
        {"L", "lamp"},
        {{"on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"l", "lamp"}}, {{"l", "1"}, {"lock_ui", "0"}})},
         {"off", element(kFlagLock, {{"lock_ui", "L"}, {"l", "lamp"}}, {{"l", "0"}, {"lock_ui", "1"}})}}};
    // Key "l" sorts before "lock_ui", so the lamp is switched first. The request for L itself is
    // then refused, because L is the locker whose run sends it, and L stays at 1.
    QTest::newRow("self-lock") << self << value_map() << change_list{{0, "L", "1"}} << QStringList{"L:lamp=1"}
                               << value_map{{"L", "1"}, {"lamp", "1"}} << QStringLiteral("L -> L, request of L") << -1;
    const fixture_t two{
        {"a", "b"},
        {{"a_sets_b", element(kFlagLock | kFlagOnMap, {{"lock_ui", "a"}, {"1", "b"}}, {{"1", "1"}})},
         {"b_clears_a", element(kFlagLock | kFlagOnMap, {{"lock_ui", "b"}, {"1", "a"}}, {{"1", "0"}})}}};
    // a sets b, and b's run, which a caused, would clear a. That request is refused, so both keep
    // the value 1 and only a's request is seen.
    QTest::newRow("two-locker cycle") << two << value_map() << change_list{{0, "a", "1"}} << QStringList{"a:b=1"}
                                      << value_map{{"a", "1"}, {"b", "1"}}
                                      << QStringLiteral("a -> b -> a, request of a") << -1;
    const fixture_t three{
        {"a", "b", "c", "lamp"},
        {{"a_sets_b",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "a"}, {"1", "b"}, {"2", "lamp"}}, {{"1", "1"}, {"2", "1"}})},
         {"b_sets_c", element(kFlagLock | kFlagOnMap, {{"lock_ui", "b"}, {"1", "c"}}, {{"1", "1"}})},
         {"c_clears_a", element(kFlagLock | kFlagOnMap, {{"lock_ui", "c"}, {"1", "a"}}, {{"1", "0"}})}}};
    // Only the request that closes the circle is dropped. The runs of c and b end after it, and a
    // goes on with its second pair, the lamp.
    QTest::newRow("three-locker cycle: the outer lock goes on after it")
        << three << value_map() << change_list{{0, "a", "1"}} << QStringList{"a:b=1", "b:c=1", "a:lamp=1"}
        << value_map{{"a", "1"}, {"b", "1"}, {"c", "1"}, {"lamp", "1"}}
        << QStringLiteral("a -> b -> c -> a, request of a") << -1;
}

void tst_lock_t::newestValueWins()
{
    QFETCH(fixture_t, installation);
    QFETCH(value_map, initial);
    QFETCH(change_list, changes);
    QFETCH(QStringList, requests);
    QFETCH(value_map, final);
    QFETCH(QString, cycle);
    QFETCH(int, settleMs);

    engine_fixture_t f;
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, installation.items, installation.elements);
    // Silently: the engine already listens, and these are no changes.
    for (auto it = initial.constBegin(); it != initial.constEnd(); ++it)
        db.getRealtime()->items()->list(it.key())->setValue(it.value());
    engine.start(true);
    recording_log_t log;
    // Carries the requests out as a host does, so chained lockers and cycles wake.
    f.carryOut();

    qint64 lastChange = 0;
    for (const change_t &change : std::as_const(changes)) {
        f.advanceTo(change.at);
        db.getRealtime()->setValue(change.item, change.value);
        lastChange = f.now();
    }
    QVERIFY(f.runOut());
    QCOMPARE(valuesOf(db, final.keys()), final);
    QVERIFY(engine.isIdle());

    QStringList sent;
    QHash<QString, qint64> lastOfLocker;
    for (const request_t &r : std::as_const(f.requests)) {
        sent.append(r.locker + QLatin1Char(':') + r.item + QLatin1Char('=') + r.value);
        if (lastOfLocker.contains(r.locker))
            QVERIFY2(r.at() - lastOfLocker.value(r.locker) >= kPause, qPrintable(sent.join(QLatin1Char(' '))));
        lastOfLocker.insert(r.locker, r.at());
    }
    if (!requests.isEmpty())
        QCOMPARE(sent, requests);
    if (settleMs >= 0)
        QVERIFY2(
            f.requests.last().at() - lastChange <= settleMs,
            qPrintable(QStringLiteral("settled %1 ms after the last change").arg(f.requests.last().at() - lastChange)));
    const QStringList cycles = log.messages(2);
    if (cycle.isEmpty())
        QCOMPARE(cycles, QStringList());
    else
        QCOMPARE(cycles, QStringList{kPrefix + QStringLiteral("Lock cycle: ") + cycle + QStringLiteral(" not sent")});
    // A change of a running locker never nests a second run of it.
    QVERIFY(engine.peakHandlerDepth() <= 1 + int(lastOfLocker.size()));
}

void tst_lock_t::flappingLockerFromAnotherThread()
{
    const fixture_t installation = governed(20);
    database_t db;
    fill(db, installation.items, installation.elements);
    lock_t engine(&db);
    engine.start(true);
    connect(
        &engine, &lock_t::execFromLockFunction, &db,
        [&db](const QString &, const QString &item, const QString &value) { db.getRealtime()->setValue(item, value); });

    // Texts made before the writer starts; see enginesDestroyedWithReportsQueued.
    const QString locker = QStringLiteral("L");
    const QString values[] = {QStringLiteral("1"), QStringLiteral("0")};
    // More than a thousand changes, counted rather than timed: a loaded machine makes them slower, not fewer.
    constexpr int kChanges = 1001;
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i) {
            db.getRealtime()->setValue(locker, values[i % 2]);
            changes.store(i + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done.store(true);
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    writer.join();
    const QString last = values[(changes.load() - 1) % 2];
    const QString lockValue = last == values[0] ? QStringLiteral("0") : QStringLiteral("100");
    value_map expected;
    for (const QString &item : installation.items.mid(1))
        expected.insert(item, lockValue);
    // Twenty requests 50 ms apart settle the items: ten times that, and no less than 5 s.
    QTRY_COMPARE_WITH_TIMEOUT(valuesOf(db, expected.keys()), expected, 10 * 20 * 50);
    QTRY_VERIFY_WITH_TIMEOUT(engine.isIdle(), 10 * 20 * 50);
    QCOMPARE(changes.load(), kChanges);
    // A flapping locker only restarts its own run: no chain grows.
    QCOMPARE(engine.peakHandlerDepth(), 1);
}

void tst_lock_t::stoppedMidLock_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("setEnabled(false)") << "disable";
    QTest::newRow("start(false)") << "stop";
    QTest::newRow("start(true)") << "restart";
}

// From a slot of the first request: the lock sends nothing more.
void tst_lock_t::stoppedMidLock()
{
    QFETCH(QString, how);
    const fixture_t installation = governed(3);
    engine_fixture_t f;
    lock_t &engine = f.engine;
    fill(f.db, installation.items, installation.elements);
    engine.start(true);
    connect(&engine, &lock_t::execFromLockFunction, &f.db, [&] {
        if (how == QLatin1String("disable"))
            engine.setEnabled(false);
        else
            engine.start(how == QLatin1String("restart"));
    });
    f.db.getRealtime()->setValue("L", "1");
    f.settle();
    QCOMPARE(f.requests.size(), 1);
    QVERIFY(engine.isIdle());
    // Past the run's whole time: its other requests never come.
    f.advance(3 * kPause);
    QCOMPARE(f.items(), QStringList{"i1=0"});
    QVERIFY(engine.getRuns().isEmpty());
}

void tst_lock_t::changesWhileDisabledAreReported()
{
    engine_fixture_t f;
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, {"L", "M", "a", "other"},
         {{"l", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L"}, {"f", "a"}}, {{"f", "1"}})},
          {"m", element(kFlagLock, {{"lock_ui", "M"}, {"f", "a"}}, {{"f", "2"}})}});
    engine.start(true);
    recording_log_t log;
    engine.setEnabled(false);
    db.getRealtime()->setValue("M", "1");
    db.getRealtime()->setValue("other", "1");
    db.getRealtime()->setValue("L", "1");
    db.getRealtime()->setValue("M", "0");
    f.settle();
    QCOMPARE(log.count(kPrefix + QStringLiteral("Lock function disable"), 6), 4);

    engine.setEnabled(true);
    const QString missed = QStringLiteral(") changed while the lock function was disabled: its lock was not applied");
    QCOMPARE(log.messages(4),
             (QStringList{kPrefix + "Locker name of M (M" + missed, kPrefix + "Locker name of L (L" + missed}));
    QCOMPARE(log.records().last().function, QStringLiteral("setEnabled"));
    // Enabling sends nothing, and reports each locker once.
    f.advance(2 * kPause);
    QVERIFY(f.requests.isEmpty());
    engine.setEnabled(true);
    QCOMPARE(log.messages(4).size(), 2);
}

void tst_lock_t::applyLockRunsTheCurrentValue()
{
    const fixture_t installation = governed(2);
    engine_fixture_t f;
    lock_t &engine = f.engine;
    fill(f.db, installation.items, installation.elements);
    engine.start(true);
    // The value arrives without a change, as a read answer at start does.
    f.db.getRealtime()->items()->list("L")->setValue("1");
    engine.applyLock("i1");
    engine.applyLock("L");
    QVERIFY(f.runOut());
    QCOMPARE(f.items(), (QStringList{"i1=0", "i2=0"}));
    QVERIFY(engine.isIdle());

    // Queued through the meta-object, for a host on another thread.
    const qint64 queuedAt = f.now();
    QVERIFY(QMetaObject::invokeMethod(&engine, "applyLock", Qt::QueuedConnection, Q_ARG(QString, "L")));
    QVERIFY(f.runOut());
    QCOMPARE(f.requests.size(), 4);
    QCOMPARE(f.requests.at(2).at(), queuedAt);
    QCOMPARE(f.requests.at(3).at(), queuedAt + kPause);
}

void tst_lock_t::runsUnderWayAreShown()
{
    const fixture_t installation = governed(3);
    engine_fixture_t f;
    lock_t &engine = f.engine;
    fill(f.db, installation.items, installation.elements);
    engine.start(true);
    f.db.getRealtime()->setValue("L", "1");
    f.settle();
    QCOMPARE(f.requests.size(), 1);
    f.advance(20);
    const QList<lock_t::run_info_t> runs = engine.getRuns();
    QCOMPARE(runs.size(), 1);
    const lock_t::run_info_t &run = runs.first();
    QCOMPARE(run.idLocker, QStringLiteral("L"));
    QCOMPARE(run.value, QStringLiteral("1"));
    QCOMPARE(run.side, lock_t::lock_side_t::on);
    QCOMPARE(run.pairs, (pair_list{{"i1", "0"}, {"i2", "0"}, {"i3", "0"}}));
    QCOMPARE(run.position, 1);
    QCOMPARE(run.chain, QStringList{"L"});
    QVERIFY(run.waiter.isEmpty());
    // Times relative to the call: the next request one pause after the last.
    QCOMPARE(run.lastRequest, -20);
    QCOMPARE(run.due, kPause - 20);
    QVERIFY(f.runOut());
    QVERIFY(engine.isIdle());
    QVERIFY(engine.getRuns().isEmpty());
}

// A slot that waits for a thread reading the maps would wait forever if the
// engine held its mutex while it emits.
void tst_lock_t::slotWaitingOnAReaderDoesNotBlock()
{
    const fixture_t installation = governed(2);
    engine_fixture_t f;
    lock_t &engine = f.engine;
    fill(f.db, installation.items, installation.elements);
    engine.start(true);
    int read = 0;
    connect(
        &engine, &lock_t::execFromLockFunction, this,
        [&] {
            std::thread reader([&] { read += int(engine.getLockMapOn().size()); });
            reader.join();
        },
        Qt::DirectConnection);
    f.db.getRealtime()->setValue("L", "1");
    QVERIFY(f.runOut());
    QCOMPARE(read, 2);
}

// L0's requests set L1 on and off twelve times, each change one that L0
// caused: beyond ten in a second L1 stops, until a change from outside.
void tst_lock_t::restartsBeyondTheLimitStop()
{
    QMap<QString, QVariant> functions{{"lock_ui", "L0"}};
    QMap<QString, QVariant> values;
    for (int i = 0; i < 12; ++i) {
        const QString key = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        functions.insert(key, "L1");
        values.insert(key, i % 2 ? "0" : "1");
    }
    engine_fixture_t f;
    fill(f.db, {"P", "L0", "L1", "lamp"},
         {{"P", element(kFlagLock | kFlagOnMap, {{"lock_ui", "P"}, {"1", "L0"}}, {{"1", "0"}})},
          {"L0", element(kFlagLock | kFlagOnMap, functions, values)},
          {"L1_on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "L1"}, {"l", "lamp"}}, {{"l", "1"}})},
          {"L1_off", element(kFlagLock, {{"lock_ui", "L1"}, {"l", "lamp"}}, {{"l", "0"}})}});
    f.db.getRealtime()->items()->list("L0")->setValue("2");
    f.engine.start(true);
    recording_log_t log;
    // A host that writes L0 otherwise than asked: the change of L0 matches no
    // request, so the chains cannot tell that P's request caused it. Only such a
    // chain's restarts count towards the backstop.
    QObject::connect(&f.engine, &lock_t::execFromLockFunction, &f.db,
                     [&f](const QString &, const QString &item, const QString &value) {
                         f.db.getRealtime()->setValue(item, item == QLatin1String("L0") ? QStringLiteral("1") : value);
                     });

    f.db.getRealtime()->setValue("P", "1");
    QVERIFY(f.runOut());
    QCOMPARE(f.items().count(QStringLiteral("L1=0")), 6);
    // Twelve restarts 50 ms apart, all within the cause window: the last two are refused.
    QCOMPARE(f.requests.last().at(), 11 * kPause);
    QVERIFY(11 * kPause < lock_engine::lock_runs_t::kCauseWindow);
    QCOMPARE(f.items().count(QStringLiteral("lamp=1")) + f.items().count(QStringLiteral("lamp=0")), 10);
    QCOMPARE(log.messages(2),
             QStringList{kPrefix
                         + QStringLiteral("Lock cycle: L1 restarted by lock requests more than 10 times in 1000 ms, "
                                          "its lock stops until an outside change")});

    f.advance(10);
    f.db.getRealtime()->setValue("L1", "1");
    f.settle();
    QCOMPARE(f.items().last(), QStringLiteral("lamp=1"));
}

// start(false) empties the maps under the mutex that readers on other threads
// take; ThreadSanitizer tells if it does not.
// Twenty lower runs fall due at once; each request takes the host 1 ms on the
// simulated clock, and the first one brings a protective locker's change. The
// engine goes back to the event loop after 5 ms of steps, reads the change and
// sends the protective lock before the rest of the burst.
void tst_lock_t::aBurstLetsAProtectiveLockIn()
{
    engine_fixture_t f;
    const fixture_t lower = manyLockers(20);
    element_list elements = lower.elements;
    elements.append({"P", element(kFlagLock | kFlagOnMap, {{"lock_ui", "P"}, {"1", "p"}}, {{"1", "1"}})});
    fill(f.db, lower.items + QStringList{"P", "p"}, elements);
    lock_t::hold_settings_t settings;
    settings.priorities.insert(QStringLiteral("P"), 200);
    f.engine.setHoldSettings(settings);
    f.engine.start(true);
    QCOMPARE(f.engine.lockerPriority(QStringLiteral("P")), 200);
    QCOMPARE(f.engine.lockerPriority(QStringLiteral("k0")), lock_engine::lock_holds_t::kDefaultPriority);
    bool busy = false;
    QObject::connect(&f.engine, &lock_t::execFromLockFunction, &f.db,
                     [&](const QString &, const QString &item, const QString &value) {
                         f.db.getRealtime()->setValue(item, value);
                         if (!busy)
                             return;
                         if (f.db.getRealtime()->items()->list("P")->getValue() == QLatin1String("0"))
                             f.db.getRealtime()->setValue("P", "1");
                         f.simulated.advanceMicroseconds(1000);
                     });
    for (int k = 0; k < 20; ++k)
        f.db.getRealtime()->setValue(QStringLiteral("k%1").arg(k), "1");
    f.settle();
    QCOMPARE(f.requests.size(), 20);
    busy = true;
    f.advanceTo(kPause);
    QVERIFY(f.runOut());
    QCOMPARE(f.requests.size(), 41);
    QStringList burst;
    for (qsizetype i = 20; i < f.requests.size(); ++i)
        burst.append(f.requests.at(i).locker);
    // After the five requests of the first 5 ms.
    QCOMPARE(burst.indexOf(QStringLiteral("P")), 5);
}

// start(false) empties the maps under the mutex that readers on other threads
// take; ThreadSanitizer tells if it does not.
void tst_lock_t::stopWhileAnotherThreadReads()
{
    const fixture_t installation = governed(5);
    database_t db;
    fill(db, installation.items, installation.elements);
    lock_t engine(&db);
    engine.start(true);
    // The reader runs on a thread of its own, where a failing check couldn't end the test, so it
    // only notes what it saw and the test's thread looks at it afterwards.
    std::atomic<bool> done{false};
    std::atomic<bool> torn{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const lock_map on = engine.getLockMapOn();
            const lock_map off = engine.getLockMapOff();
            // A reader may find the maps empty or complete, as the engine stops and starts all the
            // time. A second locker, or a list without exactly five pairs, would be a state in
            // between.
            if (on.size() > 1 || off.size() > 1 || (on.size() == 1 && on.first().size() != 5))
                torn.store(true);
            reads.fetch_add(1);
        }
    });
    // At least 200 rounds, and more if the reader hasn't managed 100 reads by then. Even rounds
    // stop the engine and odd ones start it.
    for (int i = 0; i < 200 || reads.load() < 100; ++i) {
        engine.start(i % 2 == 1);
        // Each tenth round also changes L: "0" in round 0, "1" in round 10, "0" in round 20.
        // Reports and runs are then under way while the maps are emptied.
        if (i % 10 == 0)
            db.getRealtime()->setValue("L", QString::number(i % 20 ? 1 : 0));
        QCoreApplication::processEvents();
    }
    done.store(true);
    // Joined before the flag is read and before the engine goes out of scope.
    reader.join();
    QVERIFY(!torn.load());
}

// Each row on the simulated clock of the dry run and of the engine, with exact
// times, and some again on the engine with the real clock and its event loop,
// where each locker's requests come in the same order and, by the engine's own
// stamps, at least one pause apart.
void tst_lock_t::runs_data()
{
    QTest::addColumn<fixture_t>("installation");
    QTest::addColumn<action_list>("actions");
    // The host stores integers in their plain form.
    QTest::addColumn<bool>("canonical");
    // The lockers whose requests are compared; all when empty.
    QTest::addColumn<QStringList>("watched");
    // "time locker:item=value", in order.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<value_map>("final");
    QTest::addColumn<QStringList>("cycles");

    const fixture_t storm{
        {"storm", "wind", "blind"},
        {{"storm", element(kFlagLock | kFlagOnMap, {{"lock_ui", "storm"}, {"w", "wind"}}, {{"w", "1"}})},
         {"wind_on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "wind"}, {"b", "blind"}}, {{"b", "1"}})},
         {"wind_off", element(kFlagLock, {{"lock_ui", "wind"}, {"b", "blind"}}, {{"b", "0"}})}}};
    QTest::newRow("a locker whose lock ran before is set by another: no cycle")
        << storm << action_list{{0, "wind", "1"}, {100, "wind", "0"}, {110, "storm", "1"}} << false << QStringList()
        << QStringList{"0 wind:blind=1", "100 wind:blind=0", "110 storm:wind=1", "150 wind:blind=1"}
        << value_map{{"storm", "1"}, {"wind", "1"}, {"blind", "1"}} << QStringList();

    fixture_t flapping{
        {"wind", "b1", "b2", "b3", "contact", "lamp"},
        {{"wind",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "wind"}, {"1", "b1"}, {"2", "b2"}, {"3", "b3"}},
                  {{"1", "1"}, {"2", "1"}, {"3", "1"}})},
         {"contact_on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "contact"}, {"l", "lamp"}}, {{"l", "1"}})},
         {"contact_off", element(kFlagLock, {{"lock_ui", "contact"}, {"l", "lamp"}}, {{"l", "0"}})}}};
    action_list toggles{{0, "wind", "1"}};
    for (int i = 0; i < 50; ++i)
        toggles.append({20 * i, "contact", i % 2 ? "0" : "1"});
    if (!realClockRows)
        QTest::newRow("an unrelated locker toggling every 20 ms does not delay a lock")
            << flapping << toggles << false << QStringList{"wind"}
            << QStringList{"0 wind:b1=1", "50 wind:b2=1", "100 wind:b3=1"}
            << value_map{{"b1", "1"}, {"b2", "1"}, {"b3", "1"}, {"lamp", "0"}} << QStringList();

    action_list apart;
    value_map allSet;
    for (int k = 0; k < 100; ++k) {
        apart.append({20 * k, QStringLiteral("k%1").arg(k), "1"});
        allSet.insert(QStringLiteral("x%1").arg(k), "1");
        allSet.insert(QStringLiteral("y%1").arg(k), "1");
    }
    if (!realClockRows)
        QTest::newRow("100 lockers changed 20 ms apart keep their own pace")
            << manyLockers(100) << apart << false << QStringList{"k0", "k99"}
            << QStringList{"0 k0:x0=1", "50 k0:y0=1", "1980 k99:x99=1", "2030 k99:y99=1"} << allSet << QStringList();

    action_list together;
    value_map allTogether;
    for (int k = 0; k < 5000; ++k) {
        together.append({0, QStringLiteral("k%1").arg(k), "1"});
        allTogether.insert(QStringLiteral("x%1").arg(k), "1");
        allTogether.insert(QStringLiteral("y%1").arg(k), "1");
    }
    QTest::newRow("5,000 lockers changed at once run side by side")
        << manyLockers(5000) << together << false << QStringList{"k0", "k4999"}
        << QStringList{"0 k0:x0=1", "0 k4999:x4999=1", "50 k0:y0=1", "50 k4999:y4999=1"} << allTogether
        << QStringList();

    const fixture_t thirty{QStringList{"L"} +
                               [] {
                                   QStringList items;
                                   for (int i = 1; i <= 30; ++i)
                                       items.append(QStringLiteral("i%1").arg(i));
                                   return items;
                               }(),
                           thirtyItems("1", "100")};
    const auto thirtyRequests = [](qint64 from, const QString &value) {
        QStringList result;
        for (int i = 1; i <= 30; ++i)
            result.append(requestText(from + 50 * (i - 1), "L", QStringLiteral("i%1").arg(i), value));
        return result;
    };
    const auto thirtyValues = [](const QString &value) {
        value_map result;
        for (int i = 1; i <= 30; ++i)
            result.insert(QStringLiteral("i%1").arg(i), value);
        return result;
    };
    const QStringList firstTwo{"0 L:i1=1", "50 L:i2=1"};
    // Thirty requests each: 1.5 s on the real clock, which the simulated one checks exactly.
    if (!realClockRows) {
        QTest::newRow("lock values changed 75 ms into a lock: the new ones from its next request")
            << thirty << action_list{{0, "L", "1"}, rebuildAt(75, thirtyItems("2", "100"))} << false << QStringList()
            << firstTwo + thirtyRequests(100, "2") << thirtyValues("2") << QStringList();
        QTest::newRow("a reload that leaves the locker at 0 takes its new off list")
            << thirty << action_list{{0, "L", "1"}, rebuildAt(75, thirtyItems("5", "7"), {{"L", "0"}})} << false
            << QStringList() << firstTwo + thirtyRequests(100, "7") << thirtyValues("7") << QStringList();
        QTest::newRow("a rebuild without the locker ends its run")
            << thirty << action_list{{0, "L", "1"}, rebuildAt(75, {})} << false << QStringList() << firstTwo
            << value_map{{"i1", "1"}, {"i2", "1"}, {"i3", "0"}} << QStringList();
        QTest::newRow("a rebuild that keeps the list keeps the position")
            << thirty << action_list{{0, "L", "1"}, rebuildAt(75, thirtyItems("1", "100"))} << false << QStringList()
            << thirtyRequests(0, "1") << thirtyValues("1") << QStringList();
    }

    const fixture_t rewritten{{"a", "b"},
                              {{"a_on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "a"}, {"1", "b"}}, {{"1", "+1"}})},
                               {"a_off", element(kFlagLock, {{"lock_ui", "a"}, {"1", "b"}}, {{"1", "+0"}})},
                               {"b_on", element(kFlagLock | kFlagOnMap, {{"lock_ui", "b"}, {"1", "a"}}, {{"1", "+0"}})},
                               {"b_off", element(kFlagLock, {{"lock_ui", "b"}, {"1", "a"}}, {{"1", "+1"}})}}};
    QTest::newRow("a two-locker cycle stops also when the host rewrites the values")
        << rewritten << action_list{{0, "a", "1"}} << true << QStringList() << QStringList{"0 a:b=+1"}
        << value_map{{"a", "1"}, {"b", "1"}} << QStringList{"a -> b -> a, request of a"};

    const fixture_t released{
        {"L1", "L2", "a", "b1", "b2", "b3"},
        {{"L1",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "L1"}, {"1", "L2"}, {"2", "a"}}, {{"1", "1"}, {"2", "1"}})},
         {"L2_on",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "L2"}, {"1", "b1"}, {"2", "b2"}, {"3", "b3"}},
                  {{"1", "1"}, {"2", "1"}, {"3", "1"}})},
         {"L2_off",
          element(kFlagLock, {{"lock_ui", "L2"}, {"1", "b1"}, {"2", "b2"}, {"3", "b3"}},
                  {{"1", "0"}, {"2", "0"}, {"3", "0"}})}}};
    QTest::newRow("a chained run restarted by an outside change releases the run that waits for it")
        << released << action_list{{0, "L1", "1"}, {60, "L2", "0"}} << false << QStringList()
        << QStringList{"0 L1:L2=1",   "0 L2:b1=1",   "50 L2:b2=1", "100 L1:a=1",
                       "100 L2:b1=0", "150 L2:b2=0", "200 L2:b3=0"}
        << value_map{{"L2", "0"}, {"a", "1"}, {"b1", "0"}, {"b2", "0"}, {"b3", "0"}} << QStringList();
    const fixture_t nested{
        {"A", "B", "C", "x", "z1", "z2", "z3"},
        {{"A", element(kFlagLock | kFlagOnMap, {{"lock_ui", "A"}, {"1", "B"}, {"2", "x"}}, {{"1", "1"}, {"2", "1"}})},
         {"B", element(kFlagLock | kFlagOnMap, {{"lock_ui", "B"}, {"1", "C"}}, {{"1", "1"}})},
         {"C",
          element(kFlagLock | kFlagOnMap, {{"lock_ui", "C"}, {"1", "z1"}, {"2", "z2"}, {"3", "z3"}},
                  {{"1", "1"}, {"2", "1"}, {"3", "1"}})}}};
    QTest::newRow("a run released by a chained run that waited itself goes on then, not in the past")
        << nested << action_list{{0, "A", "1"}} << false << QStringList()
        << QStringList{"0 A:B=1", "0 B:C=1", "0 C:z1=1", "50 C:z2=1", "100 C:z3=1", "150 A:x=1"}
        << value_map{{"x", "1"}, {"z3", "1"}} << QStringList();

    fixture_t deep;
    QStringList deepRequests;
    for (int k = 0; k < 100; ++k) {
        const QString locker = QStringLiteral("c%1").arg(k);
        const QString next = k < 99 ? QStringLiteral("c%1").arg(k + 1) : QStringLiteral("end");
        deep.items << locker;
        deep.elements.append({locker,
                              element(kFlagLock | kFlagOnMap, {{"lock_ui", locker}, {"1", next}, {"2", locker + "x"}},
                                      {{"1", "1"}, {"2", "1"}})});
        deep.items << locker + "x";
        deepRequests.append(requestText(0, locker, next, "1"));
    }
    deep.items << "end";
    // Each waits for the one it set, which ends one pause after its last request.
    for (int k = 99; k >= 0; --k)
        deepRequests.append(
            requestText(50 * (100 - k), QStringLiteral("c%1").arg(k), QStringLiteral("c%1x").arg(k), "1"));
    if (!realClockRows)
        QTest::newRow("a 100-deep chain at the dry run's pace")
            << deep << action_list{{0, "c0", "1"}} << false << QStringList() << deepRequests
            << value_map{{"end", "1"}, {"c0x", "1"}} << QStringList();

    QTest::newRow("without the outside change the run waits for the chained one to end")
        << released << action_list{{0, "L1", "1"}} << false << QStringList()
        << QStringList{"0 L1:L2=1", "0 L2:b1=1", "50 L2:b2=1", "100 L2:b3=1", "150 L1:a=1"}
        << value_map{{"L2", "1"}, {"a", "1"}, {"b1", "1"}, {"b2", "1"}, {"b3", "1"}} << QStringList();
}

void tst_lock_t::runs()
{
    QFETCH(fixture_t, installation);
    QFETCH(action_list, actions);
    QFETCH(bool, canonical);
    QFETCH(QStringList, watched);
    QFETCH(QStringList, requests);
    QFETCH(value_map, final);
    QFETCH(QStringList, cycles);

    // The maps come from a real engine's build, so both tests of a row start from the same pairs
    // in the same order.
    const auto [on, off] = mapsOf(installation.elements);
    QHash<QString, QString> values;
    QSet<QString> persistent;
    for (const QString &item : std::as_const(installation.items)) {
        values.insert(item, QStringLiteral("0"));
        persistent.insert(item);
    }
    // The lambda keeps a reference to the set, which is therefore declared first. It answers
    // whether an item exists; the values are handed over separately.
    lock_engine::lock_dry_run_t dry(
        on, off, [&persistent](const QString &id) { return persistent.contains(id); }, values);
    if (canonical)
        dry.setStoredForm([](const QString &, const QString &value) { return canonicalForm(value); });
    for (const action_t &action : std::as_const(actions)) {
        if (action.item.isEmpty()) {
            const auto [rebuiltOn, rebuiltOff] = mapsOf(action.elements);
            QHash<QString, QString> replaced;
            for (auto it = action.replaced.constBegin(); it != action.replaced.constEnd(); ++it)
                replaced.insert(it.key(), it.value());
            dry.rebuild(action.at, rebuiltOn, rebuiltOff, replaced);
        } else {
            dry.change(action.at, action.item, action.value);
        }
    }
    QStringList sent;
    QStringList refused;
    using kind_t = lock_engine::lock_dry_run_t::event_t::kind_t;
    dry.run([&](const lock_engine::lock_dry_run_t::event_t &event) {
        // Only requests are filtered by the row's choice of lockers. Refused cycles are collected
        // for all of them.
        if (event.kind == kind_t::request && watchedLocker(watched, event.idLocker))
            sent.append(requestText(event.at, event.idLocker, event.idItem, event.value));
        if (event.kind == kind_t::cycle)
            refused.append(event.chain.join(QStringLiteral(" -> ")) + QStringLiteral(", request of ") + event.idItem);
        return true;
    });
    QCOMPARE(sent, requests);
    QCOMPARE(refused, cycles);
    // Only the items named by the row are compared, so a row can leave out values that say nothing
    // about its case.
    value_map reached;
    for (auto it = final.constBegin(); it != final.constEnd(); ++it)
        reached.insert(it.key(), dry.values().value(it.key()));
    QCOMPARE(reached, final);
}

void tst_lock_t::runsOnTheEngine() { runOnTheEngine(0); }

// The clock off a whole millisecond, as a real one mostly is: the pause still
// counts in the dry run's whole milliseconds, so nothing drifts.
void tst_lock_t::runsBetweenMilliseconds() { runOnTheEngine(400); }

void tst_lock_t::runOnTheEngine(qint64 originUs)
{
    QFETCH(fixture_t, installation);
    QFETCH(action_list, actions);
    QFETCH(bool, canonical);
    QFETCH(QStringList, watched);
    QFETCH(QStringList, requests);
    QFETCH(value_map, final);
    QFETCH(QStringList, cycles);

    engine_fixture_t f(clock_kind::simulated, originUs);
    database_t &db = f.db;
    fill(db, installation.items, installation.elements);
    f.engine.start(true);
    recording_log_t log;
    f.carryOut(canonical ? canonicalForm : nullptr);
    for (const action_t &action : std::as_const(actions)) {
        f.advanceTo(action.at);
        if (action.item.isEmpty()) {
            db.getPersistent()->elements()->replace(action.elements);
            for (auto it = action.replaced.constBegin(); it != action.replaced.constEnd(); ++it)
                db.getRealtime()->items()->list(it.key())->setValue(it.value());
            f.engine.updateMap();
        } else {
            db.getRealtime()->setValue(action.item, action.value);
        }
    }
    QVERIFY(f.runOut());
    QCOMPARE(valuesOf(db, final.keys()), final);

    QStringList sent;
    for (const request_t &r : std::as_const(f.requests))
        if (watchedLocker(watched, r.locker))
            sent.append(requestText(r.at(), r.locker, r.item, r.value));
    QCOMPARE(sent, requests);
    QStringList refused;
    for (const QString &message : log.messages(2))
        if (message.startsWith(kPrefix + QStringLiteral("Lock cycle: ")))
            refused.append(message.mid(kPrefix.size() + 12).chopped(9));
    QCOMPARE(refused, cycles);
}

void tst_lock_t::runsOnRealClock_data()
{
    realClockRows = true;
    runs_data();
    realClockRows = false;
}

void tst_lock_t::runsOnRealClock()
{
    QFETCH(fixture_t, installation);
    QFETCH(action_list, actions);
    QFETCH(bool, canonical);
    QFETCH(QStringList, watched);
    QFETCH(QStringList, requests);
    QFETCH(value_map, final);
    QFETCH(QStringList, cycles);

    engine_fixture_t f(clock_kind::real);
    database_t &db = f.db;
    lock_t &engine = f.engine;
    fill(db, installation.items, installation.elements);
    engine.start(true);
    recording_log_t log;
    f.carryOut(canonical ? canonicalForm : nullptr);
    int made = 0;
    qint64 lastAction = 0;
    for (const action_t &action : std::as_const(actions)) {
        lastAction = std::max<qint64>(lastAction, action.at);
        QTimer::singleShot(action.at, Qt::PreciseTimer, &db, [&, action] {
            if (action.item.isEmpty()) {
                db.getPersistent()->elements()->replace(action.elements);
                for (auto it = action.replaced.constBegin(); it != action.replaced.constEnd(); ++it)
                    db.getRealtime()->items()->list(it.key())->setValue(it.value());
                engine.updateMap();
            } else {
                db.getRealtime()->setValue(action.item, action.value);
            }
            ++made;
        });
    }
    // Ten times the row's time on the simulated clock, and no less than 5 s.
    qint64 rowMs = lastAction;
    for (const QString &r : std::as_const(requests))
        rowMs = std::max(rowMs, r.section(QLatin1Char(' '), 0, 0).toLongLong() + kPause);
    const int timeout = int(std::max<qint64>(5000, 10 * rowMs));
    QTRY_COMPARE_WITH_TIMEOUT(made, int(actions.size()), timeout);
    // Changes still queued are no run yet: the values tell when they were handled.
    QTRY_COMPARE_WITH_TIMEOUT(valuesOf(db, final.keys()), final, timeout);
    QTRY_VERIFY_WITH_TIMEOUT(engine.isIdle(), timeout);

    QStringList sent;
    QHash<QString, qint64> lastOfLocker;
    for (const request_t &r : std::as_const(f.requests)) {
        sent.append(requestText(r.at(), r.locker, r.item, r.value));
        // The engine's stamps: when it emitted each, which its pause counts from.
        if (lastOfLocker.contains(r.locker))
            QVERIFY2(r.atUs - lastOfLocker.value(r.locker) >= kPause * 1000,
                     qPrintable(QStringLiteral("%1 us after the one before: %2")
                                    .arg(r.atUs - lastOfLocker.value(r.locker))
                                    .arg(sent.last())));
        lastOfLocker.insert(r.locker, r.atUs);
    }
    QSet<QString> lockers;
    for (const QString &r : std::as_const(requests))
        lockers.insert(r.section(QLatin1Char(' '), 1).section(QLatin1Char(':'), 0, 0));
    for (const QString &locker : std::as_const(lockers))
        if (watchedLocker(watched, locker))
            QCOMPARE(requestsOf(sent, locker), requestsOf(requests, locker));
    QStringList refused;
    for (const QString &message : log.messages(2))
        if (message.startsWith(kPrefix + QStringLiteral("Lock cycle: ")))
            refused.append(message.mid(kPrefix.size() + 12).chopped(9));
    QCOMPARE(refused, cycles);
}

QTEST_GUILESS_MAIN(tst_lock_t)
#include "tst_lock_t.moc"
