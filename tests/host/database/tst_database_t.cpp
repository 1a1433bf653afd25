/*
 * Checks a database made of two stores, a persistent one with items and elements and a realtime
 * one with item values: what they hold after a load, what lookups return and which signals a
 * change sends. Before each test function and data row, init() loads one fixture into a new
 * database, and cleanup() drops it afterwards, so a test may change the stores freely. A slot
 * ending in _data fills the rows that its namesake then fetches. Tests that need an empty database
 * build a local one, and the last test writes and reads from two threads at once.
 */
#include "element_builder.h"

#include <database_t.h>

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using database::database_t;
using database::persistent::dbs::ps_object_element_t;
using Pairs = QList<std::pair<QString, QString>>;
using Elements = QList<std::pair<QString, ps_object_element_t::data>>;
using VariantMap = QMap<QString, QVariant>;
using Counts = QMap<QString, int>;
using test::element;
using test::kFlagLock;
using test::kFlagOnMap;

namespace {

// Gives the element ids in the order the store keeps them. getElements() wants a map as well, but
// the ids come back in the list alone, so the map is a throwaway here.
QStringList elementIds(const database_t &db)
{
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    db.getPersistent()->elements()->getElements(byType, ids);
    return ids;
}

// Spies on the six store signals by their signature texts, as the lock engine connects to them.
struct store_spies
{
    // A spy counts from its construction on. Build this after init() has loaded the fixture and
    // before the operation under test, otherwise the load's own signals are counted or the
    // operation's are missed.
    explicit store_spies(const database_t &db)
        : realtimeItem(db.getRealtime(), SIGNAL(onRealtimeChangeItem(const QJsonObject &, const QString &)))
        , realtimeItems(db.getRealtime(), SIGNAL(onRealtimeChangeItems(const QJsonObject &)))
        , realtimeDatabase(db.getRealtime(), SIGNAL(onRealtimeChangeDatabase(const QJsonObject &)))
        , persistentDatabase(db.getPersistent(), SIGNAL(onPersistentChangeDatabase(const QJsonObject &)))
        , persistentElements(db.getPersistent(), SIGNAL(onPersistentChangeElements(const QJsonObject &)))
        , persistentElement(db.getPersistent(), SIGNAL(onPersistentChangeElement(const QJsonObject &, const QString &)))
    {
    }

    // Signal name to emission count, for the signals that fired.
    QMap<QString, int> fired() const
    {
        // Silent signals are left out, so comparing the result with an expected map checks two
        // things at once: the named signals came that many times, and none of the other spied
        // signals came.
        QMap<QString, int> result;
        const std::pair<const char *, const QSignalSpy *> spies[] = {
            {"onRealtimeChangeItem", &realtimeItem},
            {"onRealtimeChangeItems", &realtimeItems},
            {"onRealtimeChangeDatabase", &realtimeDatabase},
            {"onPersistentChangeDatabase", &persistentDatabase},
            {"onPersistentChangeElements", &persistentElements},
            {"onPersistentChangeElement", &persistentElement}};
        for (const auto &[name, spy] : spies)
            if (spy->count())
                result.insert(QString::fromLatin1(name), int(spy->count()));
        return result;
    }

    QSignalSpy realtimeItem;
    QSignalSpy realtimeItems;
    QSignalSpy realtimeDatabase;
    QSignalSpy persistentDatabase;
    QSignalSpy persistentElements;
    QSignalSpy persistentElement;
};

using Operation = std::function<void(database_t &)>;

} // namespace

// Registers both types with Qt's meta type system, so that addColumn() and QFETCH can carry them.
// The macro specializes a Qt template and therefore has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(database::persistent::dbs::ps_object_item_t::knx_field_t)

class tst_database_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each row of a data-driven test too, not just once
    // for each test function.
    void init();
    void cleanup() { m_db.reset(); }

    void signalsExist();
    void itemsByStore();
    void unknownIdsGiveNull();
    void elementsFollowFileOrder();
    void elementContent_data();
    void elementContent();
    void setValue_data();
    void setValue();
    void bulkOperationsSignal_data();
    void bulkOperationsSignal();
    void knxFieldFollowsReload();
    void takeInstallationLoadsTheSame_data();
    void takeInstallationLoadsTheSame();
    void knxFieldHeldAsTextOrObject_data();
    void knxFieldHeldAsTextOrObject();
    void knxFieldsShareABuffer_data();
    void knxFieldsShareABuffer();
    void idTwiceInOneReplacement();
    void pointersSurviveReplacement();
    void itemsInOrderFollowReplacement();
    void namesKeepTheirText_data();
    void namesKeepTheirText();
    void namesCompareAsTheirTexts_data();
    void namesCompareAsTheirTexts();
    void lookupsSurviveGrowth_data();
    void lookupsSurviveGrowth();
    void failedLoadKeepsStores_data();
    void failedLoadKeepsStores();
    void concurrentWriterAndReader();

private:
    // Null until init() has run and again after cleanup(). Objects got from the stores must not be
    // used past the end of the test that fetched them.
    std::unique_ptr<database_t> m_db;
};

// A failed check here makes Qt Test skip the test function, so the tests can count on m_db being
// set and filled.
void tst_database_t::init()
{
    m_db = std::make_unique<database_t>();
    QString error;
    QVERIFY2(m_db->loadInstallationFile(QFINDTESTDATA("fixtures/installation.json"), error), qPrintable(error));
}

// Connections made by signature text are resolved at run time, so a renamed signal or a changed
// argument would still compile. This test makes such a change fail by name.
void tst_database_t::signalsExist()
{
    // indexOfSignal() wants the normalized form, without const, references or spaces, and gives -1
    // for a signature it does not find.
    const QMetaObject *realtime = m_db->getRealtime()->metaObject();
    const QMetaObject *persistent = m_db->getPersistent()->metaObject();
    for (const char *signature : {"onRealtimeChangeItem(QJsonObject,QString)", "onRealtimeChangeItems(QJsonObject)",
                                  "onRealtimeChangeDatabase(QJsonObject)"})
        QVERIFY2(realtime->indexOfSignal(signature) >= 0, signature);
    for (const char *signature : {"onPersistentChangeDatabase(QJsonObject)", "onPersistentChangeElements(QJsonObject)",
                                  "onPersistentChangeElement(QJsonObject,QString)"})
        QVERIFY2(persistent->indexOfSignal(signature) >= 0, signature);
}

// The two stores overlap without being equal: scene.evening is held in the persistent store only,
// sensor.door in the realtime store only, and the other three ids in both.
void tst_database_t::itemsByStore()
{
    const auto persistentItems = m_db->getPersistent()->items()->getObjects();
    QCOMPARE(persistentItems.keys(), QList<QString>({"light.kitchen", "lock.master", "scene.evening", "temp.living"}));
    QCOMPARE(persistentItems.value("scene.evening")->getName(), QStringLiteral("Evening scene"));
    // The map from getObjects() and a single lookup must lead to the very same object; this
    // compares pointers, not contents.
    QCOMPARE(persistentItems.value("lock.master"), m_db->getPersistent()->items()->list("lock.master"));

    const auto *realtime = m_db->getRealtime()->items();
    QCOMPARE(realtime->getObjects().keys(),
             QList<QString>({"light.kitchen", "lock.master", "sensor.door", "temp.living"}));
    QCOMPARE(realtime->list("temp.living")->getValue(), QStringLiteral("21.5"));
    QCOMPARE(realtime->list("sensor.door")->getValue(), QStringLiteral("1"));
    QCOMPARE(realtime->list("lock.master")->getId(), QStringLiteral("lock.master"));
}

void tst_database_t::unknownIdsGiveNull()
{
    QCOMPARE(m_db->getPersistent()->items()->list("sensor.door"), nullptr);      // realtime only
    QCOMPARE(m_db->getRealtime()->items()->list("scene.evening"), nullptr);      // persistent only
    QCOMPARE(m_db->getPersistent()->elements()->list("light.kitchen"), nullptr); // an item, no element
    QCOMPARE(m_db->getPersistent()->items()->list(QString()), nullptr);
    QCOMPARE(m_db->getPersistent()->elements()->list("unknown"), nullptr);
}

void tst_database_t::elementsFollowFileOrder()
{
    // Both arguments start filled, to show how getElements() treats them: the stale id must be
    // gone from the list afterwards, while the map must come back as it went in.
    QMap<QString, QList<QString>> byType{{"type", {"left alone"}}};
    QList<QString> ids{"stale"};
    m_db->getPersistent()->elements()->getElements(byType, ids);
    // The expected order is deliberately not alphabetical, so a store that sorted its ids would
    // fail here.
    QCOMPARE(ids, QList<QString>({"el.zeta", "el.alpha", "el.mid"}));
    QCOMPARE(byType, (QMap<QString, QList<QString>>{{"type", {"left alone"}}}));
}

// The rows describe the fixture's three elements. A change to their flags or maps in the fixture
// has to be repeated here.
void tst_database_t::elementContent_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("flag64");
    QTest::addColumn<bool>("flag128");
    QTest::addColumn<VariantMap>("functions");
    QTest::addColumn<VariantMap>("locks");

    QTest::newRow("both flags") << "el.zeta" << true << true
                                << VariantMap{{"on", "light.kitchen"}, {"lock_ui", "lock.master"}}
                                << VariantMap{{"on", "0"}};
    QTest::newRow("flag 64, number lock value")
        << "el.alpha" << true << false << VariantMap{{"dim", "light.kitchen"}, {"lock_ui", "lock.master"}}
        << VariantMap{{"dim", "1"}};
    QTest::newRow("bare element") << "el.mid" << false << false << VariantMap{} << VariantMap{};
}

void tst_database_t::elementContent()
{
    QFETCH(QString, id);
    QFETCH(bool, flag64);
    QFETCH(bool, flag128);
    QFETCH(VariantMap, functions);
    QFETCH(VariantMap, locks);

    const ps_object_element_t *element = m_db->getPersistent()->elements()->list(id);
    QVERIFY(element);
    QCOMPARE(element->getId(), id);
    QCOMPARE(element->getFlag(kFlagLock), flag64);
    QCOMPARE(element->getFlag(kFlagOnMap), flag128);
    // Flag 1 is set in none of the three elements. A getFlag() that merely tested the flags for
    // being non-zero would wrongly report it for el.zeta and el.alpha.
    QVERIFY(!element->getFlag(1));
    const VariantMap functionMap = element->getFunction_map();
    const VariantMap lockMap = element->getLock_ui_map();
    QCOMPARE(functionMap, functions);
    QCOMPARE(lockMap, locks);
    // The type is checked besides the value, because readers of these maps get text: a lock value
    // held as a number would fail here even if it compared equal to its text.
    for (const QVariant &value : functionMap.values() + lockMap.values())
        QCOMPARE(value.typeId(), int(QMetaType::QString));
}

// The emitted column depends on the fixture's values: lock.master starts as "1", so writing "0" is
// a change and sends one signal, while writing "1" again is accepted and sends none.
void tst_database_t::setValue_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("emitted");

    QTest::newRow("changed value") << "lock.master"
                                   << "0" << true << 1;
    QTest::newRow("same value") << "lock.master"
                                << "1" << true << 0;
    // An empty text is a value like others: it is stored and signalled, not taken for a missing
    // one.
    QTest::newRow("empty value") << "light.kitchen"
                                 << "" << true << 1;
    QTest::newRow("unknown id") << "nothing"
                                << "1" << false << 0;
    QTest::newRow("persistent-only id") << "scene.evening"
                                        << "1" << false << 0;
}

// The return value says whether the id is known, not whether anything changed: the "same value"
// row expects true together with no signal.
void tst_database_t::setValue()
{
    QFETCH(QString, id);
    QFETCH(QString, value);
    QFETCH(bool, known);
    QFETCH(int, emitted);

    store_spies spies(*m_db);
    QCOMPARE(m_db->getRealtime()->setValue(id, value), known);
    QCOMPARE(spies.realtimeItem.count(), emitted);
    if (emitted) {
        // The signal carries the JSON object first and the id second, and the object repeats the
        // id under its "id" key.
        QCOMPARE(spies.realtimeItem.first().at(1).toString(), id);
        QCOMPARE(spies.realtimeItem.first().at(0).toJsonObject().value("id").toString(), id);
        QCOMPARE(spies.fired().size(), 1);
    } else {
        QVERIFY(spies.fired().isEmpty());
    }
    // For an unknown id the lookup must still give null afterwards, so setValue() may not create
    // an item on the way.
    if (known)
        QCOMPARE(m_db->getRealtime()->items()->list(id)->getValue(), value);
    else
        QCOMPARE(m_db->getRealtime()->items()->list(id), nullptr);
}

// Each row holds an operation as a function object and the exact signals it may cause. The
// operations run on the loaded fixture, and a bulk change is announced once as a whole rather than
// item by item.
void tst_database_t::bulkOperationsSignal_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<Counts>("fired");

    // The installation lists one persistent item and no realtime items, yet both stores are
    // expected to signal: a load replaces both of them, also with nothing.
    QTest::newRow("load installation") << Operation([](database_t &db) {
        database::installation_t installation;
        installation.persistentItems = {{"a", {QStringLiteral("A"), {}}}};
        db.loadInstallation(installation);
    }) << Counts{{"onPersistentChangeDatabase", 1}, {"onRealtimeChangeDatabase", 1}};
    QTest::newRow("take installation") << Operation([](database_t &db) {
        database::installation_t installation;
        installation.persistentItems = {{"a", {QStringLiteral("A"), {}}}};
        db.takeInstallation(installation);
    }) << Counts{{"onPersistentChangeDatabase", 1}, {"onRealtimeChangeDatabase", 1}};
    QTest::newRow("replace persistent items") << Operation([](database_t &db) {
        db.getPersistent()->replaceItems({{"a", "A"}});
    }) << Counts{{"onPersistentChangeDatabase", 1}};
    QTest::newRow("replace elements") << Operation([](database_t &db) {
        db.getPersistent()->replaceElements({{"e", element(kFlagLock)}});
    }) << Counts{{"onPersistentChangeElements", 1}};
    // Setting a single element has a signal of its own. The one for all elements must stay silent,
    // which the exact comparison in the test checks.
    QTest::newRow("set one element") << Operation([](database_t &db) {
        db.getPersistent()->setElement("el.mid", element(kFlagOnMap));
    }) << Counts{{"onPersistentChangeElement", 1}};
    QTest::newRow("replace realtime items") << Operation([](database_t &db) {
        db.getRealtime()->replaceItems({{"lock.master", "0"}});
    }) << Counts{{"onRealtimeChangeItems", 1}};
}

void tst_database_t::bulkOperationsSignal()
{
    QFETCH(Operation, operation);
    QFETCH(Counts, fired);
    store_spies spies(*m_db);
    operation(*m_db);
    QCOMPARE(spies.fired(), fired);
}

// Readers may keep an object's pointer across replacements. The pointers are therefore fetched
// first, then all three tables are replaced, and the old pointers must show the new contents.
void tst_database_t::pointersSurviveReplacement()
{
    auto *persistent = m_db->getPersistent();
    auto *realtime = m_db->getRealtime();
    ps_object_element_t *alpha = persistent->elements()->list("el.alpha");
    ps_object_element_t *zeta = persistent->elements()->list("el.zeta");
    auto *lockName = persistent->items()->list("lock.master");
    auto *lockValue = realtime->items()->list("lock.master");
    QVERIFY(alpha && zeta && lockName && lockValue);

    // The second argument of element() is the function map; the lock map is left out here and is
    // expected to be empty. el.zeta and el.mid are missing from the list, so the replacement
    // removes them.
    persistent->replaceElements({{"el.new", element(1)}, {"el.alpha", element(kFlagOnMap, {{"up", "light.kitchen"}})}});
    persistent->replaceItems({{"lock.master", "Renamed lock"}});
    realtime->replaceItems({{"lock.master", "7"}});

    QCOMPARE(elementIds(*m_db), QStringList({"el.new", "el.alpha"}));
    QCOMPARE(persistent->elements()->list("el.alpha"), alpha);
    QCOMPARE(alpha->getFlag(kFlagOnMap), true);
    // The new content takes the place of the old one and is not merged with it: the lock flag and
    // the lock map that el.alpha had from the fixture must be gone.
    QCOMPARE(alpha->getFlag(kFlagLock), false);
    QCOMPARE(alpha->getFunction_map(), (VariantMap{{"up", "light.kitchen"}}));
    QCOMPARE(alpha->getLock_ui_map(), VariantMap{});
    QCOMPARE(lockName->getName(), QStringLiteral("Renamed lock"));
    QCOMPARE(lockValue->getValue(), QStringLiteral("7"));

    // A removed element is gone from the table but its object is still there for old readers.
    QCOMPARE(persistent->elements()->list("el.zeta"), nullptr);
    QVERIFY(zeta->getFlag(kFlagLock));
    QCOMPARE(zeta->getLock_ui_map(), (VariantMap{{"on", "0"}}));
    // Setting a removed id again must revive its old object, so that a reader still holding zeta
    // sees the new content. Its former first place is not restored: it now comes last.
    persistent->setElement("el.zeta", element(0));
    QCOMPARE(persistent->elements()->list("el.zeta"), zeta);
    QVERIFY(!zeta->getFlag(kFlagLock));
    QCOMPARE(elementIds(*m_db), QStringList({"el.new", "el.alpha", "el.zeta"}));
}

// A kept item keeps its object, a removed one drops out, a new one comes last: inOrder() as ids() and list() say.
void tst_database_t::itemsInOrderFollowReplacement()
{
    auto *items = m_db->getPersistent()->items();
    auto *kept = items->list("lock.master");
    QVERIFY(kept);
    // The order follows the replacing list: item.new takes place 0 although it did not exist
    // before, and the kept lock.master object moves to place 1.
    items->replace({{"item.new", "New"}, {"lock.master", "Lock"}});

    const QList<QString> ids = items->ids();
    QCOMPARE(ids, QList<QString>({"item.new", "lock.master"}));
    const QList<database::persistent::dbs::ps_object_item_t *> objects = items->inOrder();
    QCOMPARE(objects.size(), ids.size());
    for (qsizetype i = 0; i < ids.size(); ++i)
        QCOMPARE(objects.at(i), items->list(ids.at(i)));
    QCOMPARE(objects.at(1), kept);
}

// The rows cover the kinds of text a compact storage could treat differently: plain ASCII,
// Latin-1, characters that need 16 bits, a pair of 16-bit units for one character, and no text at
// all.
void tst_database_t::namesKeepTheirText_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("ASCII") << QStringLiteral("Room 1 light");
    QTest::newRow("Latin-1 beyond ASCII") << QStringLiteral("K\u00fcche \u00bd");
    QTest::newRow("beyond Latin-1") << QStringLiteral("\u041a\u0443\u0445\u043d\u044f \u20ac");
    QTest::newRow("a surrogate pair") << QStringLiteral("Lamp \U0001F4A1");
    // QString() and an empty literal compare equal but differ in isNull(), so each needs a row of
    // its own.
    QTest::newRow("empty") << QStringLiteral("");
    QTest::newRow("null") << QString();
}

void tst_database_t::namesCompareAsTheirTexts_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::newRow("the same ASCII") << QStringLiteral("Room 1") << QStringLiteral("Room 1");
    QTest::newRow("one character apart") << QStringLiteral("Room 1") << QStringLiteral("Room 2");
    QTest::newRow("a prefix") << QStringLiteral("Room") << QStringLiteral("Room 1");
    QTest::newRow("the same beyond Latin-1") << QStringLiteral("\u20ac 1") << QStringLiteral("\u20ac 1");
    // Two Latin-1 characters take two bytes, and so does one 16-bit character. Equal byte sizes
    // alone must not make the names equal.
    QTest::newRow("Latin-1 and wide, same size") << QStringLiteral("\u00e9\u00e9") << QStringLiteral("\u20ac");
    // In Latin-1 the first text is the bytes AC 20, which are also the bytes of the euro sign
    // U+20AC in little-endian UTF-16. A plain comparison of bytes would call these two different
    // texts equal.
    QTest::newRow("Latin-1 against its wide bytes") << QStringLiteral("\u00ac ") << QStringLiteral("\u20ac");
    // QString treats null and empty as equal, so the names must do so too, though isNull() still
    // tells them apart.
    QTest::newRow("null and empty") << QString() << QStringLiteral("");
    QTest::newRow("null and text") << QString() << QStringLiteral("x");
}

// Item contents compare their names as QString does, whichever way each is held.
void tst_database_t::namesCompareAsTheirTexts()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    using content = database::persistent::dbs::ps_object_item_t::data;
    const content ofA{a, {}};
    const content ofB{b, {}};
    // Equality is asked in both directions, since the two sides may be held in different ways and
    // the answer must not depend on which comes first.
    QCOMPARE(ofA == ofB, a == b);
    QCOMPARE(ofB == ofA, a == b);
    QCOMPARE(ofA, content(ofA));
    const database::persistent::dbs::ps_object_item_t::name_t name(a);
    QCOMPARE(name.equals(b), a == b);
    QCOMPARE(name.toString(), a);
    // Comparing the texts cannot tell null from empty, so this needs a separate check.
    QCOMPARE(name.isNull(), a.isNull());
}

// A name reads back as it was given, loaded, taken from an installation or set,
// null and empty alike.
void tst_database_t::namesKeepTheirText()
{
    QFETCH(QString, name);
    database::installation_t installation;
    installation.persistentItems = {{"a", {name, {}}}, {"b", {QStringLiteral("B"), {}}}};
    database_t db;
    db.takeInstallation(installation);
    // Taking moves the items out of the installation, so the caller's list must be empty
    // afterwards.
    QVERIFY(installation.persistentItems.isEmpty());
    auto *items = db.getPersistent()->items();
    QCOMPARE(items->list("a")->getName(), name);
    QCOMPARE(items->list("a")->getName().isNull(), name.isNull());

    // Item b starts with a plain name and gets the tested one through setName(), a different path
    // from the one that item a took.
    items->list("b")->setName(name);
    QCOMPARE(items->list("b")->getName(), name);
    QCOMPARE(items->list("b")->getName().isNull(), name.isNull());
    // Gives a an ordinary name first, so that the put() below has to replace a held name with the
    // tested one, including by null or empty.
    items->replace({{"a", "A"}});
    QCOMPARE(items->list("a")->getName(), QStringLiteral("A"));
    items->put("a", name);
    QCOMPARE(items->list("a")->getName(), name);
    QCOMPARE(items->list("a")->getName().isNull(), name.isNull());
}

// With count 13, ids 0 to 12 come first, 13 to 25 are added afterwards, and id 26 must not be
// found. The last row fills the table by a single replace() before it grows.
void tst_database_t::lookupsSurviveGrowth_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("oneByOne");
    QTest::newRow("a few, one by one") << 13 << true;
    QTest::newRow("thousands, one by one") << 5000 << true;
    QTest::newRow("thousands in one replacement") << 5000 << false;
}

// The index grows as ids come, at first and once the table is filled: every
// id still finds its own object, in its place, and an id never given finds none.
void tst_database_t::lookupsSurviveGrowth()
{
    QFETCH(int, count);
    QFETCH(bool, oneByOne);
    database_t db;
    auto *elements = db.getPersistent()->elements();
    const auto idOf = [](int i) { return QStringLiteral("el%1").arg(i); };
    Elements contents;
    for (int i = 0; i < count; ++i) {
        // The index serves as the element's flags, which marks each element: a lookup that
        // returned a neighbour's object would show the wrong number below.
        if (oneByOne)
            elements->put(idOf(i), element(quint32(i)));
        else
            contents.append({idOf(i), element(quint32(i))});
    }
    if (!oneByOne)
        elements->replace(contents);
    const ps_object_element_t *first = elements->list(idOf(0));
    QVERIFY(first);
    // The second half is added one by one in all rows, so a table filled by one replacement also
    // has to grow from there. The pointer taken before must stay valid.
    for (int i = count; i < 2 * count; ++i)
        elements->put(idOf(i), element(quint32(i)));

    QCOMPARE(elements->list(idOf(0)), first);
    QStringList expected;
    for (int i = 0; i < 2 * count; ++i) {
        const ps_object_element_t *found = elements->list(idOf(i));
        QVERIFY2(found, qPrintable(idOf(i)));
        QCOMPARE(found->getFlags(), quint32(i));
        expected.append(idOf(i));
    }
    QCOMPARE(elementIds(db), expected);
    QCOMPARE(elements->list(idOf(2 * count)), nullptr);
    // "el" is the common beginning of all ids and was never given itself, so a lookup that matched
    // by prefix would fail here.
    QCOMPARE(elements->list(QStringLiteral("el")), nullptr);
    QCOMPARE(elements->list(QString()), nullptr);
}

void tst_database_t::knxFieldFollowsReload()
{
    database::database_t db;
    database::installation_t installation;
    installation.persistentItems = {{"a", {QStringLiteral("A"), QJsonObject{{"ga", "1/2/3"}}}},
                                    {"b", {QStringLiteral("B"), {}}}};
    // loadInstallation() leaves the installation as it was, which this test needs: it edits the
    // first item and loads the same object again. takeInstallation() would have emptied the list,
    // and first() needs an entry.
    db.loadInstallation(installation);
    auto *a = db.getPersistent()->items()->list("a");
    QCOMPARE(a->getKnx().value("ga").toString(), QStringLiteral("1/2/3"));
    QVERIFY(db.getPersistent()->items()->list("b")->getKnx().isEmpty());

    // A reload without the field must not leave the old one on the kept object.
    installation.persistentItems.first().second.knx = {};
    db.loadInstallation(installation);
    // The same id keeps its object across the reload, so the pointer fetched before it can be used
    // for the next check.
    QCOMPARE(db.getPersistent()->items()->list("a"), a);
    QVERIFY(a->getKnx().isEmpty());
}

// Qt lists are shared until one side writes. The rows cover both cases: contents still shared with
// the copy, and contents that belong to the taken installation alone.
void tst_database_t::takeInstallationLoadsTheSame_data()
{
    QTest::addColumn<bool>("ownLists");
    QTest::newRow("lists shared with a copy") << false;
    QTest::newRow("lists of its own, taken apart") << true;
}

// What the stores hold and the signals say, whether the installation is copied or taken; taken, it keeps
// only what the stores do not hold. An id given twice takes its last content, "knx" field and all, either way.
void tst_database_t::takeInstallationLoadsTheSame()
{
    QFETCH(bool, ownLists);
    database::installation_t copied;
    QString error;
    QVERIFY2(database::installation_loader_t::load(QFINDTESTDATA("fixtures/installation.json"), copied, error),
             qPrintable(error));
    copied.lockSettings.insert("item.a", QJsonObject{{"priority", 2}});
    copied.warnings.append({"items[0].x", 7, "unknown key"});
    const QString knxItem = copied.persistentItems.constFirst().first;
    // Repeats the id of the first item with another name and a "knx" field held as text. The load
    // must keep one item for it, named "Again" and with this field.
    copied.persistentItems.append(
        {knxItem,
         {QStringLiteral("Again"),
          database::persistent::dbs::ps_object_item_t::knx_field_t::fromJson(R"({"ga":"1/2/3"})")}});
    // This copy shares its lists with the original, and the detach() calls below give it lists of
    // its own. Both rows then load equal content.
    database::installation_t taken = copied;
    if (ownLists) {
        taken.persistentItems.detach();
        taken.elements.detach();
        taken.realtimeItems.detach();
    }
    database_t byCopy;
    database_t byTaking;
    QSignalSpy copySpy(byCopy.getPersistent(), &database::persistent::persistent_t::onPersistentChangeDatabase);
    QSignalSpy takeSpy(byTaking.getPersistent(), &database::persistent::persistent_t::onPersistentChangeDatabase);
    QSignalSpy copyRealtime(byCopy.getRealtime(), &database::realtime::realtime_t::onRealtimeChangeDatabase);
    QSignalSpy takeRealtime(byTaking.getRealtime(), &database::realtime::realtime_t::onRealtimeChangeDatabase);
    byCopy.loadInstallation(copied);
    byTaking.takeInstallation(taken);

    // A spy is a list of emissions with their arguments, so this compares the number of signals
    // and also what they carried.
    QCOMPARE(takeSpy, copySpy);
    QCOMPARE(takeRealtime, copyRealtime);
    const QList<QString> ids = byCopy.getPersistent()->items()->ids();
    QVERIFY(!ids.isEmpty());
    QCOMPARE(byTaking.getPersistent()->items()->ids(), ids);
    for (const QString &id : ids) {
        QCOMPARE(byTaking.getPersistent()->items()->list(id)->getName(),
                 byCopy.getPersistent()->items()->list(id)->getName());
        QCOMPARE(byTaking.getPersistent()->items()->list(id)->getKnx(),
                 byCopy.getPersistent()->items()->list(id)->getKnx());
    }
    QCOMPARE(byTaking.getRealtime()->items()->ids(), byCopy.getRealtime()->items()->ids());
    QMap<QString, QList<QString>> byType;
    QList<QString> elements;
    byCopy.getPersistent()->elements()->getElements(byType, elements);
    QVERIFY(!elements.isEmpty());
    for (const QString &id : std::as_const(elements)) {
        const auto expected = byCopy.getPersistent()->elements()->list(id)->getData();
        const auto data = byTaking.getPersistent()->elements()->list(id)->getData();
        QCOMPARE(data.flags, expected.flags);
        QCOMPARE(data.function_map, expected.function_map);
        QCOMPARE(data.lock_ui_map, expected.lock_ui_map);
    }
    QCOMPARE(byTaking.getPersistent()->items()->list(knxItem)->getName(), QStringLiteral("Again"));
    QCOMPARE(byTaking.getPersistent()->items()->list(knxItem)->getKnx(), QJsonObject({{"ga", "1/2/3"}}));
    // Only the three lists that went into the stores are emptied. The offsets, the lock settings
    // and the warnings have to remain for the caller.
    QVERIFY(taken.persistentItems.isEmpty() && taken.realtimeItems.isEmpty() && taken.elements.isEmpty());
    QCOMPARE(taken.knxOffsets, copied.knxOffsets);
    QCOMPARE(taken.lockSettings, copied.lockSettings);
    QCOMPARE(taken.warnings.size(), 1);
    QCOMPARE(taken.warnings.constFirst().offset, 7);
}

// The rows hold the same object in different forms: ready made, as compact text and as loosely
// written text. Reading must give the same result for each.
void tst_database_t::knxFieldHeldAsTextOrObject_data()
{
    using knx_field_t = database::persistent::dbs::ps_object_item_t::knx_field_t;
    QTest::addColumn<knx_field_t>("field");
    QTest::addColumn<QJsonObject>("object");

    const QJsonObject knx{{"ga", "1/2/3"}, {"status", QJsonArray{"1/2/4"}}, {"dpt", "5.001"}, {"scale", 2.5}};
    QTest::newRow("an object as it is") << knx_field_t(knx) << knx;
    QTest::newRow("the object's text") << knx_field_t::fromJson(
        R"({"ga":"1/2/3","status":["1/2/4"],"dpt":"5.001","scale":2.5})")
                                       << knx;
    // The key "ga" comes twice, first as 9/9/9 and then as 1/2/3. The last one counts, as the
    // expected object says.
    QTest::newRow("a text with white space and a key twice")
        << knx_field_t::fromJson("{ \"ga\" : \"9/9/9\",\n \"status\":[\"1/2/4\"], \"dpt\":\"5.001\", \"scale\":2.5, "
                                 "\"ga\":\"1/2/3\" }")
        << knx;
    // Text that is valid JSON but an array reads as an empty object, the same as no field at all.
    QTest::newRow("a text that is no object") << knx_field_t::fromJson("[1]") << QJsonObject();
    QTest::newRow("no field") << knx_field_t() << QJsonObject();
}

// Checks the field twice: as read back from an item that was given it, and by converting the field
// itself to an object.
void tst_database_t::knxFieldHeldAsTextOrObject()
{
    using knx_field_t = database::persistent::dbs::ps_object_item_t::knx_field_t;
    QFETCH(knx_field_t, field);
    QFETCH(QJsonObject, object);
    auto *item = m_db->getPersistent()->items()->list("lock.master");
    QVERIFY(item);
    item->setKnx(field);
    QCOMPARE(item->getKnx(), object);
    QCOMPARE(QJsonObject(field), object);
}

// The buffer holds two complete texts of 14 bytes, at offsets 0 and 14, and 8 bytes of a third, 36
// bytes in all.
void tst_database_t::knxFieldsShareABuffer_data()
{
    QTest::addColumn<qsizetype>("offset");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QJsonObject>("object");
    QTest::newRow("the first text") << qsizetype(0) << qsizetype(14) << QByteArray(R"({"ga":"1/1/1"})")
                                    << QJsonObject{{"ga", "1/1/1"}};
    QTest::newRow("the second text, ending before the buffer does")
        << qsizetype(14) << qsizetype(14) << QByteArray(R"({"ga":"2/2/2"})") << QJsonObject{{"ga", "2/2/2"}};
    // The range begins inside the buffer but would end at 30 + 14 = 44, past its 36 bytes. The
    // field must come out empty rather than cut short.
    QTest::newRow("a range past the buffer") << qsizetype(30) << qsizetype(14) << QByteArray() << QJsonObject();
    QTest::newRow("a range before it") << qsizetype(-1) << qsizetype(14) << QByteArray() << QJsonObject();
}

// Fields cut from one buffer read their own part only, and keep it when the buffer is gone.
void tst_database_t::knxFieldsShareABuffer()
{
    using knx_field_t = database::persistent::dbs::ps_object_item_t::knx_field_t;
    QFETCH(qsizetype, offset);
    QFETCH(qsizetype, size);
    QFETCH(QByteArray, text);
    QFETCH(QJsonObject, object);
    knx_field_t field;
    {
        // The buffer lives in this inner block only. All checks come after its end, so the field
        // has to keep the bytes alive by itself.
        const QByteArray buffer(R"({"ga":"1/1/1"}{"ga":"2/2/2"}{"ga":"3)");
        field = knx_field_t::fromJson(buffer, offset, size);
    }
    QCOMPARE(field.text().toByteArray(), text);
    QCOMPARE(field.toObject(), object);
    const knx_field_t copy = field;
    QCOMPARE(copy.text().toByteArray(), text);
}

// Covers all three tables, since each replacement can be given an id twice. For the items a, b, a
// the order must be a, b, with a named "last".
void tst_database_t::idTwiceInOneReplacement()
{
    auto *persistent = m_db->getPersistent();
    auto *realtime = m_db->getRealtime();
    persistent->replaceItems({{"a", "first"}, {"b", "B"}, {"a", "last"}});
    persistent->replaceElements({{"e", element(kFlagLock)}, {"f", element(0)}, {"e", element(kFlagOnMap)}});
    realtime->replaceItems({{"a", "1"}, {"b", "2"}, {"a", "3"}});

    // The first place counts, and the last content.
    QCOMPARE(persistent->items()->ids(), QList<QString>({"a", "b"}));
    QCOMPARE(persistent->items()->list("a")->getName(), QStringLiteral("last"));
    QCOMPARE(elementIds(*m_db), QStringList({"e", "f"}));
    // The flags must equal those of the last entry exactly. Were the two entries for e combined,
    // the lock flag of the first would show up as well.
    QCOMPARE(persistent->elements()->list("e")->getFlags(), kFlagOnMap);
    QCOMPARE(realtime->items()->ids(), QList<QString>({"a", "b"}));
    QCOMPARE(realtime->items()->list("a")->getValue(), QStringLiteral("3"));
}

void tst_database_t::failedLoadKeepsStores_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    // The folder is taken from a fixture that exists, because QFINDTESTDATA gives an empty text
    // for a file it cannot find, and absent.json is missing on purpose.
    const QString fixtures = QFileInfo(QFINDTESTDATA("fixtures/installation.json")).absolutePath();
    QTest::newRow("missing file") << fixtures + "/absent.json" << fixtures + "/absent.json: no such file";
    QTest::newRow("invalid content") << fixtures + "/bad_flags.json"
                                     << fixtures
            + R"(/bad_flags.json: elements[0]: "flags" must be a whole number from 0 to 4294967295)";
}

// A load that fails must report the reason and change nothing: no signal may go out, and ids,
// items and values must be those that init() loaded.
void tst_database_t::failedLoadKeepsStores()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    store_spies spies(*m_db);
    QString error;
    QVERIFY(!m_db->loadInstallationFile(path, error));
    QCOMPARE(error, message);
    QVERIFY(spies.fired().isEmpty());
    QCOMPARE(elementIds(*m_db), QStringList({"el.zeta", "el.alpha", "el.mid"}));
    QCOMPARE(m_db->getPersistent()->items()->getObjects().size(), 4);
    QCOMPARE(m_db->getRealtime()->items()->list("lock.master")->getValue(), QStringLiteral("1"));
}

// One thread replaces and sets contents while another looks them up and reads them. The threads
// make no checks themselves, as QVERIFY and QCOMPARE merely return from the function they stand
// in; the final state is checked after both have ended.
void tst_database_t::concurrentWriterAndReader()
{
    // The final checks depend on this number. The last round is i = 2999, which is odd and so
    // gives el.alpha the lock flag, and 2999 % 3 is 2, so no extra element is left. With 3001
    // rounds both would differ.
    constexpr int rounds = 3000;
    auto *persistent = m_db->getPersistent();
    auto *realtime = m_db->getRealtime();
    std::atomic<int> changes{0};
    // The direct connection runs the counter in the writer thread, at the moment of the signal. A
    // queued one would wait for this thread's event loop, which does not run before the check, and
    // the count would stay 0.
    QObject::connect(
        realtime, &database::realtime::realtime_t::onRealtimeChangeItem, realtime,
        [&changes] { changes.fetch_add(1, std::memory_order_relaxed); }, Qt::DirectConnection);

    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 0; i < rounds; ++i) {
            // lock.master starts as "1" and the rounds write "0", "1", "0" and so on, so each
            // setValue() is a real change and sends a signal.
            const QString value = QString::number(i % 2);
            // The lock value is not built from `value`: a text shared between a QVariant and a plain
            // QString across threads is released inside the uninstrumented ~QVariant, which TSan
            // misreports as a race (Qt-internal, reported separately).
            const QVariant lockValue(QLatin1String(i % 2 ? "1" : "0"));
            Elements elements{
                {"el.alpha",
                 element(i % 2 ? kFlagLock : kFlagOnMap, {{"lock_ui", "lock.master"}}, {{"dim", lockValue}})},
                {"el.mid", element(kFlagLock | kFlagOnMap)}};
            // Every third round adds an element that the next round removes again. The ids repeat,
            // with suffixes 0, 3, 1, 4, 2 for i = 0, 3, 6, 9, 12, so removed ids also come back.
            if (i % 3 == 0)
                elements.append(
                    {QStringLiteral("el.extra%1").arg(i % 5), element(kFlagLock, {{"on", "light.kitchen"}})});
            persistent->replaceElements(elements);
            realtime->setValue("lock.master", value);
            if (i % 50 == 0) {
                persistent->replaceItems(
                    {{"lock.master", QStringLiteral("Lock %1").arg(i)}, {"light.kitchen", "Light"}});
                realtime->replaceItems({{"lock.master", value}, {"light.kitchen", value}});
            }
        }
        writerDone.store(true);
    });

    // Only the reader thread touches this, so it need not be atomic. It sums up what was read,
    // which makes it a measure of work done and not a number of passes.
    int reads = 0;
    std::thread reader([&] {
        // Goes on until the writer has finished and enough has been read, so that the two overlap
        // for the writer's whole run whichever thread starts first.
        while (!writerDone.load() || reads < rounds) {
            QMap<QString, QList<QString>> byType;
            QList<QString> ids;
            persistent->elements()->getElements(byType, ids);
            for (const QString &id : ids) {
                // The writer may remove an element between the listing and this lookup, so null is
                // an ordinary answer here. A pointer once obtained stays readable even if the
                // element is removed right after.
                if (const ps_object_element_t *element = persistent->elements()->list(id)) {
                    reads += element->getFlag(kFlagLock) + element->getFlag(kFlagOnMap);
                    reads += int(element->getFunction_map().size() + element->getLock_ui_map().size());
                }
            }
            const auto items = persistent->items()->getObjects();
            for (auto it = items.constBegin(); it != items.constEnd(); ++it)
                reads += int(it.value()->getName().size());
            if (const auto *item = realtime->items()->list("lock.master"))
                reads += int(item->getValue().size());
            ++reads;
        }
    });
    writer.join();
    reader.join();

    // The counter is incremented with relaxed ordering, which is enough because joining the writer
    // already makes its increments visible here.
    QVERIFY(changes.load() > 0);
    QCOMPARE(elementIds(*m_db), QStringList({"el.alpha", "el.mid"}));
    QCOMPARE(m_db->getPersistent()->elements()->list("el.alpha")->getFlag(kFlagLock), true);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_GUILESS_MAIN(tst_database_t)
#include "tst_database_t.moc"
