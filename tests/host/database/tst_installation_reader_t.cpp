/*
 * Checks installation_reader_t, which reads JSON text straight into an installation_t, against
 * installation_loader_t::parseDocument() as the reference. For texts the reader accepts, both
 * results are turned into lines by described() and compared. For texts it declines, it must leave
 * the installation as it was, and parse() must then agree with the reference on result and
 * message. The last tests cover memory: function ids share the text of their items, and consume()
 * gives what read() gives while it uses up the text, unless someone else still holds it.
 */
#include <installation_loader_t.h>
#include <installation_reader_t.h>

#include <QJsonDocument>
#include <QTest>

using database::installation_loader_t;
using database::installation_reader_t;
using database::installation_t;

namespace {

// Everything the two paths give, as text, so that a difference shows where it is.
QStringList described(const installation_t &installation)
{
    QStringList lines;
    for (const auto &[id, content] : installation.persistentItems) {
        lines.append(QStringLiteral("persistent %1 name %2").arg(id, content.name.toString()));
        // An empty knx object prints nothing, so here it looks the same as a missing one. The "knx
        // key" lines further down still tell them apart by offset.
        if (!content.knx.toObject().isEmpty())
            lines.append(
                QStringLiteral("  knx %1")
                    .arg(QString::fromUtf8(QJsonDocument(content.knx.toObject()).toJson(QJsonDocument::Compact))));
    }
    // Marks null values, since a null and an empty QString compare as equal and print alike.
    for (const auto &[id, value] : installation.realtimeItems)
        lines.append(QStringLiteral("realtime %1 value %2%3")
                         .arg(id, value, value.isNull() ? QStringLiteral(" (none)") : QString()));
    for (const auto &[id, content] : installation.elements) {
        lines.append(QStringLiteral("element %1 flags %2").arg(id).arg(content.flags));
        // The type name is part of the line, because toString() gives the same text for the number
        // 1 and the string "1".
        for (auto it = content.function_map.cbegin(); it != content.function_map.cend(); ++it)
            lines.append(QStringLiteral("  function %1 = %2 (%3)")
                             .arg(it.key(), it.value().toString(), QString::fromLatin1(it.value().typeName())));
        for (auto it = content.lock_ui_map.cbegin(); it != content.lock_ui_map.cend(); ++it)
            lines.append(QStringLiteral("  lock value %1 = %2 (%3)")
                             .arg(it.key(), it.value().toString(), QString::fromLatin1(it.value().typeName())));
    }
    QStringList knx;
    for (auto it = installation.lockSettings.cbegin(); it != installation.lockSettings.cend(); ++it)
        knx.append(QStringLiteral("settings %1 %2")
                       .arg(it.key(), QString::fromUtf8(QJsonDocument(it.value()).toJson(QJsonDocument::Compact))));
    // Sorted, so that the result does not depend on the order in which lockSettings hands out its
    // keys. The other lists keep their order, which is part of what is compared.
    knx.sort();
    lines += knx;
    for (const auto &[id, offset] : installation.knxOffsets)
        lines.append(QStringLiteral("knx key %1 at %2").arg(id).arg(offset));
    for (const database::installation_warning_t &warning : installation.warnings)
        lines.append(QStringLiteral("warning %1 %2: %3").arg(warning.offset).arg(warning.path, warning.message));
    return lines;
}

installation_t sentinel()
{
    installation_t installation;
    installation.persistentItems = {{QStringLiteral("kept"), {QStringLiteral("Kept"), {}}}};
    return installation;
}

// nested(2) gives {"x":[[]]}. The object adds one level to the arrays, and "x" is an unknown key,
// so the value has to be skipped correctly at full depth.
QByteArray nested(int depth) { return QByteArray(R"({"x":)") + QByteArray(depth, '[') + QByteArray(depth, ']') + '}'; }

// An installation of some megabytes, so that consuming it hands pages back while
// it is read: items with unknown keys, values and knx fields, elements naming
// items of the text's first pages, and tail after the elements list.
QByteArray large(const QByteArray &tail)
{
    QByteArray json = R"({"meta":{"by":"test"},"items":[)";
    for (int i = 0; i < 30000; ++i) {
        // Every third item has a number, i % 7, as its value; the others have "on" below item
        // 15000 and "off" from there. Items 999, 1999 and so on also carry the unknown key "ets",
        // which gives warnings spread over the text.
        json += R"({"id":"item)" + QByteArray::number(i) + R"(","name":"Room function )" + QByteArray::number(i)
            + R"(","value":)" + (i % 3 ? QByteArray(i < 15000 ? R"("on")" : R"("off")") : QByteArray::number(i % 7))
            + R"(,"knx":{"ga":"1/2/)" + QByteArray::number(i % 256) + R"("})"
            + (i % 1000 == 999 ? R"(,"ets":{"ref":"x"})" : "") + "},\n";
    }
    // The id is written with an escape, so it has to be decoded; the last element names the same
    // item in its function_map.
    json += R"({"id":"caf\u00e9"}],"elements":[)";
    for (int i = 0; i < 10000; ++i)
        json += R"({"id":"e)" + QByteArray::number(i) + R"(","flags":192,"function_map":{"lock_ui":"item)"
            + QByteArray::number(i) + R"(","f":"item)" + QByteArray::number(29999 - i)
            + R"("},"lock_ui_map":{"f":"on"},"x":1},)" + "\n";
    json += R"({"id":"last","function_map":{"g":"caf\u00e9"}}])" + tail + "}";
    return json;
}

} // namespace

class tst_installation_reader_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsAsTheDocumentPath_data();
    void readsAsTheDocumentPath();
    void leavesToTheDocumentPath_data();
    void leavesToTheDocumentPath();
    void functionsShareTheirItemsIds_data();
    void functionsShareTheirItemsIds();
    void consumesAsItReads_data();
    void consumesAsItReads();
    void consumeLeavesASharedTextWhole();
};

void tst_installation_reader_t::readsAsTheDocumentPath_data()
{
    // Rows here must be accepted by the reader itself. A text that it may leave to the document
    // path belongs in leavesToTheDocumentPath_data.
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty lists, white space of every kind")
        << QByteArray(" \t\r\n{ \"items\" :\r\n[ ] ,\t\"elements\":[]}\n");
    QTest::newRow("items of every store, names and values")
        << QByteArray(R"({"items":[{"id":"a","name":"A","value":"5"},{"id":"b","store":"persistent"},)"
                      R"({"id":"c","store":"realtime","value":""},{"id":"d","name":"","store":"both"}]})");
    // "f" is given twice, so it must end as "lk". The number 1 in the lock map turns into text
    // like any other value.
    QTest::newRow("elements with maps, the last of a key twice counts")
        << QByteArray(R"({"items":[{"id":"lk"},{"id":"it"}],"elements":[{"id":"e","flags":192,)"
                      R"("function_map":{"lock_ui":"lk","f":"it","f":"lk"},"lock_ui_map":{"f":1,"g":"x"}},)"
                      R"({"id":"p","flags":0,"function_map":{"switch":"it"}},{"id":"q"}]})");
    QTest::newRow("escapes of JSON's set")
        << QByteArray(R"({"items":[{"id":"a\"\\\/\b\f\n\r\t","name":"\u00e9\u20AC caf\u00E9","value":"x\u0000y"}]})");
    QTest::newRow("a surrogate pair and lone surrogates by escape")
        << QByteArray(R"({"items":[{"id":"a","name":"\ud83d\ude00","value":"\ud800 \udc00"}]})");
    QTest::newRow("UTF-8 of two, three and four bytes, noncharacters among them") << QByteArray(
        "{\"items\":[{\"id\":\"\xc3\xa9\",\"name\":\"\xe2\x82\xac\xef\xbf\xbe\",\"value\":\"\xf0\x9f\x98\x80"
        "\xf4\x8f\xbf\xbf\"}]}");
    // The JSON grammar forbids raw control characters in strings, but Qt's parser takes them, and
    // the reader has to follow Qt here.
    QTest::newRow("control characters Qt's parser takes in strings")
        << QByteArray("{\"items\":[{\"id\":\"a\",\"name\":\"tab\tand\x01\"}]}");
    // The values sit at borders of number formatting: 9223372036854775807 is the largest signed
    // 64-bit integer and the next row value is one past it. The negative zeros, with and without a
    // fraction, check that the sign is treated as the reference treats it.
    QTest::newRow("numbers as values and map entries")
        << QByteArray(R"({"items":[{"id":"a","value":-0},{"id":"b","value":1.50},{"id":"c","value":1E3},)"
                      R"({"id":"d","value":-0.0},{"id":"e","value":123456789012345678},)"
                      R"({"id":"f","value":9223372036854775807},{"id":"g","value":9223372036854775808},)"
                      R"({"id":"h","value":5e-324},{"id":"i","value":1e300},{"id":"j","value":0.1},)"
                      R"({"id":"k","value":999999999999999},{"id":"l","value":1000000000000000}],)"
                      R"("elements":[{"id":"e","lock_ui_map":{"a":2.5e-3,"b":-17,"c":true,"d":false}}]})");
    QTest::newRow("flags as any number with a whole value")
        << QByteArray(R"({"elements":[{"id":"a","flags":64.0},{"id":"b","flags":1e2},{"id":"c","flags":4294967295}]})");
    QTest::newRow("keys by escape: known, and given twice")
        << QByteArray(R"({"\u0069tems":[{"\u0069d":"a","id":"b","n\u0061me":"N"}],"elements":[{"id":"e",)"
                      R"("function_map":{"k":"a","\u006b":"b"}}]})");
    // The repeats of "b" and "ref" lie inside values that are themselves skipped, so skipping must
    // still report duplicates just as the reference does.
    QTest::newRow("unknown keys at every level, with nested values")
        << QByteArray(R"({"meta":{"a":[1,{"b":null,"b":true}]},"items":[{"id":"a","ets":{"ref":"x","ref":"y"}}],)"
                      R"("elements":[{"id":"e","function_maps":{},"x":[[],{}]}],"tail":"t"})");
    QTest::newRow("odd keys get quoted paths")
        << QByteArray("{\"items\":[{\"id\":\"a\",\"na me\":1,\"q\\\"\":2,\"nl\\n\":3,\"\":4}]}");
    QTest::newRow("knx fields with white space, escapes and nesting")
        << QByteArray("{\"items\":[{\"id\":\"a\",\"knx\":{ \"ga\" : \"1/2/3\" ,\n \"status\": [ \"1/2/4\", \"1/2/5\" ],"
                      "\"dpt\":\"5.001\",\"note\":\"a \\\" b\\\\\", \"n\": [1.0, 1e5, -0, 2.5, {}],\"dpt\":\"1.001\"}},"
                      "{\"id\":\"b\",\"knx\":{}}]}");
    QTest::newRow("lock settings of any value")
        << QByteArray(R"({"items":[{"id":"a","priority":3,"held":{"for":"10 s","until":[1,2]}},)"
                      R"({"id":"b","held":null},{"id":"c","priority":"high","priority":1.5}]})");
    // The first "store" is realtime and the last is both. Judging knx before the last store is
    // known would refuse an item that the reference accepts.
    QTest::newRow("an item's keys given twice: the last counts")
        << QByteArray(R"({"items":[{"id":"a","name":"X","value":1,"store":"realtime","id":"b","name":"Y",)"
                      R"("value":"2","store":"both","knx":{"ga":"1/1/1"},"knx":{"ga":"2/2/2"}}]})");
    // 500 arrays must be read, while 600 must be declined below, so the reader's own limit lies
    // between the two.
    QTest::newRow("deep nesting below Qt's limit") << nested(500);
    QTest::newRow("functions naming items not there")
        << QByteArray(R"({"elements":[{"id":"e","function_map":{"a":"nowhere","b":7}}]})");
}

void tst_installation_reader_t::readsAsTheDocumentPath()
{
    QFETCH(QByteArray, json);
    installation_t reference;
    QString error;
    // The reference must accept the row first; otherwise the row itself is wrong and the
    // comparison would mean nothing.
    QVERIFY2(installation_loader_t::parseDocument(json, reference, error), qPrintable(error));
    installation_t read;
    // Required to succeed: a reader that simply declined would leave the result to the document
    // path, and the loader's output would not show it.
    QVERIFY(installation_reader_t::read(json, read));
    QCOMPARE(described(read), described(reference));
}

void tst_installation_reader_t::leavesToTheDocumentPath_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"items\":[]}");
    QTest::newRow("escape outside JSON's set") << QByteArray(R"({"items":[{"id":"a\q"}]})");
    QTest::newRow("number with a bare point") << QByteArray(R"({"items":[{"id":"a","value":1.}]})");
    QTest::newRow("number without its integer part") << QByteArray(R"({"items":[{"id":"a","value":.5}]})");
    QTest::newRow("number out of range") << QByteArray(R"({"items":[{"id":"a","value":1e400}]})");
    QTest::newRow("number below the range") << QByteArray(R"({"x":1e-400})");
    // Two items lists make a valid text for the document path, where the last one counts. The
    // reader declines it anyway, so declining does not mean the text is invalid.
    QTest::newRow("a top-level key twice") << QByteArray(R"({"items":[{"id":"a"}],"items":[{"id":"b"}]})");
    QTest::newRow("nesting beyond the reader's depth") << nested(600);
    QTest::newRow("nesting beyond Qt's limit") << nested(1100);
    QTest::newRow("a key with a lone surrogate") << QByteArray(R"({"x":{"\ud800":1}})");
    QTest::newRow("unterminated") << QByteArray(R"({"items":[)");
    QTest::newRow("trailing comma") << QByteArray(R"({"items":[],})");
    QTest::newRow("garbage after the object") << QByteArray(R"({"items":[]} x)");
    // The explicit length of 3 keeps the NUL; built from the literal alone, the array would end at
    // "{}".
    QTest::newRow("a NUL after the object") << QByteArray("{}\0", 3);
    QTest::newRow("invalid UTF-8") << QByteArray("{\"items\":[{\"id\":\"\xc3\"}]}");
    // The bytes C0 AF spell "/" in two bytes where UTF-8 requires one, and in the next row ED A0
    // 80 spells the surrogate U+D800. Neither is valid UTF-8.
    QTest::newRow("overlong UTF-8") << QByteArray("{\"items\":[{\"id\":\"\xc0\xaf\"}]}");
    QTest::newRow("UTF-8 of a surrogate") << QByteArray("{\"items\":[{\"id\":\"\xed\xa0\x80\"}]}");
    QTest::newRow("top level array") << QByteArray("[]");
    QTest::newRow("an id twice, once by escape") << QByteArray(R"({"items":[{"id":"a"},{"id":"\u0061"}]})");
    QTest::newRow("an element id twice") << QByteArray(R"({"elements":[{"id":"e"},{"id":"e"}]})");
    QTest::newRow("flags not whole") << QByteArray(R"({"elements":[{"id":"e","flags":1.5}]})");
    QTest::newRow("a value of null") << QByteArray(R"({"items":[{"id":"a","value":null}]})");
    QTest::newRow("knx on a realtime item") << QByteArray(R"({"items":[{"id":"a","store":"realtime","knx":{}}]})");
    // The bad values, 7 and {}, are followed by good ones under the same key. The reader declines
    // at a bad value although the last one would count.
    QTest::newRow("an invalid key value the last one mends")
        << QByteArray(R"({"items":[{"id":7,"id":"a"}],"elements":[{"id":"e","function_map":{"k":{},"k":"a"}}]})");
}

void tst_installation_reader_t::leavesToTheDocumentPath()
{
    QFETCH(QByteArray, json);
    installation_t installation = sentinel();
    QVERIFY(!installation_reader_t::read(json, installation));
    // A declined text must leave no trace, since the caller goes on to fill the same installation
    // by the other path.
    QCOMPARE(described(installation), described(sentinel()));

    // The loader's verdict is then the document path's.
    installation_t loaded;
    installation_t reference;
    QString loadError;
    QString referenceError;
    // Compares the two results with each other instead of expecting failure, because some rows are
    // valid installations which the reader merely leaves alone.
    QCOMPARE(installation_loader_t::parse(json, loaded, loadError),
             installation_loader_t::parseDocument(json, reference, referenceError));
    QCOMPARE(loadError, referenceError);
    QCOMPARE(described(loaded), described(reference));
}

void tst_installation_reader_t::functionsShareTheirItemsIds_data()
{
    QTest::addColumn<QByteArray>("itemId");
    QTest::addColumn<QByteArray>("function");

    QTest::newRow("ASCII") << QByteArray(R"("lk1")") << QByteArray(R"("lk1")");
    QTest::newRow("UTF-8") << QByteArray("\"caf\xc3\xa9\"") << QByteArray("\"caf\xc3\xa9\"");
    // The item spells the letter as an escape and the function as UTF-8 bytes, so the two can
    // share one text only if ids are looked up decoded.
    QTest::newRow("the item's id by escape") << QByteArray(R"("caf\u00e9")") << QByteArray("\"caf\xc3\xa9\"");
}

// A function's item id is the item's own text, not a copy of it: an element
// map holds a pointer where a copy would hold a heap block per entry.
void tst_installation_reader_t::functionsShareTheirItemsIds()
{
    QFETCH(QByteArray, itemId);
    QFETCH(QByteArray, function);
    // A thousand items before it, so that the table of ids has grown.
    QByteArray json = "{\"items\":[";
    // The ids run from i0 to i999, so "i7" is persistent item 7 and the item under test comes
    // last.
    for (int i = 0; i < 1000; ++i)
        json += "{\"id\":\"i" + QByteArray::number(i) + "\"},";
    json += "{\"id\":" + itemId + "}],\"elements\":[{\"id\":\"e\",\"function_map\":{\"f\":" + function
        + ",\"g\":\"i7\",\"h\":\"nowhere\"}}]}";
    installation_t read;
    QVERIFY(installation_reader_t::read(json, read));
    const QString id = read.persistentItems.constLast().first;
    const auto &functions = read.elements.constFirst().second.function_map;
    const QString named = functions.value(QStringLiteral("f")).toString();
    // Equality alone would also hold for a copy; isSharedWith() below then tells whether both
    // strings use the same buffer.
    QCOMPARE(named, id);
    QVERIFY(named.isSharedWith(id));
    QVERIFY(functions.value(QStringLiteral("g")).toString().isSharedWith(read.persistentItems.at(7).first));
    // An id that matches no item has nothing to share, but its text must still be kept.
    QCOMPARE(functions.value(QStringLiteral("h")).toString(), QStringLiteral("nowhere"));
}

void tst_installation_reader_t::consumesAsItReads_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("a large installation") << large(QByteArray());
    QTest::newRow("top-level keys after the elements") << large(R"(,"x":{"y":1},"tail":[1,2])");
    QTest::newRow("a top-level key twice, far from the first") << large(R"(,"meta":{})");
    // The repeated items list comes after megabytes that were already consumed, so declining this
    // late must still leave the caller's installation alone.
    QTest::newRow("declined at its very end") << large(R"(,"items":[])");
}

// Handing pages back as it reads changes nothing of what is read, nor what is declined.
void tst_installation_reader_t::consumesAsItReads()
{
    QFETCH(QByteArray, json);
    installation_t read = sentinel();
    // Whether read() accepts the row is not asserted. It is the yardstick: consume() must decide
    // the same way and give the same content.
    const bool readWhole = installation_reader_t::read(json, read);
    QByteArray text = json;
    // After the assignment text shares its buffer with json. Detaching makes it the sole owner,
    // which is what lets consume() give memory back.
    text.detach();
    installation_t consumed = sentinel();
    QCOMPARE(installation_reader_t::consume(std::move(text), consumed), readWhole);
    // Holds for declined rows too: the text is used up either way, so a caller who needs it for a
    // second attempt must keep a copy.
    QVERIFY(text.isEmpty());
    QCOMPARE(described(consumed), described(read));
    // Equal short values share one text, the first one's, read from a page long handed back.
    if (readWhole)
        QVERIFY(consumed.realtimeItems.at(15001).second.isSharedWith(consumed.realtimeItems.at(29998).second));
}

void tst_installation_reader_t::consumeLeavesASharedTextWhole()
{
    const QByteArray json = large(QByteArray());
    // Built from pointer and size, so the bytes are really copied. A plain assignment would share
    // the buffer and change along with json, and the final comparison would prove nothing.
    const QByteArray copy(json.constData(), json.size());
    QByteArray shared = json;
    installation_t installation;
    // json still holds the same buffer, so consume() must read it without writing to its pages or
    // giving them back.
    QVERIFY(installation_reader_t::consume(std::move(shared), installation));
    QCOMPARE(json, copy);
}

QTEST_GUILESS_MAIN(tst_installation_reader_t)
#include "tst_installation_reader_t.moc"
