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

// The process-wide options of the server: what the host passes at start, what
// the device's properties say, what the configuration service gives, and the
// installed translators.
//
// The getters read the singleton without a lock. Without a singleton they give
// empty texts and lists, the default brand and the default settings.
class LOCK_EXPORT orvane_option_t : public QObject
{
    Q_OBJECT
public:
    static const QString default_language;
    static const QString unknown_language;

    // Creates the singleton on the first call; every call stores the arguments,
    // probes the device again and resets the settings to their defaults.
    static orvane_option_t *createInstance(QCoreApplication *app, const QString &platform, const QString &version,
                                           const QJsonObject &versions, const QString &buildBranch,
                                           const QString &buildCommit, const QString &buildTime, QObject *parent);
    static orvane_option_t *getInstance();
    static void destroyInstance();

    ~orvane_option_t() override;

    static QString Platform();
    static QString Manufacturer();
    static QString Language();
    static QString ProductName();
    static QString CloudService();
    static QString CloudWeb();
    static QString CloudMQTTUrl();
    static QString Version();
    static QJsonObject Versions();
    static QString BuildBranch();
    static QString BuildCommit();
    static QString BuildTime();
    static database::definition::type_brand_t Brand();
    static QString ImageVersion();
    static QStringList ImageVersions();
    static QString PluginFolder();
    static QString SystemCaCerts();
    static QString ClientFolder();
    static QStringList CaCertsFile();
    static QString InstallationId();
    static QString Serial();
    static int LevelBusMonitor();
    static bool Avahi_browse_option();
    static bool Special_fuction_for_testing();
    static unsigned int LogLevelStd();
    static unsigned int LogLevelFile();
    static unsigned int LogSize();
    static unsigned int LogRotate();
    static QString LogFileName();
    static QString LogsFolder();
    static int DelayToSave();
    static int DelayIterationToForceSave();
    static int UpdateDateTimeToDatabase();
    static type_configuration_mode_t ConfigurationMode();
    static QMap<QString, QTranslator *> Traslators();

    void set_log_rotate(unsigned int value);
    void set_level_bus_monitor(int value);
    void set_log_size(unsigned int value);
    void set_log_level_file(unsigned int value);
    void set_log_level_std(unsigned int value);
    void set_avahi_browse_option(bool value);
    void set_special_fuction_for_testing(bool value);

    void setDefaultOption();

    // Device properties, read with the Android property tool; each stores its
    // value in the singleton and returns it, or takes its fallback when the
    // tool fails.
    static QString read_language();
    static QString read_manufacture();
    static database::definition::type_brand_t read_brand();
    static QStringList read_image_version();

    // Translators belong to the callers; the registry only installs them on
    // the application and remembers them by name.
    static bool installTranslator(QTranslator *translator, const QString &language, const QString &name);
    static bool removeTranslator(const QString &name, QTranslator *translator);
    static bool update_traslator(const QString &name, QTranslator *translator);

    // Start-up report.
    void print();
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
