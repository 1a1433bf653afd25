/*
 * Exercises the process-wide options singleton: how it is created, refreshed and destroyed, how it
 * probes the device by running getprop, and how it registers translators and puts them on the
 * application. A fixture copy of getprop goes first on the search path and answers from
 * environment variables, so a test chooses the device by setting the environment before it creates
 * the instance. The singleton and the translator registry are static state, so the path and
 * properties are reset before each test and both are cleared after it. Log output is checked
 * through a recorder, which a test constructs only after the steps whose messages should not
 * count.
 */
#include "recording_log.h"

#include <orvane_option_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTranslator>

#include <atomic>
#include <memory>
#include <vector>

using database::definition::type_brand_t;
using utility::orvane_option_t;

// Lets the brand travel through the test data table as a QVariant; the macro has to stand at
// global scope, outside the namespace below.
Q_DECLARE_METATYPE(type_brand_t)

namespace {

// The fixture tool takes its answers from these variables. The property name has its dots turned
// into underscores, so ro.product.brand is answered from GETPROP_ro_product_brand.
const char kLocale[] = "GETPROP_persist_sys_locale";
const char kManufacturer[] = "GETPROP_ro_product_manufacturer";
const char kBrand[] = "GETPROP_ro_product_brand";
const char kDisplayId[] = "GETPROP_ro_build_display_id";

// Passes fixed build details that createInstance() can compare against. Without a parent the
// instance lives until destroyInstance() in cleanup(). Called while an instance exists, it
// refreshes that one rather than making a second.
orvane_option_t *create(const QString &platform = QStringLiteral("linux"), QObject *parent = nullptr)
{
    return orvane_option_t::createInstance(QCoreApplication::instance(), platform, QStringLiteral("2.4.1"),
                                           QJsonObject{{"server", "2.4.1"}}, QStringLiteral("main"),
                                           QStringLiteral("abc123"), QStringLiteral("2024-05-02 10:00"), parent);
}

// Changes this process's environment, which a child process inherits when it starts. The values
// therefore count from the next probe on; what the singleton already holds stays as it was.
void setDeviceProperties(const QByteArray &locale, const QByteArray &manufacturer, const QByteArray &brand,
                         const QByteArray &displayId)
{
    qputenv(kLocale, locale);
    qputenv(kManufacturer, manufacturer);
    qputenv(kBrand, brand);
    qputenv(kDisplayId, displayId);
}

// Translates anew at each call, so the result tells which translator answers first at that moment.
// With none installed it is the source text, "Good morning".
QString greeting() { return QCoreApplication::translate("tst_orvane_option_t", "Good morning"); }

} // namespace

// QTest runs the private slots as tests, in the order they are declared. A slot ending in _data
// supplies the rows for the test whose name it extends, and initTestCase(), init() and cleanup()
// are hooks around them.
class tst_orvane_option_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void noInstance();
    void createInstance();
    void createInstanceAgain();
    void compiledInDefaultsAgree();
    void setters();
    void deletedByParent();
    void lifecycleFromSeveralThreads();

    void probes_data();
    void probes();
    void probeFallbacks_data();
    void probeFallbacks();
    void probeTimesOut();
    void languageChangeRemovesTranslators();

    void installTranslator();
    void installTwoUnderOneName();
    void installFailure_data();
    void installFailure();
    void removeTranslator();
    void updateTranslator();

private:
    bool load(QTranslator &translator, const char *language);

    // Owns the copied tool and the empty folder and deletes both with the test object, so the
    // paths below stay valid for the whole run.
    QTemporaryDir m_dir;
    // Search path with the fixture's folder in front, already encoded for qputenv().
    QByteArray m_path;
    // Used as the whole search path when getprop must not be found.
    QString m_emptyFolder;
};

void tst_orvane_option_t::initTestCase()
{
    // QVERIFY returns from the function when it fails, so each later step can count on the earlier
    // ones. A failure here keeps the tests from running at all.
    QVERIFY(m_dir.isValid());
    // The fixture goes first on the search path; a copy, since git may not keep
    // its executable bit.
    const QString fixture = QFINDTESTDATA("fixtures/getprop");
    QVERIFY(!fixture.isEmpty());
    QVERIFY(QDir(m_dir.path()).mkdir("bin"));
    QVERIFY(QDir(m_dir.path()).mkdir("empty"));
    const QString getprop = m_dir.filePath("bin/getprop");
    QVERIFY(QFile::copy(fixture, getprop));
    // Without the owner's execute bit the copy could not be started, and the probes would give
    // their fallbacks instead of the values set by the tests.
    QVERIFY(QFile::setPermissions(getprop, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    m_emptyFolder = m_dir.filePath("empty");
    // The inherited path stays behind the fixture's folder, so other programs are still found
    // while getprop resolves to the copy.
    m_path = QFile::encodeName(m_dir.filePath("bin")) + ':' + qgetenv("PATH");
}

// Runs before each test and each data row, and so undoes the changes to the path, the mode and the
// properties that the previous one made.
void tst_orvane_option_t::init()
{
    qputenv("PATH", m_path);
    qunsetenv("GETPROP_MODE");
    setDeviceProperties("it-IT", "Rockchip", "orvane", "1.2-rc-3");
}

// Runs after each test, also after a failed one. Some tests create no instance, so
// destroyInstance() is also called with nothing to destroy.
void tst_orvane_option_t::cleanup()
{
    orvane_option_t::destroyInstance();
    // A copy of the map: removing entries inside the loop must not disturb the iteration over it.
    const auto installed = orvane_option_t::Traslators();
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        orvane_option_t::removeTranslator(it.key(), it.value());
}

bool tst_orvane_option_t::load(QTranslator &translator, const char *language)
{
    // For "it" this loads ":/translations/greeting_it.qm". It returns false if the resource cannot
    // be read; callers verify that, since a translator left empty would be refused on
    // installation.
    return translator.load(QStringLiteral(":/translations/greeting_%1.qm").arg(QLatin1String(language)));
}

void tst_orvane_option_t::noInstance()
{
    QVERIFY(!orvane_option_t::getInstance());
    // Getters stay safe and give what a new singleton would hold.
    QVERIFY(orvane_option_t::Platform().isEmpty());
    // Empty rather than en_EN: that fallback is stored by a probe, and none has run here.
    QVERIFY(orvane_option_t::Language().isEmpty());
    QCOMPARE(orvane_option_t::Brand(), type_brand_t::TAMSEL);
    QCOMPARE(orvane_option_t::LogSize(), 25u);
    QCOMPARE(orvane_option_t::LogFileName(), QStringLiteral("server-orvane"));
    QCOMPARE(orvane_option_t::ConfigurationMode().ToString(), QStringLiteral("http"));
}

void tst_orvane_option_t::createInstance()
{
    // Three groups follow: values handed in by create(), built-in defaults, and texts that stay
    // empty after creation.
    orvane_option_t *options = create();
    QVERIFY(options);
    QCOMPARE(orvane_option_t::getInstance(), options);

    QCOMPARE(orvane_option_t::Platform(), QStringLiteral("linux"));
    QCOMPARE(orvane_option_t::Version(), QStringLiteral("2.4.1"));
    // The extra parentheses keep the preprocessor from splitting the braced object at its comma
    // into further macro arguments.
    QCOMPARE(orvane_option_t::Versions(), (QJsonObject{{"server", "2.4.1"}}));
    QCOMPARE(orvane_option_t::BuildBranch(), QStringLiteral("main"));
    QCOMPARE(orvane_option_t::BuildCommit(), QStringLiteral("abc123"));
    QCOMPARE(orvane_option_t::BuildTime(), QStringLiteral("2024-05-02 10:00"));

    QCOMPARE(orvane_option_t::LogLevelStd(), 4u);
    QCOMPARE(orvane_option_t::LogLevelFile(), 5u);
    QCOMPARE(orvane_option_t::LogSize(), 25u);
    QCOMPARE(orvane_option_t::LogRotate(), 5u);
    QCOMPARE(orvane_option_t::LogFileName(), QStringLiteral("server-orvane"));
    QCOMPARE(orvane_option_t::Avahi_browse_option(), false);
    QCOMPARE(orvane_option_t::Special_fuction_for_testing(), false);
    QCOMPARE(orvane_option_t::DelayToSave(), 500);
    QCOMPARE(orvane_option_t::DelayIterationToForceSave(), 5);
    QCOMPARE(orvane_option_t::UpdateDateTimeToDatabase(), 600);
    QCOMPARE(orvane_option_t::LevelBusMonitor(), 0);
    QCOMPARE(orvane_option_t::ConfigurationMode().ToString(), QStringLiteral("http"));

    // Left to the configuration reader.
    for (const QString &text :
         {orvane_option_t::ProductName(), orvane_option_t::CloudService(), orvane_option_t::CloudWeb(),
          orvane_option_t::CloudMQTTUrl(), orvane_option_t::PluginFolder(), orvane_option_t::SystemCaCerts(),
          orvane_option_t::ClientFolder(), orvane_option_t::InstallationId(), orvane_option_t::Serial(),
          orvane_option_t::LogsFolder()})
        QVERIFY(text.isEmpty());
    QVERIFY(orvane_option_t::CaCertsFile().isEmpty());
}

// The defaults shipped as ":/lock/default-options.json" for the start-up report
// are the singleton's own.
void tst_orvane_option_t::compiledInDefaultsAgree()
{
    QFile file(QStringLiteral(":/lock/default-options.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonObject shipped = QJsonDocument::fromJson(file.readAll(), &error).object();
    // Checked on its own because a parse failure gives an empty object, which would otherwise show
    // up only as a puzzling mismatch below.
    QCOMPARE(error.error, QJsonParseError::NoError);

    QVERIFY(create());
    // The unsigned getters are cast to int, since QJsonValue has no unsigned constructor and the
    // conversion would be ambiguous.
    const QJsonObject held{
        {"log_level_std", int(orvane_option_t::LogLevelStd())},
        {"log_level_file", int(orvane_option_t::LogLevelFile())},
        {"log_size_mb", int(orvane_option_t::LogSize())},
        {"log_rotate", int(orvane_option_t::LogRotate())},
        {"log_file_name", orvane_option_t::LogFileName()},
        {"avahi_browse", orvane_option_t::Avahi_browse_option()},
        {"delay_to_save_ms", orvane_option_t::DelayToSave()},
        {"delay_iteration_to_force_save", orvane_option_t::DelayIterationToForceSave()},
        {"update_datetime_to_database_s", orvane_option_t::UpdateDateTimeToDatabase()},
        {"level_bus_monitor", orvane_option_t::LevelBusMonitor()},
        {"configuration_mode", orvane_option_t::ConfigurationMode().ToString()},
    };
    // Compares whole objects, so a key present on one side only fails the test as well as a
    // differing value. A new default in the resource has to be added to the list above.
    QCOMPARE(shipped, held);
}

// A second createInstance() on a live singleton must return the same object, replace the build
// details, put the defaults back and probe the device again.
void tst_orvane_option_t::createInstanceAgain()
{
    orvane_option_t *options = create();
    // Each value set here differs from its default, for example 50 against 25 for the log size, so
    // a setting that is not reset shows in the comparisons below.
    options->set_log_size(50);
    options->set_log_rotate(9);
    options->set_log_level_std(6);
    options->set_log_level_file(1);
    options->set_level_bus_monitor(3);
    options->set_avahi_browse_option(true);
    // Changed before the second call, so that values left over from the first probe can be told
    // from fresh ones.
    setDeviceProperties("de-DE", "Other", "tamsel", "7");

    QCOMPARE(orvane_option_t::createInstance(nullptr, "android_embedded", "3.0", {}, "next", "def456", "now", nullptr),
             options);
    QCOMPARE(orvane_option_t::Platform(), QStringLiteral("android_embedded"));
    QCOMPARE(orvane_option_t::Version(), QStringLiteral("3.0"));
    // The empty object replaces the earlier versions; it is not merged with them.
    QVERIFY(orvane_option_t::Versions().isEmpty());
    QCOMPARE(orvane_option_t::BuildBranch(), QStringLiteral("next"));
    QCOMPARE(orvane_option_t::BuildCommit(), QStringLiteral("def456"));
    QCOMPARE(orvane_option_t::BuildTime(), QStringLiteral("now"));

    QCOMPARE(orvane_option_t::LogSize(), 25u);
    QCOMPARE(orvane_option_t::LogRotate(), 5u);
    QCOMPARE(orvane_option_t::LogLevelStd(), 4u);
    QCOMPARE(orvane_option_t::LogLevelFile(), 5u);
    QCOMPARE(orvane_option_t::LevelBusMonitor(), 0);
    QCOMPARE(orvane_option_t::Avahi_browse_option(), false);

    // The device was probed again: on this platform the tool runs in /data/local,
    // so where that folder is missing the fallbacks show.
    if (QFileInfo(QStringLiteral("/data/local")).isDir()) {
        QCOMPARE(orvane_option_t::Language(), QStringLiteral("de_DE"));
        QCOMPARE(orvane_option_t::Manufacturer(), QStringLiteral("Other"));
    } else {
        QCOMPARE(orvane_option_t::Language(), QStringLiteral("en_EN"));
        QCOMPARE(orvane_option_t::Manufacturer(), QStringLiteral("unknown"));
    }
}

void tst_orvane_option_t::setters()
{
    orvane_option_t *options = create();
    // Recording starts after create(), so the probes' messages stay out and the check below covers
    // the setters alone.
    recording_log_t log;
    options->set_log_rotate(7);
    // A negative level has to come back unchanged, so the value is signed and not clamped to zero.
    options->set_level_bus_monitor(-2);
    options->set_log_size(100);
    options->set_log_level_file(6);
    options->set_log_level_std(2);
    options->set_avahi_browse_option(true);
    options->set_special_fuction_for_testing(true);

    QCOMPARE(orvane_option_t::LogRotate(), 7u);
    QCOMPARE(orvane_option_t::LevelBusMonitor(), -2);
    QCOMPARE(orvane_option_t::LogSize(), 100u);
    QCOMPARE(orvane_option_t::LogLevelFile(), 6u);
    QCOMPARE(orvane_option_t::LogLevelStd(), 2u);
    QCOMPARE(orvane_option_t::Avahi_browse_option(), true);
    QCOMPARE(orvane_option_t::Special_fuction_for_testing(), true);
    QVERIFY(log.records().isEmpty());

    // Not one of the settings that the defaults reset.
    create();
    QCOMPARE(orvane_option_t::Special_fuction_for_testing(), true);
}

void tst_orvane_option_t::deletedByParent()
{
    auto parent = std::make_unique<QObject>();
    // The QPointer turns null when the object dies, which lets the test see the deletion without
    // touching freed memory.
    QPointer<orvane_option_t> options = create(QStringLiteral("linux"), parent.get());
    QCOMPARE(options->parent(), parent.get());

    parent.reset();
    QVERIFY(options.isNull());
    // The singleton must forget itself when its parent deletes it; otherwise getInstance() would
    // return a dangling pointer and the next creation would try to refresh it.
    QVERIFY(!orvane_option_t::getInstance());
    QVERIFY(create());
}

void tst_orvane_option_t::probes_data()
{
    // Rows are streamed in the order of these columns, and the types must match both the streamed
    // values and the QFETCH lines in probes().
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QByteArray>("manufacturer");
    QTest::addColumn<QByteArray>("brand");
    QTest::addColumn<QByteArray>("displayId");
    QTest::addColumn<QString>("expectedLanguage");
    QTest::addColumn<QString>("expectedManufacturer");
    QTest::addColumn<type_brand_t>("expectedBrand");
    QTest::addColumn<QString>("expectedImageVersion");
    QTest::addColumn<QStringList>("expectedImageVersions");

    // "it-IT" is stored as it_IT, and the display id is split at its dashes: "1.2-rc-3" gives
    // "1.2", "rc" and "3".
    QTest::newRow("language and country")
        << QByteArray("it-IT") << QByteArray("Rockchip") << QByteArray("orvane") << QByteArray("1.2-rc-3") << "it_IT"
        << "Rockchip" << type_brand_t::ORVANE << "1.2-rc-3" << QStringList{"1.2", "rc", "3"};
    // Only the part before the dash counts. "fr-CA" is cut to "fr", which is then doubled to
    // fr_FR, so the Canadian variant is lost.
    QTest::newRow("country ignored") << QByteArray("fr-CA") << QByteArray("") << QByteArray("tamsel")
                                     << QByteArray("4.0") << "fr_FR"
                                     << "" << type_brand_t::TAMSEL << "4.0" << QStringList{"4.0"};
    // The brand matches whatever its case and trailing space. Empty parts of the display id are
    // kept, so "1--2" gives three parts with an empty one in the middle.
    QTest::newRow("language only") << QByteArray("de") << QByteArray("Acme") << QByteArray("ORVANE ")
                                   << QByteArray("1--2") << "de_DE"
                                   << "Acme" << type_brand_t::ORVANE << "1--2" << QStringList{"1", "", "2"};
    // Outer white space goes and inner runs shrink to one space. "en-US" ends as en_EN by the same
    // doubling of the language, an unrecognised brand counts as TAMSEL, and an id without a dash
    // stays a single part.
    QTest::newRow("white space collapsed")
        << QByteArray("  en-US\t") << QByteArray(" Big   Board  Co ") << QByteArray("unknown-brand")
        << QByteArray(" rk3568  eng build ") << "en_EN"
        << "Big Board Co" << type_brand_t::TAMSEL << "rk3568 eng build" << QStringList{"rk3568 eng build"};
    // The tool runs but answers with nothing. The manufacturer then stays empty instead of
    // "unknown", and the version has one empty part instead of three zeros; those fallbacks belong
    // to a tool that fails.
    QTest::newRow("property not set") << QByteArray("") << QByteArray("") << QByteArray("") << QByteArray("") << "en_EN"
                                      << "" << type_brand_t::TAMSEL << "" << QStringList{""};
}

void tst_orvane_option_t::probes()
{
    QFETCH(QByteArray, locale);
    QFETCH(QByteArray, manufacturer);
    QFETCH(QByteArray, brand);
    QFETCH(QByteArray, displayId);
    QFETCH(QString, expectedLanguage);
    QFETCH(QString, expectedManufacturer);
    QFETCH(type_brand_t, expectedBrand);
    QFETCH(QString, expectedImageVersion);
    QFETCH(QStringList, expectedImageVersions);

    // Overrides what init() set, and has to come before create(), which does the probing.
    setDeviceProperties(locale, manufacturer, brand, displayId);
    recording_log_t log;
    create();

    QCOMPARE(orvane_option_t::Language(), expectedLanguage);
    QCOMPARE(orvane_option_t::Manufacturer(), expectedManufacturer);
    QCOMPARE(orvane_option_t::Brand(), expectedBrand);
    QCOMPARE(orvane_option_t::ImageVersion(), expectedImageVersion);
    QCOMPARE(orvane_option_t::ImageVersions(), expectedImageVersions);
    QVERIFY(log.messages(2).isEmpty());
    // Only an empty locale is a fault; an empty value of the others is taken as it is.
    QCOMPARE(log.messages(3), locale.isEmpty() ? QStringList{"Set unknown language ... en_EN"} : QStringList());

    // Each probe also hands back what it stored.
    QCOMPARE(orvane_option_t::read_language(), expectedLanguage);
    QCOMPARE(orvane_option_t::read_manufacture(), expectedManufacturer);
    QCOMPARE(orvane_option_t::read_brand(), expectedBrand);
    // Returns the split parts, not the text that ImageVersion() gives.
    QCOMPARE(orvane_option_t::read_image_version(), expectedImageVersions);
}

void tst_orvane_option_t::probeFallbacks_data()
{
    // Both rows must lead to the same fallback values and warnings; they differ in what is logged
    // about the tool itself.
    QTest::addColumn<bool>("toolMissing");

    QTest::newRow("no getprop on the search path") << true;
    QTest::newRow("getprop exits non-zero") << false;
}

void tst_orvane_option_t::probeFallbacks()
{
    QFETCH(bool, toolMissing);

    // Values from a working tool first, so that the fallbacks must replace them.
    create();
    // Proves that the first probe worked. Without it, the TAMSEL found below could be a value that
    // was never replaced.
    QCOMPARE(orvane_option_t::Brand(), type_brand_t::ORVANE);

    if (toolMissing)
        qputenv("PATH", QFile::encodeName(m_emptyFolder));
    else
        qputenv("GETPROP_MODE", "fail");

    recording_log_t log;
    create();

    QCOMPARE(orvane_option_t::Language(), QStringLiteral("en_EN"));
    QCOMPARE(orvane_option_t::Manufacturer(), QStringLiteral("unknown"));
    QCOMPARE(orvane_option_t::Brand(), type_brand_t::TAMSEL);
    QCOMPARE(orvane_option_t::ImageVersion(), QString());
    // The text is emptied, yet the list keeps three parts, so it differs from the single empty
    // part that an empty answer gives.
    QCOMPARE(orvane_option_t::ImageVersions(), (QStringList{"0", "0", "0"}));

    QStringList warnings;
    QStringList functions;
    // Collected in the order logged, so the comparisons check the sequence of the probes as well
    // as their texts. Other levels are passed over because a missing tool adds records of its own.
    for (const auto &record : log.records()) {
        if (record.level != 3)
            continue;
        warnings << record.message;
        functions << record.function;
        QCOMPARE(record.file, QStringLiteral("server/utility/orvane_option_t"));
    }
    QCOMPARE(warnings,
             (QStringList{"Set unknown language ... en_EN", "Unknown manufacturer ... ",
                          "Unknown brand apply Tamsel ... ", "Unknown image version ... "}));
    QCOMPARE(functions, (QStringList{"read_language", "read_manufacture", "read_brand", "read_image_version"}));

    // A tool that does not start is reported; one that runs and fails has said its piece.
    const QStringList errors = log.messages(2);
    if (toolMissing) {
        // One error for each of the four probes, as each tries to start the tool by itself.
        QCOMPARE(errors.size(), 4);
        for (const QString &error : errors)
            QVERIFY2(error.startsWith("Process getprop could not be started: "), qPrintable(error));
    } else {
        QVERIFY(errors.isEmpty());
        // What the tool writes to standard error is passed on to the log, headed by the command
        // that was run.
        QCOMPARE(log.count("getprop ro.product.brand STANDARD ERROR : getprop: property service unavailable", 6), 1);
    }
}

void tst_orvane_option_t::probeTimesOut()
{
    create();
    QCOMPARE(orvane_option_t::ImageVersions(), (QStringList{"1.2", "rc", "3"}));

    qputenv("GETPROP_MODE", "hang");
    recording_log_t log;
    // Calls one probe directly instead of create(), so the test waits out a single limit of 2000
    // ms and not one for each property.
    QCOMPARE(orvane_option_t::read_image_version(), (QStringList{"0", "0", "0"}));
    QCOMPARE(orvane_option_t::ImageVersion(), QString());
    QCOMPARE(log.messages(2), QStringList{"Process getprop did not finish within 2000 ms"});
    QCOMPARE(log.messages(3), QStringList{"Unknown image version ... "});
}

void tst_orvane_option_t::languageChangeRemovesTranslators()
{
    // The application does not take ownership of translators, so these locals have to live as long
    // as they are in use.
    QTranslator italian;
    QTranslator german;
    QVERIFY(load(italian, "it"));
    QVERIFY(load(german, "de"));
    // Installing works without an instance, since the registry is static. The two names differ, so
    // both translators are registered.
    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));
    QVERIFY(orvane_option_t::installTranslator(&german, "de_DE", "other"));
    QCOMPARE(greeting(), QStringLiteral("Guten Morgen"));

    // From no language to it_IT.
    create();
    // The Italian translator goes too, although it was installed for the very language now set: a
    // change of language clears the registry without looking at what each entry was meant for.
    QVERIFY(orvane_option_t::Traslators().isEmpty());
    QCOMPARE(greeting(), QStringLiteral("Good morning"));

    // The same language again keeps them.
    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));
    create();
    // it_IT is probed again and equals the language held, so nothing is cleared this time.
    QCOMPARE(orvane_option_t::Traslators().keys(), QStringList{"greeting"});
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));
}

void tst_orvane_option_t::installTranslator()
{
    QTranslator italian;
    QVERIFY(load(italian, "it"));
    QCOMPARE(greeting(), QStringLiteral("Good morning"));

    recording_log_t log;
    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));
    QCOMPARE(orvane_option_t::Traslators(), (QMap<QString, QTranslator *>{{"greeting", &italian}}));

    const auto records = log.records();
    // A successful install logs exactly one record.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().message, QStringLiteral("Loaded translation for greeting for language: it_IT"));
    QCOMPARE(records.first().level, 4u);
    QCOMPARE(records.first().function, QStringLiteral("installTranslator"));
    QCOMPARE(records.first().file, QStringLiteral("server/utility/orvane_option_t"));
}

void tst_orvane_option_t::installTwoUnderOneName()
{
    QTranslator italian;
    QTranslator german;
    QVERIFY(load(italian, "it"));
    QVERIFY(load(german, "de"));

    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));
    QVERIFY(orvane_option_t::installTranslator(&german, "de_DE", "greeting"));
    // The registry holds one translator for a name, so the second install replaces the first
    // entry.
    QCOMPARE(orvane_option_t::Traslators(), (QMap<QString, QTranslator *>{{"greeting", &german}}));

    // Both are on the application: the later one answers first, the earlier one is still there.
    QCOMPARE(greeting(), QStringLiteral("Guten Morgen"));
    // Goes past the registry straight to the application, to uncover the translator lying beneath.
    QVERIFY(QCoreApplication::removeTranslator(&german));
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));
}

void tst_orvane_option_t::installFailure_data()
{
    QTest::addColumn<bool>("null");

    // A default-constructed QTranslator has no messages, so the application refuses it.
    QTest::newRow("empty translator") << false;
    QTest::newRow("no translator") << true;
}

void tst_orvane_option_t::installFailure()
{
    QFETCH(bool, null);

    QTranslator italian;
    QVERIFY(load(italian, "it"));
    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));

    QTranslator empty;
    recording_log_t log;
    QVERIFY(!orvane_option_t::installTranslator(null ? nullptr : &empty, "de_DE", "greeting"));
    // The failed install used the name already taken by the Italian translator, whose entry must
    // survive.
    QCOMPARE(orvane_option_t::Traslators(), (QMap<QString, QTranslator *>{{"greeting", &italian}}));
    QCOMPARE(log.messages(3), QStringList{"Failed to install translation for greeting langauge de_DE"});
    QCOMPARE(log.messages(2), QStringList{"Loading translation for default language"});
    for (const auto &record : log.records())
        QCOMPARE(record.function, QStringLiteral("installTranslator"));

    // A failed install leaves nothing on the application.
    QVERIFY(!QCoreApplication::removeTranslator(&empty));
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));
}

void tst_orvane_option_t::removeTranslator()
{
    QTranslator italian;
    QVERIFY(load(italian, "it"));
    QVERIFY(orvane_option_t::installTranslator(&italian, "it_IT", "greeting"));

    // The pointer is installed but the name is not known, and that alone makes the call fail and
    // leave everything in place.
    QVERIFY(!orvane_option_t::removeTranslator("unknown", &italian));
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));
    QCOMPARE(orvane_option_t::Traslators().size(), 1);

    QVERIFY(orvane_option_t::removeTranslator("greeting", &italian));
    QCOMPARE(greeting(), QStringLiteral("Good morning"));
    QVERIFY(orvane_option_t::Traslators().isEmpty());
    // The first removal dropped the name, so repeating it reports failure.
    QVERIFY(!orvane_option_t::removeTranslator("greeting", &italian));
}

void tst_orvane_option_t::updateTranslator()
{
    // The update call takes no language, so it needs an instance; the locale from init() gives it
    // it_IT.
    create();
    QTranslator italian;
    QVERIFY(load(italian, "it"));

    recording_log_t log;
    // Not yet known: just installed, for the options' language.
    QVERIFY(orvane_option_t::update_traslator("greeting", &italian));
    QCOMPARE(log.messages(4), QStringList{"Loaded translation for greeting for language: it_IT"});
    QCOMPARE(greeting(), QStringLiteral("Buongiorno"));

    // Known: taken off and put on again, so it is installed once.
    QVERIFY(orvane_option_t::update_traslator("greeting", &italian));
    QCOMPARE(orvane_option_t::Traslators(), (QMap<QString, QTranslator *>{{"greeting", &italian}}));
    // One removal must be enough to bring the source text back. Had the update installed the
    // translator twice, the second copy would still answer "Buongiorno".
    QVERIFY(QCoreApplication::removeTranslator(&italian));
    QCOMPARE(greeting(), QStringLiteral("Good morning"));
}

void tst_orvane_option_t::lifecycleFromSeveralThreads()
{
    // No getprop on the path keeps each probe short.
    qputenv("PATH", QFile::encodeName(m_emptyFolder));
    // Counted up by four threads at once, hence atomic.
    std::atomic<int> created{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // threads run; the counter is shared by reference and outlives them through the waits
        // below.
        threads.emplace_back(QThread::create([&created, t] {
            for (int i = 0; i < 10; ++i) {
                if (orvane_option_t::createInstance(QCoreApplication::instance(), QStringLiteral("linux"),
                                                    QString::number(t), QJsonObject(), QString(), QString(), QString(),
                                                    nullptr))
                    ++created;
                // The result is not used, as another thread may destroy the instance right after
                // the call returns.
                orvane_option_t::getInstance();
                // Neighbouring threads destroy on alternate rounds: thread 0 after rounds 1, 3 and
                // so on, thread 1 after rounds 0, 2 and so on. Creation and destruction thus
                // overlap, with 20 destroy calls in all.
                if ((i + t) % 2)
                    orvane_option_t::destroyInstance();
            }
        }));
        threads.back()->start();
    }
    // The limit of 60 seconds turns a deadlock between the threads into a failed test instead of
    // an endless wait.
    for (const auto &thread : threads)
        QVERIFY(thread->wait(60000));
    // Four threads with ten rounds each: every one of the 40 calls must return an instance,
    // whatever the other threads are doing.
    QCOMPARE(created.load(), 40);
    // An instance may be left over, since threads 1 and 3 do not destroy after their last round (9
    // + 1 is even).
    orvane_option_t::destroyInstance();
    QVERIFY(!orvane_option_t::getInstance());
}

// Supplies a main() with a QCoreApplication and no GUI, which the translators and create() rely
// on. The moc output is included after it because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_orvane_option_t)
#include "tst_orvane_option_t.moc"
