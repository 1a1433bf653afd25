/*
 * Loads the configuration document over HTTP and spreads it into the process-wide options.
 * read_configuration() drives the work: it fetches and checks the document, copies the values,
 * settles the installation id and finally writes the client file. The id comes before the file
 * because a new id is put into the document from which the file is taken. A failed fetch is
 * reported to the caller, whereas an id that cannot be stored ends the process.
 */
#include "http_read_config_server_t.h"
#include "cnfserver.h"
#include <logrecord.h>
#include "orvane_option_t.h"
#include "utility_t.h"

#include <http_t.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

#include <cstdlib>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/http_read_config_server_t";

using paths_o = cnfserver::statics_o::orvane_o::paths_o;
using urls_o = cnfserver::statics_o::orvane_o::urls_o;
using global_o = cnfserver::statics_o::orvane_o::comunication_o::global_o;

// A value that is not a JSON string, such as a number or an object, comes back as an empty string,
// without a log record.
QString textAt(const QJsonObject &config, const QString &path)
{
    return utility_t::getJsonObjValue(config, path).toString();
}

// Does not return, so callers need no path after it. std::exit runs static destructors but does
// not unwind the stack: destructors of the callers' local objects are skipped.
[[noreturn]] void endProcess()
{
    // The record must reach its sink before the process goes.
    if (logs::classlogs *service = logs::classlogs::getInstance())
        service->flush();
    std::exit(EXIT_FAILURE);
}

} // namespace

// Atomic so that getInstance() can read it without taking the mutex.
std::atomic<http_read_config_server_t *> http_read_config_server_t::instance{nullptr};
// Not recursive: code that already holds it must not reach another lock of it on the same thread.
QMutex http_read_config_server_t::mutex;

http_read_config_server_t::http_read_config_server_t(QObject *parent) : QObject(parent)
{
    // Parented to the reader, so the client follows it if the reader is moved to another thread.
    http = new http_t(cnfserver::base, false, this);
    options = orvane_option_t::getInstance();
}

http_read_config_server_t::~http_read_config_server_t()
{
    if (http) {
        // Deleted now rather than with deleteLater: the client is also a child
        // of the reader, and a reader destroyed on another thread would free
        // it here while its own thread ran the deleteLater (or, that thread
        // gone, never would). Its calls are synchronous, so nothing is pending.
        delete http;
        http = nullptr;
    }
    // destroyInstance clears the pointer first; a QObject parent deleting the
    // reader does not.
    http_read_config_server_t *self = this;
    // Tested before locking because destroyInstance() deletes the reader while holding the mutex;
    // it has already cleared the pointer, so this is false there and the thread does not deadlock
    // on itself.
    if (instance.load() == this) {
        QMutexLocker lock(&mutex);
        // Clears the pointer only if it still names this reader, so a successor is left alone. The
        // local self is needed because a failed exchange writes the current value into its first
        // argument.
        instance.compare_exchange_strong(self, nullptr);
    }
}

http_read_config_server_t *http_read_config_server_t::createInstance(QObject *parent)
{
    QMutexLocker lock(&mutex);
    // Checked again under the lock: two threads may both find no reader in getInstance(), and the
    // second must get the first one's object.
    if (!instance.load())
        instance.store(new http_read_config_server_t(parent));
    return instance.load();
}

http_read_config_server_t *http_read_config_server_t::getInstance(QObject *parent)
{
    // The usual path, without a lock. The parent argument is ignored once a reader exists.
    if (http_read_config_server_t *reader = instance.load())
        return reader;
    return createInstance(parent);
}

void http_read_config_server_t::destroyInstance()
{
    QMutexLocker lock(&mutex);
    // The exchange empties the pointer before the delete starts; the destructor relies on that to
    // stay off the mutex held here.
    delete instance.exchange(nullptr);
}

bool http_read_config_server_t::read_configuration()
{
    // The options may have been created (or destroyed) since the reader was.
    options = orvane_option_t::getInstance();
    if (!options) {
        logs::logRecord(kSource, logs::System,
                        QStringLiteral("Config server - no runtime options, configuration not read"));
        return false;
    }

    const httpresponse_t response = http->get(QString());
    if (response.getError()) {
        logs::logRecord(kSource, logs::System, QStringLiteral("Config server - wrong reponse to ") + cnfserver::base);
        return false;
    }
    // A payload that is not an object turns into an empty one, so the next check rejects it too.
    // Both checks precede the first assignment, which keeps the earlier options after a failed
    // read.
    QJsonObject config = response.getData().toObject();
    if (config.isEmpty()) {
        logs::logRecord(kSource, logs::System,
                        QStringLiteral("Config server - wrong reponse to ") + cnfserver::base
                            + QStringLiteral(" json is empty"));
        return false;
    }

    options->logs_folder = textAt(config, paths_o::logs.toString());
    options->plugin_folder = textAt(config, paths_o::plugins.toString());
    options->system_ca_certs = textAt(config, paths_o::system_ca_certs.toString());
    // Emptied first because the loop appends; a second read would otherwise list each certificate
    // twice.
    options->ca_certs_file.clear();
    const QJsonArray certs = utility_t::getJsonObjValue(config, paths_o::cacerts.toString()).toArray();
    for (const QJsonValue &cert : certs)
        options->ca_certs_file.append(cert.toString());
    options->client_folder = textAt(config, paths_o::client_communication.toString());
    options->serial = textAt(config, cnfserver::statics_o::drdconf_o::serial.toString());
    options->product_name = textAt(config, cnfserver::statics_o::device_o::product_name.toString());
    options->cloud_service = textAt(config, urls_o::cloud_service.toString());
    options->cloud_web = textAt(config, urls_o::cloud_web.toString());
    options->cloud_mqtt_url = textAt(config, cnfserver::statics_o::mosquitto_o::mqtt_cloud_url.toString());

    const QString installationId = textAt(config, cnfserver::installation_o::installation_id.toString());
    // Passes config by reference: a new id is written into it, and the next call must see that
    // version.
    options->installation_id = check_HTTP_InstallationId(config, http, installationId);

    generate_HTTP_ClientFileConfig(config);
    return true;
}

QString http_read_config_server_t::check_HTTP_InstallationId(QJsonObject &config, http_t *client,
                                                             QString installationId)
{
    // Trimming serves the test only: "  " counts as blank, but " 42 " is returned with its spaces.
    if (!installationId.trimmed().isEmpty())
        return installationId;

    logs::logRecord(kSource, logs::Trace, QStringLiteral("Generate new installation_id"));
    installationId = utility_t::generateInstallationId();
    logs::logRecord(kSource, logs::Trace,
                    QStringLiteral("Save new instalaltion_id in config server: ") + installationId);

    // Gives "installation/installation_id?runtriggers=true".
    const QString path = cnfserver::installation_o::installation_id.toString() + cnfserver::trigger.name;
    // Without a client the id cannot be stored either.
    if (!client || client->put(path, QJsonValue(installationId)).getError()) {
        logs::logRecord(kSource, logs::System, QStringLiteral("Unable to genarate installation id ..."));
        endProcess();
    }

    // The document is a separate value; without the assignment back to config below, the caller
    // would not see the two updates.
    QJsonDocument document(config);
    utility_t::updateJsonValue(document, cnfserver::installation_o::installation_id.toString(), installationId);
    // This copy lies under static/orvane/comunication, the part that
    // generate_HTTP_ClientFileConfig() saves.
    utility_t::updateJsonValue(document, global_o::installation_id.toString(), installationId);
    config = document.object();
    return installationId;
}

void http_read_config_server_t::generate_HTTP_ClientFileConfig(QJsonObject config)
{
    // Depends on the client folder, so read_configuration() fills that option first.
    const QString path = orvane_option_t::ClientFolder() + QStringLiteral("/config/comunication.json");
    const QJsonObject comunication =
        utility_t::getJsonObjValue(config, cnfserver::statics_o::orvane_o::comunication.toString()).toObject();

    logs::logRecord(kSource, logs::Info, QStringLiteral("Save client configuration file to: ") + path);
    // Qt's flags are hexadecimal digits, not Unix octal: 0x6000 is read and write for the owner,
    // 0x0400 read for the current user, 0x0040 for the group and 0x0004 for others.
    if (!utility_t::writeToFile(path, comunication, QFileDevice::Permissions(0x6444)))
        logs::logRecord(kSource, logs::Error, QStringLiteral("Error to craete mqtt configuration client ") + path);
}

} // namespace utility
