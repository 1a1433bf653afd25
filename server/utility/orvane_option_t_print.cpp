#include "cnfserver.h"
#include "logrecord.h"
#include "orvane_option_t.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/orvane_option_t";

const QString kFrame =
    QStringLiteral("::----------------------------------------------------------------------------::");
const QString kDoubleFrame =
    QStringLiteral("::============================================================================::");
const QString kRuler = QStringLiteral("----------------------------------------------------------------------------");

QString valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default:
        return value.toVariant().toString();
    }
}

} // namespace

void orvane_option_t::print()
{
    using detail::logRecord;

    logRecord(kSource, 4, kFrame);
    if (special_fuction_for_testing) {
        logRecord(kSource, 3, kDoubleFrame);
        logRecord(kSource, 3, QStringLiteral("SPECIAL FUNCTION FOR TESTING ENABLE"));
        logRecord(
            kSource, 3,
            QStringLiteral("This makes it possible to execute commands normally prohibited in release execution."));
        logRecord(kSource, 3, QStringLiteral("Not enabled it in real installation."));
        logRecord(kSource, 3,
                  QStringLiteral("This could degrade performance and fail to provide the necessary safety"));
        logRecord(kSource, 3, kDoubleFrame);
    }
    if (!versions.isEmpty()) {
        logRecord(kSource, 4, QStringLiteral("Versions: "));
        for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
            logRecord(kSource, 4, QStringLiteral(" - ") + it.key() + QStringLiteral(": ") + valueText(it.value()));
    }
    logRecord(kSource, 4, QStringLiteral("Build branch: ") + build_branch);
    logRecord(kSource, 4, QStringLiteral("Build commit: ") + build_commit);
    logRecord(kSource, 4, QStringLiteral("Build time: ") + build_time);
    logRecord(kSource, 4, QStringLiteral("Image version: ") + image_version);
    logRecord(kSource, 4, QStringLiteral("Language: ") + language);
    logRecord(kSource, 4,
              QStringLiteral("Browse avahi: ")
                  + (avahi_browse_option ? QStringLiteral("true") : QStringLiteral("false")));
    logRecord(kSource, 4, QStringLiteral("Serial device: ") + serial);
    logRecord(kSource, 4, QStringLiteral("Brand: ") + brand.ToString());
    logRecord(kSource, 4, QStringLiteral("Product name: ") + product_name);
    logRecord(kSource, 4, QStringLiteral("Url config server: ") + cnfserver::base);
    logRecord(kSource, 4, QStringLiteral("Installation id: ") + installation_id);
    logRecord(kSource, 4, QStringLiteral("Folder Log: ") + logs_folder);
    logRecord(kSource, 4, QStringLiteral("Folder plugin: ") + plugin_folder);
    logRecord(kSource, 4, QStringLiteral("System CA certs: ") + system_ca_certs);
    logRecord(kSource, 4, QStringLiteral("Folder client: ") + client_folder);
    logRecord(kSource, 4, QStringLiteral("File certs: ") + ca_certs_file.join(QStringLiteral(" - ")));
    logRecord(kSource, 4, QStringLiteral("Bus monitor: ") + QString::number(level_bus_monitor));
    logRecord(kSource, 4, QStringLiteral("Cloud Web url: ") + cloud_web);
    logRecord(kSource, 4, QStringLiteral("Cloud Service url: ") + cloud_service);
    logRecord(kSource, 4, QStringLiteral("Cloud MQTT url: ") + cloud_mqtt_url);
    logRecord(kSource, 4, QStringLiteral("Starting server with log level stdout: ") + QString::number(log_level_std));
    logRecord(kSource, 4, QStringLiteral("Starting server with log level file: ") + QString::number(log_level_file));
    logRecord(kSource, 4,
              QStringLiteral("Starting server with log size: ") + QString::number(log_size) + QStringLiteral(" MB"));
    logRecord(kSource, 4, QStringLiteral("Starting server with log rotation: ") + QString::number(log_rotate));
    logRecord(kSource, 6,
              QStringLiteral("Dalay to save: ") + QString::number(delay_to_save) + QStringLiteral(" msec."));
    logRecord(kSource, 6, QStringLiteral("Iteration force save: ") + QString::number(delay_iteration_to_force_save));
    logRecord(kSource, 6,
              QStringLiteral("Update datetime to realtime db: ") + QString::number(update_date_time_to_database)
                  + QStringLiteral(" sec."));
    logRecord(kSource, 4, kRuler);
    logRecord(kSource, 6, kRuler);
    logRecord(kSource, 6, QStringLiteral("Resource"));
    logRecord(kSource, 6, kRuler);
    int depth = 0;
    print_dir(QStringLiteral(":/"), depth);
    logRecord(kSource, 6, kRuler);
}

void orvane_option_t::print_dir(QString path, int &depth)
{
    const QString indentation(depth, QLatin1Char(' '));
    const QDir dir(path);

    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::NoSort);
    for (const QFileInfo &file : files)
        detail::logRecord(kSource, 6, indentation + file.absoluteFilePath());

    // The depth is shared by the whole walk and never goes back: each folder
    // entered indents everything after it, later siblings too.
    const QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &folder : folders) {
        detail::logRecord(kSource, 6, indentation + folder.absoluteFilePath());
        ++depth;
        print_dir(folder.absoluteFilePath(), depth);
    }
}

} // namespace utility
