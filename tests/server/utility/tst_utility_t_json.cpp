/*
 * Checks with Qt Test how utility_t parses text into JSON, writes it back, converts JSON values to
 * string lists, booleans and number texts, and prints them to the log. Most checks come in pairs:
 * a slot ending in _data fills a table, and the slot of the same name then runs once per row and
 * fetches the columns by name. Where log output matters, the slot creates a local recording_log_t
 * before its calls and compares the records afterwards. The recorder ends with the slot, which is
 * what lets withoutLogService() expect that no log service exists.
 */
#include "json_literal.h"
#include "recording_log.h"
#include "utility_t.h"

#include <QtTest>

using test::json;
using utility::utility_t;

namespace {

// The file name each checked log record must carry; parse() and print() compare against it.
const QString kSource = QStringLiteral("server/utility/utility_t");

} // namespace

// Qt Test finds the slots by name, so renaming a test slot without its _data partner leaves it
// with no rows to fetch from.
class tst_utility_t_json : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void withoutLogService();
    void write_data();
    void write();
    void toStringList_data();
    void toStringList();
    void toBool_data();
    void toBool();
    void toNumber_data();
    void toNumber();
    void print_data();
    void print();
};

void tst_utility_t_json::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QJsonArray>("array");
    QTest::addColumn<QJsonValue>("value");
    // True stands for two things at once: the parser gives its empty result, and exactly one
    // record is logged per call.
    QTest::addColumn<bool>("error");

    const QJsonObject object{{"a", 1}, {"b", QJsonArray{true}}};
    const QJsonArray array{1, "x", QJsonObject{{"c", QJsonValue::Null}}};

    QTest::newRow("object text") << R"({"a": 1, "b": [true]})" << object << QJsonArray() << QJsonValue(object) << false;
    QTest::newRow("array text") << R"([1, "x", {"c": null}])" << QJsonObject() << array << QJsonValue(array) << false;
    QTest::newRow("empty object") << "{}" << QJsonObject() << QJsonArray() << QJsonValue(QJsonObject()) << false;
    QTest::newRow("empty array") << "[]" << QJsonObject() << QJsonArray() << QJsonValue(QJsonArray()) << false;
    QTest::newRow("non-ASCII text survives UTF-8")
        << QString::fromUtf8("{\"a\": \"gr\u00fc\u00df\"}") << QJsonObject{{"a", QString::fromUtf8("gr\u00fc\u00df")}}
        << QJsonArray() << QJsonValue(QJsonObject{{"a", QString::fromUtf8("gr\u00fc\u00df")}}) << false;
    // On error the expected value is an empty object, not null or undefined, so the error rows
    // name QJsonObject() in the value column too.
    QTest::newRow("malformed") << R"({"a": )" << QJsonObject() << QJsonArray() << QJsonValue(QJsonObject()) << true;
    QTest::newRow("trailing garbage") << R"({"a": 1} x)" << QJsonObject() << QJsonArray() << QJsonValue(QJsonObject())
                                      << true;
    QTest::newRow("empty text") << "" << QJsonObject() << QJsonArray() << QJsonValue(QJsonObject()) << true;
    // A lone 5 is expected to fail like malformed text, as QJsonDocument takes only an object or
    // an array at the top.
    QTest::newRow("bare scalar") << "5" << QJsonObject() << QJsonArray() << QJsonValue(QJsonObject()) << true;
}

// Each parser gives its own empty result on error and logs it; given the other
// kind of container it gives an empty one silently.
void tst_utility_t_json::parse()
{
    QFETCH(QString, text);
    QFETCH(QJsonObject, object);
    QFETCH(QJsonArray, array);
    QFETCH(QJsonValue, value);
    QFETCH(bool, error);

    recording_log_t log;
    const int errors = error ? 1 : 0;

    QCOMPARE(utility_t::QStringToQJsonObject(text), object);
    QCOMPARE(log.records().size(), errors);
    // Cleared after each parser, so that each count covers one call and not the sum of those
    // before it.
    log.clear();

    QCOMPARE(utility_t::QStringToQJSonArray(text), array);
    QCOMPARE(log.records().size(), errors);
    log.clear();

    const QJsonValue parsed = utility_t::QStringToQJsonValue(text);
    // The type is compared first, so an empty array in place of an empty object shows up as a type
    // mismatch.
    QCOMPARE(parsed.type(), value.type());
    QCOMPARE(parsed, value);
    QCOMPARE(log.records().size(), errors);
    // QCOMPARE leaves the slot on a mismatch, so with error set there is exactly one record here
    // and constFirst() never meets an empty list.
    if (error) {
        const recording_log_t::record record = log.records().constFirst();
        QCOMPARE(record.message, QStringLiteral("Error parsing file"));
        QCOMPARE(record.level, 2u);
        QCOMPARE(record.function, QStringLiteral("QStringToQJsonValue"));
        QCOMPARE(record.file, kSource);
        // Only a positive line is asked for; an exact number would break with each edit of the
        // source.
        QVERIFY(record.line > 0);
    }
}

// Without a log service the results stay the same and printing is harmless.
void tst_utility_t_json::withoutLogService()
{
    // Precondition for the rest of the slot: a recorder left alive by another slot would make the
    // calls below log into it and prove nothing.
    QVERIFY(!utility::logs::classlogs::getInstance());
    utility_t::printJson(json(R"([1, {"a": [null]}])"), QJsonDocument::Compact);
    utility_t::printJsonObject(QJsonObject{{"a", 1}}, QJsonDocument::Indented);
    // All three texts are malformed, so each parser takes its error path, where it would normally
    // write a record.
    QCOMPARE(utility_t::QStringToQJsonObject("{"), QJsonObject());
    QCOMPARE(utility_t::QStringToQJSonArray("["), QJsonArray());
    QCOMPARE(utility_t::QStringToQJsonValue("x"), QJsonValue(QJsonObject()));
}

void tst_utility_t_json::write_data()
{
    QTest::addColumn<QJsonValue>("value");
    // The format travels through the table as an int and is cast back to QJsonDocument::JsonFormat
    // by the slot that fetches it.
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("text");

    const QJsonValue object = json(R"({"b": [1, 2], "a": "x"})");
    // The input names b before a. QJsonObject keeps its keys sorted and not in the order of
    // insertion, so the text starts with a.
    QTest::newRow("object compact, keys sorted") << object << int(QJsonDocument::Compact) << R"({"a":"x","b":[1,2]})";
    // Indented output takes four spaces per level and ends in a newline, while compact output has
    // neither; both belong to the expected text.
    QTest::newRow("object indented") << object << int(QJsonDocument::Indented)
                                     << "{\n    \"a\": \"x\",\n    \"b\": [\n        1,\n        2\n    ]\n}\n";
    QTest::newRow("empty object") << json("{}") << int(QJsonDocument::Compact) << "{}";
    QTest::newRow("array compact") << json(R"([true, null, 0.5])") << int(QJsonDocument::Compact) << "[true,null,0.5]";
    QTest::newRow("array indented") << json("[1]") << int(QJsonDocument::Indented) << "[\n    1\n]\n";
    QTest::newRow("empty array") << json("[]") << int(QJsonDocument::Compact) << "[]";
    QTest::newRow("non-ASCII object") << QJsonValue(QJsonObject{{"k", QString::fromUtf8("\u00e9")}})
                                      << int(QJsonDocument::Compact) << QString::fromUtf8("{\"k\":\"\u00e9\"}");
}

// Arrays go to one writer and everything else to the object writer. Rows must therefore hold an
// object or an array: toObject() turns a scalar into an empty object, and the row would test "{}"
// instead.
void tst_utility_t_json::write()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, format);
    QFETCH(QString, text);

    const auto jsonFormat = QJsonDocument::JsonFormat(format);
    if (value.isArray())
        QCOMPARE(utility_t::QJsonArrayToQString(value.toArray(), jsonFormat), text);
    else
        QCOMPARE(utility_t::QJsonObjectToQString(value.toObject(), jsonFormat), text);
}

void tst_utility_t_json::toStringList_data()
{
    QTest::addColumn<QJsonValue>("array");
    QTest::addColumn<QStringList>("list");

    QTest::newRow("strings") << json(R"(["a", "b"])") << QStringList{"a", "b"};
    // Each element keeps its place. Null gives an empty text and is not dropped, so four elements
    // make four entries.
    QTest::newRow("scalars as their variant text")
        << json(R"([1, 2.5, true, null])") << QStringList{"1", "2.5", "true", ""};
    // Objects and arrays have no text of their own here, but still count: two containers give two
    // empty entries.
    QTest::newRow("containers give empty texts") << json(R"([{"a": 1}, [1]])") << QStringList{"", ""};
    QTest::newRow("empty") << json("[]") << QStringList();
}

void tst_utility_t_json::toStringList()
{
    QFETCH(QJsonValue, array);
    QFETCH(QStringList, list);
    QCOMPARE(utility_t::QJsonArrayToQStringList(array.toArray()), list);
}

void tst_utility_t_json::toBool_data()
{
    QTest::addColumn<QJsonValue>("value");
    // 1 is true, 0 is false and -1 means the value is not taken as a boolean. A caller must
    // compare with 1, since -1 used as a plain condition would count as true.
    QTest::addColumn<int>("result");

    QTest::newRow("true") << QJsonValue(true) << 1;
    QTest::newRow("false") << QJsonValue(false) << 0;
    QTest::newRow("number 1") << QJsonValue(1) << 1;
    QTest::newRow("number 0") << QJsonValue(0) << 0;
    QTest::newRow("number -0") << QJsonValue(-0.0) << 0;
    QTest::newRow("number 2") << QJsonValue(2) << -1;
    QTest::newRow("number 0.5") << QJsonValue(0.5) << -1;
    // The value is 1e-8 above 1, while neighbouring floats there are about 1.2e-7 apart, so at
    // float precision it is 1. The 0.5 and 2 above stay clearly distinct and give -1.
    QTest::newRow("number 1 within float precision") << QJsonValue(1.00000001) << 1;
    QTest::newRow("string 1") << QJsonValue("1") << 1;
    QTest::newRow("string 0") << QJsonValue("0") << 0;
    // Strings are compared as text and not by their numeric value: "001" would be 1 as a number
    // but gives -1.
    QTest::newRow("other digit string") << QJsonValue("001") << -1;
    QTest::newRow("empty string") << QJsonValue("") << -1;
    QTest::newRow("string true") << QJsonValue("true") << -1;
    QTest::newRow("string with sign") << QJsonValue("+1") << -1;
    QTest::newRow("string with space") << QJsonValue(" 1") << -1;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << -1;
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << -1;
    // An array holding 1 is not unwrapped; a container gives -1 whatever is in it.
    QTest::newRow("array") << json("[1]") << -1;
    QTest::newRow("object") << json(R"({"a": 1})") << -1;
}

void tst_utility_t_json::toBool()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, result);
    QCOMPARE(utility_t::QJsonValueToBool(value), result);
}

void tst_utility_t_json::toNumber_data()
{
    QTest::addColumn<QJsonValue>("value");
    // The result is text, and an empty one means that the value is not taken as a number.
    QTest::addColumn<QString>("result");

    QTest::newRow("true") << QJsonValue(true) << "1";
    QTest::newRow("false") << QJsonValue(false) << "0";
    QTest::newRow("integer") << QJsonValue(42) << "42";
    QTest::newRow("one half") << QJsonValue(0.5) << "0.5";
    // Numbers are written as printf's %g does it, so digits after the sixth are rounded away:
    // 3.14159265 becomes 3.14159. Larger integers lose digits in the same way.
    QTest::newRow("six significant digits") << QJsonValue(3.14159265) << "3.14159";
    // The decimal exponent is 6, which is no longer below the precision of 6, so the exponent form
    // is used.
    QTest::newRow("a million in exponent form") << QJsonValue(1000000) << "1e+06";
    QTest::newRow("below 0.0001 in exponent form") << QJsonValue(0.00001) << "1e-05";
    QTest::newRow("negative") << QJsonValue(-7.25) << "-7.25";
    // A digit string is handed back as it stands and never converted, so its leading zeros
    // survive.
    QTest::newRow("digit string unchanged") << QJsonValue("0042") << "0042";
    // The same empty text also stands for a rejected value, so a caller cannot tell an empty
    // string from one that is no number.
    QTest::newRow("empty string matches") << QJsonValue("") << "";
    // The whole string must be digits. A regular expression ending in $ would accept this one,
    // because $ also matches before a final newline.
    QTest::newRow("digits then a newline") << QJsonValue("12\n") << "";
    // Digits of other scripts count as well and come back unconverted, so a caller must not expect
    // the result to be ASCII.
    QTest::newRow("Arabic-Indic digits unchanged")
        << QJsonValue(QString::fromUtf8("\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669"))
        << QString::fromUtf8("\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669");
    QTest::newRow("full-width digits unchanged")
        << QJsonValue(QString::fromUtf8("\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19"))
        << QString::fromUtf8("\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19");
    QTest::newRow("ASCII and Arabic-Indic digits mixed")
        << QJsonValue(QString::fromUtf8("4\u0662")) << QString::fromUtf8("4\u0662");
    QTest::newRow("superscript two is no decimal digit") << QJsonValue(QString::fromUtf8("\u00b2")) << "";
    // Digits are taken one UTF-16 unit at a time: a digit outside the BMP is two surrogates, neither a digit.
    QTest::newRow("digit outside the BMP") << QJsonValue(QString::fromUtf8("\U0001d7cf")) << "";
    // A sign or a decimal point is refused in a string, although the same value as a JSON number
    // is accepted: -7.25 above gives "-7.25".
    QTest::newRow("signed string") << QJsonValue("-5") << "";
    QTest::newRow("decimal string") << QJsonValue("1.5") << "";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "";
    QTest::newRow("array") << json("[1]") << "";
    QTest::newRow("object") << json("{}") << "";
}

void tst_utility_t_json::toNumber()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, result);
    QCOMPARE(utility_t::QjsonValueToNumber(value), result);
}

void tst_utility_t_json::print_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("format");
    // This list and the two after it run in parallel: entry i of each describes record i. They
    // must have equal lengths, because print() checks only the number of messages before it
    // indexes all three.
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<unsigned int>>("levels");
    QTest::addColumn<QStringList>("functions");

    const QString value = QStringLiteral("printJson");
    const QString object = QStringLiteral("printJsonObject");

    // The nested array has no record of its own; its elements follow in order, so [1, [true,
    // null]] gives three records.
    QTest::newRow("array flattened, nested array too")
        << json("[1, [true, null]]") << int(QJsonDocument::Compact)
        << QStringList{"Value is 1", "Value is true", "Value is null"} << QList<unsigned int>{4, 4, 4}
        << QStringList{value, value, value};
    // The test calls printJson, yet the record names printJsonObject: an object is passed on and
    // logged there, at level 6 where scalars have level 4.
    QTest::newRow("object printed as its text at level 6")
        << json(R"({"b": 2, "a": "x"})") << int(QJsonDocument::Compact) << QStringList{R"({"a":"x","b":2})"}
        << QList<unsigned int>{6} << QStringList{object};
    QTest::newRow("object keeps the format")
        << json(R"({"a": 1})") << int(QJsonDocument::Indented) << QStringList{"{\n    \"a\": 1\n}\n"}
        << QList<unsigned int>{6} << QStringList{object};
    QTest::newRow("objects inside an array") << json(R"([{"a": 1}, "s", false])") << int(QJsonDocument::Compact)
                                             << QStringList{R"({"a":1})", "Value is s", "Value is false"}
                                             << QList<unsigned int>{6, 4, 4} << QStringList{object, value, value};
    QTest::newRow("number in six significant digits")
        << QJsonValue(1234567.0) << int(QJsonDocument::Compact) << QStringList{"Value is 1.23457e+06"}
        << QList<unsigned int>{4} << QStringList{value};
    // A second QString::arg() pass over the finished message would replace these markers; the
    // value must appear literally.
    QTest::newRow("string with a placeholder is not filled")
        << QJsonValue("%1 %2") << int(QJsonDocument::Compact) << QStringList{"Value is %1 %2"} << QList<unsigned int>{4}
        << QStringList{value};
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << int(QJsonDocument::Compact)
                               << QStringList{"Value is udefined"} << QList<unsigned int>{4} << QStringList{value};
    QTest::newRow("empty array logs nothing")
        << json("[]") << int(QJsonDocument::Compact) << QStringList() << QList<unsigned int>() << QStringList();
}

void tst_utility_t_json::print()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, format);
    QFETCH(QStringList, messages);
    QFETCH(QList<unsigned int>, levels);
    QFETCH(QStringList, functions);

    recording_log_t log;
    utility_t::printJson(value, QJsonDocument::JsonFormat(format));

    const QList<recording_log_t::record> records = log.records();
    QCOMPARE(records.size(), messages.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        QCOMPARE(records.at(i).message, messages.at(i));
        QCOMPARE(records.at(i).level, levels.at(i));
        QCOMPARE(records.at(i).function, functions.at(i));
        QCOMPARE(records.at(i).file, kSource);
    }

    // Object rows run again straight through printJsonObject and must give the same messages.
    // Without clear() the record of the first run would be counted too.
    if (value.isObject()) {
        log.clear();
        utility_t::printJsonObject(value.toObject(), QJsonDocument::JsonFormat(format));
        QCOMPARE(log.messages(6), messages);
    }
}

// Needs no display, as it creates only a QCoreApplication. The moc include after it is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_utility_t_json)

#include "tst_utility_t_json.moc"
