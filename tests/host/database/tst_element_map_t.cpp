/*
 * Holds element_map_t against QMap<QString, QVariant> as the model: the same entries go into both,
 * and size, key order, lookups and value types must agree. The rows come from a _data slot, which
 * Qt Test runs before the test of the same name. Further tests look up absent keys and check that
 * copies share their storage yet stay valid once the original is moved from and destroyed.
 */
#include <element_map_t.h>

#include <QTest>

#include <memory>

using database::persistent::dbs::element_map_t;
using Entries = QList<element_map_t::entry_t>;
using VariantMap = QMap<QString, QVariant>;

class tst_element_map_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsAsTheMapOfItsEntries_data();
    void readsAsTheMapOfItsEntries();
    void findsOnlyItsKeys();
    void copiesShareAndOutliveTheOriginal();
};

namespace {

// The map QMap::insert gives for the same entries in the same order.
VariantMap inserted(const Entries &entries)
{
    VariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(key, value);
    return map;
}

// Walks the iterators instead of calling toMap(), so a wrong order or a key left in twice shows.
QStringList keysOf(const element_map_t &map)
{
    QStringList keys;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        keys.append(it.key());
    return keys;
}

} // namespace

void tst_element_map_t::readsAsTheMapOfItsEntries_data()
{
    QTest::addColumn<Entries>("entries");

    QTest::newRow("none") << Entries{};
    QTest::newRow("one") << Entries{{"switch", "pl0"}};
    QTest::newRow("already in key order") << Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    QTest::newRow("out of order, as a file gives them")
        << Entries{{"lock_ui", "lk0"}, {"f01", "it0_1"}, {"f00", "lk1"}, {"f10", "x"}};
    QTest::newRow("a key twice: the last counts") << Entries{{"k", "first"}, {"a", "1"}, {"k", "last"}};
    // QMap::insert replaces, so the three entries of k shrink to one and the map reads j=0, k=3.
    QTest::newRow("a key three times, side by side") << Entries{{"k", "1"}, {"k", "2"}, {"k", "3"}, {"j", "0"}};
    // The leading code units are 0x5A, 0x61, 0xE9 and 0xD83D, so "Z" comes first and the surrogate
    // pair last.
    QTest::newRow("ordered by UTF-16 code units, as QMap orders")
        << Entries{{QStringLiteral("\u00e9"), "e"}, {"Z", "z"}, {"a", "a"}, {QStringLiteral("\U0001F600"), "s"}};
    QTest::newRow("values keep their type") << Entries{{"n", 42}, {"b", true}, {"t", "text"}, {"none", QVariant()}};
}

void tst_element_map_t::readsAsTheMapOfItsEntries()
{
    QFETCH(Entries, entries);
    const VariantMap expected = inserted(entries);

    Entries given = entries;
    const element_map_t map = element_map_t::fromEntries(given.data(), given.data() + given.size());
    QCOMPARE(map.toMap(), expected);
    QCOMPARE(map.size(), expected.size());
    QCOMPARE(map.isEmpty(), expected.isEmpty());
    QCOMPARE(keysOf(map), expected.keys());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        QVERIFY(map.contains(it.key()));
        QCOMPARE(map.value(it.key()), it.value());
        // QVariant takes an int and a long long of equal value as equal, so the type needs its own
        // check.
        QCOMPARE(map.value(it.key()).metaType(), it.value().metaType());
    }

    QCOMPARE(element_map_t(expected), map);
    QCOMPARE(element_map_t(expected).toMap(), expected);
}

void tst_element_map_t::findsOnlyItsKeys()
{
    const element_map_t map{{"b", "1"}, {"d", "2"}, {"f", "3"}};
    // These lie before, between and after the map's keys; "bb" sorts right behind "b" and shares
    // its start.
    for (const char *absent : {"a", "c", "e", "g", "", "bb"}) {
        const QString key = QString::fromLatin1(absent);
        QVERIFY2(map.constFind(key) == map.constEnd(), absent);
        QVERIFY(!map.contains(key));
        QCOMPARE(map.value(key, QStringLiteral("default")), QVariant(QStringLiteral("default")));
    }
    QCOMPARE(map.constFind(QStringLiteral("d")).value(), QVariant(QStringLiteral("2")));

    const element_map_t empty;
    QVERIFY(empty.constFind(QStringLiteral("b")) == empty.constEnd());
    QVERIFY(empty.constBegin() == empty.constEnd());
    QVERIFY(empty.toMap().isEmpty());
    QVERIFY(empty != map);
    QVERIFY(element_map_t({{"b", "1"}}) != element_map_t({{"b", "2"}}));
}

void tst_element_map_t::copiesShareAndOutliveTheOriginal()
{
    const VariantMap expected{{"lock_ui", "lk"}, {"f00", "it"}};
    element_map_t copy;
    {
        auto original = std::make_unique<element_map_t>(expected);
        copy = *original;
        // Equal addresses of the first key show shared storage, not merely equal entries.
        QVERIFY(&copy.constBegin().key() == &original->constBegin().key());
        element_map_t moved(std::move(*original));
        QVERIFY(original->isEmpty());
        QCOMPARE(moved, copy);
        *original = moved;
        // moved dies with the block as well, which leaves copy as the last holder of the entries.
        original.reset();
    }
    QCOMPARE(copy.toMap(), expected);

    const element_map_t &self = copy;
    // An assignment that released its old entries before taking the new ones would lose them here.
    copy = self;
    QCOMPARE(copy.toMap(), expected);
    copy = element_map_t();
    QVERIFY(copy.isEmpty());
}

QTEST_GUILESS_MAIN(tst_element_map_t)
#include "tst_element_map_t.moc"
