#include "link_t.h"

#include <logrecord.h>

#include <QPointer>
#include <QSocketNotifier>

#include <eibclient.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace knx {

namespace {

constexpr char kSource[] = "host/knx/link_t";
const QString kPrefix = QStringLiteral("[KNX link] ");

void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

QString systemError(const char *what)
{
    const int code = errno;
    if (code == 0)
        return QLatin1String(what) + QStringLiteral(": connection closed by knxd");
    return QLatin1String(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

struct link_t::connection
{
    explicit connection(EIBConnection *handle) : eib(handle) { }
    ~connection()
    {
        // The notifier may be the sender of the signal being handled: let the
        // event loop (or the link, its parent) delete it.
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        EIBClose(eib);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    EIBConnection *eib;
    QPointer<QSocketNotifier> notifier;
    bool opening = true;
};

link_t::link_t(const QString &url, QObject *parent) : QObject(parent), m_url(url)
{
    ignoreSigpipe();
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &link_t::attempt);
}

link_t::~link_t() = default;

void link_t::open()
{
    m_wanted = true;
    if (!m_connection && !m_retry.isActive())
        attempt();
}

void link_t::close()
{
    m_wanted = false;
    m_retry.stop();
    m_connection.reset();
    if (m_connected) {
        m_connected = false;
        Q_EMIT connectedChanged(false);
    }
}

bool link_t::send(const telegram_t &telegram, QString &error)
{
    if (!m_connected) {
        error = QStringLiteral("not connected to knxd");
        return false;
    }
    const QByteArray apdu = telegram.toApdu();
    errno = 0;
    if (EIBSendGroup(m_connection->eib, telegram.destination.raw(), int(apdu.size()),
                     reinterpret_cast<const uint8_t *>(apdu.constData()))
        < 0) {
        error = systemError("send");
        fail(error);
        return false;
    }
    return true;
}

void link_t::attempt()
{
    if (!m_wanted)
        return;
    errno = 0;
    EIBConnection *eib = EIBSocketURL(m_url.toLocal8Bit().constData());
    if (!eib) {
        fail(systemError("connect"));
        return;
    }
    m_connection = std::make_unique<connection>(eib);
    errno = 0;
    const int fd = EIB_Poll_FD(eib);
    if (fd < 0 || EIBOpen_GroupSocket_async(eib, 0) < 0) {
        fail(systemError("open group socket"));
        return;
    }
    m_connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_connection->notifier, &QSocketNotifier::activated, this, &link_t::onReadable);
}

void link_t::onReadable()
{
    const QPointer<link_t> guard(this);
    connection *const current = m_connection.get();
    int idle = 0;
    while (guard && m_connection.get() == current && current) {
        errno = 0;
        const int state = EIB_Poll_Complete(current->eib);
        if (state < 0) {
            fail(systemError("read"));
            return;
        }
        // One call reads either a packet's length or its body; a second one
        // takes a body that is already there without another wake-up.
        if (state == 0) {
            if (++idle == 2)
                return;
            continue;
        }
        idle = 0;
        if (current->opening) {
            errno = 0;
            if (EIBComplete(current->eib) < 0) {
                fail(systemError("open group socket"));
                return;
            }
            current->opening = false;
            m_connected = true;
            m_reported = false;
            utility::logs::logRecord(kSource, utility::logs::Info, kPrefix + QStringLiteral("Connected to ") + m_url);
            Q_EMIT connectedChanged(true);
            continue;
        }
        uint8_t buffer[256];
        eibaddr_t source = 0;
        eibaddr_t destination = 0;
        errno = 0;
        const int length = EIBGetGroup_Src(current->eib, int(sizeof buffer), buffer, &source, &destination);
        if (length < 0) {
            fail(systemError("read"));
            return;
        }
        telegram_t telegram;
        if (!telegram_t::fromApdu(QByteArray(reinterpret_cast<const char *>(buffer), length), telegram))
            continue;
        telegram.source = source;
        telegram.destination = group_address_t(destination);
        Q_EMIT received(telegram);
    }
}

void link_t::fail(const QString &reason)
{
    m_connection.reset();
    if (m_connected) {
        m_connected = false;
        m_reported = true;
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 kPrefix + QStringLiteral("Connection to %1 lost: %2").arg(m_url, reason));
        Q_EMIT connectedChanged(false);
    } else if (!m_reported) {
        m_reported = true;
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 kPrefix + QStringLiteral("Cannot connect to %1: %2").arg(m_url, reason));
    } else {
        utility::logs::logRecord(kSource, utility::logs::Trace,
                                 kPrefix + QStringLiteral("Still no connection to %1: %2").arg(m_url, reason));
    }
    if (m_wanted)
        m_retry.start();
}

} // namespace knx
