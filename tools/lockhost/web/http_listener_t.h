#ifndef LOCKHOST_HTTP_LISTENER_T_H
#define LOCKHOST_HTTP_LISTENER_T_H

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

QT_BEGIN_NAMESPACE
class QTcpSocket;
QT_END_NAMESPACE

namespace lockhost {

/**
 * The commissioning page's listening socket, with the limits that Qt
 * HttpServer does not set itself: at most kMaxConnections connections at a
 * time and kMaxPerAddress from one client address (more are closed at once),
 * a request's header complete within headerTimeout() ms and at most
 * kMaxHeader bytes, a body of at most kMaxBody bytes (a chunked body is
 * refused), and a request target in absolute form naming a host that
 * setHostCheck() allows (else 421). A request past a limit gets its status
 * (408, 413, 421 or 431) and the connection is closed; what it sent is never
 * handed on.
 *
 * A connection counts while its socket is open, whoever holds it then (the
 * server, a WebSocket, a refused upgrade): nothing has to give it back. It
 * accepts by itself rather than through QTcpServer, which takes a failed
 * accept() for want of a file descriptor as passing and tries again at once,
 * for ever. When accept() fails so, accepting pauses and is tried
 * again every kAcceptRetry ms or as soon as a connection closes, logging
 * "[lockhost] Page: no file descriptor free, new connections wait" once at
 * level 2 per such stretch and "[lockhost] Page: accepting connections
 * again" at level 3 when it ends.
 *
 * Reads each connection itself and hands the server, through a
 * page_socket_t, only what passed: a request's bytes until the connection is
 * upgraded to a WebSocket, which sets its own limits, and from then on its
 * frames up to the first one the client sent unmasked, which closes the
 * connection with 1002 (after the upgrade's answer) and logs "[lockhost] Page
 * client ADDRESS closed: unmasked frame" at level 4. Lives in the main thread.
 */
class http_listener_t : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 32;
    /** A quarter of kMaxConnections: one client cannot shut the others out. */
    static constexpr int kMaxPerAddress = 8;
    static constexpr qint64 kMaxBody = 4096;
    static constexpr qint64 kMaxHeader = 16384;
    static constexpr int kHeaderTimeout = 10000;
    static constexpr int kAcceptRetry = 250;

    explicit http_listener_t(QObject *parent = nullptr);
    ~http_listener_t() override;

    /** Listens as QTcpServer::listen() does, and accepts by itself from then on. */
    bool listen(const QHostAddress &address, quint16 port);

    /** The time a request's header may take, in ms; kHeaderTimeout unless set. */
    int headerTimeout() const { return m_headerTimeout; }
    /** Sets the time a request's header may take, for tests. */
    void setHeaderTimeout(int milliseconds) { m_headerTimeout = milliseconds; }
    /** Sets the time between two tries to accept while no descriptor is free (a waiting try restarts), for tests. */
    void setAcceptRetry(int milliseconds) { m_retry.setInterval(milliseconds); }
    /** Sets the check of an absolute-form target's host and port ("host:port"); without one, any is refused. */
    void setHostCheck(std::function<bool(const QByteArray &)> check) { m_hostCheck = std::move(check); }
    /** Connections open now, WebSockets among them. */
    int connections() const;
    /** Connections open now from @p address. */
    int connectionsFrom(const QHostAddress &address) const;
    /** True while accepting waits for a free file descriptor. */
    bool starved() const { return m_starved; }
    /** How many times accepting paused for want of a descriptor since construction. */
    int starvations() const { return m_starvations; }
    /** How many accept() calls found no descriptor free since construction. */
    int failedAccepts() const { return m_failedAccepts; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct open_t
    {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
    };

    void prune() const;
    void acceptWaiting();
    void starve();
    void retryAccept();

    int m_headerTimeout = kHeaderTimeout;
    std::function<bool(const QByteArray &)> m_hostCheck;
    mutable std::vector<open_t> m_open;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retry;
    bool m_starved = false;
    int m_starvations = 0;
    int m_failedAccepts = 0;
};

} // namespace lockhost

#endif
