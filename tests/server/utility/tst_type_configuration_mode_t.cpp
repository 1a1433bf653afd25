/*
 * Tests a named value type with two pieces of static state: maxI, which numbers new values, and
 * map, which leads from a name to a living value. Building a value from a name, or with no name,
 * takes the next index, while copying and assigning do not. Only values built from a name are
 * entered in the map, and their destruction gives the entry back. Since this state outlives a
 * single test, the checks compare with the current counter or the predefined http and file values.
 */
#include <type_configuration_mode_t.h>

#include <QTest>

#include <memory>

using utility::type_configuration_mode_t;

class tst_type_configuration_mode_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void predefinedValues();
    void comparisons_data();
    void comparisons();
    void assignmentKeepsIndex();
    void indexCounter();
    void registry();
    void registryNeverPointsAtDeadValue();
};

void tst_type_configuration_mode_t::predefinedValues()
{
    QCOMPARE(type_configuration_mode_t::http.ToString(), QStringLiteral("http"));
    QCOMPARE(type_configuration_mode_t::file.ToString(), QStringLiteral("file"));
    // The predefined values take the first two indexes, in this order.
    QCOMPARE(type_configuration_mode_t::http.Index(), 0);
    QCOMPARE(type_configuration_mode_t::file.Index(), 1);
}

void tst_type_configuration_mode_t::comparisons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same name") << "http"
                               << "http" << true;
    QTest::newRow("other name") << "http"
                                << "file" << false;
    // Names are compared exactly, without folding case.
    QTest::newRow("case counts") << "http"
                                 << "HTTP" << false;
    QTest::newRow("empty against empty") << ""
                                         << "" << true;
}

void tst_type_configuration_mode_t::comparisons()
{
    QFETCH(QString, name);
    QFETCH(QString, other);
    QFETCH(bool, equal);

    const type_configuration_mode_t a(name);
    const type_configuration_mode_t b(other);
    // The two values are built separately and so have different indexes; equality must depend on
    // the name alone. is() has to agree for both a value and a plain string.
    QCOMPARE(a == b, equal);
    QCOMPARE(a != b, !equal);
    QCOMPARE(a.is(b), equal);
    QCOMPARE(a.is(other), equal);
}

void tst_type_configuration_mode_t::assignmentKeepsIndex()
{
    type_configuration_mode_t mode(type_configuration_mode_t::http);
    QCOMPARE(mode.Index(), type_configuration_mode_t::http.Index());

    mode = type_configuration_mode_t::file;
    QVERIFY(mode == type_configuration_mode_t::file);
    QVERIFY(mode.is("file"));
    // Assignment takes over the name only. The copy began with the index of http, 0, and keeps it
    // although it now reads "file", so the index does not identify the name after an assignment.
    QCOMPARE(mode.Index(), type_configuration_mode_t::http.Index());

    // Self-assignment must leave the name intact.
    mode = mode;
    QCOMPARE(mode.ToString(), QStringLiteral("file"));
}

void tst_type_configuration_mode_t::indexCounter()
{
    // Other tests in this run have already moved the counter, so only differences from here are
    // checked.
    const int before = type_configuration_mode_t::maxI;

    const type_configuration_mode_t named(QStringLiteral("usb"));
    QCOMPARE(named.Index(), before);
    const type_configuration_mode_t empty;
    QCOMPARE(empty.Index(), before + 1);
    QVERIFY(empty.ToString().isEmpty());

    const type_configuration_mode_t copy(named);
    type_configuration_mode_t assigned(QStringLiteral("x"));
    assigned = named;
    QCOMPARE(copy.Index(), named.Index());
    // Three values took an index: "usb", the empty one and "x". If before were 2, they would get
    // 2, 3 and 4 and leave the counter at 5; the copy and the assignment add nothing.
    QCOMPARE(type_configuration_mode_t::maxI, before + 3);
}

void tst_type_configuration_mode_t::registry()
{
    QCOMPARE(type_configuration_mode_t::map.value("http"), &type_configuration_mode_t::http);
    QCOMPARE(type_configuration_mode_t::map.value("file"), &type_configuration_mode_t::file);

    const type_configuration_mode_t empty;
    const type_configuration_mode_t copy(type_configuration_mode_t::file);
    // A value without a name takes an index but gets no map entry, and the copy of file does not
    // displace the original.
    QVERIFY(!type_configuration_mode_t::map.contains(QString()));
    QCOMPARE(type_configuration_mode_t::map.value("file"), &type_configuration_mode_t::file);

    const type_configuration_mode_t later(QStringLiteral("file"));
    // A later value built from the same name does replace the entry, for as long as it lives.
    QCOMPARE(type_configuration_mode_t::map.value("file"), &later);
}

void tst_type_configuration_mode_t::registryNeverPointsAtDeadValue()
{
    {
        const type_configuration_mode_t shadow(QStringLiteral("http"));
        QCOMPARE(type_configuration_mode_t::map.value("http"), &shadow);
    }
    // When the shadow leaves its scope the entry falls back to the predefined value; otherwise the
    // map would hold a dangling pointer.
    QCOMPARE(type_configuration_mode_t::map.value("http"), &type_configuration_mode_t::http);

    // The entry belongs to the name a value was made with, even after it was renamed.
    auto renamed = std::make_unique<type_configuration_mode_t>(QStringLiteral("serial"));
    *renamed = type_configuration_mode_t::file;
    QCOMPARE(type_configuration_mode_t::map.value("serial"), renamed.get());
    // Cleanup goes by the original name: "serial" disappears, while "file", the name it carries
    // now, stays with its owner.
    renamed.reset();
    QVERIFY(!type_configuration_mode_t::map.contains("serial"));
    QCOMPARE(type_configuration_mode_t::map.value("file"), &type_configuration_mode_t::file);

    // Of two shadows, the one left alive takes over.
    auto first = std::make_unique<type_configuration_mode_t>(QStringLiteral("file"));
    auto second = std::make_unique<type_configuration_mode_t>(QStringLiteral("file"));
    // Ending the newer value first uncovers the older one, and ending that uncovers the predefined
    // value, so each name needs its whole chain of living values.
    second.reset();
    QCOMPARE(type_configuration_mode_t::map.value("file"), first.get());
    first.reset();
    QCOMPARE(type_configuration_mode_t::map.value("file"), &type_configuration_mode_t::file);
}

QTEST_GUILESS_MAIN(tst_type_configuration_mode_t)
#include "tst_type_configuration_mode_t.moc"
