#include "run/config_step_t.h"

#include "input_file_t.h"

#include <atomic_file_t.h>
#include <cnfserver.h>
#include <config_service_t.h>
#include <http_read_config_server_t.h>
#include <http_t.h>
#include <logrecord.h>
#include <utility_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <sys/resource.h>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/run/config_step_t";

// Sets the value at the components, making the objects on the way.
QJsonObject withValueAt(QJsonObject object, const QStringList &components, const QJsonValue &value)
{
    const QString &key = components.first();
    if (components.size() == 1)
        object.insert(key, value);
    else
        object.insert(key, withValueAt(object.value(key).toObject(), components.mid(1), value));
    return object;
}

QStringList components(const QString &path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// The descriptors open and the most that RLIMIT_NOFILE allows; false where there is no limit to speak of.
// Counted without opening anything, which a shortage might refuse.
bool countDescriptors(int &open, int &limit)
{
    struct rlimit bound
    { };
    if (::getrlimit(RLIMIT_NOFILE, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY || bound.rlim_cur > 65536)
        return false;
    limit = int(bound.rlim_cur);
    open = 0;
    for (int fd = 0; fd < limit; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++open;
    return true;
}

QString openFiles(int open, int limit)
{
    return QCoreApplication::translate("lockhost::config_step_t",
                                       "Too many open files (%1 of the %2 that RLIMIT_NOFILE allows are open)")
        .arg(open)
        .arg(limit);
}

// What the step needs at once: the service's thread and the client's each an event descriptor, the listening,
// the connecting and the accepted socket, and some to spare.
constexpr int kStepDescriptors = 8;

// A failure near the limit of open files is told as one: an accept or a connect that failed for want of a
// descriptor shows only as a time-out, say.
QString descriptorShortage()
{
    int open = 0;
    int limit = 0;
    // What a request needs: a socket at either end, and the client thread's event descriptor.
    constexpr int kRequest = 4;
    if (!countDescriptors(open, limit) || limit - open > kRequest)
        return QString();
    return QStringLiteral(" (") + openFiles(open, limit) + QLatin1Char(')');
}

} // namespace

config_step_t::config_step_t() = default;

config_step_t::~config_step_t() { service.reset(); }

QString config_step_t::folder() const { return temporary ? temporary->path() : QString(); }

bool config_step_t::run(const QString &configurationFile, QString &error)
{
    const QUrl base(utility::cnfserver::base);
    const QString host = base.host();
    const quint16 port = quint16(base.port());

    // Checked first: a thread that finds no descriptor for its event loop aborts the process, and a service
    // that cannot accept leaves its client waiting for the time-out.
    int open = 0;
    int limit = 0;
    if (countDescriptors(open, limit) && limit - open < kStepDescriptors) {
        error = tr("the configuration step needs %1 more open files, and %2 are left: %3 (--no-config skips this "
                   "step)")
                    .arg(kStepDescriptors)
                    .arg(limit - open)
                    .arg(openFiles(open, limit));
        return false;
    }

    // A service this run did not start may belong to another run, whose folder goes when it ends.
    const QString foreign = tr("Using the configuration service listening at %1, which this run did not start; "
                               "the configuration %2 (--config) is not served")
                                .arg(utility::cnfserver::base, configurationFile);
    if (config_service_t::isServiceListening(host, port)) {
        utility::logs::logRecord(kSource, utility::logs::Warning, foreign);
    } else if (!serveCopy(configurationFile, host, port, error)) {
        // Another process may have bound the port in the meantime.
        if (!config_service_t::isServiceListening(host, port))
            return false;
        utility::logs::logRecord(kSource, utility::logs::Warning, foreign);
        error.clear();
    }

    if (!storeInstallationId(error)) {
        error += descriptorShortage();
        return false;
    }
    utility::http_read_config_server_t *reader = utility::http_read_config_server_t::createInstance(nullptr);
    if (!reader->read_configuration()) {
        const http_t *client = reader->findChild<http_t *>();
        error = tr("the configuration service at %1 gave no configuration: %2 (--no-config skips this step)")
                    .arg(utility::cnfserver::base, client ? cause(client->lastResponse()) : tr("no HTTP client"))
            + descriptorShortage();
        return false;
    }
    if (service) {
        for (const config_service_t::request_t &request : service->requests())
            if (request.method == QLatin1String("PUT"))
                utility::logs::logRecord(kSource, utility::logs::Info,
                                         tr("Stored the new installation id in the configuration service: PUT %1 %2")
                                             .arg(request.path, QString::fromUtf8(request.body)));
    }
    return true;
}

bool config_step_t::storeInstallationId(QString &error)
{
    // The reader ends the process when it cannot store a new id, leaving the temporary folder and the cause
    // behind; so the id is made and stored here first, where a failure can be told. A service that gives no
    // configuration here is left to the reader, which says so.
    http_t client(utility::cnfserver::base, false);
    const httpresponse_t answer = client.get(QString());
    const QString idPath = utility::cnfserver::installation_o::installation_id.toString();
    if (answer.getError() != httpresponse_t::NoError || !answer.getData().isObject()
        || !utility::utility_t::getJsonObjValue(answer.getData().toObject(), idPath).toString().trimmed().isEmpty())
        return true;
    const QString id = utility::utility_t::generateInstallationId();
    const httpresponse_t stored = client.put(idPath + utility::cnfserver::trigger.name, QJsonValue(id));
    if (stored.getError() == httpresponse_t::NoError)
        return true;
    error = tr("the configuration service at %1 did not store the new installation id: %2 (--no-config skips "
               "this step)")
                .arg(utility::cnfserver::base, stored.getErrorString());
    return false;
}

QString config_step_t::cause(const httpresponse_t &response)
{
    if (response.getError() != httpresponse_t::NoError)
        return response.getErrorString();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.getBody(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return tr("the body is not JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset);
    if (!document.isObject())
        return tr("the body is a JSON array, not an object");
    return tr("the body is an empty JSON object");
}

bool config_step_t::serveCopy(const QString &configurationFile, const QString &host, quint16 port, QString &error)
{
    QByteArray content;
    if (!input_file_t::read(configurationFile, content, error)) {
        error = tr("configuration %1").arg(error);
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = input_file_t::jsonError(configurationFile, content, parseError);
        return false;
    }
    if (!document.isObject()) {
        error = tr("configuration %1: does not hold a JSON object").arg(configurationFile);
        return false;
    }

    auto folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("lockhost-XXXXXX")));
    if (!folder->isValid()) {
        error = tr("cannot make a temporary folder: %1").arg(folder->errorString()) + descriptorShortage();
        return false;
    }

    // The run's folders go into the temporary folder, whatever the file says.
    using paths_o = utility::cnfserver::statics_o::orvane_o::paths_o;
    QJsonObject copy = document.object();
    const QList<std::pair<const paths_o *, QString>> moved{{&paths_o::client_communication, QStringLiteral("client")},
                                                           {&paths_o::logs, QStringLiteral("logs")},
                                                           {&paths_o::plugins, QStringLiteral("plugins")}};
    for (const auto &[path, name] : moved) {
        copy = withValueAt(copy, components(path->toString()), folder->filePath(name));
        QDir().mkpath(folder->filePath(name));
    }
    QDir().mkpath(folder->filePath(QStringLiteral("client/config")));

    const QString served = folder->filePath(QStringLiteral("configuration.json"));
    // On failure the temporary folder goes with `folder`, nothing left behind.
    if (!files::atomic_file_t::write(served, QJsonDocument(copy).toJson(QJsonDocument::Indented), {}, error))
        return false;

    auto own = std::make_unique<config_service_t>(served, QHostAddress(host), port);
    if (!own->start()) {
        error = own->errorString() + descriptorShortage();
        return false;
    }
    utility::logs::logRecord(kSource, utility::logs::Info,
                             tr("No configuration service was listening: serving %1 (a copy of %2) at %3")
                                 .arg(served, configurationFile, own->url()));
    temporary = std::move(folder);
    service = std::move(own);
    return true;
}

} // namespace lockhost
