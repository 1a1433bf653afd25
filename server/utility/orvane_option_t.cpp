/*
 * Creates, fills, hands out and deletes the one set of server options, and keeps the map of
 * installed translators. createInstance() stores the object, copies in the host's arguments, runs
 * the device probes and resets the settings, all under the static mutex; the probes write their
 * results through the same instance pointer. The static getters go through read(), which takes no
 * lock and gives a fallback when there is no object. The setters belong after createInstance(),
 * whose last step overwrites most of what they set. The translator map is static and so outlives
 * the singleton.
 */
#include "orvane_option_t.h"
#include <logrecord.h>

#include <QCoreApplication>
#include <QTranslator>

namespace utility {

namespace {

// The probes and the start-up report use the same text, so the records of all three parts carry
// one source.
constexpr char kSource[] = "server/utility/orvane_option_t";

// These values serve twice: setDefaultOption() writes them into the object, and the matching
// getters return them when there is no object. Keep both uses on the constant, or an option would
// change its default with the presence of the singleton.
constexpr unsigned int kLogLevelStd = 4;
constexpr unsigned int kLogLevelFile = 5;
constexpr unsigned int kLogSize = 25;
constexpr unsigned int kLogRotate = 5;
constexpr int kDelayToSave = 500;
constexpr int kDelayIterationToForceSave = 5;
constexpr int kUpdateDateTimeToDatabase = 600;
constexpr int kLevelBusMonitor = 0;

QString logFileNameDefault() { return QStringLiteral("server-orvane"); }

// Gives a copy of one option, or the fallback when options is null. The getters pass the atomic
// instance, which converts to a plain pointer by a single load, so the null test and the access
// use the same address. That does not keep the object alive: destroyInstance() must not run while
// a getter reads. T is deduced from the member and from a given fallback, so an int default for an
// unsigned option does not compile.
template<typename T>
T read(const orvane_option_t *options, T orvane_option_t::*member, const T &fallback = T())
{
    return options ? options->*member : fallback;
}

} // namespace

const QString orvane_option_t::default_language = QStringLiteral("en_EN");
const QString orvane_option_t::unknown_language = QStringLiteral("unknown");

// Constant-initialized, so code that runs before main() already finds null here.
std::atomic<orvane_option_t *> orvane_option_t::instance{nullptr};
std::mutex orvane_option_t::mutex;
QCoreApplication *orvane_option_t::app = nullptr;
// Holds pointers it does not own and survives destroyInstance(). A new singleton starts with an
// empty language, so its first read_language() sees a change and clears entries left from before.
QMap<QString, QTranslator *> orvane_option_t::traslators;

orvane_option_t::orvane_option_t(QObject *parent)
    : QObject(parent)
    , brand(database::definition::type_brand_t::TAMSEL)
    , configuration_mode(type_configuration_mode_t::http)
{
}

orvane_option_t::~orvane_option_t()
{
    // destroyInstance clears the pointer before it deletes; a QObject parent
    // deleting the singleton does not, and must not leave it dangling.
    if (instance.load() == this) {
        // The test above runs without the lock because destroyInstance() deletes while it holds
        // this non-recursive mutex; instance is null by then, so the destructor skips this block
        // instead of deadlocking. The test is repeated because another thread may have changed
        // instance while this one waited.
        const std::lock_guard<std::mutex> lock(mutex);
        if (instance.load() == this)
            instance.store(nullptr);
    }
}

orvane_option_t *orvane_option_t::createInstance(QCoreApplication *application, const QString &platform,
                                                 const QString &version, const QJsonObject &versions,
                                                 const QString &buildBranch, const QString &buildCommit,
                                                 const QString &buildTime, QObject *parent)
{
    // Held until the return, through four probes of up to 2 s each, so getInstance() and
    // destroyInstance() on other threads can wait about 8 s. Nothing called from here may lock the
    // mutex again.
    const std::lock_guard<std::mutex> lock(mutex);
    orvane_option_t *options = instance.load();
    if (!options) {
        options = new orvane_option_t(parent);
        // Must come before the probes: they store their results through instance and would keep
        // nothing while it is null.
        instance.store(options);
    }
    app = application;

    // The platform first: the probes choose their working folder by it.
    options->platform = platform;
    options->version = version;
    options->versions = versions;
    options->build_branch = buildBranch;
    options->build_commit = buildCommit;
    options->build_time = buildTime;

    read_language();
    read_manufacture();
    read_brand();
    read_image_version();

    // Runs on every call, so what the setters changed before a repeated createInstance() is lost,
    // apart from the test flag.
    options->setDefaultOption();
    return options;
}

orvane_option_t *orvane_option_t::getInstance()
{
    // The lock makes a caller wait for a createInstance() in progress, so it gets the object
    // filled and not half set up.
    const std::lock_guard<std::mutex> lock(mutex);
    return instance.load();
}

void orvane_option_t::destroyInstance()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // With no singleton this yields null and the delete does nothing, so a second call has no
    // effect.
    orvane_option_t *options = instance.exchange(nullptr);
    delete options;
}

void orvane_option_t::setDefaultOption()
{
    // Fields not listed here keep their values: the host's arguments, the probe results, what the
    // configuration service gave, and special_fuction_for_testing.
    log_level_std = kLogLevelStd;
    log_level_file = kLogLevelFile;
    log_size = kLogSize;
    log_rotate = kLogRotate;
    log_file_name = logFileNameDefault();
    avahi_browse_option = false;
    delay_to_save = kDelayToSave;
    delay_iteration_to_force_save = kDelayIterationToForceSave;
    update_date_time_to_database = kUpdateDateTimeToDatabase;
    level_bus_monitor = kLevelBusMonitor;
    configuration_mode = type_configuration_mode_t::http;
}

QString orvane_option_t::Platform() { return read(instance, &orvane_option_t::platform); }
QString orvane_option_t::Manufacturer() { return read(instance, &orvane_option_t::manufacturer); }
QString orvane_option_t::Language() { return read(instance, &orvane_option_t::language); }
QString orvane_option_t::ProductName() { return read(instance, &orvane_option_t::product_name); }
QString orvane_option_t::CloudService() { return read(instance, &orvane_option_t::cloud_service); }
QString orvane_option_t::CloudWeb() { return read(instance, &orvane_option_t::cloud_web); }
QString orvane_option_t::CloudMQTTUrl() { return read(instance, &orvane_option_t::cloud_mqtt_url); }
QString orvane_option_t::Version() { return read(instance, &orvane_option_t::version); }
QJsonObject orvane_option_t::Versions() { return read(instance, &orvane_option_t::versions); }
QString orvane_option_t::BuildBranch() { return read(instance, &orvane_option_t::build_branch); }
QString orvane_option_t::BuildCommit() { return read(instance, &orvane_option_t::build_commit); }
QString orvane_option_t::BuildTime() { return read(instance, &orvane_option_t::build_time); }

database::definition::type_brand_t orvane_option_t::Brand()
{
    // The fallback is spelled out because T() would give the type's own default value, which need
    // not be TAMSEL.
    return read(instance, &orvane_option_t::brand, database::definition::type_brand_t::TAMSEL);
}

QString orvane_option_t::ImageVersion() { return read(instance, &orvane_option_t::image_version); }
QStringList orvane_option_t::ImageVersions() { return read(instance, &orvane_option_t::image_versions); }
QString orvane_option_t::PluginFolder() { return read(instance, &orvane_option_t::plugin_folder); }
QString orvane_option_t::SystemCaCerts() { return read(instance, &orvane_option_t::system_ca_certs); }
QString orvane_option_t::ClientFolder() { return read(instance, &orvane_option_t::client_folder); }
QStringList orvane_option_t::CaCertsFile() { return read(instance, &orvane_option_t::ca_certs_file); }
QString orvane_option_t::InstallationId() { return read(instance, &orvane_option_t::installation_id); }
QString orvane_option_t::Serial() { return read(instance, &orvane_option_t::serial); }
int orvane_option_t::LevelBusMonitor() { return read(instance, &orvane_option_t::level_bus_monitor, kLevelBusMonitor); }
bool orvane_option_t::Avahi_browse_option() { return read(instance, &orvane_option_t::avahi_browse_option); }

bool orvane_option_t::Special_fuction_for_testing()
{
    return read(instance, &orvane_option_t::special_fuction_for_testing);
}

unsigned int orvane_option_t::LogLevelStd() { return read(instance, &orvane_option_t::log_level_std, kLogLevelStd); }
unsigned int orvane_option_t::LogLevelFile() { return read(instance, &orvane_option_t::log_level_file, kLogLevelFile); }
unsigned int orvane_option_t::LogSize() { return read(instance, &orvane_option_t::log_size, kLogSize); }
unsigned int orvane_option_t::LogRotate() { return read(instance, &orvane_option_t::log_rotate, kLogRotate); }
QString orvane_option_t::LogFileName() { return read(instance, &orvane_option_t::log_file_name, logFileNameDefault()); }
QString orvane_option_t::LogsFolder() { return read(instance, &orvane_option_t::logs_folder); }
int orvane_option_t::DelayToSave() { return read(instance, &orvane_option_t::delay_to_save, kDelayToSave); }

int orvane_option_t::DelayIterationToForceSave()
{
    return read(instance, &orvane_option_t::delay_iteration_to_force_save, kDelayIterationToForceSave);
}

int orvane_option_t::UpdateDateTimeToDatabase()
{
    return read(instance, &orvane_option_t::update_date_time_to_database, kUpdateDateTimeToDatabase);
}

type_configuration_mode_t orvane_option_t::ConfigurationMode()
{
    return read(instance, &orvane_option_t::configuration_mode, type_configuration_mode_t::http);
}

// The caller gets a copy of the map, so later installs do not show in it. The pointers are the
// same ones and stay valid only as long as their owners keep the translators.
QMap<QString, QTranslator *> orvane_option_t::Traslators() { return traslators; }

void orvane_option_t::set_log_rotate(unsigned int value) { log_rotate = value; }
void orvane_option_t::set_level_bus_monitor(int value) { level_bus_monitor = value; }
void orvane_option_t::set_log_size(unsigned int value) { log_size = value; }
void orvane_option_t::set_log_level_file(unsigned int value) { log_level_file = value; }
void orvane_option_t::set_log_level_std(unsigned int value) { log_level_std = value; }
void orvane_option_t::set_avahi_browse_option(bool value) { avahi_browse_option = value; }
void orvane_option_t::set_special_fuction_for_testing(bool value) { special_fuction_for_testing = value; }

bool orvane_option_t::installTranslator(QTranslator *translator, const QString &language, const QString &name)
{
    if (QCoreApplication::installTranslator(translator)) {
        // Registered only once Qt has accepted it; read_language() later walks this map to find
        // what to remove.
        traslators.insert(name, translator);
        logs::logRecord(kSource, logs::Info,
                        QStringLiteral("Loaded translation for ") + name + QStringLiteral(" for language: ")
                            + language);
        return true;
    }
    // Qt keeps an empty translator in the application's list although it
    // reports failure; take it out, or the registry could never remove it.
    if (translator && QCoreApplication::instance())
        QCoreApplication::removeTranslator(translator);
    // The two-argument arg() fills both places in one pass, so a name that contains %2 is logged
    // as it is; two chained calls would replace it.
    logs::logRecord(kSource, logs::Warning,
                    QStringLiteral("Failed to install translation for %1 langauge %2").arg(name, language));
    logs::logRecord(kSource, logs::Error, QStringLiteral("Loading translation for default language"));
    return false;
}

bool orvane_option_t::removeTranslator(const QString &name, QTranslator *translator)
{
    // Only names registered by installTranslator() are known here; a translator installed directly
    // on the application has no entry.
    if (!traslators.contains(name))
        return false;
    QCoreApplication::removeTranslator(translator);
    traslators.remove(name);
    return true;
}

bool orvane_option_t::update_traslator(const QString &name, QTranslator *translator)
{
    removeTranslator(name, translator);
    return installTranslator(translator, Language(), name);
}

} // namespace utility
