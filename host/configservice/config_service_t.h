#ifndef CONFIG_SERVICE_T_H
#define CONFIG_SERVICE_T_H

#include "configservice_export.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QThread;
QT_END_NAMESPACE

class config_server_t;
struct config_service_state_t;

// Serves one JSON document, read from a file, over HTTP on a loopback address,
// from a thread of its own:
//   GET /                 the whole document
//   PUT /a/b/c[?query]    stores the JSON body at a/b/c and saves the file
// Any other method or path gives 405 or 404, a body that is not JSON 400.
class CONFIGSERVICE_EXPORT config_service_t : public QObject
{
    Q_OBJECT
public:
    struct request_t
    {
        QString method;     // "GET", "PUT", ...
        QString path;       // with the query, e.g. "/installation/installation_id?runtriggers=true"
        QByteArray body;
    };

    // Reads the file at once; isValid() and errorString() tell how that went.
    explicit config_service_t(const QString &file, const QHostAddress &address = QHostAddress::LocalHost,
                              quint16 port = 0, QObject *parent = nullptr);
    ~config_service_t() override;

    bool isValid() const;
    QString errorString() const;

    // Port 0 binds an ephemeral port; port() then gives the one bound.
    bool start();
    void stop();
    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    QString url() const;   // "http://<address>:<port>/"

    QString fileName() const;
    QJsonObject document() const;
    QList<request_t> requests() const;
    void clearRequests();
    // The next `count` requests are answered with `status` and change nothing.
    void failNextResponses(int status, int count = 1);

    // Whether something accepts TCP connections there within `timeout` ms.
    static bool isServiceListening(const QString &host, quint16 port, int timeout = 300);

private:
    std::shared_ptr<config_service_state_t> state;
    std::unique_ptr<QThread> thread;
    config_server_t *server = nullptr;   // lives in, and is deleted by, `thread`
    QHostAddress hostAddress;
    quint16 requestedPort = 0;
    quint16 boundPort = 0;
    bool fileRead = false;
    QString error;
};

#endif
