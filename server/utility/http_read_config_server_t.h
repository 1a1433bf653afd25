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

// Reads the installation's configuration from the configuration service,
// copies folders, URLs and identity into the options, makes sure the
// installation has an id and writes the client communication file.
class LOCK_EXPORT http_read_config_server_t : public QObject
{
    Q_OBJECT
public:
    static http_read_config_server_t *createInstance(QObject *parent);
    static http_read_config_server_t *getInstance(QObject *parent);
    static void destroyInstance();

    ~http_read_config_server_t() override;

    // True when the service answered with a non-empty JSON object.
    bool read_configuration();
    // Gives the id to use. A blank id is replaced by a new one, stored in the
    // service; when that fails the process ends with EXIT_FAILURE.
    QString check_HTTP_InstallationId(QJsonObject &config, http_t *http, QString installationId);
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
