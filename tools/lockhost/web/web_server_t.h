#ifndef LOCKHOST_WEB_SERVER_T_H
#define LOCKHOST_WEB_SERVER_T_H

#include "web/web_access_t.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <memory>

QT_BEGIN_NAMESPACE
class QWebSocket;
QT_END_NAMESPACE

namespace lockhost {

class graph_layout_t;
class web_state_t;

/**
 * The commissioning page's server: a fixed table from URL to the page's own
 * resources and its few data requests (anything else is 404), and a
 * WebSocket at /ws that pushes what changed at most once per kPushInterval
 * ms per client.
 *
 * Every request must name the page as its Host, as web_access_t tells, and
 * so must a target in absolute form (else 421); a request asking for
 * "Connection: close" has its connection closed after the answer. The
 * data requests and the WebSocket need the token where one is set (else 401;
 * a WebSocket is closed with 1008 before anything is sent; one without an
 * Origin needs "Bearer TOKEN"), and a write needs
 * --http-allow-writes (else 403) and a POST with the X-Lockhost-Write header,
 * or the checked WebSocket. A WebSocket client that leaves more than kMaxUnsent
 * bytes unsent or answers no ping for kPongTimeout ms is closed with 1008;
 * at most kMaxClients are open at a time.
 *
 * Lives in the main thread; owns its listener and its clients, not the state
 * nor the layout, which must outlive it.
 */
class web_server_t : public QAbstractHttpServer
{
    Q_OBJECT
public:
    static constexpr int kPushInterval = 100;
    static constexpr int kMaxClients = 8;
    static constexpr qint64 kMaxMessage = 4096;
    static constexpr qint64 kMaxUnsent = 1024 * 1024;
    static constexpr int kPongTimeout = 10000;

    web_server_t(web_state_t *state, graph_layout_t *layout, const web_access_t &access, bool allowWrites,
                 QObject *parent = nullptr);
    ~web_server_t() override;

    /** How a listen() ended. */
    enum class listen_t { listening, inUse, failed };
    /** Listens on @p address and @p port (0: one the system picks); the reason in @p error unless listening. */
    listen_t listen(const QHostAddress &address, quint16 port, QString &error);
    /** The page's URL once listening: "http://127.0.0.1:PORT/". */
    QString url() const;
    /** WebSocket clients open now. */
    int clients() const { return int(m_clients.size()); }
    /** The further host names a Host may give (--http-host); call before listen(). */
    void setHostNames(const QStringList &names) { m_access.setNames(names); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct client_t;

    void answer(const QHttpServerRequest &request, QTcpSocket *socket);
    void onWebSocket();
    void accept(std::unique_ptr<QWebSocket> socket);
    void onMessage(client_t *client, const QString &message);
    void onStateChanged();
    void push();
    void onSnapshot(const QByteArray &message);
    void onUpdate(const QByteArray &message);
    void pingClients();
    void drop(client_t *client, const QString &reason);
    QJsonObject snapshotExtra() const;

    web_state_t *m_state;
    graph_layout_t *m_layout;
    web_access_t m_access;
    bool m_allowWrites;
    std::vector<std::unique_ptr<client_t>> m_clients;
    QTimer m_pushTimer;
    QElapsedTimer m_sincePush;
    qint64 m_startTime = 0;
    QTimer m_pingTimer;
};

} // namespace lockhost

#endif
