#include <installation_loader_t.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using database::installation_loader_t;
using database::installation_t;
using Pairs = QList<std::pair<QString, QString>>;

namespace {

// The persistent items as (id, name).
Pairs names(const installation_t &installation)
{
    Pairs result;
    // Keeps the order and any repeats of the list, so a loader that sorted or merged items would
    // fail the comparisons.
    for (const auto &[id, content] : installation.persistentItems)
        result.append({id, content.name.toString()});
    return result;
}

// Stands for whatever the caller held before a failed call.
installation_t sentinel()
{
    installation_t installation;
    installation.persistentItems = {{QStringLiteral("kept"), {QStringLiteral("Kept"), {}}}};
    installation.realtimeItems = {{QStringLiteral("kept"), QStringLiteral("1")}};
    installation.elements = {{QStringLiteral("kept.element"), {}}};
    return installation;
}

// Compares both item lists whole, but of the elements just the count and the first id. The size
// check stands before first(), which needs a list that is not empty.
bool isSentinel(const installation_t &installation)
{
    const installation_t expected = sentinel();
    return installation.persistentItems == expected.persistentItems
        && installation.realtimeItems == expected.realtimeItems && installation.elements.size() == 1
        && installation.elements.first().first == expected.elements.first().first;
}

} // namespace

// The slots share no state: each test builds its own installation and error string, so one can be
// run alone or moved without touching the others.
class tst_installation_loader_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loadsFixture();
    void passedOverKeys_data();
    void passedOverKeys();
    void itemStores_data();
    void itemStores();
    void valueTexts_data();
    void valueTexts();
    void invalid_data();
    void invalid();
    void fileErrors_data();
    void fileErrors();
    void unreadableFile();
    void keepsKnxField();
    void knxKeyOffsets_data();
    void knxKeyOffsets();
    void syntaxErrorForCaller_data();
    void syntaxErrorForCaller();
};

void tst_installation_loader_t::loadsFixture()
{
    const QString path = QFINDTESTDATA("fixtures/installation.json");
    // QFINDTESTDATA gives an empty string when it finds nothing. Checking it here tells a missing
    // fixture from a loader that fails.
    QVERIFY(!path.isEmpty());
    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::load(path, installation, error), qPrintable(error));
    QVERIFY(error.isEmpty());

    // The stores are filled independently: "scene.evening" appears in this list alone, and
    // "sensor.door" in the realtime list alone.
    QCOMPARE(names(installation),
             Pairs({{"light.kitchen", "Kitchen light"},
                    {"lock.master", "Master lock"},
                    {"temp.living", "Living temperature"},
                    {"scene.evening", "Evening scene"}}));
    QCOMPARE(installation.realtimeItems,
             Pairs({{"light.kitchen", "0"}, {"lock.master", "1"}, {"temp.living", "21.5"}, {"sensor.door", "1"}}));

    QStringList ids;
    for (const auto &element : installation.elements)
        ids.append(element.first);
    // These ids are not in alphabetical order, so a loader that kept elements sorted by id would
    // fail here. Inside an element the maps are keyed, and there the order does not matter.
    QCOMPARE(ids, QStringList({"el.zeta", "el.alpha", "el.mid"}));
    const auto &zeta = installation.elements.at(0).second;
    QCOMPARE(zeta.flags, 192u);
    QCOMPARE(
        zeta.function_map,
        (QMap<QString, QVariant>{{"on", QStringLiteral("light.kitchen")}, {"lock_ui", QStringLiteral("lock.master")}}));
    QCOMPARE(zeta.lock_ui_map, (QMap<QString, QVariant>{{"on", QStringLiteral("0")}}));
    const auto &alpha = installation.elements.at(1).second;
    // The type is checked before the text, because toString() would also turn a number 1 into "1"
    // and hide that the map holds something other than a QString.
    QCOMPARE(alpha.lock_ui_map.value("dim").typeId(), int(QMetaType::QString));
    QCOMPARE(alpha.lock_ui_map.value("dim").toString(), QStringLiteral("1"));
    const auto &mid = installation.elements.at(2).second;
    QCOMPARE(mid.flags, 0u);
    QVERIFY(mid.function_map.isEmpty());
    QVERIFY(mid.lock_ui_map.isEmpty());
}

void tst_installation_loader_t::passedOverKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("clean") << QByteArray(
        R"({"items":[{"id":"a","knx":{"ga":"1/2/3","status":[],"dpt":"1.001"}}],)"
        R"("elements":[{"id":"e","flags":64,"function_map":{"x":"a"},"lock_ui_map":{}}]})")
                           << QStringList{};
    QTest::newRow("unknown top-level key")
        << QByteArray(R"({"itemz":[{"id":"a"}]})") << QStringList{"1 itemz: unknown key (expected items, elements)"};
    QTest::newRow("unknown item key")
        << QByteArray(R"({"items":[{"id":"a"},{"id":"b","flag":1}]})")
        << QStringList{"31 items[1].flag: unknown key of an item (expected id, name, value, "
                       "store, knx, priority, held, mqtt, reapply_on, reapply_delay, threshold, release_delay)"};
    QTest::newRow("unknown element key") << QByteArray(R"({"elements":[{"id":"e","lock_ui_maps":{}}]})")
                                         << QStringList{"23 elements[0].lock_ui_maps: unknown key of an element "
                                                        "(expected id, flags, function_map, lock_ui_map)"};
    QTest::newRow("duplicate keys anywhere, in text order")
        << QByteArray(
               R"({"items":[{"id":"a","id":"b"}],"elements":[{"id":"e","function_map":{"k":"a","k":"b"}}],"items":[]})")
        << QStringList{"20 items[0].id: duplicate key (the last value counts)",
                       "77 elements[0].function_map.k: duplicate key (the last value counts)",
                       "88 items: duplicate key (the last value counts)"};
    QTest::newRow("keys of maps and knx are free")
        << QByteArray(R"({"items":[{"id":"a","knx":{"extra":1}}]})") << QStringList{};
    QTest::newRow("odd keys get a quoted path")
        << QByteArray("{\"items\":[{\"id\":\"a\",\"na me\":1,\"q\\\"\":2}]}")
        << QStringList{"20 items[0][\"na me\"]: unknown key of an item (expected id, name, value, store, knx, "
                       "priority, held, mqtt, reapply_on, reapply_delay, threshold, release_delay)",
                       "30 items[0][\"q\\\"\"]: unknown key of an item (expected id, name, value, store, knx, "
                       "priority, held, mqtt, reapply_on, reapply_delay, threshold, release_delay)"};
    // A warning stays one line, whatever its key holds.
    QTest::newRow("control characters in keys are escaped")
        << QByteArray(R"({"items":[{"id":"a","nl\n":1,"t\t\u0001\u007f":2}]})")
        << QStringList{R"(20 items[0]["nl\n"]: unknown key of an item (expected id, name, value, store, knx, )"
                       "priority, held, mqtt, reapply_on, reapply_delay, threshold, release_delay)",
                       R"(29 items[0]["t\t\u0001\u007f"]: unknown key of an item (expected id, name, value, store, )"
                       "knx, priority, held, mqtt, reapply_on, reapply_delay, threshold, release_delay)"};
}

void tst_installation_loader_t::passedOverKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, warnings);

    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::parse(json, installation, error), qPrintable(error));
    QStringList found;
    for (const database::installation_warning_t &warning : installation.warnings) {
        found.append(QString::number(warning.offset) + QLatin1Char(' ') + warning.path + QStringLiteral(": ")
                     + warning.message);
        // Offsets count bytes in the UTF-8 text and point at the opening quote of the key. at()
        // requires an offset inside the text.
        QCOMPARE(json.at(warning.offset), '"');
    }
    // Comparing the whole list also catches surplus warnings, which is what the rows with an empty
    // list rely on.
    QCOMPARE(found, warnings);
}

// Each row is a single item and what it must leave in the two stores, as (id, name) for the
// persistent one and (id, value) for the realtime one.
void tst_installation_loader_t::itemStores_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<Pairs>("persistent");
    QTest::addColumn<Pairs>("realtime");

    QTest::newRow("both by default") << R"({"id":"a","name":"A","value":"5"})" << Pairs{{"a", "A"}}
                                     << Pairs{{"a", "5"}};
    QTest::newRow("both by name") << R"({"id":"a","name":"A","value":"5","store":"both"})" << Pairs{{"a", "A"}}
                                  << Pairs{{"a", "5"}};
    // The value "5" has no place in the persistent store, and a name none in the realtime store.
    // An item kept out of one store loses that part without an error.
    QTest::newRow("persistent only") << R"({"id":"a","name":"A","value":"5","store":"persistent"})" << Pairs{{"a", "A"}}
                                     << Pairs{};
    QTest::newRow("realtime only") << R"({"id":"a","name":"A","value":"5","store":"realtime"})" << Pairs{}
                                   << Pairs{{"a", "5"}};
    // The persistent item always has a name to show, since the id steps in: "a" becomes both id
    // and name.
    QTest::newRow("no name: the id names it") << R"({"id":"a","value":"5"})" << Pairs{{"a", "a"}} << Pairs{{"a", "5"}};
    // QString compares a null and an empty string as equal, so this row accepts either for the
    // missing value.
    QTest::newRow("no value: empty") << R"({"id":"a","name":"A"})" << Pairs{{"a", "A"}} << Pairs{{"a", ""}};
}

void tst_installation_loader_t::itemStores()
{
    QFETCH(QString, item);
    QFETCH(Pairs, persistent);
    QFETCH(Pairs, realtime);
    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::parse(QStringLiteral("{\"items\":[%1]}").arg(item).toUtf8(), installation, error),
             qPrintable(error));
    QCOMPARE(names(installation), persistent);
    QCOMPARE(installation.realtimeItems, realtime);
    QVERIFY(installation.elements.isEmpty());
}

// One row gives a JSON value as written in the text and the string it must become. Values are
// stored as text whatever their JSON type.
void tst_installation_loader_t::valueTexts_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("text");

    QTest::newRow("string") << R"("on")"
                            << "on";
    QTest::newRow("whole number") << "42"
                                  << "42";
    QTest::newRow("negative") << "-3"
                              << "-3";
    QTest::newRow("zero") << "0"
                          << "0";
    QTest::newRow("fraction") << "21.5"
                              << "21.5";
    // The nearest double to 0.1 is not exactly 0.1. The text must be the short form that reads
    // back as the same double, not a long run of digits.
    QTest::newRow("fraction without exact binary form") << "0.1"
                                                        << "0.1";
    QTest::newRow("small fraction") << "-0.35"
                                    << "-0.35";
    // The exponent form changes on the way: 1e300 is read as a double and written again, which
    // adds the plus sign.
    QTest::newRow("huge number") << "1e300"
                                 << "1e+300";
    // Booleans become "1" and "0", so true and the number 1 cannot be told apart once loaded.
    QTest::newRow("true") << "true"
                          << "1";
    QTest::newRow("false") << "false"
                           << "0";
}

void tst_installation_loader_t::valueTexts()
{
    QFETCH(QString, json);
    QFETCH(QString, text);
    // arg() replaces every %1, so one call puts the value in all three places where a value may
    // stand: an item's value and an entry of either map.
    const QByteArray document = QStringLiteral(R"({"items":[{"id":"i","value":%1}],
        "elements":[{"id":"e","function_map":{"k":%1},"lock_ui_map":{"k":%1}}]})")
                                    .arg(json)
                                    .toUtf8();
    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::parse(document, installation, error), qPrintable(error));
    // value(0) gives a default pair for an empty list, so a lost item shows as a failed comparison
    // instead of an assertion in at().
    QCOMPARE(installation.realtimeItems.value(0).second, text);
    // Comparing with a QVariant that holds a string also checks the type: a QVariant with the
    // number 42 does not equal one with the text "42".
    QCOMPARE(installation.elements.value(0).second.function_map.value("k"), QVariant(text));
    QCOMPARE(installation.elements.value(0).second.lock_ui_map.value("k"), QVariant(text));
}

// Each row is a text that must be refused and the full message for it. Messages about content
// begin with the list and the index from 0, then name the field.
void tst_installation_loader_t::invalid_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty text") << ""
                                << "malformed JSON at offset 0: illegal value";
    // The text is 10 bytes long, so offset 10 is its end, where the closing bracket was still
    // expected.
    QTest::newRow("unterminated") << R"({"items":[)"
                                  << "malformed JSON at offset 10: unterminated array";
    QTest::newRow("top level array") << "[]"
                                     << "the top level must be a JSON object";
    QTest::newRow("items not an array") << R"({"items":{}})"
                                        << R"("items" must be an array)";
    QTest::newRow("elements not an array") << R"({"elements":"e"})"
                                           << R"("elements" must be an array)";

    // The first item is valid, so the index 1 shows that the message names the faulty item and not
    // just the list.
    QTest::newRow("item not an object") << R"({"items":[{"id":"a"},3]})"
                                        << "items[1]: must be an object";
    QTest::newRow("item without id") << R"({"items":[{"name":"A"}]})"
                                     << R"(items[0]: "id" must be a non-empty string)";
    QTest::newRow("item with empty id") << R"({"items":[{"id":""}]})"
                                        << R"(items[0]: "id" must be a non-empty string)";
    QTest::newRow("item with number id") << R"({"items":[{"id":7}]})"
                                         << R"(items[0]: "id" must be a non-empty string)";
    // The fault is put on the repeat, the third item, and not on the first use of the id at
    // items[0].
    QTest::newRow("duplicate item") << R"({"items":[{"id":"a"},{"id":"b"},{"id":"a"}]})"
                                    << R"(items[2]: duplicate item id "a")";
    QTest::newRow("name not a string") << R"({"items":[{"id":"a","name":5}]})"
                                       << R"(items[0]: "name" must be a string)";
    // An explicit null is refused, whereas leaving the key out is allowed and gives an empty value
    // (see itemStores_data).
    QTest::newRow("value null") << R"({"items":[{"id":"a","value":null}]})"
                                << R"(items[0]: "value" must be a string, number or boolean)";
    QTest::newRow("value object") << R"({"items":[{"id":"a","value":{}}]})"
                                  << R"(items[0]: "value" must be a string, number or boolean)";
    QTest::newRow("unknown store") << R"({"items":[{"id":"a","store":"disk"}]})"
                                   << R"(items[0]: "store" must be "both", "persistent" or "realtime")";
    QTest::newRow("knx not an object") << R"({"items":[{"id":"a","knx":"1/2/3"}]})"
                                       << R"(items[0]: "knx" must be an object, on an item of the persistent store)";
    // Even an empty knx object is refused here, because the item has no persistent entry that
    // could hold it.
    QTest::newRow("knx on a realtime-only item")
        << R"({"items":[{"id":"a","store":"realtime","knx":{}}]})"
        << R"(items[0]: "knx" must be an object, on an item of the persistent store)";
    QTest::newRow("store not a text") << R"({"items":[{"id":"a","store":1}]})"
                                      << R"(items[0]: "store" must be "both", "persistent" or "realtime")";
    // Null does not stand for the default. Leaving "store" out means "both"; writing null gets the
    // same message as a wrong text.
    QTest::newRow("store null") << R"({"items":[{"id":"a","store":null}]})"
                                << R"(items[0]: "store" must be "both", "persistent" or "realtime")";

    QTest::newRow("element not an object") << R"({"elements":["e"]})"
                                           << "elements[0]: must be an object";
    QTest::newRow("element without id") << R"({"elements":[{"flags":1}]})"
                                        << R"(elements[0]: "id" must be a non-empty string)";
    QTest::newRow("duplicate element") << R"({"elements":[{"id":"e"},{"id":"e"}]})"
                                       << R"(elements[1]: duplicate element id "e")";
    // The upper bound is 2^32 - 1, the largest unsigned 32-bit value. 4294967296, one more, must
    // be refused rather than wrap around to 0.
    const QString flagsMessage = R"(elements[0]: "flags" must be a whole number from 0 to 4294967295)";
    QTest::newRow("negative flags") << R"({"elements":[{"id":"e","flags":-1}]})" << flagsMessage;
    QTest::newRow("fractional flags") << R"({"elements":[{"id":"e","flags":1.5}]})" << flagsMessage;
    QTest::newRow("flags too large") << R"({"elements":[{"id":"e","flags":4294967296}]})" << flagsMessage;
    // Flags are not converted from text, unlike item values, where numbers and strings are both
    // taken.
    QTest::newRow("flags as text") << R"({"elements":[{"id":"e","flags":"64"}]})" << flagsMessage;
    QTest::newRow("function_map not an object") << R"({"elements":[{"id":"e","function_map":[]}]})"
                                                << R"(elements[0]: "function_map" must be an object)";
    // The message names the map as well as the entry, since the same key may stand in both maps of
    // an element.
    QTest::newRow("function_map entry an object")
        << R"({"elements":[{"id":"e","function_map":{"on":{}}}]})"
        << R"(elements[0]: "function_map" entry "on" must be a string, number or boolean)";
    QTest::newRow("lock_ui_map not an object") << R"({"elements":[{"id":"e","lock_ui_map":"1"}]})"
                                               << R"(elements[0]: "lock_ui_map" must be an object)";
    QTest::newRow("lock_ui_map entry null")
        << R"({"elements":[{"id":"e","lock_ui_map":{"on":null}}]})"
        << R"(elements[0]: "lock_ui_map" entry "on" must be a string, number or boolean)";
    // Both lists hold a fault here, an empty item id and flags of -1. Loading stops at the first,
    // so the message speaks of the item alone.
    QTest::newRow("first fault is the one reported") << R"({"items":[{"id":""}],"elements":[{"id":"e","flags":-1}]})"
                                                     << R"(items[0]: "id" must be a non-empty string)";
}

void tst_installation_loader_t::invalid()
{
    QFETCH(QString, json);
    QFETCH(QString, message);
    // Starts from a filled installation, so that one cleared or half written before the fault was
    // found would be noticed.
    installation_t installation = sentinel();
    QString error;
    QVERIFY(!installation_loader_t::parse(json.toUtf8(), installation, error));
    QCOMPARE(error, message);
    QVERIFY(isSentinel(installation));
}

void tst_installation_loader_t::fileErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");

    // Taken from a fixture known to exist, so that the folder is absolute and the name added to it
    // below is the missing part.
    const QString fixtures = QFileInfo(QFINDTESTDATA("fixtures/installation.json")).absolutePath();
    const QString missing = fixtures + QStringLiteral("/no-such-installation.json");
    QTest::newRow("missing file") << missing << missing + QStringLiteral(": no such file");
    QTest::newRow("folder") << fixtures << fixtures + QStringLiteral(": cannot be read: file to open is a directory");
    // Faults in the content get the same message as from parse(), with the path and a colon in
    // front, so the caller learns which file is meant.
    const QString badFlags = fixtures + QStringLiteral("/bad_flags.json");
    QTest::newRow("invalid content") << badFlags
                                     << badFlags
            + R"(: elements[0]: "flags" must be a whole number from 0 to 4294967295)";
}

void tst_installation_loader_t::fileErrors()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    installation_t installation = sentinel();
    QString error;
    QVERIFY(!installation_loader_t::load(path, installation, error));
    QCOMPARE(error, message);
    QVERIFY(isSentinel(installation));
}

void tst_installation_loader_t::unreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("locked.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content is a valid installation, so load() can fail here for no reason but the reading.
    file.write(R"({"items":[]})");
    file.close();
    // An empty set of flags takes away every permission, the owner's included.
    QVERIFY(file.setPermissions(QFileDevice::Permissions()));
    // Some users, root above all, can open the file regardless of its permissions. The probe finds
    // this out first; without it the test would fail for them though the loader is right.
    if (QFile probe(path); probe.open(QIODevice::ReadOnly))
        QSKIP("permissions do not keep this user from reading (root?)");

    installation_t installation = sentinel();
    QString error;
    QVERIFY(!installation_loader_t::load(path, installation, error));
    // Compares the start alone and leaves the reason that follows open. Passing error to QVERIFY2
    // prints the whole text if the prefix is wrong.
    QVERIFY2(error.startsWith(path + QStringLiteral(": cannot be read: ")), qPrintable(error));
    QVERIFY(isSentinel(installation));
}

void tst_installation_loader_t::keepsKnxField()
{
    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::parse(
                 R"({"items":[{"id":"a","knx":{"ga":"1/2/3","status":["1/2/4"],"dpt":"5.001","x":1}},
                                                    {"id":"b"}]})",
                 installation, error),
             qPrintable(error));
    QCOMPARE(installation.persistentItems.size(), 2);
    // An item without the key has empty knx text, which keeps it apart from one whose knx is an
    // object with content.
    QVERIFY(installation.persistentItems.at(1).second.knx.text().isEmpty());
    // The field converts to a QJsonObject on assignment. Its parts must keep their JSON types:
    // "status" stays an array and "x" a number, unlike item values, which turn into text.
    const QJsonObject knx = installation.persistentItems.at(0).second.knx;
    QCOMPARE(knx.value("ga").toString(), QStringLiteral("1/2/3"));
    QCOMPARE(knx.value("status").toArray().first().toString(), QStringLiteral("1/2/4"));
    QCOMPARE(knx.value("dpt").toString(), QStringLiteral("5.001"));
    // The bridge judges the content; the loader keeps what it does not know.
    QCOMPARE(knx.value("x").toInt(), 1);
}

void tst_installation_loader_t::knxKeyOffsets_data()
{
    QTest::addColumn<QByteArray>("json");
    // "ID TEXT", in item order: the item's "knx" key starts where TEXT first stands in json.
    QTest::addColumn<QStringList>("keys");

    QTest::newRow("keys and brackets in strings, escapes in ids, a knx key elsewhere, an item without one")
        << QByteArray(R"({"elements":[{"id":"e","knx":1,"function_map":{"lock_ui":"]}"}}],
 "items":[{"name":"a \"knx\": [", "id":"a\u0041", "knx":{"ga":"1/0/1","dpt":"1.001"}},
          {"id":"plain"}, {"knx":{"status":["1/0/2"],"dpt":"1.001"},"id":"b"}]})")
        << QStringList{R"(aA "knx":{"ga")", R"(b "knx":{"status")"};
    // The offset is that of the key's quote, wherever the colon stands. Line breaks, the CR and
    // the tab count as one byte each.
    QTest::newRow("white space around the key, on a later line")
        << QByteArray("{\n  \"items\": [\n    {\"id\": \"a\",\r\n\t\"knx\" : {\"ga\": \"1/0/1\"}}]}")
        << QStringList{R"(a "knx" :)"};
    QTest::newRow("a knx key twice in an item: the last")
        << QByteArray(R"({"items":[{"id":"a","knx":{"ga":"1/0/1"},"knx":{"ga":"1/0/2"}}]})")
        << QStringList{R"(a "knx":{"ga":"1/0/2")"};
    // Item "a" has a knx key in the first list and none in the second. As the second list replaces
    // the first, "b" alone is left, with its offset in the second list.
    QTest::newRow("an earlier items list, which the document drops") << QByteArray(
        R"({"items":[{"id":"a","knx":{}},{"id":"b","knx":{}}],"items":[{"id":"b","knx":{"x":1}},{"id":"a"}]})")
                                                                     << QStringList{R"(b "knx":{"x")"};
}

void tst_installation_loader_t::knxKeyOffsets()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, keys);

    QList<std::pair<QString, qsizetype>> expected;
    // section() splits at the first space: the id in front, and behind it the rest, which may hold
    // spaces itself. The search runs on UTF-8 bytes, because the loader's offsets count bytes too.
    // An id with a space would not fit this format.
    for (const QString &key : std::as_const(keys))
        expected.append({key.section(QLatin1Char(' '), 0, 0), json.indexOf(key.section(QLatin1Char(' '), 1).toUtf8())});
    installation_t installation;
    QString error;
    QVERIFY2(installation_loader_t::parse(json, installation, error), qPrintable(error));
    QCOMPARE(installation.knxOffsets, expected);
    installation_t reference;
    // parseDocument() must give the same offsets as parse(), so that callers see no difference
    // whichever of the two handled the text.
    QVERIFY2(installation_loader_t::parseDocument(json, reference, error), qPrintable(error));
    QCOMPARE(reference.knxOffsets, expected);
}

void tst_installation_loader_t::syntaxErrorForCaller_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("offset");

    QTest::newRow("unterminated") << QByteArray(R"({"items":[)") << int(QJsonParseError::UnterminatedArray) << 10;
    // Bytes 0 and 1 are the whole object and byte 2 is a space, so the garbage starts at 3.
    QTest::newRow("garbage at the end") << QByteArray("{} x") << int(QJsonParseError::GarbageAtEnd) << 3;
    // The content is refused, but the JSON is sound, so the syntax result must report no error. It
    // speaks of the syntax alone.
    QTest::newRow("valid JSON, no installation") << QByteArray(R"({"items":{}})") << int(QJsonParseError::NoError) << 0;
    QTest::newRow("an installation") << QByteArray(R"({"items":[{"id":"a"}]})") << int(QJsonParseError::NoError) << 0;
}

void tst_installation_loader_t::syntaxErrorForCaller()
{
    QFETCH(QByteArray, json);
    QFETCH(int, kind);
    QFETCH(int, offset);
    installation_t installation;
    QString error;
    QJsonParseError syntax{};
    // Set to values that no row expects, so that a parse() which leaves the argument untouched on
    // success fails the test.
    syntax.error = QJsonParseError::IllegalValue;
    syntax.offset = 99;
    // The return value is not looked at, because the rows mix texts that load with texts that do
    // not; other tests cover it.
    installation_loader_t::parse(json, installation, error, syntax);
    QCOMPARE(int(syntax.error), kind);
    QCOMPARE(syntax.offset, offset);
}

QTEST_GUILESS_MAIN(tst_installation_loader_t)
#include "tst_installation_loader_t.moc"
