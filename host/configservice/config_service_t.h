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

/**
 * A loopback stand-in of the device's configuration service: serves one JSON
 * document, read from a file, over HTTP from a thread of its own.
 *
 *   GET /                 the whole document
 *   PUT /a/b/c[?query]    stores the JSON body at a/b/c and saves the file atomically
 *
 * Any other method or path gives 405 or 404, a body that is not JSON 400, a
 * path through a value that is not an object 409, a file that cannot be saved
 * 500; the document is then unchanged. The object is used from the thread
 * that made it; the serving thread is its own and ends with stop(). Nothing is
 * logged: failures are told by the return values and errorString().
 */
class CONFIGSERVICE_EXPORT config_service_t : public QObject
{
    Q_OBJECT
public:
    /** One request as it came, in the order of arrival. */
    struct request_t
    {
        QString method;  ///< "GET", "PUT", ...
        QString path;    ///< with the query, e.g. "/installation/installation_id?runtriggers=true"
        QByteArray body; ///< the request body as received
    };

    /**
     * Reads @p file at once; isValid() and errorString() tell how that went.
     * Serves on @p address, which start() refuses unless it is a loopback
     * address, at @p port (0: an ephemeral port).
     */
    explicit config_service_t(const QString &file, const QHostAddress &address = QHostAddress::LocalHost,
                              quint16 port = 0, QObject *parent = nullptr);
    /** Stops serving and waits for the serving thread to end. */
    ~config_service_t() override;

    /** Whether the file was read and holds a JSON object. */
    bool isValid() const;
    /** Why the file could not be read or the service not start; empty after a successful start(). */
    QString errorString() const;

    /**
     * Starts serving and returns once the port is bound. True also when
     * already serving; false, with the reason in errorString(), for an invalid
     * file, an address that is not loopback, or a port that cannot be bound
     * (such as one another process holds).
     */
    bool start();
    /** Stops serving and waits for the serving thread to end; does nothing when not serving. */
    void stop();
    /** Whether start() succeeded and stop() has not been called since. */
    bool isListening() const;
    /** The address given to the constructor. */
    QHostAddress address() const;
    /** The port bound; 0 when not serving. */
    quint16 port() const;
    /** "http://<address>:<port>/", an IPv6 address in brackets. */
    QString url() const;

    /** The file served and saved. */
    QString fileName() const;
    /** The document as it stands now, PUTs included. Any thread. */
    QJsonObject document() const;
    /** Every request so far, failed ones included. Any thread. */
    QList<request_t> requests() const;
    /** Forgets the requests so far. Any thread. */
    void clearRequests();
    /** Answers the next @p count requests with @p status, changing nothing. Any thread. */
    void failNextResponses(int status, int count = 1);

    /**
     * Whether something accepts TCP connections at @p host and @p port within
     * @p timeout milliseconds; a service of this class or any other. Blocks
     * the calling thread, any thread, up to the time-out.
     */
    static bool isServiceListening(const QString &host, quint16 port, int timeout = 300);

private:
    std::shared_ptr<config_service_state_t> state;
    std::unique_ptr<QThread> thread;
    config_server_t *server = nullptr; // lives in, and is deleted by, `thread`
    QHostAddress hostAddress;
    quint16 requestedPort = 0;
    quint16 boundPort = 0;
    bool fileRead = false;
    QString error;
};

#endif
