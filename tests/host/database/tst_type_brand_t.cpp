/*
 * Checks that text parses to the expected brand, that a brand survives the trip through its own
 * text, and that brands copy and compare by value. Unknown and empty texts give TAMSEL, which is
 * also what a default-constructed brand holds.
 */
#include <type_brand_t.h>

#include <QTest>

using database::definition::type_brand_t;

// Lets the brand travel in a QVariant, which is how addColumn and QFETCH hand over a row.
Q_DECLARE_METATYPE(type_brand_t)

class tst_type_brand_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fromString_data();
    void fromString();
    void defaultAndCopies();
};

void tst_type_brand_t::fromString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<type_brand_t>("brand");

    QTest::newRow("unknown") << "unknown" << type_brand_t::TAMSEL;
    QTest::newRow("empty") << "" << type_brand_t::TAMSEL;
    QTest::newRow("tamsel") << "tamsel" << type_brand_t::TAMSEL;
    QTest::newRow("orvane") << "orvane" << type_brand_t::ORVANE;
    QTest::newRow("case and blanks") << " Orvane\n" << type_brand_t::ORVANE;
}

void tst_type_brand_t::fromString()
{
    QFETCH(QString, text);
    QFETCH(type_brand_t, brand);
    const type_brand_t result = type_brand_t::fromString(text);
    QCOMPARE(result, brand);
    // Parsing must be stable: "unknown" gives TAMSEL, whose text has to give TAMSEL again.
    QCOMPARE(type_brand_t::fromString(result.ToString()), brand);
}

void tst_type_brand_t::defaultAndCopies()
{
    type_brand_t brand;
    QCOMPARE(brand, type_brand_t::TAMSEL);
    QCOMPARE(brand.ToString(), QStringLiteral("tamsel"));
    const type_brand_t copy = type_brand_t::ORVANE;
    brand = copy;
    QCOMPARE(brand, type_brand_t::ORVANE);
    QVERIFY(brand != type_brand_t::TAMSEL);
}

QTEST_GUILESS_MAIN(tst_type_brand_t)
#include "tst_type_brand_t.moc"
