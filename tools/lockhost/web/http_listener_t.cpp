#include "web/http_listener_t.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace lockhost {

namespace {

// Follows one connection's requests through their headers and bodies, as the
// bytes arrive and before the server reads them.
class request_guard : public QObject
{
public:
    request_guard(QTcpSocket *socket, int timeout) : QObject(socket), m_socket(socket)
    {
        m_deadline.setSingleShot(true);
        m_deadline.setInterval(timeout);
        connect(&m_deadline, &QTimer::timeout, this, [this] { refuse("408 Request Timeout"); });
        connect(socket, &QTcpSocket::readyRead, this, &request_guard::onReadyRead);
        m_deadline.start();
    }

private:
    void onReadyRead()
    {
        if (m_done)
            return;
        // The server reads all it is given on each readyRead: what it has not read is new.
        const QByteArray fresh = m_socket->peek(m_socket->bytesAvailable());
        qsizetype at = 0;
        while (at < fresh.size() && !m_done) {
            if (m_bodyLeft > 0) {
                const qsizetype taken = qMin<qsizetype>(m_bodyLeft, fresh.size() - at);
                m_bodyLeft -= taken;
                at += taken;
                if (m_bodyLeft == 0)
                    m_deadline.start();
                continue;
            }
            const qsizetype before = m_header.size();
            m_header += fresh.mid(at, kHeaderChunk);
            const qsizetype end = m_header.indexOf("\r\n\r\n", qMax<qsizetype>(0, before - 3));
            if (end < 0) {
                at += m_header.size() - before;
                if (m_header.size() > http_listener_t::kMaxHeader)
                    refuse("431 Request Header Fields Too Large");
                continue;
            }
            at += end + 4 - before;
            if (end + 4 > http_listener_t::kMaxHeader) {
                refuse("431 Request Header Fields Too Large");
                return;
            }
            readHeader(m_header.left(end));
            m_header.clear();
        }
    }

    void readHeader(const QByteArray &header)
    {
        qint64 length = 0;
        bool upgrade = false;
        const QList<QByteArray> lines = header.split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                bool ok = false;
                length = value.toLongLong(&ok);
                if (!ok || length < 0 || length > http_listener_t::kMaxBody) {
                    refuse("413 Content Too Large");
                    return;
                }
            } else if (name == "transfer-encoding") {
                refuse("413 Content Too Large");
                return;
            } else if (name == "upgrade" && value.toLower() == "websocket") {
                upgrade = true;
            }
        }
        if (upgrade) {
            // From here on the WebSocket's own limits apply.
            m_done = true;
            m_deadline.stop();
            return;
        }
        m_bodyLeft = length;
        if (length == 0)
            m_deadline.start();
    }

    void refuse(const char *status)
    {
        m_done = true;
        m_deadline.stop();
        // Read here, the refused bytes never reach the server.
        m_socket->skip(m_socket->bytesAvailable());
        m_socket->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // After the server's own handling of this readyRead, which then finds nothing new.
        const QPointer<QTcpSocket> socket(m_socket);
        QTimer::singleShot(0, m_socket, [socket] {
            if (socket)
                socket->disconnectFromHost();
        });
    }

    static constexpr qsizetype kHeaderChunk = http_listener_t::kMaxHeader + 1;

    QTcpSocket *m_socket;
    QTimer m_deadline;
    QByteArray m_header;
    qint64 m_bodyLeft = 0;
    bool m_done = false;
};

} // namespace

http_listener_t::http_listener_t(QObject *parent) : QTcpServer(parent)
{
    // QTcpServer stops accepting at 30 waiting connections by default; the limit here is the one that counts.
    setMaxPendingConnections(kMaxConnections);
    setListenBacklogSize(kMaxConnections);
}

http_listener_t::~http_listener_t()
{
    // QTcpServer deletes the connections still waiting after this destructor: they must not count any more.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly))
        disconnect(socket, nullptr, this, nullptr);
}

void http_listener_t::incomingConnection(qintptr descriptor)
{
    if (m_connections >= kMaxConnections) {
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    connect(socket, &QObject::destroyed, this, [this] { --m_connections; });
    new request_guard(socket, m_headerTimeout);
    addPendingConnection(socket);
}

} // namespace lockhost
