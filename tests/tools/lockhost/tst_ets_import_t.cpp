#include <ets_export_t.h>
#include <ets_import_t.h>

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
    void reportAsJson();
    void writes_data();
    void writes();
    void refuses_data();
    void refuses();
    void example();
};

namespace {

// Gives the path, not the contents, because the import opens the files itself and puts the path
// into its errors.
QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("fixtures/ets/") + QLatin1String(name)); }

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> lines(const QByteArray &text)
{
    // A text that ends in a line break splits into one empty piece too many: "a\nb\n" gives "a",
    // "b" and "". Just that one piece is dropped, so an empty line before it still counts. An
    // empty text gives an empty list.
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
        // An item without the field is skipped, while a field that lacks "ga" or "dpt" is listed
        // with that part empty. The size of the result is therefore the number of items that have
        // a knx field, complete or not.
        if (!item.contains(QLatin1String("knx")))
            continue;
        const QJsonObject knx = item.value(QLatin1String("knx")).toObject();
        result.append(item.value(QLatin1String("id")).toString() + QLatin1Char('=')
                      + knx.value(QLatin1String("ga")).toString() + QLatin1Char(' ')
                      + knx.value(QLatin1String("dpt")).toString());
    }
    return result;
}

// Lets the tables below hold plain literals; they are decoded as UTF-8.
QStringList texts(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *text : list)
        result.append(QString::fromUtf8(text));
    return result;
}

// One call of the import program's main function, with both streams caught as UTF-8 so that they
// can be compared with file contents.
struct import_run_t
{
    // Stays -1 until the import returns, which cannot be mistaken for the 0 of success or the 2 of
    // a refusal.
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
        // Both streams are flushed before their strings are converted, so the result does not
        // depend on what a stream still holds back.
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
               "main_type_only: item temperature \"Temperature\": 0/0/4 (line 6) gives the main type only (DPT-9), dpt "
               "9",
               "several_datapoint_types: item scene \"Scene\": 0/0/5 (line 7) gives several datapoint types (DPST-18-1 "
               "DPST-17-1), took the first: dpt 18.001",
               "no_datapoint_type: item spare \"Spare\": 0/0/6 (line 8) has no datapoint type, so the item gets no knx "
               "field",
               "ambiguous_name: item light \"Light\": 2 group names match the item: 0/0/7 (line 9), 0/0/8 (line 10); "
               "the "
               "item gets none",
               "no_address: item service \"Service mode\": no group name matches the item",
               "unused_address: 0/0/9 \"Unused one\" (line 11) is used by no item",
               "unused_address: 0/1/1 \"wind_alarm\" (line 12) is used by no item"};
    QTest::newRow("by id")
        << match_t::id
        << texts({"wind_alarm=0/1/1 1.001", "heating=0/0/3 1.001", "temperature=0/0/4 9", "scene=0/0/5 18.001",
                  "override=0/1/2 1.001"})
        << QList<QByteArray>{
               "no_address: item blind_kitchen \"  KITCHEN blind \": no group name matches the item",
               "main_type_only: item temperature \"Temperature\": 0/0/4 (line 6) gives the main type only (DPT-9), dpt "
               "9",
               "several_datapoint_types: item scene \"Scene\": 0/0/5 (line 7) gives several datapoint types (DPST-18-1 "
               "DPST-17-1), took the first: dpt 18.001",
               "no_datapoint_type: item spare \"Spare\": 0/0/6 (line 8) has no datapoint type, so the item gets no knx "
               "field",
               "ambiguous_name: item light \"Light\": 2 group names match the item: 0/0/7 (line 9), 0/0/8 (line 10); "
               "the "
               "item gets none",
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
    // The two numbers agree because "heating", which has a knx field before the import, is matched
    // in both tables. An item that is not matched keeps the field it had, which would be listed
    // but not counted.
    QCOMPARE(import.matchedItems(), knx.size());
    QList<QByteArray> seen;
    // A finding's text is a whole line of the report, so its last character is cut off before it
    // is compared with the table.
    for (const import_finding_t &finding : import.findings())
        seen.append(finding.text().chopped(1));
    QCOMPARE(seen, report);

    // A second match starts again from the installation as read.
    import.match({}, match);
    // With no addresses nothing can match, and the only field left is the 9/9/9 that "heating" has
    // in the fixture. If the second call worked on the result of the first, the 0/0/3 written
    // there would still be seen.
    QCOMPARE(knxFields(import.document()), QStringList{QStringLiteral("heating=9/9/9 1.001")});
}

// Compares the installation before and after as parsed JSON, member by member, where matches()
// looks at the knx fields alone.
void tst_ets_import_t::keepsTheRestOfTheInstallation()
{
    ets_export_t source;
    QVERIFY(source.readFile(fixture("match.csv")));
    ets_import_t import;
    QVERIFY(import.readInstallationFile(fixture("match_installation.json")));
    import.match(source.addresses(), match_t::name);

    const QJsonObject before = QJsonDocument::fromJson(contents(fixture("match_installation.json"))).object();
    const QJsonObject after = QJsonDocument::fromJson(import.toJson()).object();
    // QJsonObject sorts its keys, so this shows that none was lost or added but says nothing about
    // their order. Order is left to the tests that compare the text.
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
            // An item that had a knx field before is expected to end up with the address of
            // "heating". A second such item in the fixture would need its own expected address
            // here.
            QCOMPARE(knx.value(QLatin1String("ga")).toString(), QStringLiteral("0/0/3"));
            original.remove(QLatin1String("knx"));
        }
        // The field is taken out on both sides, and what remains of the item must be equal,
        // including keys the import has no use for.
        item.remove(QLatin1String("knx"));
        QCOMPARE(item, original);
    }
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
             texts({"main_type_only", "several_datapoint_types", "no_datapoint_type", "ambiguous_name", "no_address",
                    "unused_address", "unused_address", "end"}));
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

    // The flag for writing in place has a meaning only together with an output file, so the fourth
    // combination has no row.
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
    QCOMPARE(lines(report).size(), 8);
    if (toFile)
        QCOMPARE(run.err, QByteArray());
    if (!inPlace)
        QCOMPARE(contents(installation), original);
    // QSaveFile leaves no temporary file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), toFile && !inPlace ? 2 : 1);
}

// The expected errors begin with the full fixture path, since that is the name the import was
// given. Two rows refuse the export and two the installation, each with the other file being good.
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
    // The words after "malformed JSON" are Qt's own description of the parse error; the import
    // puts the line in front.
    QTest::newRow("installation not JSON: the line of the fault")
        << fixture("bad_installation_json.json") << fixture("match.csv")
        << fixture("bad_installation_json.json").toUtf8() + ":3: malformed JSON: object is missing after a comma";
    // The text is valid JSON here, so the fault is located by its place in the document, items[0],
    // and not by a line.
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
    // A refusal ends with 2 and a single error line. The output stream must stay empty, so that a
    // caller who redirects it does not get half an installation.
    QCOMPARE(toStream.exitCode, 2);
    QCOMPARE(toStream.out, QByteArray());
    QCOMPARE(toStream.err, error + '\n');

    options.outputPath = dir.filePath(QStringLiteral("out.json"));
    // The output file exists beforehand with known contents, which makes it possible to tell
    // whether a refused import truncated or replaced it.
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
             (QList<QByteArray>{"main_type_only: item heating_living \"Living room heating on/off\": 3/1/1 (line 17) "
                                "gives the main type only (DPT-1), dpt 1",
                                "unused_address: 1/0/3 \"Weather station: wind speed\" (line 9) is used by no item",
                                "9 of 9 items got a knx field from 10 group addresses"}));
    QCOMPARE(knxFields(QJsonDocument::fromJson(run.out)).size(), 9);
}

void tst_ets_import_t::kindNames_data()
{
    using kind_t = import_finding_t::kind_t;
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("name");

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
    // Compared as bytes, so key order and the closing line break are part of what is fixed.
    QCOMPARE(finding.json(), expected);
}

// Runs the tests under a QCoreApplication, so no display is needed. The class is declared in a
// source file, which is why its moc output has to be included below.
QTEST_GUILESS_MAIN(tst_ets_import_t)
#include "tst_ets_import_t.moc"
