#ifndef UTILITY_ORVANE_OPTION_T_H
#define UTILITY_ORVANE_OPTION_T_H

#include "lock_export.h"
#include "type_configuration_mode_t.h"

#include <type_brand_t.h>

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

QT_BEGIN_NAMESPACE
class QCoreApplication;
class QTranslator;
QT_END_NAMESPACE

namespace utility {

class http_read_config_server_t;

/**
 * The process-wide options of the server: what the host passes at start, what
 * the device's properties say, what the configuration service gives
 * (http_read_config_server_t fills those), and the installed translators.
 *
 * A singleton that owns itself from createInstance() to destroyInstance() (or
 * until its QObject parent deletes it); a static mutex guards creation and
 * destruction. The static getters may be called from any thread and read the
 * singleton without a lock, so set the options before other threads read them.
 * Without a singleton they give empty texts and lists, the default brand and
 * the default settings. Log records name the source `server/utility/orvane_option_t`.
 */
class LOCK_EXPORT orvane_option_t : public QObject
{
    Q_OBJECT
public:
    /** The language taken when the device names none: "en_EN". */
    static const QString default_language;
    /** The text that stands for an unknown language: "unknown". */
    static const QString unknown_language;

    /**
     * Creates the singleton on the first call; every call stores the
     * arguments, probes the device again (read_language(), read_manufacture(),
     * read_brand(), read_image_version(), each up to 2 s) and resets the
     * settings to their defaults (setDefaultOption()). From any thread.
     *
     * @param app the application translators are installed on; not owned.
     * @param parent the singleton's QObject parent on the first call; null
     *        leaves it to destroyInstance().
     * @return the singleton; never null.
     */
    static orvane_option_t *createInstance(QCoreApplication *app, const QString &platform, const QString &version,
                                           const QJsonObject &versions, const QString &buildBranch,
                                           const QString &buildCommit, const QString &buildTime, QObject *parent);
    /** The singleton, or null before createInstance() and after destroyInstance(). From any thread. */
    static orvane_option_t *getInstance();
    /** Deletes the singleton, if any; the getters then give their defaults. From any thread. */
    static void destroyInstance();

    /** A singleton deleted by its parent also stops being the singleton. */
    ~orvane_option_t() override;

    /** The platform name the host passed to createInstance() ("android_embedded" on the device). */

    static QString Platform();
    /** The device's manufacturer, from read_manufacture(). */
    static QString Manufacturer();
    /** The device's language ("it_IT"), from read_language(). */
    static QString Language();
    /** The product name, from the configuration service. */
    static QString ProductName();
    /** The cloud service URL, from the configuration service. */
    static QString CloudService();
    /** The cloud web URL, from the configuration service. */
    static QString CloudWeb();
    /** The MQTT cloud URL, from the configuration service. */
    static QString CloudMQTTUrl();
    /** The server's version, as the host passed it. */
    static QString Version();
    /** The versions of the server's parts, as the host passed them. */
    static QJsonObject Versions();
    /** The build's branch, as the host passed it. */
    static QString BuildBranch();
    /** The build's commit, as the host passed it. */
    static QString BuildCommit();
    /** The build's time, as the host passed it. */
    static QString BuildTime();
    /** The device's brand, from read_brand(); TAMSEL without a singleton. */
    static database::definition::type_brand_t Brand();
    /** The system image's version text, from read_image_version(). */
    static QString ImageVersion();
    /** The system image's version split at "-", from read_image_version(). */
    static QStringList ImageVersions();
    /** The plugin folder, from the configuration service. */
    static QString PluginFolder();
    /** The folder of the system's CA certificates, from the configuration service. */
    static QString SystemCaCerts();
    /** The client communication folder, from the configuration service. */
    static QString ClientFolder();
    /** The CA certificate files, from the configuration service. */
    static QStringList CaCertsFile();
    /** The installation id, from the configuration service (made there when blank). */
    static QString InstallationId();
    /** The device's serial number, from the configuration service. */
    static QString Serial();
    /** The bus monitor level; 0 by default. */
    static int LevelBusMonitor();
    /** Whether zeroconf browsing is on; false by default. */
    static bool Avahi_browse_option();
    /** Whether the test functions are on; false by default. */
    static bool Special_fuction_for_testing();
    /** The log level of standard output; 4 by default. */
    static unsigned int LogLevelStd();
    /** The log level of the log file; 5 by default. */
    static unsigned int LogLevelFile();
    /** The size of a log file in MB; 25 by default. */
    static unsigned int LogSize();
    /** The number of log files kept; 5 by default. */
    static unsigned int LogRotate();
    /** The log file's name; "server-orvane" by default. */
    static QString LogFileName();
    /** The log folder, from the configuration service. */
    static QString LogsFolder();
    /** Milliseconds before a change is saved; 500 by default. */
    static int DelayToSave();
    /** Delays after which a save is forced; 5 by default. */
    static int DelayIterationToForceSave();
    /** Seconds between date and time updates of the database; 600 by default. */
    static int UpdateDateTimeToDatabase();
    /** How the configuration is obtained; type_configuration_mode_t::http by default. */
    static type_configuration_mode_t ConfigurationMode();
    /** The installed translators by name; not owned. Read while no other thread installs or removes one. */
    static QMap<QString, QTranslator *> Traslators();

    /** Sets LogRotate(). Call on the thread that made the singleton, before other threads read it. */
    void set_log_rotate(unsigned int value);
    /** Sets LevelBusMonitor(). Call on the thread that made the singleton, before other threads read it. */
    void set_level_bus_monitor(int value);
    /** Sets LogSize(). Call on the thread that made the singleton, before other threads read it. */
    void set_log_size(unsigned int value);
    /** Sets LogLevelFile(). Call on the thread that made the singleton, before other threads read it. */
    void set_log_level_file(unsigned int value);
    /** Sets LogLevelStd(). Call on the thread that made the singleton, before other threads read it. */
    void set_log_level_std(unsigned int value);
    /** Sets Avahi_browse_option(). Call on the thread that made the singleton, before other threads read it. */
    void set_avahi_browse_option(bool value);
    /** Sets Special_fuction_for_testing(). Call on the thread that made the singleton, before other threads read it. */
    void set_special_fuction_for_testing(bool value);

    /**
     * Resets the log settings, the save delays, the bus monitor level, zeroconf
     * browsing and the configuration mode to their defaults (see the getters).
     */
    void setDefaultOption();

    /**
     * Reads the property "persist.sys.locale" with the Android property tool
     * (`getprop`) and makes "xx_XX" of its first part ("it-IT" gives "it_IT").
     * A failing tool or an empty value gives default_language, logged at level
     * 3 ("Set unknown language ... " and the language). Stores the language in
     * the singleton, if any; a changed language removes every installed
     * translator.
     * @return the language.
     */
    static QString read_language();
    /**
     * Reads "ro.product.manufacturer"; a failing tool gives "unknown", logged
     * at level 3 ("Unknown manufacturer ... "). Stores it in the singleton, if any.
     * @return the manufacturer.
     */
    static QString read_manufacture();
    /**
     * Reads "ro.product.brand"; an unknown text or a failing tool gives TAMSEL
     * (the latter logged at level 3, "Unknown brand apply Tamsel ... "). Stores
     * it in the singleton, if any.
     * @return the brand.
     */
    static database::definition::type_brand_t read_brand();
    /**
     * Reads "ro.build.display.id" and splits it at "-"; a failing tool gives an
     * empty version and the parts "0", "0", "0", logged at level 3 ("Unknown
     * image version ... "). Stores both in the singleton, if any.
     * @return the parts.
     */
    static QStringList read_image_version();

    /**
     * Installs a translator on the application and remembers it by name.
     * Translators belong to the caller, which keeps them alive while they are
     * installed. Call on the application's thread.
     * @return true on success (logged at level 4, "Loaded translation for ...");
     *         false when Qt refuses it (an empty translator among others),
     *         logged at level 3 and 2, with nothing left installed.
     */
    static bool installTranslator(QTranslator *translator, const QString &language, const QString &name);
    /**
     * Takes the translator off the application and forgets the name. Call on
     * the application's thread.
     * @return false, doing nothing, when no translator has that name.
     */
    static bool removeTranslator(const QString &name, QTranslator *translator);
    /**
     * Removes the translator of that name, if any, and installs translator
     * under it for the current Language().
     * @return as installTranslator().
     */
    static bool update_traslator(const QString &name, QTranslator *translator);

    /**
     * Writes the start-up report to the log: versions, build, image, language,
     * brand, identity, folders, URLs and log settings at level 4 (the save
     * delays at 6), a warning frame at level 3 when the test functions are on,
     * and the compiled-in resources at level 6 (print_dir() on ":/").
     */
    void print();
    /**
     * Logs every file and folder below path at level 6, one record each,
     * indented by depth blanks; each folder entered adds one to depth for the
     * rest of the walk.
     */
    void print_dir(QString path, int &depth);

private:
    friend class http_read_config_server_t;

    explicit orvane_option_t(QObject *parent);

    QString platform;
    QString manufacturer;
    QString language;
    QString product_name;
    QString cloud_service;
    QString cloud_web;
    QString cloud_mqtt_url;
    QString version;
    QJsonObject versions;
    QString build_branch;
    QString build_commit;
    QString build_time;
    database::definition::type_brand_t brand;
    QString image_version;
    QStringList image_versions;
    QString plugin_folder;
    QString system_ca_certs;
    QString client_folder;
    QStringList ca_certs_file;
    QString installation_id;
    QString serial;
    int level_bus_monitor = 0;
    bool avahi_browse_option = false;
    bool special_fuction_for_testing = false;
    unsigned int log_level_std = 0;
    unsigned int log_level_file = 0;
    unsigned int log_size = 0;
    unsigned int log_rotate = 0;
    QString log_file_name;
    QString logs_folder;
    int delay_to_save = 0;
    int delay_iteration_to_force_save = 0;
    int update_date_time_to_database = 0;
    type_configuration_mode_t configuration_mode;

    // Standard types so that ThreadSanitizer sees the threads that create and destroy the singleton.
    static std::atomic<orvane_option_t *> instance;
    static std::mutex mutex;
    static QCoreApplication *app;
    static QMap<QString, QTranslator *> traslators;
};

} // namespace utility

#endif
