#ifndef UTILITY_HTTP_READ_CONFIG_SERVER_T_H
#define UTILITY_HTTP_READ_CONFIG_SERVER_T_H

#include "lock_export.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class http_t;

namespace utility {

class orvane_option_t;

/**
 * Reads the installation's configuration from the configuration service
 * (utility::cnfserver::base), copies folders, URLs and identity into the
 * options, makes sure the installation has an id and writes the client
 * communication file.
 *
 * A process-wide singleton that owns itself from createInstance() to
 * destroyInstance() (or until its QObject parent deletes it). It owns its HTTP
 * client, which lives in the thread that created the reader: call the reading
 * functions there. They block until the service answers. Log records name the
 * source `server/utility/http_read_config_server_t`.
 */
class LOCK_EXPORT http_read_config_server_t : public QObject
{
    Q_OBJECT
public:
    /**
     * Creates the singleton on the first call, with its HTTP client on the
     * calling thread; later calls return it unchanged. From any thread: a
     * static mutex guards creation and destruction.
     * @param parent the QObject parent; null leaves the reader to destroyInstance().
     */
    static http_read_config_server_t *createInstance(QObject *parent);
    /** The singleton; creates it as createInstance(parent) does when there is none. From any thread. */
    static http_read_config_server_t *getInstance(QObject *parent);
    /** Deletes the singleton, if any, on the calling thread. From any thread; no reader call may be running. */
    static void destroyInstance();

    /** Deletes the HTTP client; a reader deleted by its parent also stops being the singleton. */
    ~http_read_config_server_t() override;

    /**
     * Fetches the whole configuration document and fills the options from it:
     * logs, plugins, CA certificate folders and files, client communication
     * folder, serial, product name, cloud URLs, MQTT cloud URL and the
     * installation id (see check_HTTP_InstallationId()); then writes the client
     * communication file.
     *
     * @return true when the service answered with a non-empty JSON object;
     *         false, changing no option, when there are no runtime options
     *         ("Config server - no runtime options, configuration not read"),
     *         the request fails ("Config server - wrong reponse to " and the
     *         URL) or the answer is empty (the same and " json is empty"), each
     *         logged at level 0.
     */
    bool read_configuration();
    /**
     * Gives the installation id to use. A blank id is replaced by a new one
     * (utility_t::generateInstallationId()), stored in the service with a PUT
     * that runs its triggers and written into config at both of its key paths.
     * When the client is null or the PUT fails, "Unable to genarate
     * installation id ..." is logged at level 0, the log service is flushed and
     * the process ends with EXIT_FAILURE.
     *
     * @param config the configuration document; updated when an id is made.
     * @param http the client that stores the new id; not owned.
     * @return the given id when it is not blank, else the new one.
     */
    QString check_HTTP_InstallationId(QJsonObject &config, http_t *http, QString installationId);
    /**
     * Writes the document's static/orvane/comunication object to
     * config/comunication.json in the options' client folder (logged at level 4
     * with the path). A failed write is logged at level 2 ("Error to craete
     * mqtt configuration client " and the path); nothing is returned.
     */
    void generate_HTTP_ClientFileConfig(QJsonObject config);

private:
    explicit http_read_config_server_t(QObject *parent);

    orvane_option_t *options = nullptr;
    http_t *http = nullptr;

    static std::atomic<http_read_config_server_t *> instance;
    static QMutex mutex;
};

} // namespace utility

#endif
