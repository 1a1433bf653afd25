/*
 * Checks what orvane_option_t logs through print() and print_dir(), record by record, with level,
 * function and file as well as text. The expected report comes from expectedHead(), fed with the
 * same versions and configuration values that the test hands to the code under test.
 * initTestCase() puts the fixture getprop first on PATH before a test creates the options
 * singleton, and cleanup() destroys both singletons so that no data row inherits state from the
 * one before. A recording_log_t has to exist before the printing call, because the tests read back
 * what it collected.
 */
#include "recording_log.h"

#include <config_service_t.h>
#include <http_read_config_server_t.h>
#include <orvane_option_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using database::definition::type_brand_t;
using utility::orvane_option_t;

namespace {

const QString kFrame =
    QStringLiteral("::----------------------------------------------------------------------------::");
const QString kDoubleFrame =
    QStringLiteral("::============================================================================::");
const QString kRuler = QStringLiteral("----------------------------------------------------------------------------");

struct line_t
{
    unsigned int level;
    QString text;
    bool operator==(const line_t &other) const { return level == other.level && text == other.text; }
};

// QCOMPARE finds this overload through the namespace of line_t and uses it to print a mismatch as
// level and text, such as "4 Bus monitor: 0". The test framework frees the returned buffer, so it
// must be a heap copy from QTest::toString and not a pointer into a local string.
char *toString(const line_t &line)
{
    return QTest::toString(QString::number(line.level) + QLatin1Char(' ') + line.text);
}

// The option values that the report shows after the configuration below is read.
struct configured_t
{
    // Left empty unless a configuration was read; the expected lines then end right after their
    // label, as in "Serial device: ". report() fills these fields by position, so their order
    // matters: web comes before service.
    QString serial, product, id, logs, plugins, systemCerts, client, certs, web, service, mqtt;
};

// Only clientFolder is a folder that the test creates. The other paths are just text that has to
// come back unchanged in the report, with the two cacerts entries joined into one line as
// "/c/a.pem - /c/b.pem".
QJsonObject configuration(const QString &clientFolder)
{
    return QJsonObject{{"installation", QJsonObject{{"installation_id", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"}}},
                       {"static",
                        QJsonObject{{"drdconf", QJsonObject{{"serial", "DRD-7"}}},
                                    {"device", QJsonObject{{"product_name", "Orvane Home 7"}}},
                                    {"orvane",
                                     QJsonObject{{"paths",
                                                  QJsonObject{{"logs", "/data/logs"},
                                                              {"plugins", "/data/plugins"},
                                                              {"system_ca_certs", "/etc/ssl/certs"},
                                                              {"cacerts", QJsonArray{"/c/a.pem", "/c/b.pem"}},
                                                              {"client_communication", clientFolder}}},
                                                 {"urls",
                                                  QJsonObject{{"cloud_service", "https://service.example.com"},
                                                              {"cloud_web", "https://web.example.com"}}}}},
                                    {"mosquitto", QJsonObject{{"mqtt_cloud_url", "mqtts://mqtt.example.com"}}}}}};
}

// The report down to the ruler that opens the resource listing.
QList<line_t> expectedHead(bool special, const QJsonObject &versions, const configured_t &c)
{
    QList<line_t> lines{{4, kFrame}};
    // These six lines belong between the opening frame and the versions. They are the only
    // expected lines at level 3, which report() relies on to prove that nothing of them appears
    // when testing is off.
    if (special)
        lines << line_t{3, kDoubleFrame} << line_t{3, "SPECIAL FUNCTION FOR TESTING ENABLE"}
              << line_t{3, "This makes it possible to execute commands normally prohibited in release execution."}
              << line_t{3, "Not enabled it in real installation."}
              << line_t{3, "This could degrade performance and fail to provide the necessary safety"}
              << line_t{3, kDoubleFrame};
    // An empty object drops the "Versions: " heading too, not just the entries below it.
    if (!versions.isEmpty()) {
        lines << line_t{4, "Versions: "};
        // QJsonObject iterates in key order, so qt, liblock and build are expected as build,
        // liblock, qt. Going through QVariant turns the number 7 into "7"; QJsonValue::toString()
        // would give an empty string for a number.
        for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
            lines << line_t{4, " - " + it.key() + ": " + it.value().toVariant().toString()};
    }
    // Language and image version follow the variables exported in initTestCase(), with it-IT
    // expected as it_IT. Branch, commit and build time repeat the arguments that report() gives to
    // createInstance(), so a change there has to be made here as well.
    lines << line_t{4, "Build branch: main"} << line_t{4, "Build commit: 9f8e7d6"}
          << line_t{4, "Build time: 2024-05-02T10:00:00"} << line_t{4, "Image version: 1.2-rc-3"}
          << line_t{4, "Language: it_IT"} << line_t{4, "Browse avahi: false"} << line_t{4, "Serial device: " + c.serial}
          << line_t{4, "Brand: " + type_brand_t::fromString("orvane").ToString()}
          << line_t{4, "Product name: " + c.product} << line_t{4, "Url config server: http://127.0.0.1:4321/"}
          << line_t{4, "Installation id: " + c.id} << line_t{4, "Folder Log: " + c.logs}
          << line_t{4, "Folder plugin: " + c.plugins} << line_t{4, "System CA certs: " + c.systemCerts}
          << line_t{4, "Folder client: " + c.client} << line_t{4, "File certs: " + c.certs}
          << line_t{4, "Bus monitor: 0"} << line_t{4, "Cloud Web url: " + c.web}
          << line_t{4, "Cloud Service url: " + c.service} << line_t{4, "Cloud MQTT url: " + c.mqtt}
          << line_t{4, "Starting server with log level stdout: 4"}
          << line_t{4, "Starting server with log level file: 5"} << line_t{4, "Starting server with log size: 25 MB"}
          << line_t{4, "Starting server with log rotation: 5"} << line_t{6, "Dalay to save: 500 msec."}
          << line_t{6, "Iteration force save: 5"} << line_t{6, "Update datetime to realtime db: 600 sec."}
          << line_t{4, kRuler} << line_t{6, kRuler} << line_t{6, "Resource"} << line_t{6, kRuler};
    return lines;
}

// Counts leading blanks only. The size check comes first, so an empty or all-blank text ends the
// loop without reading past its end.
int indentation(const QString &text)
{
    int blanks = 0;
    while (blanks < text.size() && text.at(blanks) == QLatin1Char(' '))
        ++blanks;
    return blanks;
}

// Creates the file with one byte in it and reports failure if either the open or the write fails.
// The QFile destructor closes it.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

class tst_orvane_option_t_print : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void report_data();
    void report();
    void resourceListing();
    void printDirIndentation();

private:
    // A member rather than a local, because PATH points into this folder for the whole run; it is
    // removed when the test object is destroyed.
    QTemporaryDir m_dir;
};

void tst_orvane_option_t_print::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Fixed device properties: the fixture stands in for getprop.
    const QString fixture = QFINDTESTDATA("fixtures/getprop");
    // QFINDTESTDATA yields an empty string when it finds nothing, so a missing fixture stops the
    // run here instead of failing later as odd report lines.
    QVERIFY(!fixture.isEmpty());
    QVERIFY(QDir(m_dir.path()).mkdir("bin"));
    const QString getprop = m_dir.filePath("bin/getprop");
    QVERIFY(QFile::copy(fixture, getprop));
    // The copy has to be executable to be found through PATH, whatever mode the source file has.
    QVERIFY(QFile::setPermissions(getprop, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Prepending makes this getprop win over one installed on the system, while the rest of PATH
    // stays usable.
    qputenv("PATH", QFile::encodeName(m_dir.filePath("bin")) + ':' + qgetenv("PATH"));
    qputenv("GETPROP_persist_sys_locale", "it-IT");
    qputenv("GETPROP_ro_product_manufacturer", "Rockchip");
    qputenv("GETPROP_ro_product_brand", "orvane");
    qputenv("GETPROP_ro_build_display_id", "1.2-rc-3");
}

// Runs after every test function and every data row, also when a check failed, so the next
// createInstance() begins without the earlier options or configuration.
void tst_orvane_option_t_print::cleanup()
{
    utility::http_read_config_server_t::destroyInstance();
    orvane_option_t::destroyInstance();
}

void tst_orvane_option_t_print::report_data()
{
    QTest::addColumn<bool>("special");
    QTest::addColumn<QJsonObject>("versions");
    QTest::addColumn<bool>("configured");

    // The keys are out of order and one value is a number on purpose: the rows cover both sorting
    // and the conversion to text.
    const QJsonObject versions{{"qt", "6.4.2"}, {"liblock", "1.0.0"}, {"build", 7}};
    QTest::newRow("testing off, versions in key order") << false << versions << false;
    QTest::newRow("testing on: six warnings after the frame") << true << versions << false;
    QTest::newRow("empty versions: no versions records") << false << QJsonObject() << false;
    QTest::newRow("after a configuration read") << false << versions << true;
}

void tst_orvane_option_t_print::report()
{
    QFETCH(bool, special);
    QFETCH(QJsonObject, versions);
    QFETCH(bool, configured);

    orvane_option_t *options = orvane_option_t::createInstance(QCoreApplication::instance(), "linux", "1.0.0", versions,
                                                               "main", "9f8e7d6", "2024-05-02T10:00:00", nullptr);
    options->set_special_fuction_for_testing(special);

    configured_t values;
    std::unique_ptr<config_service_t> service;
    // Declared outside the block below, like the service, so that both last until print() has run.
    QTemporaryDir folder;
    if (configured) {
        QVERIFY(QDir().mkpath(folder.filePath("config")));
        const QString file = folder.filePath("configuration.json");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(configuration(folder.path())).toJson());
        // Closing flushes the buffered JSON to disk before the service is pointed at the file.
        out.close();
        service = std::make_unique<config_service_t>(file, QHostAddress::LocalHost, 4321);
        QVERIFY2(service->start(), qPrintable(service->errorString()));
        QVERIFY(utility::http_read_config_server_t::createInstance(nullptr)->read_configuration());
        values = {"DRD-7",
                  "Orvane Home 7",
                  "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
                  "/data/logs",
                  "/data/plugins",
                  "/etc/ssl/certs",
                  folder.path(),
                  "/c/a.pem - /c/b.pem",
                  "https://web.example.com",
                  "https://service.example.com",
                  "mqtts://mqtt.example.com"};
    }

    // Created only after the setup, because the comparison starts at record 0 and anything
    // recorded earlier would shift every expected line.
    recording_log_t log;
    options->print();

    const QList<recording_log_t::record> records = log.records();
    const QList<line_t> head = expectedHead(special, versions, values);
    // Strictly more records than the head are needed: it keeps at(i) in range, and it stops the
    // ruler that ends the head from passing as the closing ruler checked further down.
    QVERIFY(records.size() > head.size());
    QList<line_t> seen;
    for (qsizetype i = 0; i < head.size(); ++i) {
        seen.append({records.at(i).level, records.at(i).message});
        QCOMPARE(records.at(i).function, QStringLiteral("print"));
        QCOMPARE(records.at(i).file, QStringLiteral("server/utility/orvane_option_t"));
    }
    // Comparing whole lists lets a failure name the first differing index along with both lines.
    QCOMPARE(seen, head);
    if (!special)
        QVERIFY(log.messages(3).isEmpty());

    // Then the listing, closed by a ruler.
    QCOMPARE(records.last().message, kRuler);
    QCOMPARE(records.last().level, 6u);
    QCOMPARE(records.last().function, QStringLiteral("print"));
    // Covers what lies between the head and the closing ruler. Those records come from print_dir,
    // not print, and are trimmed because nested entries start with blanks. With nothing in between
    // the loop passes, so resourceListing() checks for actual content.
    for (qsizetype i = head.size(); i < records.size() - 1; ++i) {
        QCOMPARE(records.at(i).level, 6u);
        QCOMPARE(records.at(i).function, QStringLiteral("print_dir"));
        QVERIFY2(records.at(i).message.trimmed().startsWith(":/"), qPrintable(records.at(i).message));
    }
}

void tst_orvane_option_t_print::resourceListing()
{
    orvane_option_t *options = orvane_option_t::createInstance(QCoreApplication::instance(), "linux", "1.0.0",
                                                               QJsonObject(), "main", "9f8e7d6", "now", nullptr);
    recording_log_t log;
    options->print();

    // The library's own files, one blank deeper than their folder.
    const QStringList messages = log.messages();
    // Stays -1 when the folder is not listed, which the check after the loop turns into a failure
    // showing the whole log.
    qsizetype at = -1;
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages.at(i).trimmed() == QLatin1String(":/lock"))
            at = i;
    QVERIFY2(at >= 0, qPrintable(messages.join('\n')));
    // The two lines after the folder are read below, so they must exist.
    QVERIFY(at + 2 < messages.size());
    const int depth = indentation(messages.at(at));
    // Sorting makes the check independent of the order in which the two files are listed.
    QStringList files{messages.at(at + 1).trimmed(), messages.at(at + 2).trimmed()};
    files.sort();
    QCOMPARE(files, (QStringList{":/lock/configuration-keys.json", ":/lock/default-options.json"}));
    QCOMPARE(indentation(messages.at(at + 1)), depth + 1);
    QCOMPARE(indentation(messages.at(at + 2)), depth + 1);
}

void tst_orvane_option_t_print::printDirIndentation()
{
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString root = tree.path();
    QVERIFY(QDir().mkpath(root + "/a") && QDir().mkpath(root + "/b/c"));
    QVERIFY(touch(root + "/top.txt") && touch(root + "/a/a.txt") && touch(root + "/b/b.txt")
            && touch(root + "/b/c/c.txt"));

    orvane_option_t *options = orvane_option_t::createInstance(QCoreApplication::instance(), "linux", "1.0.0",
                                                               QJsonObject(), "main", "9f8e7d6", "now", nullptr);
    {
        recording_log_t log;
        int depth = 0;
        options->print_dir(root, depth);
        // The depth is passed by reference and goes up by one for each folder below the root: a, b
        // and b/c give 3. A folder's own line keeps the indentation of its parent, while its
        // content uses the raised value, so with a first, b has no blank but b.txt has two.
        QCOMPARE(depth, 3);

        // Files before folders; the depth only grows, so whichever folder comes
        // second has its content indented by what the first one added.
        const QStringList aFirst{
            root + "/top.txt",        root + "/a",          " " + root + "/a/a.txt",    root + "/b",
            "  " + root + "/b/b.txt", "  " + root + "/b/c", "   " + root + "/b/c/c.txt"};
        const QStringList bFirst{root + "/top.txt",          root + "/b", " " + root + "/b/b.txt",  " " + root + "/b/c",
                                 "  " + root + "/b/c/c.txt", root + "/a", "   " + root + "/a/a.txt"};
        const QStringList seen = log.messages(6);
        QVERIFY2(seen == aFirst || seen == bFirst, qPrintable(seen.join('\n')));
        // Equal counts show that nothing was logged at a level other than 6.
        QCOMPARE(log.records().size(), seen.size());
        QCOMPARE(log.records().first().function, QStringLiteral("print_dir"));

        log.clear();
        // The starting depth is the indentation of the first entries, so 2 gives two blanks.
        depth = 2;
        options->print_dir(root + "/a", depth);
        QCOMPARE(log.messages(), QStringList{"  " + root + "/a/a.txt"});
    }

    // Without a log service the walk still goes through the tree.
    int depth = 0;
    options->print_dir(root, depth);
    // The depth follows the folders visited, not the lines logged.
    QCOMPARE(depth, 3);
}

// Supplies main() with a QCoreApplication, which the tests pass to createInstance(); no display is
// needed.
QTEST_GUILESS_MAIN(tst_orvane_option_t_print)
#include "tst_orvane_option_t_print.moc"
