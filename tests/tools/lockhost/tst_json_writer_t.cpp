#include "json_writer_t.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using lockhost::json_writer_t;

class tst_json_writer_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writes_data();
    void writes();
};

void tst_json_writer_t::writes_data()
{
    QTest::addColumn<json_writer_t>("writer");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("nothing: an empty object") << json_writer_t() << QByteArray("{}");
    QTest::newRow("members in the order given, not sorted")
        << json_writer_t().text("z", "last").number("a", 1).text("m", "") << QByteArray(R"({"z":"last","a":1,"m":""})");
    QTest::newRow("keys are escaped as texts are")
        << json_writer_t().text(QStringLiteral("say \"hi\"\n"), "x\\y") << QByteArray(R"({"say \"hi\"\n":"x\\y"})");
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through double would
    // print ...992, so this row proves that whole numbers stay integers.
    QTest::newRow("numbers: whole, signed, 64 bits")
        << json_writer_t().number("zero", 0).number("negative", -45).number("large", 9007199254740993LL)
        << QByteArray(R"({"zero":0,"negative":-45,"large":9007199254740993})");
    // JSON has no NaN, hence null. A whole decimal loses its point (3, not 3.0), and the exponent
    // keeps two digits (1e-07).
    QTest::newRow("decimals: the shortest form, null when not finite")
        << json_writer_t().decimal("half", 21.5).decimal("whole", 3).decimal("tiny", 1e-7).decimal("nan", qQNaN())
        << QByteArray(R"({"half":21.5,"whole":3,"tiny":1e-07,"nan":null})");
    QTest::newRow("flags and null") << json_writer_t().flag("yes", true).flag("no", false).null("none")
                                    << QByteArray(R"({"yes":true,"no":false,"none":null})");
    QTest::newRow("arrays of texts, empty or not") << json_writer_t().texts("empty", {}).texts("two", {"a", "b\tc"})
                                                   << QByteArray(R"({"empty":[],"two":["a","b\tc"]})");
    QTest::newRow("pairs") << json_writer_t().pairs("alarm", {{"item_a", "1"}, {"item_b", "0"}}).pairs("none", {})
                           << QByteArray(R"({"alarm":[["item_a","1"],["item_b","0"]],"none":[]})");
    QTest::newRow("nested objects") << json_writer_t()
                                           .object("empty", json_writer_t())
                                           .object("one", json_writer_t().number("n", 1))
                                           .objects("list", {json_writer_t().text("a", "1"), json_writer_t()})
                                           .objects("none", {})
                                    << QByteArray(R"({"empty":{},"one":{"n":1},"list":[{"a":"1"},{}],"none":[]})");
}

void tst_json_writer_t::writes()
{
    QFETCH(json_writer_t, writer);
    QFETCH(QByteArray, expected);

    QCOMPARE(writer.toJson(), expected);
    // line() must add exactly one newline, so that each object fills one line of output.
    QCOMPARE(writer.line(), expected + '\n');
    QJsonParseError error{};
    QVERIFY(QJsonDocument::fromJson(writer.toJson(), &error).isObject());
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// The class is defined in this .cpp, so moc's output has to be included below it.
QTEST_GUILESS_MAIN(tst_json_writer_t)
#include "tst_json_writer_t.moc"
