/*
 * Checks how utility_t reads, replaces and removes values inside JSON by a path such as "a/b" or
 * "list[2]/name". Removal is an update with null as the new value, so update() and remove() share
 * their columns and the runner checkUpdate(), and differ only in their tables. The reading rows go
 * through getJsonValue and, for objects, getJsonObjValue as well. decomposition() builds its
 * documents with updateJsonValue before reading them, so a broken update can fail it too.
 */
#include "json_literal.h"
#include "recording_log.h"
#include "utility_t.h"

#include <QtTest>

using test::json;
using utility::utility_t;

namespace {

// Compact text of any value, for readable failures.
QByteArray text(const QJsonValue &value)
{
    // QJsonDocument holds only an object or an array, so other values need a detour. Undefined
    // gets a word of its own, since inside an array it would be written as null and the two could
    // not be told apart.
    switch (value.type()) {
    case QJsonValue::Object:
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array:
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::Undefined:
        return "undefined";
    default:
        // A scalar is wrapped to make it printable: 5 becomes "[5]". An array holding 5 has the
        // same text, which is why read() compares the types as well.
        return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    }
}

// A configuration-like document; most reads run on it.
const char kConfig[] = R"({
    "a": {"b": {"c": 1}},
    "n": 5,
    "s": "text",
    "z": null,
    "list": [{"name": "first", "v": [10, 20]}, {"name": "second"}],
    "empty": {}
})";

// The members x and y beside the path show in the update row that neighbours survive a change far
// below them.
const char kFiveLevels[] = R"({"l1": {"x": 0, "l2": {"l3": {"y": [], "l4": {"l5": "deep"}}}}})";

} // namespace

class tst_utility_t_jsonpath : public QObject
{
    Q_OBJECT

private slots:
    void decomposition_data();
    void decomposition();
    void read_data();
    void read();
    void update_data();
    void update();
    void remove_data();
    void remove();
    void updateDocument();

private:
    void addUpdateColumns();
    void checkUpdate();
};

void tst_utility_t_jsonpath::decomposition_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("component");
    // The index is put to use only in rows with a rest. Where rest is empty, decomposition()
    // stores "hit" directly under the component, and the index given in the row has no effect.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("rest");

    // Only the first slash splits; the rest keeps its own slashes for the next level.
    QTest::newRow("slashes") << "a/b/c"
                             << "a" << 0 << "b/c";
    QTest::newRow("index then slash") << "list[2]/name"
                                      << "list" << 2 << "name";
    // A closing bracket ends the component just as a slash does, so both forms give the same
    // parts.
    QTest::newRow("index, no slash") << "list[2]name"
                                     << "list" << 2 << "name";
    QTest::newRow("ends in brackets") << "list[2]"
                                      << "list" << 2 << "";
    // The index comes from the first brackets in the path, even when they stand behind the first
    // slash. Here an array under a is entered at 1, while the rest still carries list[1] for the
    // next level.
    QTest::newRow("slash before bracket") << "a/list[1]/b"
                                          << "a" << 1 << "list[1]/b";
    QTest::newRow("bare number") << "5"
                                 << "5" << 5 << "";
    QTest::newRow("empty path") << ""
                                << "" << 0 << "";

    // A number in front of a slash is an ordinary member name, and the array under "3" is entered
    // at 0. With an array as the document it is different: there read_data expects "1/n" to pick
    // element 1.
    QTest::newRow("number then slash") << "3/x"
                                       << "3" << 0 << "x";
    // The empty component ends the path at once: "/a" reads the member named "" and the a plays no
    // part. The "a//b" row of read_data shows the same one level down.
    QTest::newRow("leading slash") << "/a"
                                   << "" << 0 << "";
    QTest::newRow("trailing slash") << "a/"
                                    << "a" << 0 << "";
    QTest::newRow("index in slash form") << "a/b[3]"
                                         << "a" << 3 << "b[3]";
    QTest::newRow("two indexed levels") << "a[1]/b[2]/c"
                                        << "a" << 1 << "b[2]/c";
    // Text that is no number gives index 0, not a failure.
    QTest::newRow("non-number index") << "list[x]/b"
                                      << "list" << 0 << "b";
    QTest::newRow("unclosed bracket") << "list[2"
                                      << "list" << 2 << "";
    // Without a closing bracket, the text after the opening one runs to the end. "2/b" is no
    // number, so the index is 0, and nothing is left as rest.
    QTest::newRow("unclosed bracket, slash after") << "list[2/b"
                                                   << "list" << 0 << "";
    QTest::newRow("leading close bracket") << "]a[1]"
                                           << "]a" << 1 << "";
    // The component runs up to the opening bracket, but the rest starts behind the first closing
    // one, so the y turns up in both: "x]y" and "y[1]/z".
    QTest::newRow("close bracket before open") << "x]y[1]/z"
                                               << "x]y" << 1 << "y[1]/z";
}

// The parts of a path are only visible through what it reads, so each row gets
// a document in which nothing but the expected component, index and rest leads
// to "hit".
void tst_utility_t_jsonpath::decomposition()
{
    QFETCH(QString, path);
    QFETCH(QString, component);
    QFETCH(int, index);
    QFETCH(QString, rest);

    QJsonObject document;
    // With nothing left to follow, the member itself is the result, so no array is built around
    // it.
    if (rest.isEmpty()) {
        document.insert(component, QStringLiteral("hit"));
    } else {
        QJsonArray elements;
        // Two elements follow the expected one, so an index that is too high by one or two still
        // finds an element. Its text, such as "miss 3", then tells which one was read.
        for (int i = 0; i <= index + 2; ++i) {
            QJsonValue element = QJsonObject();
            const QJsonValue marker = i == index ? QStringLiteral("hit") : QStringLiteral("miss %1").arg(i);
            // Missing levels are not built: for the rest "b[2]/c" an empty object becomes {"b":
            // "hit"}. Reading the same rest stops at that scalar and gives it back, which the next
            // line confirms before the element is used.
            QVERIFY(utility_t::updateJsonValue(element, rest, marker));
            QCOMPARE(utility_t::getJsonObjValue(element.toObject(), rest), marker);
            elements.append(element);
        }
        document.insert(component, elements);
    }
    // A member whose name merely starts with the component, such as "listdecoy", must not be taken
    // for it.
    document.insert(component + QStringLiteral("decoy"), QStringLiteral("miss"));

    QCOMPARE(text(utility_t::getJsonObjValue(document, path)), text(QStringLiteral("hit")));
}

void tst_utility_t_jsonpath::read_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("expected");

    const QJsonValue config = json(kConfig);
    const QJsonValue null(QJsonValue::Null);

    QTest::newRow("member") << config << "n" << QJsonValue(5);
    QTest::newRow("nested member") << config << "a/b/c" << QJsonValue(1);
    QTest::newRow("object member") << config << "a/b" << json(R"({"c": 1})");
    QTest::newRow("five levels") << json(kFiveLevels) << "l1/l2/l3/l4/l5" << QJsonValue("deep");
    QTest::newRow("missing member is null") << config << "x" << null;
    QTest::newRow("missing deep member is null") << config << "a/b/x" << null;
    QTest::newRow("missing intermediate is null") << config << "a/x/c" << null;
    QTest::newRow("member of empty object") << config << "empty/a" << null;
    QTest::newRow("null member") << config << "z" << null;
    QTest::newRow("past null") << config << "z/x" << null;
    // A scalar on the way ends the walk and is the result, while a missing or null member gives
    // null. A caller therefore cannot tell from the result whether "n/b" exists or only "n".
    QTest::newRow("past a number gives it") << config << "n/b" << QJsonValue(5);
    QTest::newRow("past a string gives it") << config << "s/x/y" << QJsonValue("text");
    QTest::newRow("empty path, no such member") << config << "" << null;
    QTest::newRow("empty component member") << json(R"({"": 3})") << "" << QJsonValue(3);
    // After a, the rest is "/b", whose component is empty. That names the member "" and drops the
    // b, so the result is 7.
    QTest::newRow("double slash names an empty member") << json(R"({"a": {"": 7}})") << "a//b" << QJsonValue(7);

    // With no index in the path, an array on the way is entered at its first element.
    QTest::newRow("array entered at 0 without brackets") << config << "list/name" << QJsonValue("first");
    QTest::newRow("index picks the element") << config << "list[1]/name" << QJsonValue("second");
    QTest::newRow("index, no slash") << config << "list[1]name" << QJsonValue("second");
    // An index counts only if something follows it. "list[1]" gives the whole list and not its
    // second element; updates and removals follow the same rule.
    QTest::newRow("brackets at the end give the member") << config << "list[1]" << config["list"];
    QTest::newRow("non-number index is 0") << config << "list[x]/name" << QJsonValue("first");
    QTest::newRow("index outside the array") << config << "list[2]/name" << null;
    // This is the largest 32-bit int, so a range check that adds 1 to the index would overflow.
    QTest::newRow("far outside the array") << config << "list[2147483647]/name" << null;
    QTest::newRow("negative index") << config << "list[-1]/name" << null;
    QTest::newRow("index into an empty array") << json(R"({"e": []})") << "e/x" << null;

    const QJsonValue objects = json(R"([{"n": 1}, {"n": 2}])");
    // When the document itself is an array, the first component picks the element and needs no
    // brackets.
    QTest::newRow("array document, element by number") << objects << "1/n" << QJsonValue(2);
    QTest::newRow("array document, element 0") << objects << "0/n" << QJsonValue(1);
    QTest::newRow("array document, non-number is 0") << objects << "x/n" << QJsonValue(1);
    QTest::newRow("array document, bare number") << json("[10, 20, 30]") << "2" << QJsonValue(30);
    QTest::newRow("array document, outside") << json("[10]") << "3" << null;
    QTest::newRow("array document, negative") << json("[10]") << "-1" << null;
    // Element 1 is again an array. It is entered at 0, and n is then read from {"n": 2}.
    QTest::newRow("array in array") << json(R"([[{"n": 1}], [{"n": 2}]])") << "1/n" << QJsonValue(2);
    // A scalar as the root gives null, unlike a scalar member met on the way, which is given back
    // itself.
    QTest::newRow("scalar root") << QJsonValue(5) << "a" << null;
    QTest::newRow("null root") << null << "a/b" << null;
}

// A missing value reads as null, never as undefined.
void tst_utility_t_jsonpath::read()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, path);
    QFETCH(QJsonValue, expected);

    // Kept to show at the end that reading has not changed the value.
    const QJsonValue before = value;
    const QJsonValue result = utility_t::getJsonValue(value, path);
    QCOMPARE(text(result), text(expected));
    QCOMPARE(result.type(), expected.type());
    QCOMPARE(value, before);

    // Array and scalar rows are left out here, because toObject() would turn them into an empty
    // object.
    if (value.isObject())
        QCOMPARE(text(utility_t::getJsonObjValue(value.toObject(), path)), text(expected));
}

// Must run before the first newRow(), since Qt Test needs the columns before it takes data. The
// names are those that checkUpdate() fetches.
void tst_utility_t_jsonpath::addUpdateColumns()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("newValue");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QJsonValue>("expected");
    QTest::addColumn<QStringList>("logs");
}

// Runs a row on the value and, where the value can be one, on a document; both
// must agree, and a failure must leave either untouched.
void tst_utility_t_jsonpath::checkUpdate()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, path);
    QFETCH(QJsonValue, newValue);
    QFETCH(bool, result);
    QFETCH(QJsonValue, expected);
    QFETCH(QStringList, logs);

    // Checks the row itself: a failing update must expect the original value. The comparisons with
    // expected below then prove that nothing was changed.
    if (!result)
        QCOMPARE(expected, value);

    {
        // Each run has a recorder in its own scope, so the records of the value and of the
        // document do not mix.
        recording_log_t log;
        QJsonValue changed = value;
        QCOMPARE(utility_t::updateJsonValue(changed, path, newValue), result);
        QCOMPARE(text(changed), text(expected));
        QCOMPARE(log.messages(3), logs);
        // Together with the line above, this shows that nothing was logged at another level.
        QCOMPARE(log.records().size(), logs.size());
        for (const recording_log_t::record &record : log.records()) {
            QCOMPARE(record.function, QStringLiteral("updateJsonValue"));
            QCOMPARE(record.file, QStringLiteral("server/utility/utility_t"));
        }
    }

    // Scalar roots run only as a value, as a QJsonDocument cannot hold them.
    if (value.isObject() || value.isArray()) {
        recording_log_t log;
        QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
        QCOMPARE(utility_t::updateJsonValue(document, path, newValue), result);
        const QJsonValue changed = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
        QCOMPARE(text(changed), text(expected));
        QCOMPARE(log.messages(3), logs);
    }
}

void tst_utility_t_jsonpath::update_data()
{
    // The columns have to exist before the first row is added.
    addUpdateColumns();

    const QStringList none;
    const QJsonValue list = json(R"({"list": [{"n": 1}, {"n": 2}]})");

    QTest::newRow("existing member") << json(R"({"a": {"b": 1}})") << "a/b" << QJsonValue(2) << true
                                     << json(R"({"a": {"b": 2}})") << none;
    QTest::newRow("missing last member is added")
        << json(R"({"a": {}, "k": 0})") << "a/b" << QJsonValue(2) << true << json(R"({"a": {"b": 2}, "k": 0})") << none;
    // The walk stops at the first missing component and stores the value there: "a/b" on {} gives
    // {"a": 2}, not {"a": {"b": 2}}.
    QTest::newRow("missing intermediate is not built")
        << json("{}") << "a/b" << QJsonValue(2) << true << json(R"({"a": 2})") << none;
    // Nothing is built below a scalar either. The 5 gives way to the new value, and b and c are
    // dropped.
    QTest::newRow("scalar on the way is replaced")
        << json(R"({"a": 5})") << "a/b/c" << QJsonValue(2) << true << json(R"({"a": 2})") << none;
    QTest::newRow("null member gets the value")
        << json(R"({"a": null})") << "a" << QJsonValue(1) << true << json(R"({"a": 1})") << none;
    QTest::newRow("object as new value") << json(R"({"a": 1})") << "b" << json(R"({"x": [1]})") << true
                                         << json(R"({"a": 1, "b": {"x": [1]}})") << none;
    QTest::newRow("five levels") << json(kFiveLevels) << "l1/l2/l3/l4/l5" << QJsonValue(true) << true
                                 << json(R"({"l1": {"x": 0, "l2": {"l3": {"y": [], "l4": {"l5": true}}}}})") << none;
    QTest::newRow("empty path replaces the object")
        << json(R"({"a": 1})") << "" << json(R"({"z": 1})") << true << json(R"({"z": 1})") << none;
    // An object root stays an object, so a scalar cannot take its place; it leaves an empty object
    // behind.
    QTest::newRow("empty path, scalar empties it")
        << json(R"({"a": 1})") << "" << QJsonValue(5) << true << json("{}") << none;

    QTest::newRow("brackets at the end replace the member")
        << json(R"({"list": [1, 2, 3]})") << "list[1]" << QJsonValue(9) << true << json(R"({"list": 9})") << none;
    QTest::newRow("index picks the element")
        << list << "list[1]/n" << QJsonValue(5) << true << json(R"({"list": [{"n": 1}, {"n": 5}]})") << none;
    QTest::newRow("array entered at 0 without brackets")
        << list << "list/n" << QJsonValue(5) << true << json(R"({"list": [{"n": 5}, {"n": 2}]})") << none;
    QTest::newRow("member added in an element") << list << "list[0]/m" << QJsonValue("x") << true
                                                << json(R"({"list": [{"n": 1, "m": "x"}, {"n": 2}]})") << none;
    // The result is still true. True therefore does not prove that the value was written; a caller
    // who needs to know must read it back.
    QTest::newRow("index outside the array changes nothing")
        << list << "list[2]/n" << QJsonValue(5) << true << list << none;
    QTest::newRow("negative index changes nothing") << list << "list[-1]/n" << QJsonValue(5) << true << list << none;

    QTest::newRow("array document, element by number")
        << json(R"([{"n": 1}, {"n": 2}])") << "1/n" << QJsonValue(5) << true << json(R"([{"n": 1}, {"n": 5}])") << none;
    QTest::newRow("array document, bare number")
        << json("[1, 2, 3]") << "1" << QJsonValue(9) << true << json("[1, 9, 3]") << none;
    QTest::newRow("array document, outside")
        << json("[1, 2]") << "2" << QJsonValue(9) << true << json("[1, 2]") << none;
    QTest::newRow("array document, negative")
        << json("[1, 2]") << "-1" << QJsonValue(9) << true << json("[1, 2]") << none;
    QTest::newRow("array in array") << json(R"([[{"n": 1}], [{"n": 2}]])") << "1/n" << QJsonValue(5) << true
                                    << json(R"([[{"n": 1}], [{"n": 5}]])") << none;
    // A scalar root has no members to follow, so the path is ignored and 5 simply becomes 7.
    QTest::newRow("scalar root becomes the value")
        << QJsonValue(5) << "a" << QJsonValue(7) << true << QJsonValue(7) << none;
}

void tst_utility_t_jsonpath::update() { checkUpdate(); }

void tst_utility_t_jsonpath::remove_data()
{
    addUpdateColumns();

    // Null as the new value asks for removal, and every row below passes it. An update can
    // therefore not be used to store a null.
    const QJsonValue null(QJsonValue::Null);
    const QJsonValue list = json(R"({"list": [{"n": 1}, {"n": 2}]})");
    const QJsonValue nested = json(R"({"a": {"b": 1}})");

    // Only the last component goes and its parent stays, even when that leaves it empty. The
    // message names the component and not the whole path.
    QTest::newRow("last member, parent stays")
        << nested << "a/b" << null << true << json(R"({"a": {}})") << QStringList{"Remove: b"};
    QTest::newRow("top member") << json(R"({"a": 1, "c": 2})") << "a" << null << true << json(R"({"c": 2})")
                                << QStringList{"Remove: a"};
    QTest::newRow("null member") << json(R"({"a": null})") << "a" << null << true << json("{}")
                                 << QStringList{"Remove: a"};
    // The walk ends at the scalar, so a itself is removed although the path asked for a member
    // below it.
    QTest::newRow("scalar on the way goes")
        << json(R"({"a": 5, "c": 1})") << "a/b" << null << true << json(R"({"c": 1})") << QStringList{"Remove: a"};
    QTest::newRow("whole member by brackets")
        << json(R"({"list": [1, 2]})") << "list[0]" << null << true << json("{}") << QStringList{"Remove: list"};
    QTest::newRow("missing member fails") << nested << "a/x" << null << false << nested << QStringList{"No: x"};
    QTest::newRow("missing top member fails") << nested << "x" << null << false << nested << QStringList{"No: x"};
    // The message names the component at which the walk ended, here x, and not the y that was to
    // be removed.
    QTest::newRow("missing intermediate fails") << nested << "x/y" << null << false << nested << QStringList{"No: x"};
    // An empty path replaces the root in an update, but it cannot remove it: the call fails and
    // the message ends in an empty name.
    QTest::newRow("empty path fails") << nested << "" << null << false << nested << QStringList{"No: "};

    QTest::newRow("member of an element")
        << list << "list[1]/n" << null << true << json(R"({"list": [{"n": 1}, {}]})") << QStringList{"Remove: n"};
    // The failure is logged as "No: x", yet the result is true, because the outcome below an array
    // element does not reach the caller. The same miss below plain objects gives false.
    QTest::newRow("missing below an element is not passed up")
        << list << "list[0]/x" << null << true << list << QStringList{"No: x"};
    QTest::newRow("below an index outside the array") << list << "list[5]/n" << null << true << list << QStringList();

    // The elements behind the removed one move down: [1, 2, 3] without element 1 is [1, 3].
    QTest::newRow("array document, element")
        << json("[1, 2, 3]") << "1" << null << true << json("[1, 3]") << QStringList{"Remove: 1"};
    QTest::newRow("array document, member of element") << json(R"([{"n": 1}, {"n": 2}])") << "1/n" << null << true
                                                       << json(R"([{"n": 1}, {}])") << QStringList{"Remove: n"};
    // The removal is logged and the result is true, though there is no element 5 and the array
    // stays as it was.
    QTest::newRow("array document, outside")
        << json("[1, 2]") << "5" << null << true << json("[1, 2]") << QStringList{"Remove: 5"};
    QTest::newRow("array document, negative")
        << json("[1, 2]") << "-1" << null << true << json("[1, 2]") << QStringList{"Remove: -1"};
}

void tst_utility_t_jsonpath::remove() { checkUpdate(); }

// An empty document is taken as an empty object; a failure leaves it empty.
void tst_utility_t_jsonpath::updateDocument()
{
    // A default-constructed document is neither an object nor an array, so its kind cannot decide
    // how the path is read.
    QJsonDocument document;
    QVERIFY(!utility_t::updateJsonValue(document, QStringLiteral("a"), QJsonValue(QJsonValue::Null)));
    QVERIFY(document.isEmpty());
    // The failed removal must not leave an empty object "{}" behind in place of the empty
    // document.
    QVERIFY(!document.isObject());

    QVERIFY(utility_t::updateJsonValue(document, QStringLiteral("a/b"), QJsonValue(1)));
    QCOMPARE(document, QJsonDocument(QJsonObject{{"a", 1}}));
}

QTEST_GUILESS_MAIN(tst_utility_t_jsonpath)

#include "tst_utility_t_jsonpath.moc"
