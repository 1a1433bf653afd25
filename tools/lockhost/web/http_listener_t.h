#ifndef LOCKHOST_HTTP_LISTENER_T_H
#define LOCKHOST_HTTP_LISTENER_T_H

#include <QTcpServer>

namespace lockhost {

/**
 * The commissioning page's listening socket, with the limits that Qt
 * HttpServer does not set itself: at most kMaxConnections connections at a
 * time (more are closed at once), a request's header complete within
 * headerTimeout() ms and at most kMaxHeader bytes, a body of at most kMaxBody
 * bytes (a chunked body is refused). A request past a limit gets its status
 * (408, 413 or 431) and the connection is closed; what it sent is never
 * handed on.
 *
 * Watches each connection's bytes before the server reads them, until the
 * connection is upgraded to a WebSocket, which sets its own limits. Lives in
 * the main thread.
 */
class http_listener_t : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 32;
    static constexpr qint64 kMaxBody = 4096;
    static constexpr qint64 kMaxHeader = 16384;
    static constexpr int kHeaderTimeout = 10000;

    explicit http_listener_t(QObject *parent = nullptr);
    ~http_listener_t() override;

    /** The time a request's header may take, in ms; kHeaderTimeout unless set. */
    int headerTimeout() const { return m_headerTimeout; }
    /** Sets the time a request's header may take, for tests. */
    void setHeaderTimeout(int milliseconds) { m_headerTimeout = milliseconds; }
    /** Connections open now, WebSockets among them. */
    int connections() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    int m_headerTimeout = kHeaderTimeout;
    int m_connections = 0;
};

} // namespace lockhost

#endif
