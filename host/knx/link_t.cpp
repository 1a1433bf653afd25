#include "link_t.h"

#include <logrecord.h>

#include <QPointer>
#include <QSocketNotifier>

#include <eibclient.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <eibtypes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace knx {

namespace {

constexpr char kSource[] = "host/knx/link_t";
const QString kPrefix = QStringLiteral("[KNX link] ");

void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

QString systemError(const char *what, int code)
{
    // Callers clear errno before a library call, so 0 here means the call failed without a system
    // error, which is taken as the peer having closed.
    if (code == 0)
        return QLatin1String(what) + QStringLiteral(": connection closed by knxd");
    return QLatin1String(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
}

QString noAnswer(const char *what, int milliseconds)
{
    // Dividing as double keeps fractions: 5000 ms reads as 5 s and 1500 ms as 1.5 s.
    return QLatin1String(what) + QStringLiteral(": no answer within %1 s").arg(double(milliseconds) / 1000.0);
}

// The notifier may be the sender of the signal being handled: let the event
// loop (or the link, its parent) delete it.
void dispose(QPointer<QSocketNotifier> &notifier)
{
    if (!notifier)
        return;
    // Deletion comes later, but the descriptor may be closed right after this call, so the
    // notifier has to stop watching it now.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier.clear();
}

} // namespace

struct link_t::connection
{
    explicit connection(EIBConnection *handle) : eib(handle) { }
    ~connection()
    {
        dispose(notifier);
        dispose(writer);
        EIBClose(eib);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    EIBConnection *eib;
    int fd = -1;
    QPointer<QSocketNotifier> notifier;
    // Enabled only while knxd has not taken all that was sent.
    QPointer<QSocketNotifier> writer;
    // Bytes of frames the socket did not take yet, in order.
    QByteArray backlog;
    // True until the open is completed; onReadable() uses it to tell the answer to the open from a
    // telegram.
    bool opening = true;
};

// One connect, shared by the link and the thread that makes it. Whichever lets
// go last closes what is left, so the link never waits for the thread, and the
// thread never touches the link.
struct link_t::pending_t
{
    pending_t() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { }
    ~pending_t()
    {
        // Still set only if the link did not take the handle: onConnectDone() swaps it for null,
        // so it is closed once.
        if (eib)
            EIBClose(eib);
        if (wake >= 0)
            ::close(wake);
    }
    pending_t(const pending_t &) = delete;
    pending_t &operator=(const pending_t &) = delete;

    // Readable once the thread is done; the thread writes to it only while the link waits.
    const int wake;
    QPointer<QSocketNotifier> notifier;

    // Guards abandoned, eib and error. The notifier belongs to the link's thread, which clears it
    // before letting go, so this object may be destroyed on either thread.
    std::mutex mutex;
    bool abandoned = false;
    EIBConnection *eib = nullptr;
    int error = 0;
};

link_t::link_t(const QString &url, QObject *parent) : link_t(url, timing::clock_source_t::real(), parent) { }

link_t::link_t(const QString &url, timing::clock_source_t &clock, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_clock(&clock)
    , m_retry(clock, this)
    , m_deadline(clock, this)
{
    ignoreSigpipe();
    connect(&m_retry, &timing::single_shot_t::timeout, this, &link_t::attempt);
    connect(&m_deadline, &timing::single_shot_t::timeout, this, &link_t::onDeadline);
}

// An open connection closes through its unique_ptr; a connect still under way has to be told that
// nobody waits for it.
link_t::~link_t() { abandonPending(); }

void link_t::setConnectTimeout(int milliseconds) { m_connectTimeout = std::max(1, milliseconds); }

void link_t::setRetryIntervals(int first, int longest)
{
    // Both values are raised where needed: (500, 100) gives 500 for both. A retry timer already
    // running keeps its interval.
    m_firstRetry = std::max(1, first);
    m_longestRetry = std::max(m_firstRetry, longest);
    m_nextRetry = m_firstRetry;
}

void link_t::open()
{
    m_wanted = true;
    // Each of these states leads on by itself to an open socket or another attempt, so a repeated
    // open() starts nothing twice.
    if (!m_connection && !m_deadline.isActive() && !m_retry.isActive())
        attempt();
}

void link_t::close()
{
    m_wanted = false;
    m_awaitWritable = false;
    m_retry.stop();
    m_deadline.stop();
    abandonPending();
    m_connection.reset();
    if (m_connected) {
        m_connected = false;
        Q_EMIT connectedChanged(false);
    }
}

bool link_t::isWritable() const
{
    if (!m_connected || !m_connection->backlog.isEmpty())
        return false;
    pollfd poll{m_connection->fd, POLLOUT, 0};
    return ::poll(&poll, 1, 0) == 1 && (poll.revents & POLLOUT) != 0;
}

bool link_t::send(const telegram_t &telegram, QString &error)
{
    if (!m_connected) {
        error = QStringLiteral("not connected to knxd");
        return false;
    }
    // knxd's own frame: the length of what follows, the packet type, the
    // destination, the APDU (as EIBSendGroup() builds it, which would block).
    const QByteArray apdu = telegram.toApdu();
    const quint16 raw = telegram.destination.raw();
    const int length = 4 + int(apdu.size());
    QByteArray frame;
    frame.reserve(2 + length);
    frame.append(char(length >> 8)).append(char(length & 0xff));
    frame.append(char(EIB_GROUP_PACKET >> 8)).append(char(EIB_GROUP_PACKET & 0xff));
    frame.append(char(raw >> 8)).append(char(raw & 0xff));
    frame.append(apdu);
    m_connection->backlog.append(frame);
    return flush(error);
}

// Writes what the socket takes without waiting; the write notifier takes the rest.
bool link_t::flush(QString &error)
{
    connection *const current = m_connection.get();
    QByteArray &backlog = current->backlog;
    while (!backlog.isEmpty()) {
        const ssize_t written =
            ::send(current->fd, backlog.constData(), size_t(backlog.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = systemError("send", errno);
            fail(error);
            return false;
        }
        if (written <= 0)
            break;
        backlog.remove(0, qsizetype(written));
    }
    if (!current->writer) {
        current->writer = new QSocketNotifier(current->fd, QSocketNotifier::Write, this);
        connect(current->writer, &QSocketNotifier::activated, this, &link_t::onWritable);
    }
    // Without a backlog the notifier still reports when knxd has read the last frame, for a waiting sender.
    current->writer->setEnabled(!backlog.isEmpty() || m_awaitWritable);
    return true;
}

void link_t::awaitWritable()
{
    if (!m_connected)
        return;
    m_awaitWritable = true;
    QString error;
    flush(error);
}

void link_t::onWritable()
{
    if (!m_connection)
        return;
    QString error;
    if (!flush(error))
        return;
    if (!m_connection->backlog.isEmpty() || !isWritable())
        return;
    m_connection->writer->setEnabled(false);
    if (std::exchange(m_awaitWritable, false))
        Q_EMIT writable();
}

void link_t::attempt()
{
    if (!m_wanted || m_connection)
        return;
    // Started before the look at m_pending, so that an attempt which merely waits for an earlier
    // connect also ends in time.
    m_deadline.start(m_connectTimeout);
    // A connect that outlived its time goes on in the system; this attempt waits for it instead of starting another.
    if (m_pending)
        return;
    auto pending = std::make_shared<pending_t>();
    if (pending->wake < 0) {
        fail(systemError("connect", errno));
        return;
    }
    try {
        // The thread gets its own reference and a copy of the URL, because the link may be gone
        // before the connect returns.
        std::thread([pending, url = m_url.toLocal8Bit()] {
            errno = 0;
            EIBConnection *eib = EIBSocketURL(url.constData());
            const int error = errno;
            // Taken after the blocking call, so the link can abandon the connect without waiting
            // for it. The lock ends with the lambda's body, before the captured pointer is
            // released, so the mutex is free when pending_t is destroyed.
            const std::lock_guard<std::mutex> lock(pending->mutex);
            pending->eib = eib;
            pending->error = error;
            if (!pending->abandoned) {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(pending->wake, &one, sizeof one);
            }
        }).detach();
    } catch (const std::system_error &e) {
        fail(QStringLiteral("connect: ") + QString::fromLocal8Bit(e.what()));
        return;
    }
    // The eventfd keeps its count, so a thread that finished before this line still triggers the
    // notifier.
    pending->notifier = new QSocketNotifier(pending->wake, QSocketNotifier::Read, this);
    connect(pending->notifier, &QSocketNotifier::activated, this, &link_t::onConnectDone);
    m_pending = std::move(pending);
}

void link_t::onConnectDone()
{
    const std::shared_ptr<pending_t> done = std::exchange(m_pending, nullptr);
    if (!done)
        return;
    dispose(done->notifier);
    EIBConnection *eib = nullptr;
    int error = 0;
    {
        const std::lock_guard<std::mutex> lock(done->mutex);
        done->abandoned = true;
        eib = std::exchange(done->eib, nullptr);
        error = done->error;
    }
    // Without a running attempt its time-out was reported already; the retry starts afresh.
    const bool waited = m_deadline.isActive();
    m_deadline.stop();
    if (!eib) {
        if (waited)
            fail(systemError("connect", error));
        return;
    }
    m_retry.stop();
    m_connection = std::make_unique<connection>(eib);
    errno = 0;
    const int fd = EIB_Poll_FD(eib);
    m_connection->fd = fd;
    // A small send buffer keeps what a knxd that stopped reading has not
    // taken to a few telegrams; the rest waits in the send queue, where a
    // newer value replaces an older one and reads of an address merge.
    if (fd >= 0) {
        const int size = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (fd < 0 || EIBOpen_GroupSocket_async(eib, 0) < 0) {
        fail(systemError("open group socket", errno));
        return;
    }
    m_connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_connection->notifier, &QSocketNotifier::activated, this, &link_t::onReadable);
    m_deadline.start(m_connectTimeout);
}

void link_t::onDeadline()
{
    // The connection exists once the connect is done, so it tells which step ran out of time. In
    // the other case fail() leaves m_pending in place for the next attempt to wait on.
    if (m_connection)
        fail(noAnswer("open group socket", m_connectTimeout));
    else if (m_pending)
        fail(noAnswer("connect", m_connectTimeout));
}

void link_t::onReadable()
{
    // Slots of the signals below may destroy or close the link, so every pass checks that it lives
    // and still has this connection before using current.
    const QPointer<link_t> guard(this);
    connection *const current = m_connection.get();
    int idle = 0;
    while (guard && m_connection.get() == current && current) {
        errno = 0;
        const int state = EIB_Poll_Complete(current->eib);
        if (state < 0) {
            fail(systemError("read", errno));
            return;
        }
        // One call reads either a packet's length or its body; a second one
        // takes a body that is already there without another wake-up.
        if (state == 0) {
            // The first poll may take just the length (idle 1) and the second the body, which
            // resets the count. Two polls in a row without a packet end the loop until the
            // notifier fires again.
            if (++idle == 2)
                return;
            continue;
        }
        idle = 0;
        if (current->opening) {
            errno = 0;
            if (EIBComplete(current->eib) < 0) {
                fail(systemError("open group socket", errno));
                return;
            }
            current->opening = false;
            m_deadline.stop();
            m_connected = true;
            // The next failure is logged as an error again and is followed by the shortest wait.
            // This comes before the signal, as a slot may delete the link.
            m_reported = false;
            m_nextRetry = m_firstRetry;
            utility::logs::logRecord(kSource, utility::logs::Info, kPrefix + QStringLiteral("Connected to ") + m_url);
            Q_EMIT connectedChanged(true);
            // Goes on instead of returning, because telegrams may already follow the answer to the
            // open.
            continue;
        }
        uint8_t buffer[256];
        eibaddr_t source = 0;
        eibaddr_t destination = 0;
        errno = 0;
        const int length = EIBGetGroup_Src(current->eib, int(sizeof buffer), buffer, &source, &destination);
        if (length < 0) {
            fail(systemError("read", errno));
            return;
        }
        telegram_t telegram;
        // An APDU that is no group read, response or write is skipped and the connection stays.
        // fromApdu() leaves the addresses alone, so they are set afterwards.
        if (!telegram_t::fromApdu(QByteArray(reinterpret_cast<const char *>(buffer), length), telegram))
            continue;
        telegram.source = source;
        telegram.destination = group_address_t(destination);
        Q_EMIT received(telegram);
    }
}

void link_t::abandonPending()
{
    if (!m_pending)
        return;
    {
        // The thread holds this mutex just to store its result, so the wait is short even while
        // the connect hangs.
        const std::lock_guard<std::mutex> lock(m_pending->mutex);
        m_pending->abandoned = true;
    }
    dispose(m_pending->notifier);
    m_pending.reset();
}

void link_t::fail(const QString &reason)
{
    m_awaitWritable = false;
    m_deadline.stop();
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
    if (!m_wanted)
        return;
    m_retry.start(m_nextRetry);
    m_nextRetry = m_nextRetry > m_longestRetry / 2 ? m_longestRetry : 2 * m_nextRetry;
}

} // namespace knx
