#include "web/http_listener_t.h"

#include "web/frame_scanner_t.h"
#include "web/page_socket_t.h"

#include <logrecord.h>

#include <QTcpSocket>

#include <algorithm>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/web/http_listener_t";

// A v4-mapped IPv6 peer is the IPv4 client it stands for.
QHostAddress clientOf(const QHostAddress &peer)
{
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : peer;
}

// The host and port of an absolute-form target ("http://host:port/path"); empty for the origin form.
QByteArray targetAuthority(const QByteArray &requestLine, bool &absolute)
{
    const QList<QByteArray> parts = requestLine.trimmed().split(' ');
    const QByteArray target = parts.size() > 1 ? parts.at(1) : QByteArray();
    const qsizetype scheme = target.indexOf("://");
    absolute = !target.startsWith('/') && scheme > 0;
    if (!absolute)
        return QByteArray();
    const qsizetype start = scheme + 3;
    qsizetype end = target.size();
    for (const char stop : {'/', '?', '#'}) {
        const qsizetype at = target.indexOf(stop, start);
        if (at >= 0)
            end = qMin(end, at);
    }
    // Only the plain scheme names this server; any other is foreign whatever its host.
    return target.left(scheme).toLower() == "http" ? target.mid(start, end - start) : QByteArray();
}

// Follows one connection's requests through their headers and bodies, and
// after an upgrade its WebSocket frames, as the bytes arrive: the server is
// handed only what passed.
class request_guard : public QObject
{
public:
    request_guard(QTcpSocket *socket, int timeout, const std::function<bool(const QByteArray &)> &hostCheck)
        : QObject(socket)
        , m_socket(socket)
        , m_hostCheck(hostCheck)
    {
        m_deadline.setSingleShot(true);
        m_deadline.setInterval(timeout);
        connect(&m_deadline, &QTimer::timeout, this, [this] { refuse("408 Request Timeout"); });
        m_deadline.start();
    }

    void setPageSocket(page_socket_t *page) { m_page = page; }

    QByteArray filter(const QByteArray &fresh)
    {
        if (m_refused)
            return QByteArray();
        if (m_upgraded)
            return frames(fresh, 0);
        qsizetype at = 0;
        while (at < fresh.size() && !m_refused && !m_upgraded) {
            if (m_bodyLeft > 0) {
                const qsizetype taken = qMin<qsizetype>(m_bodyLeft, fresh.size() - at);
                m_bodyLeft -= taken;
                at += taken;
                if (m_bodyLeft == 0)
                    restartDeadline();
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
                break;
            }
            readHeader(m_header.left(end));
            m_header.clear();
        }
        if (m_refused)
            return QByteArray();
        // Frames sent right behind the upgrade's header are checked as any later ones.
        return m_upgraded ? frames(fresh, at) : fresh;
    }

private:
    QByteArray frames(const QByteArray &fresh, qsizetype from)
    {
        const QByteArray rest = fresh.mid(from);
        const qsizetype passed = m_frames.scan(rest);
        if (m_frames.failed())
            closeUnmasked();
        return fresh.left(from + passed);
    }

    // A protocol error: the close frame with its code after the upgrade's answer, then the end of the connection.
    void closeUnmasked()
    {
        utility::logs::logRecord(
            kSource, utility::logs::Info,
            QStringLiteral("[lockhost] Page client %1 closed: unmasked frame").arg(m_socket->peerAddress().toString()));
        m_refused = true;
        static constexpr char kClose[] = {char(0x88), 0x02, char(0x03), char(0xea)};
        if (m_page)
            m_page->endWith(QByteArray(kClose, sizeof kClose));
    }

    void readHeader(const QByteArray &header)
    {
        qint64 length = 0;
        bool upgrade = false;
        const QList<QByteArray> lines = header.split('\n');
        bool absolute = false;
        const QByteArray authority = targetAuthority(lines.constFirst(), absolute);
        if (absolute && (authority.isEmpty() || !m_hostCheck || !m_hostCheck(authority))) {
            refuse("421 Misdirected Request");
            return;
        }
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
            } else if (name == "connection") {
                for (const QByteArray &option : value.toLower().split(','))
                    m_closing |= option.trimmed() == "close";
            }
        }
        if (upgrade) {
            // From here on the WebSocket's own limits apply, and the frames are checked.
            m_upgraded = true;
            m_deadline.stop();
            if (m_page)
                m_page->expectAnswer();
            return;
        }
        m_bodyLeft = length;
        if (length == 0)
            restartDeadline();
    }

    // The time for the next request; none after a request that asked to close, whose answer ends the connection.
    void restartDeadline()
    {
        if (m_closing)
            m_deadline.stop();
        else
            m_deadline.start();
    }

    void refuse(const char *status)
    {
        m_refused = true;
        m_deadline.stop();
        // The refused bytes never reach the server.
        m_socket->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // After the server's own handling of what came before.
        const QPointer<QTcpSocket> socket(m_socket);
        QTimer::singleShot(0, m_socket, [socket] {
            if (socket)
                socket->disconnectFromHost();
        });
    }

    static constexpr qsizetype kHeaderChunk = http_listener_t::kMaxHeader + 1;

    QTcpSocket *m_socket;
    page_socket_t *m_page = nullptr;
    const std::function<bool(const QByteArray &)> &m_hostCheck;
    QTimer m_deadline;
    QByteArray m_header;
    qint64 m_bodyLeft = 0;
    frame_scanner_t m_frames;
    bool m_refused = false;
    bool m_upgraded = false;
    bool m_closing = false;
};

} // namespace

http_listener_t::http_listener_t(QObject *parent) : QTcpServer(parent)
{
    // QTcpServer stops accepting at 30 waiting connections by default; the limit here is the one that counts.
    setMaxPendingConnections(kMaxConnections);
    setListenBacklogSize(kMaxConnections);
    m_retry.setSingleShot(true);
    m_retry.setInterval(kAcceptRetry);
    connect(&m_retry, &QTimer::timeout, this, &http_listener_t::retryAccept);
}

http_listener_t::~http_listener_t()
{
    m_notifier.reset();
    // QTcpServer deletes the connections still waiting (and the sockets they hold) after this destructor: they must
    // not reach this object.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        disconnect(socket, nullptr, this, nullptr);
}

void http_listener_t::prune() const
{
    // A socket counts while open, whoever holds it: the upgrade to a WebSocket drops every connection to it.
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(),
                                [](const open_t &open) {
                                    return !open.socket || open.socket->state() == QAbstractSocket::UnconnectedState;
                                }),
                 m_open.end());
}

int http_listener_t::connections() const
{
    prune();
    return int(m_open.size());
}

int http_listener_t::connectionsFrom(const QHostAddress &address) const
{
    prune();
    const QHostAddress client = clientOf(address);
    return int(std::count_if(m_open.cbegin(), m_open.cend(), [&](const open_t &open) { return open.peer == client; }));
}

void http_listener_t::incomingConnection(qintptr descriptor)
{
    if (m_starved) {
        m_starved = false;
        utility::logs::logRecord(kSource, utility::logs::Warning,
                                 QStringLiteral("[lockhost] Page: accepting connections again"));
    }
    if (connections() >= kMaxConnections) {
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress client = clientOf(socket->peerAddress());
    if (connectionsFrom(client) >= kMaxPerAddress) {
        socket->abort();
        delete socket;
        return;
    }
    m_open.push_back(open_t{socket, client});
    // Until an upgrade drops it: a closed connection may free the descriptor that accepting waits for.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (m_starved)
            retryAccept();
    });
    auto *guard = new request_guard(socket, m_headerTimeout, m_hostCheck);
    auto *page = new page_socket_t(
        socket, [guard](const QByteArray &fresh) { return guard->filter(fresh); }, this);
    guard->setPageSocket(page);
    addPendingConnection(page);
}

bool http_listener_t::listen(const QHostAddress &address, quint16 port)
{
    if (!QTcpServer::listen(address, port))
        return false;
    pauseAccepting();
    m_notifier = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &http_listener_t::acceptWaiting);
    return true;
}

void http_listener_t::acceptWaiting()
{
    // At most one full house per wake-up, so that a flood cannot keep the thread here.
    for (int i = 0; i < kMaxConnections; ++i) {
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            incomingConnection(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            starve();
        break;
    }
    if (hasPendingConnections())
        Q_EMIT newConnection();
}

void http_listener_t::starve()
{
    ++m_failedAccepts;
    // The waiting connection keeps the socket readable: left on, the notifier would wake this thread at once again.
    m_notifier->setEnabled(false);
    if (!m_starved) {
        m_starved = true;
        ++m_starvations;
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 QStringLiteral("[lockhost] Page: no file descriptor free, new connections wait"));
    }
    m_retry.start();
}

void http_listener_t::retryAccept()
{
    m_retry.stop();
    if (m_notifier)
        m_notifier->setEnabled(true);
}

} // namespace lockhost
