#include "import/ets_export_t.h"
#include "import/ets_import_t.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <initializer_list>

using lockhost::ets_export_t;
using lockhost::ets_import_t;
using lockhost::import_finding_t;
using lockhost::import_options_t;

using match_t = import_options_t::match_t;

class tst_ets_import_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void kindNames_data();
    void kindNames();
    void jsonLines_data();
    void jsonLines();
    void matches_data();
    void matches();
    void keepsTheRestOfTheInstallation();
    void writesIntoTheText_data();
    void writesIntoTheText();
    void keepsKeyOrderAndUnknownKeys();
    void sameResultInEveryLayout_data();
    void sameResultInEveryLayout();
    void datapointTypes_data();
    void datapointTypes();
    void reportAsJson();
    void writes_data();
    void writes();
    void refuses_data();
    void refuses();
    void example();
};

namespace {

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/ets/") + QLatin1String(name)); }

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> result = text.split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// "id=ga dpt" for every item with a knx field, in file order.
QStringList knxFields(const QJsonDocument &document)
{
    QStringList result;
    for (const QJsonValue &value : document.object().value(QLatin1String("items")).toArray()) {
        const QJsonObject item = value.toObject();
        if (!item.contains(QLatin1String("knx")))
            continue;
        const QJsonObject knx = item.value(QLatin1String("knx")).toObject();
        result.append(item.value(QLatin1String("id")).toString() + QLatin1Char('=')
                      + knx.value(QLatin1String("ga")).toString() + QLatin1Char(' ')
                      + knx.value(QLatin1String("dpt")).toString());
    }
    return result;
}

QStringList texts(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *text : list)
        result.append(QString::fromUtf8(text));
    return result;
}

// The addresses of a one-line ETS export: group name, address and datapoint type text.
QList<lockhost::ets_address_t> exportOf(const char *name, const char *address, const char *dptText)
{
    ets_export_t source;
    const QByteArray csv = QByteArray("\"Group name\";\"Address\";\"Central\";\"Unfiltered\";\"Description\";"
                                      "\"DatapointType\";\"Security\"\n\"")
        + name + "\";\"" + address + "\";\"\";\"\";\"\";\"" + dptText + "\";\"Auto\"\n";
    if (!source.read(csv, QStringLiteral("export.csv")))
        qWarning("%s", qPrintable(source.error()));
    return source.addresses();
}

struct import_run_t
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    static import_run_t run(const import_options_t &options)
    {
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        import_run_t result;
        result.exitCode = lockhost::runImport(options, outStream, errStream);
        outStream.flush();
        errStream.flush();
        result.out = out.toUtf8();
        result.err = err.toUtf8();
        return result;
    }
};

} // namespace

void tst_ets_import_t::matches_data()
{
    QTest::addColumn<match_t>("match");
    QTest::addColumn<QStringList>("knx");
    QTest::addColumn<QList<QByteArray>>("report");

    QTest::newRow("by name: case and surrounding white space ignored, a missing name is the id")
        << match_t::name
        << texts({"wind_alarm=0/0/1 1.005", "blind_kitchen=0/0/2 1.008", "heating=0/0/3 1.001", "temperature=0/0/4 9",
                  "scene=0/0/5 18.001", "override=0/1/2 1.001"})
        << QList<QByteArray>{
               "matched: item wind_alarm \"Wind alarm\": 0/0/1 (line 3), dpt 1.005",
               "matched: item blind_kitchen \"  KITCHEN blind \": 0/0/2 (line 4), dpt 1.008",
               "matched: item heating \"Heating\": 0/0/3 (line 5), dpt 1.001",
               "matched: item temperature \"Temperature\": 0/0/4 (line 6), dpt 9",
               "main_type_only: item temperature \"Temperature\": 0/0/4 (line 6) gives the main type only (DPT-9), dpt "
               "9",
               "matched: item scene \"Scene\": 0/0/5 (line 7), dpt 18.001",
               "several_datapoint_types: item scene \"Scene\": 0/0/5 (line 7) gives several datapoint types (DPST-18-1 "
               "DPST-17-1), took the first: dpt 18.001",
               "no_datapoint_type: item spare \"Spare\": 0/0/6 (line 8) has no datapoint type, so the item gets no knx "
               "field",
               "ambiguous_name: item light \"Light\": 2 group names match the item: 0/0/7 (line 9), 0/0/8 (line 10); "
               "the "
               "item gets none",
               "matched: item override \"override\": 0/1/2 (line 13), dpt 1.001",
               "no_address: item service \"Service mode\": no group name matches the item",
               "unused_address: 0/0/9 \"Unused one\" (line 11) is used by no item",
               "unused_address: 0/1/1 \"wind_alarm\" (line 12) is used by no item"};
    QTest::newRow("by id")
        << match_t::id
        << texts({"wind_alarm=0/1/1 1.001", "heating=0/0/3 1.001", "temperature=0/0/4 9", "scene=0/0/5 18.001",
                  "override=0/1/2 1.001"})
        << QList<QByteArray>{
               "matched: item wind_alarm \"Wind alarm\": 0/1/1 (line 12), dpt 1.001",
               "no_address: item blind_kitchen \"  KITCHEN blind \": no group name matches the item",
               "matched: item heating \"Heating\": 0/0/3 (line 5), dpt 1.001",
               "matched: item temperature \"Temperature\": 0/0/4 (line 6), dpt 9",
               "main_type_only: item temperature \"Temperature\": 0/0/4 (line 6) gives the main type only (DPT-9), dpt "
               "9",
               "matched: item scene \"Scene\": 0/0/5 (line 7), dpt 18.001",
               "several_datapoint_types: item scene \"Scene\": 0/0/5 (line 7) gives several datapoint types (DPST-18-1 "
               "DPST-17-1), took the first: dpt 18.001",
               "no_datapoint_type: item spare \"Spare\": 0/0/6 (line 8) has no datapoint type, so the item gets no knx "
               "field",
               "ambiguous_name: item light \"Light\": 2 group names match the item: 0/0/7 (line 9), 0/0/8 (line 10); "
               "the "
               "item gets none",
               "matched: item override \"override\": 0/1/2 (line 13), dpt 1.001",
               "no_address: item service \"Service mode\": no group name matches the item",
               "unused_address: 0/0/1 \"Wind alarm\" (line 3) is used by no item",
               "unused_address: 0/0/2 \"Kitchen blind\" (line 4) is used by no item",
               "unused_address: 0/0/9 \"Unused one\" (line 11) is used by no item"};
}

void tst_ets_import_t::matches()
{
    QFETCH(match_t, match);
    QFETCH(QStringList, knx);
    QFETCH(QList<QByteArray>, report);

    ets_export_t source;
    QVERIFY2(source.readFile(fixture("match.csv")), qPrintable(source.error()));
    ets_import_t import;
    QVERIFY2(import.readInstallationFile(fixture("match_installation.json")), qPrintable(import.error()));
    import.match(source.addresses(), match);
    QCOMPARE(knxFields(import.document()), knx);
    QCOMPARE(import.matchedItems(), knx.size());
    QList<QByteArray> seen;
    for (const import_finding_t &finding : import.findings())
        seen.append(finding.text().chopped(1));
    QCOMPARE(seen, report);

    // A second match starts again from the installation as read.
    import.match({}, match);
    QCOMPARE(knxFields(import.document()), QStringList{QStringLiteral("heating=9/9/9 1.001")});
}

void tst_ets_import_t::keepsTheRestOfTheInstallation()
{
    ets_export_t source;
    QVERIFY(source.readFile(fixture("match.csv")));
    ets_import_t import;
    QVERIFY(import.readInstallationFile(fixture("match_installation.json")));
    import.match(source.addresses(), match_t::name);

    const QJsonObject before = QJsonDocument::fromJson(contents(fixture("match_installation.json"))).object();
    const QJsonObject after = QJsonDocument::fromJson(import.toJson()).object();
    QCOMPARE(after.keys(), before.keys());
    QCOMPARE(after.value(QLatin1String("comment")), before.value(QLatin1String("comment")));
    QCOMPARE(after.value(QLatin1String("elements")), before.value(QLatin1String("elements")));
    const QJsonArray itemsBefore = before.value(QLatin1String("items")).toArray();
    const QJsonArray itemsAfter = after.value(QLatin1String("items")).toArray();
    QCOMPARE(itemsAfter.size(), itemsBefore.size());
    for (qsizetype i = 0; i < itemsBefore.size(); ++i) {
        QJsonObject item = itemsAfter.at(i).toObject();
        QJsonObject original = itemsBefore.at(i).toObject();
        if (original.contains(QLatin1String("knx"))) {
            // The address and type are replaced, the status addresses stay.
            const QJsonObject knx = item.value(QLatin1String("knx")).toObject();
            QCOMPARE(knx.value(QLatin1String("status")),
                     original.value(QLatin1String("knx")).toObject().value(QLatin1String("status")));
            QCOMPARE(knx.value(QLatin1String("ga")).toString(), QStringLiteral("0/0/3"));
            original.remove(QLatin1String("knx"));
        }
        item.remove(QLatin1String("knx"));
        QCOMPARE(item, original);
    }
}

void tst_ets_import_t::writesIntoTheText_data()
{
    QTest::addColumn<QByteArray>("installation");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("a one-line item gets knx after its last member, on its line")
        << QByteArray(R"({"items": [{"value": 0, "id": "wind", "name": "Wind alarm"}]})")
        << QByteArray(R"({"items": [{"value": 0, "id": "wind", "name": "Wind alarm", )"
                      R"("knx": {"ga": "0/0/1", "dpt": "1.005"}}]})");
    QTest::newRow("compact spacing is followed")
        << QByteArray(R"({"items":[{"id":"wind","name":"Wind alarm"}]})")
        << QByteArray(R"({"items":[{"id":"wind","name":"Wind alarm","knx":{"ga":"0/0/1","dpt":"1.005"}}]})");
    QTest::newRow("an indented item gets an indented knx on lines of its own")
        << QByteArray("{\n    \"items\": [\n        {\n            \"id\": \"wind\",\n            \"name\": \"Wind "
                      "alarm\"\n        }\n    ]\n}\n")
        << QByteArray("{\n    \"items\": [\n        {\n            \"id\": \"wind\",\n            \"name\": \"Wind "
                      "alarm\",\n            \"knx\": {\n                \"ga\": \"0/0/1\",\n                "
                      "\"dpt\": \"1.005\"\n            }\n        }\n    ]\n}\n");
    QTest::newRow("Windows line breaks are followed")
        << QByteArray("{\r\n  \"items\": [\r\n    {\r\n      \"id\": \"wind\",\r\n      \"name\": \"Wind alarm\"\r\n"
                      "    }\r\n  ]\r\n}\r\n")
        << QByteArray("{\r\n  \"items\": [\r\n    {\r\n      \"id\": \"wind\",\r\n      \"name\": \"Wind alarm\",\r\n"
                      "      \"knx\": {\r\n        \"ga\": \"0/0/1\",\r\n        \"dpt\": \"1.005\"\r\n      }\r\n"
                      "    }\r\n  ]\r\n}\r\n");
    QTest::newRow("an item continued on a second line gets knx on a line of its own")
        << QByteArray("{\"items\": [\n    {\"id\": \"wind\", \"name\": \"Wind alarm\",\n     \"value\": 0}\n]}")
        << QByteArray("{\"items\": [\n    {\"id\": \"wind\", \"name\": \"Wind alarm\",\n     \"value\": 0,\n"
                      "     \"knx\": {\"ga\": \"0/0/1\", \"dpt\": \"1.005\"}}\n]}");
    QTest::newRow("a knx field keeps its order and status, the address is replaced in place")
        << QByteArray(
               R"({"items": [{"id": "wind", "name": "Wind alarm", "knx": {"status": ["0/0/2"], "ga": "9/9/9"}}]})")
        << QByteArray(R"({"items": [{"id": "wind", "name": "Wind alarm", )"
                      R"("knx": {"status": ["0/0/2"], "ga": "0/0/1", "dpt": "1.005"}}]})");
    QTest::newRow("an empty knx field is filled")
        << QByteArray(R"({"items": [{"id": "wind", "name": "Wind alarm", "knx": {}}]})")
        << QByteArray(R"({"items": [{"id": "wind", "name": "Wind alarm", "knx": {"ga": "0/0/1", "dpt": "1.005"}}]})");
    QTest::newRow("nothing to change: the text stays byte for byte, escapes and spacing too")
        << QByteArray(R"({ "items" : [ { "id" : "wind", "name" : "Wind\u0020alarm", )"
                      R"("knx" : { "dpt" : "1.005" , "ga" : "0/0/1" } } ] })")
        << QByteArray(R"({ "items" : [ { "id" : "wind", "name" : "Wind\u0020alarm", )"
                      R"("knx" : { "dpt" : "1.005" , "ga" : "0/0/1" } } ] })");
    QTest::newRow("an escaped key is the key it spells")
        << QByteArray(R"({"items": [{"id": "wind", "name": "Wind alarm", "\u006bnx": {"ga": "9/9/9"}}]})")
        << QByteArray(
               R"({"items": [{"id": "wind", "name": "Wind alarm", "\u006bnx": {"ga": "0/0/1", "dpt": "1.005"}}]})");
    QTest::newRow("of two knx fields the last, the one that counts, gets the address")
        << QByteArray(R"({"items": [{"id": "wind", "knx": {"ga": "9/9/9"}, "name": "Wind alarm", "knx": {}}]})")
        << QByteArray(R"({"items": [{"id": "wind", "knx": {"ga": "9/9/9"}, "name": "Wind alarm", )"
                      R"("knx": {"ga": "0/0/1", "dpt": "1.005"}}]})");
    QTest::newRow("strings holding braces, quotes and commas and nested values are passed over")
        << QByteArray(R"({"note": "} ] { [ \" ,", "items": [{"id": "odd", "name": "x}\"]", "x": [1, -2.5e3, true, )"
                      R"(null, {"knx": [{}]}]}, {"id": "wind", "name": "Wind alarm"}], "elements": []})")
        << QByteArray(R"({"note": "} ] { [ \" ,", "items": [{"id": "odd", "name": "x}\"]", "x": [1, -2.5e3, true, )"
                      R"(null, {"knx": [{}]}]}, {"id": "wind", "name": "Wind alarm", )"
                      R"("knx": {"ga": "0/0/1", "dpt": "1.005"}}], "elements": []})");
}

// The changes go into the file's own text: key order, spacing and line breaks
// stay, and what the import adds is laid out like its neighbours.
void tst_ets_import_t::writesIntoTheText()
{
    QFETCH(QByteArray, installation);
    QFETCH(QByteArray, expected);

    ets_import_t import;
    QVERIFY2(import.readInstallation(installation, QStringLiteral("installation.json")), qPrintable(import.error()));
    import.match(exportOf("Wind alarm", "0/0/1", "DPST-1-5"), match_t::name);
    QCOMPARE(import.toJson(), expected);
    QCOMPARE(import.matchedItems(), 1);
    QCOMPARE(import.document(), QJsonDocument::fromJson(expected));
}

// An installation whose keys are in no usual order and that holds keys
// lockhost does not know: only the knx fields change, through the program's
// own path with -o.
void tst_ets_import_t::keepsKeyOrderAndUnknownKeys()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    import_options_t options;
    options.installationPath = fixture("order_installation.json");
    options.exportPath = fixture("order.csv");
    options.outputPath = dir.filePath(QStringLiteral("new.json"));
    const import_run_t run = import_run_t::run(options);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(contents(options.outputPath), contents(fixture("order_installation.imported.json")));
    QCOMPARE(lines(run.out),
             (QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1.001 kept (the export gives "
                                "DPT-1)",
                                "matched: item wind \"Wind alarm\": 0/0/1 (line 3), dpt 1.005",
                                "matched: item blind \"Blind\": 2/1/1 (line 4), dpt 1.008",
                                "3 of 3 items got a knx field from 3 group addresses"}));
}

void tst_ets_import_t::sameResultInEveryLayout_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QString>("source");

    QTest::newRow("the matching fixture") << fixture("match_installation.json") << fixture("match.csv");
    QTest::newRow("keys in no usual order") << fixture("order_installation.json") << fixture("order.csv");
    QTest::newRow("the example") << QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json")
                                 << QStringLiteral(LOCK_EXAMPLES_DIR "/ets-export.csv");
}

// The same installation written out indented or compact imports to the same document.
void tst_ets_import_t::sameResultInEveryLayout()
{
    QFETCH(QString, installation);
    QFETCH(QString, source);

    ets_export_t addresses;
    QVERIFY(addresses.readFile(source));
    ets_import_t asWritten;
    QVERIFY(asWritten.readInstallationFile(installation));
    asWritten.match(addresses.addresses(), match_t::name);
    QVERIFY(asWritten.matchedItems() > 0);
    const QJsonDocument read = QJsonDocument::fromJson(contents(installation));
    for (const QJsonDocument::JsonFormat format : {QJsonDocument::Indented, QJsonDocument::Compact}) {
        ets_import_t import;
        QVERIFY(import.readInstallation(read.toJson(format), QStringLiteral("installation.json")));
        import.match(addresses.addresses(), match_t::name);
        QCOMPARE(import.document(), asWritten.document());
    }
}

void tst_ets_import_t::datapointTypes_data()
{
    QTest::addColumn<QByteArray>("knx");
    QTest::addColumn<QByteArray>("etsDpt");
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QList<QByteArray>>("report");

    const QByteArray noDpt(R"({"ga": "1/1/1"})");
    QTest::newRow("a subtype in the file stays when the export gives its main type")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "1.001"})") << QByteArray("DPT-1") << "1.001"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1.001 kept (the export gives "
                             "DPT-1)"};
    QTest::newRow("a subtype stays when the first of several types is its main type")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "9.001"})") << QByteArray("DPT-9 DPST-1-8") << "9.001"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 9.001 kept (the export gives "
                             "DPT-9 DPST-1-8)"};
    QTest::newRow("a main type that the file's subtype does not belong to replaces it, reported")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "1.001"})") << QByteArray("DPT-9") << "9"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 9",
                             "main_type_only: item heating \"Heating\": 1/1/1 (line 2) gives the main type only "
                             "(DPT-9), dpt 9"};
    QTest::newRow("the export's subtype replaces the file's")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "1.001"})") << QByteArray("DPST-1-8") << "1.008"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1.008"};
    QTest::newRow("a main type in the file stays a main type, reported")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "1"})") << QByteArray("DPT-1") << "1"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1",
                             "main_type_only: item heating \"Heating\": 1/1/1 (line 2) gives the main type only "
                             "(DPT-1), dpt 1"};
    QTest::newRow("an unknown subtype in the file does not stay")
        << QByteArray(R"({"ga": "1/1/1", "dpt": "1.0088"})") << QByteArray("DPT-1") << "1"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1",
                             "main_type_only: item heating \"Heating\": 1/1/1 (line 2) gives the main type only "
                             "(DPT-1), dpt 1"};
    QTest::newRow("no dpt in the file: the main type, reported")
        << noDpt << QByteArray("DPT-1") << "1"
        << QList<QByteArray>{"matched: item heating \"Heating\": 1/1/1 (line 2), dpt 1",
                             "main_type_only: item heating \"Heating\": 1/1/1 (line 2) gives the main type only "
                             "(DPT-1), dpt 1"};
}

void tst_ets_import_t::datapointTypes()
{
    QFETCH(QByteArray, knx);
    QFETCH(QByteArray, etsDpt);
    QFETCH(QString, dpt);
    QFETCH(QList<QByteArray>, report);

    ets_import_t import;
    QVERIFY(import.readInstallation(R"({"items": [{"id": "heating", "name": "Heating", "knx": )" + knx + "}]}",
                                    QStringLiteral("installation.json")));
    import.match(exportOf("Heating", "1/1/1", etsDpt.constData()), match_t::name);
    QCOMPARE(knxFields(import.document()), QStringList{QStringLiteral("heating=1/1/1 ") + dpt});
    QList<QByteArray> seen;
    for (const import_finding_t &finding : import.findings())
        seen.append(finding.text().chopped(1));
    QCOMPARE(seen, report);
}

void tst_ets_import_t::reportAsJson()
{
    const QString path = fixture("match.csv");
    import_options_t options;
    options.installationPath = fixture("match_installation.json");
    options.exportPath = path;
    options.json = true;
    const import_run_t run = import_run_t::run(options);
    QCOMPARE(run.exitCode, 0);

    QStringList kinds;
    QJsonObject ambiguous;
    QJsonObject end;
    for (const QByteArray &line : lines(run.err)) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        kinds.append(object.value(QLatin1String("kind")).toString());
        if (kinds.last() == QLatin1String("ambiguous_name"))
            ambiguous = object;
        if (kinds.last() == QLatin1String("end"))
            end = object;
    }
    QCOMPARE(kinds,
             texts({"matched", "matched", "matched", "matched", "main_type_only", "matched", "several_datapoint_types",
                    "no_datapoint_type", "ambiguous_name", "matched", "no_address", "unused_address", "unused_address",
                    "end"}));
    QCOMPARE(lines(run.err).constFirst(),
             QByteArray(R"({"kind":"matched","item":"wind_alarm","name":"Wind alarm","address":{"ga":"0/0/1",)"
                        R"("name":"Wind alarm","line":3,"dpt":"1.005","ets_dpt":"DPST-1-5"},"dpt":"1.005",)"
                        R"("dpt_kept":false})"));
    QCOMPARE(ambiguous.value(QLatin1String("item")).toString(), QStringLiteral("light"));
    const QJsonArray addresses = ambiguous.value(QLatin1String("addresses")).toArray();
    QCOMPARE(addresses.size(), 2);
    QCOMPARE(addresses.at(1).toObject().value(QLatin1String("ga")).toString(), QStringLiteral("0/0/8"));
    QCOMPARE(addresses.at(1).toObject().value(QLatin1String("line")).toInt(), 10);
    QCOMPARE(end.value(QLatin1String("items")).toInt(), 9);
    QCOMPARE(end.value(QLatin1String("matched")).toInt(), 6);
    QCOMPARE(end.value(QLatin1String("addresses")).toInt(), 11);
    QCOMPARE(lines(run.err).constLast(), QByteArray(R"({"kind":"end","items":9,"matched":6,"addresses":11})"));
}

void tst_ets_import_t::writes_data()
{
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("inPlace");

    QTest::newRow("to the output stream, report on the error stream") << false << false;
    QTest::newRow("to a file, report on the output stream") << true << false;
    QTest::newRow("over the installation when -o names it") << true << true;
}

void tst_ets_import_t::writes()
{
    QFETCH(bool, toFile);
    QFETCH(bool, inPlace);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installation = dir.filePath(QStringLiteral("installation.json"));
    QVERIFY(QFile::copy(fixture("match_installation.json"), installation));
    const QByteArray original = contents(installation);
    import_options_t options;
    options.installationPath = installation;
    options.exportPath = fixture("match.csv");
    if (toFile)
        options.outputPath = inPlace ? installation : dir.filePath(QStringLiteral("new.json"));

    const import_run_t run = import_run_t::run(options);
    QCOMPARE(run.exitCode, 0);
    const QByteArray document = toFile ? contents(options.outputPath) : run.out;
    const QByteArray report = toFile ? run.out : run.err;
    QCOMPARE(knxFields(QJsonDocument::fromJson(document)).size(), 6);
    QCOMPARE(lines(report).last(), QByteArray("6 of 9 items got a knx field from 11 group addresses"));
    QCOMPARE(lines(report).size(), 14);
    if (toFile)
        QCOMPARE(run.err, QByteArray());
    if (!inPlace)
        QCOMPARE(contents(installation), original);
    // QSaveFile leaves no temporary file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), toFile && !inPlace ? 2 : 1);
}

void tst_ets_import_t::refuses_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("error");

    const QString good = fixture("match_installation.json");
    QTest::newRow("broken quoting in the export")
        << good << fixture("text_after_quote.csv")
        << fixture("text_after_quote.csv").toUtf8() + ":3: broken quoting: text after the closing quote of a field";
    QTest::newRow("address out of range in the XML export") << good << fixture("xml_out_of_range.xml")
                                                            << fixture("xml_out_of_range.xml").toUtf8()
            + ":4: group address 0/0/256 is out of range (0-31/0-7/0-255 or 0-31/0-2047)";
    QTest::newRow("installation not JSON: the line of the fault")
        << fixture("bad_installation_json.json") << fixture("match.csv")
        << fixture("bad_installation_json.json").toUtf8() + ":3: malformed JSON: object is missing after a comma";
    QTest::newRow("installation of the wrong shape")
        << fixture("bad_installation_shape.json") << fixture("match.csv")
        << fixture("bad_installation_shape.json").toUtf8() + ": items[0]: \"id\" must be a non-empty string";
}

void tst_ets_import_t::refuses()
{
    QFETCH(QString, installation);
    QFETCH(QString, source);
    QFETCH(QByteArray, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    import_options_t options;
    options.installationPath = installation;
    options.exportPath = source;
    const import_run_t toStream = import_run_t::run(options);
    QCOMPARE(toStream.exitCode, 2);
    QCOMPARE(toStream.out, QByteArray());
    QCOMPARE(toStream.err, error + '\n');

    options.outputPath = dir.filePath(QStringLiteral("out.json"));
    QFile old(options.outputPath);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    const import_run_t toFile = import_run_t::run(options);
    QCOMPARE(toFile.exitCode, 2);
    QCOMPARE(toFile.out, QByteArray());
    QCOMPARE(contents(options.outputPath), QByteArray("old"));
}

void tst_ets_import_t::example()
{
    import_options_t options;
    options.installationPath = QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json");
    options.exportPath = QStringLiteral(LOCK_EXAMPLES_DIR "/ets-export.csv");
    const import_run_t run = import_run_t::run(options);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lines(run.err),
             (QList<QByteArray>{"matched: item storm_warning \"Weather station: storm warning\": 1/0/1 (line 7), "
                                "dpt 1.005",
                                "matched: item wind_alarm \"Wind alarm\": 1/0/2 (line 8), dpt 1.005",
                                "matched: item blind_living_move \"Living room blind up (1) / down (0)\": 2/1/1 "
                                "(line 12), dpt 1.008",
                                "matched: item blind_kitchen_move \"Kitchen blind up (1) / down (0)\": 2/2/1 "
                                "(line 14), dpt 1.008",
                                "matched: item window_living \"Living room window open\": 3/1/5 (line 19), dpt 1.019",
                                "matched: item heating_living \"Living room heating on/off\": 3/1/1 (line 17), dpt "
                                "1.001 kept (the export gives DPT-1)",
                                "matched: item heating_living_mode \"Living room heating mode\": 3/1/3 (line 18), "
                                "dpt 20.102",
                                "matched: item service_override \"Service override\": 0/0/1 (line 4), dpt 1.001",
                                "matched: item light_living \"Living room light\": 4/1/1 (line 22), dpt 1.001",
                                "unused_address: 1/0/3 \"Weather station: wind speed\" (line 9) is used by no item",
                                "9 of 9 items got a knx field from 10 group addresses"}));
    QCOMPARE(knxFields(QJsonDocument::fromJson(run.out)).size(), 9);
    // The example's file holds its addresses already: only the two sensors without ga change.
    const QList<QByteArray> before = lines(contents(options.installationPath));
    const QList<QByteArray> after = lines(run.out);
    QCOMPARE(after.size(), before.size());
    QStringList changed;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (after.at(i) != before.at(i))
            changed.append(QString::fromUtf8(after.at(i).trimmed()));
    }
    QCOMPARE(changed,
             texts({R"("knx": {"status": ["1/0/1"], "dpt": "1.005", "ga": "1/0/1"}},)",
                    R"("knx": {"status": ["3/1/5"], "dpt": "1.019", "ga": "3/1/5"}},)"}));
}

void tst_ets_import_t::kindNames_data()
{
    using kind_t = import_finding_t::kind_t;
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("name");

    QTest::newRow("matched") << kind_t::matched << "matched";
    QTest::newRow("no_datapoint_type") << kind_t::no_datapoint_type << "no_datapoint_type";
    QTest::newRow("main_type_only") << kind_t::main_type_only << "main_type_only";
    QTest::newRow("several_datapoint_types") << kind_t::several_datapoint_types << "several_datapoint_types";
    QTest::newRow("no_address") << kind_t::no_address << "no_address";
    QTest::newRow("unused_address") << kind_t::unused_address << "unused_address";
    QTest::newRow("ambiguous_name") << kind_t::ambiguous_name << "ambiguous_name";
}

void tst_ets_import_t::kindNames()
{
    QFETCH(import_finding_t::kind_t, kind);
    QFETCH(QString, name);
    QCOMPARE(import_finding_t::kindName(kind), name);
}

void tst_ets_import_t::jsonLines_data()
{
    using kind_t = import_finding_t::kind_t;
    QTest::addColumn<import_finding_t>("finding");
    QTest::addColumn<QByteArray>("expected");

    lockhost::ets_address_t heating;
    heating.name = QStringLiteral("Living room heating on/off");
    heating.address = QStringLiteral("3/1/1");
    heating.dpt = QStringLiteral("1");
    heating.dptText = QStringLiteral("DPT-1");
    heating.mainTypeOnly = true;
    heating.line = 17;
    lockhost::ets_address_t untyped;
    untyped.name = QStringLiteral("Light \"hall\"");
    untyped.address = QStringLiteral("0/0/8");
    untyped.line = 10;

    const auto finding = [](kind_t kind, const QString &item, const QString &name,
                            const QList<lockhost::ets_address_t> &addresses) {
        import_finding_t f;
        f.kind = kind;
        f.idItem = item;
        f.itemName = name;
        f.addresses = addresses;
        return f;
    };
    const auto matched = [&](const QString &dpt, bool kept) {
        import_finding_t f = finding(kind_t::matched, "heating_living", "Living room heating on/off", {heating});
        f.dpt = dpt;
        f.dptKept = kept;
        return f;
    };
    QTest::newRow("a matched item, the dpt it got")
        << matched("1", false)
        << QByteArray(R"({"kind":"matched","item":"heating_living","name":"Living room heating on/off",)"
                      R"("address":{"ga":"3/1/1","name":"Living room heating on/off","line":17,"dpt":"1",)"
                      R"("ets_dpt":"DPT-1"},"dpt":"1","dpt_kept":false})"
                      "\n");
    QTest::newRow("a matched item that kept the file's dpt")
        << matched("1.001", true)
        << QByteArray(R"({"kind":"matched","item":"heating_living","name":"Living room heating on/off",)"
                      R"("address":{"ga":"3/1/1","name":"Living room heating on/off","line":17,"dpt":"1",)"
                      R"("ets_dpt":"DPT-1"},"dpt":"1.001","dpt_kept":true})"
                      "\n");
    QTest::newRow("an item and its address, with both datapoint texts")
        << finding(kind_t::main_type_only, "heating_living", "Living room heating on/off", {heating})
        << QByteArray(R"({"kind":"main_type_only","item":"heating_living","name":"Living room heating on/off",)"
                      R"("address":{"ga":"3/1/1","name":"Living room heating on/off","line":17,"dpt":"1",)"
                      R"("ets_dpt":"DPT-1"}})"
                      "\n");
    QTest::newRow("an address without datapoint type")
        << finding(kind_t::no_datapoint_type, "light", "Light \"hall\"", {untyped})
        << QByteArray(R"({"kind":"no_datapoint_type","item":"light","name":"Light \"hall\"",)"
                      R"("address":{"ga":"0/0/8","name":"Light \"hall\"","line":10}})"
                      "\n");
    QTest::newRow("an item without address") << finding(kind_t::no_address, "lamp", "lamp", {})
                                             << QByteArray(R"({"kind":"no_address","item":"lamp","name":"lamp"})"
                                                           "\n");
    QTest::newRow("an address without item") << finding(kind_t::unused_address, QString(), QString(), {heating})
                                             << QByteArray(R"({"kind":"unused_address","address":{"ga":"3/1/1",)"
                                                           R"("name":"Living room heating on/off","line":17,)"
                                                           R"("dpt":"1","ets_dpt":"DPT-1"}})"
                                                           "\n");
    QTest::newRow("an ambiguous name, every address")
        << finding(kind_t::ambiguous_name, "light", "light", {heating, untyped})
        << QByteArray(R"({"kind":"ambiguous_name","item":"light","name":"light","addresses":[)"
                      R"({"ga":"3/1/1","name":"Living room heating on/off","line":17,"dpt":"1","ets_dpt":"DPT-1"},)"
                      R"({"ga":"0/0/8","name":"Light \"hall\"","line":10}]})"
                      "\n");
}

void tst_ets_import_t::jsonLines()
{
    QFETCH(import_finding_t, finding);
    QFETCH(QByteArray, expected);
    QCOMPARE(finding.json(), expected);
}

QTEST_GUILESS_MAIN(tst_ets_import_t)
#include "tst_ets_import_t.moc"
