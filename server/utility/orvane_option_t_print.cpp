/*
 * Writes the stored options to the log as a start-up report, then lists the resources compiled
 * into the program. print() reads the object's fields directly and so reports what is set at that
 * moment: it belongs after createInstance() and after the configuration service has filled in its
 * values, which otherwise appear as bare labels. valueText() turns the JSON version entries into
 * text, and print_dir() walks the resource tree recursively with a depth counter that print()
 * owns. Nothing here changes an option.
 */
#include "cnfserver.h"
#include <logrecord.h>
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

// Objects and arrays go through QJsonDocument because a QVariant made from them converts to an
// empty string. The compact form keeps them on one line: an object with a set to 1 gives {"a":1}.
// The number 3 gives 3, true gives true, and null gives an empty text.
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
    using logs::logRecord;

    logRecord(kSource, logs::Info, kFrame);
    // These lines go out at level 3, one more severe than the report around them, so they still
    // appear in a log limited to warnings.
    if (special_fuction_for_testing) {
        logRecord(kSource, logs::Warning, kDoubleFrame);
        logRecord(kSource, logs::Warning, QStringLiteral("SPECIAL FUNCTION FOR TESTING ENABLE"));
        logRecord(
            kSource, logs::Warning,
            QStringLiteral("This makes it possible to execute commands normally prohibited in release execution."));
        logRecord(kSource, logs::Warning, QStringLiteral("Not enabled it in real installation."));
        logRecord(kSource, logs::Warning,
                  QStringLiteral("This could degrade performance and fail to provide the necessary safety"));
        logRecord(kSource, logs::Warning, kDoubleFrame);
    }
    if (!versions.isEmpty()) {
        logRecord(kSource, logs::Info, QStringLiteral("Versions: "));
        // QJsonObject keeps its keys sorted, so the parts come out by name and not in the order
        // the host added them. An entry core with the text 1.2 gives " - core: 1.2".
        for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
            logRecord(kSource, logs::Info,
                      QStringLiteral(" - ") + it.key() + QStringLiteral(": ") + valueText(it.value()));
    }
    logRecord(kSource, logs::Info, QStringLiteral("Build branch: ") + build_branch);
    logRecord(kSource, logs::Info, QStringLiteral("Build commit: ") + build_commit);
    logRecord(kSource, logs::Info, QStringLiteral("Build time: ") + build_time);
    logRecord(kSource, logs::Info, QStringLiteral("Image version: ") + image_version);
    logRecord(kSource, logs::Info, QStringLiteral("Language: ") + language);
    logRecord(kSource, logs::Info,
              QStringLiteral("Browse avahi: ")
                  + (avahi_browse_option ? QStringLiteral("true") : QStringLiteral("false")));
    logRecord(kSource, logs::Info, QStringLiteral("Serial device: ") + serial);
    logRecord(kSource, logs::Info, QStringLiteral("Brand: ") + brand.ToString());
    logRecord(kSource, logs::Info, QStringLiteral("Product name: ") + product_name);
    // This address comes from cnfserver::base and is not stored in this object.
    logRecord(kSource, logs::Info, QStringLiteral("Url config server: ") + cnfserver::base);
    logRecord(kSource, logs::Info, QStringLiteral("Installation id: ") + installation_id);
    logRecord(kSource, logs::Info, QStringLiteral("Folder Log: ") + logs_folder);
    logRecord(kSource, logs::Info, QStringLiteral("Folder plugin: ") + plugin_folder);
    logRecord(kSource, logs::Info, QStringLiteral("System CA certs: ") + system_ca_certs);
    logRecord(kSource, logs::Info, QStringLiteral("Folder client: ") + client_folder);
    // Two files a.pem and b.pem give "a.pem - b.pem"; an empty list leaves the label alone.
    logRecord(kSource, logs::Info, QStringLiteral("File certs: ") + ca_certs_file.join(QStringLiteral(" - ")));
    logRecord(kSource, logs::Info, QStringLiteral("Bus monitor: ") + QString::number(level_bus_monitor));
    logRecord(kSource, logs::Info, QStringLiteral("Cloud Web url: ") + cloud_web);
    logRecord(kSource, logs::Info, QStringLiteral("Cloud Service url: ") + cloud_service);
    logRecord(kSource, logs::Info, QStringLiteral("Cloud MQTT url: ") + cloud_mqtt_url);
    logRecord(kSource, logs::Info,
              QStringLiteral("Starting server with log level stdout: ") + QString::number(log_level_std));
    logRecord(kSource, logs::Info,
              QStringLiteral("Starting server with log level file: ") + QString::number(log_level_file));
    logRecord(kSource, logs::Info,
              QStringLiteral("Starting server with log size: ") + QString::number(log_size) + QStringLiteral(" MB"));
    logRecord(kSource, logs::Info, QStringLiteral("Starting server with log rotation: ") + QString::number(log_rotate));
    // Level 6 lies above the default levels 4 and 5, so a log that keeps records only up to its
    // level shows these three once that level is raised.
    logRecord(kSource, logs::Trace,
              QStringLiteral("Dalay to save: ") + QString::number(delay_to_save) + QStringLiteral(" msec."));
    logRecord(kSource, logs::Trace,
              QStringLiteral("Iteration force save: ") + QString::number(delay_iteration_to_force_save));
    logRecord(kSource, logs::Trace,
              QStringLiteral("Update datetime to realtime db: ") + QString::number(update_date_time_to_database)
                  + QStringLiteral(" sec."));
    // The ruler is written at both levels: the first closes the level 4 report, the second opens
    // the resource list at level 6, so each part keeps its border when the other is filtered out.
    logRecord(kSource, logs::Info, kRuler);
    logRecord(kSource, logs::Trace, kRuler);
    logRecord(kSource, logs::Trace, QStringLiteral("Resource"));
    logRecord(kSource, logs::Trace, kRuler);
    // Needs a named variable because print_dir() takes the counter by reference and raises it
    // throughout the walk.
    int depth = 0;
    print_dir(QStringLiteral(":/"), depth);
    logRecord(kSource, logs::Trace, kRuler);
}

void orvane_option_t::print_dir(QString path, int &depth)
{
    // Fixed on entry, while depth grows further down. If :/a and :/b hold one file each, both
    // folder lines have no blanks, the file in a gets one, and the file in b gets two, as depth is
    // 2 by then.
    const QString indentation(depth, QLatin1Char(' '));
    const QDir dir(path);

    // A path that does not exist gives empty lists, so the call logs nothing and returns. NoSort
    // leaves the order to the file engine; do not rely on it.
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::NoSort);
    for (const QFileInfo &file : files)
        logs::logRecord(kSource, logs::Trace, indentation + file.absoluteFilePath());

    // The depth is shared by the whole walk and never goes back: each folder
    // entered indents everything after it, later siblings too.
    const QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    // Without NoDotAndDotDot the list would contain the folder itself, and the recursion would not
    // end.
    for (const QFileInfo &folder : folders) {
        logs::logRecord(kSource, logs::Trace, indentation + folder.absoluteFilePath());
        ++depth;
        print_dir(folder.absoluteFilePath(), depth);
    }
}

} // namespace utility
