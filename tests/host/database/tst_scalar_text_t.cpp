/*
 * Checks how a JSON value becomes text: strings, booleans and numbers yield one, while null,
 * undefined, arrays and objects are refused and leave the caller's string alone. Qt Test runs each
 * test function once per row of the table its _data function fills, so a new case is just a new
 * row.
 */
#include <scalar_text_t.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTest>

using database::scalar_text_t;

class tst_scalar_text_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fromJson_data();
    void fromJson();
    void noValue_data();
    void noValue();
};

void tst_scalar_text_t::fromJson_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("a string as it is") << QJsonValue(QStringLiteral(" 1.0 ")) << " 1.0 ";
    QTest::newRow("an empty string") << QJsonValue(QString()) << "";
    QTest::newRow("true is 1") << QJsonValue(true) << "1";
    QTest::newRow("false is 0") << QJsonValue(false) << "0";
    QTest::newRow("a whole number without a fraction") << QJsonValue(42.0) << "42";
    // A double keeps the sign of zero, which plain formatting can print as "-0".
    QTest::newRow("negative zero is 0") << QJsonValue(-0.0) << "0";
    QTest::newRow("a negative whole number") << QJsonValue(-7.0) << "-7";
    // One below 1e15, where plain digits end; the next row starts the exponent form.
    QTest::newRow("the largest whole number kept whole") << QJsonValue(999999999999999.0) << "999999999999999";
    QTest::newRow("from 1e15 on, the shortest form") << QJsonValue(1e15) << "1e+15";
    QTest::newRow("far beyond qint64") << QJsonValue(1e300) << "1e+300";
    QTest::newRow("a fraction, shortest") << QJsonValue(21.5) << "21.5";
    // This sum is not the double nearest to 0.3, so the text needs all 17 significant digits.
    QTest::newRow("a sum that reads back exactly") << QJsonValue(0.1 + 0.2) << "0.30000000000000004";
}

void tst_scalar_text_t::fromJson()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, text);

    QString result = QStringLiteral("before");
    QVERIFY(scalar_text_t::fromJson(value, result));
    QCOMPARE(result, text);
}

void tst_scalar_text_t::noValue_data()
{
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("an array") << QJsonValue(QJsonArray{1});
    QTest::newRow("an object") << QJsonValue(QJsonObject{{QStringLiteral("a"), 1}});
}

void tst_scalar_text_t::noValue()
{
    QFETCH(QJsonValue, value);

    // A filled string tells an untouched argument from a cleared one.
    QString text = QStringLiteral("kept");
    QVERIFY(!scalar_text_t::fromJson(value, text));
    QCOMPARE(text, QStringLiteral("kept"));
}

QTEST_GUILESS_MAIN(tst_scalar_text_t)
#include "tst_scalar_text_t.moc"
