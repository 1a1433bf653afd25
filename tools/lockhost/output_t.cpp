#include "output_t.h"

#include <classlogs.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>

namespace lockhost {

namespace {

// Shared by every output_t in the process, but looked at only by those whose stream is stdout.
bool standardOutputClosed = false;

void appendHex4(QByteArray &out, char16_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xf];
}

json_writer_t mapJson(const lock_engine::lock_t::lock_map_t &map)
{
    json_writer_t out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        out.pairs(it.key(), it.value());
    return out;
}

QByteArray mapText(const char *title, const lock_engine::lock_t::lock_map_t &map)
{
    QByteArray out = title;
    out += ":\n";
    if (map.isEmpty())
        out += "  (none)\n";
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        out += "  " + output_t::plainText(it.key()) + ':';
        // The first pair follows the colon after a space, the others after a comma, as in "door: a
        // = 1, b = 2".
        bool first = true;
        for (const auto &pair : it.value()) {
            out += first ? " " : ", ";
            first = false;
            out += output_t::plainText(pair.first) + " = " + output_t::plainText(pair.second);
        }
        out += '\n';
    }
    return out;
}

} // namespace

output_t::output_t(std::FILE *target, bool asJson) : stream(target), json(asJson) { }

output_t::~output_t() = default;

void output_t::watch(std::function<void()> onFailure, int interval)
{
    failureHandler = std::move(onFailure);
    // A second call replaces the handler but keeps the timer; connecting again would run check()
    // twice per tick.
    if (!checkTimer) {
        checkTimer = std::make_unique<QTimer>();
        QObject::connect(checkTimer.get(), &QTimer::timeout, checkTimer.get(), [this] { check(); });
    }
    // A failure before the watch is told once the event loop runs.
    if (writeFailed)
        QTimer::singleShot(0, checkTimer.get(), [this] {
            // An empty std::function throws when called, so a watch without a handler has to be
            // caught here.
            if (failureHandler)
                failureHandler();
        });
    else
        checkTimer->start(interval);
}

bool output_t::check()
{
    if (writeFailed)
        return false;
    if (stream == stdout && standardOutputClosed) {
        fail(QStringLiteral("standard output is closed"));
        return false;
    }
    // No events are requested because poll() reports POLLERR and POLLHUP regardless. The zero
    // timeout keeps the event loop from blocking, and a result other than 1 counts as no failure.
    pollfd descriptor{};
    descriptor.fd = fileno(stream);
    // A pipe without a reader shows POLLERR, a hung-up terminal or socket POLLHUP; a file never either.
    if (::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLERR | POLLHUP))) {
        fail(QString::fromLocal8Bit(std::strerror((descriptor.revents & POLLERR) ? EPIPE : EIO)));
        return false;
    }
    return true;
}

void output_t::startClock()
{
    // Only the first call starts the clock. Unless it was started earlier, the first request
    // therefore sets the zero point that later offsets count from.
    if (!clock.isValid())
        clock.start();
}

qint64 output_t::elapsed() const { return clock.isValid() ? clock.elapsed() : 0; }

void output_t::request(const QString &locker, const QString &item, const QString &value)
{
    startClock();
    const qint64 now = elapsed();
    write(json ? requestJson(now, locker, item, value) : requestText(now, locker, item, value));
}

void output_t::maps(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off)
{
    write(json ? mapsJson(on, off) : mapsText(on, off));
}

void output_t::printError(const QString &text)
{
    // The batch's destructor writes the line when this function returns.
    error_batch_t batch;
    batch.add(text);
}

output_t::error_batch_t::~error_batch_t() { write(); }

void output_t::error_batch_t::add(const QString &text)
{
    constexpr qsizetype kBlock = 64 * 1024;
    if (!m_started) {
        // The log records written before the first line come before it, as with printError().
        if (utility::logs::classlogs *logs = utility::logs::classlogs::getInstance())
            logs->flush();
        m_started = true;
    }
    // Lines gather here until the block reaches 64 KiB, which spares a write and flush per line;
    // the destructor writes the rest.
    m_bytes += text.toLocal8Bit();
    m_bytes += '\n';
    if (m_bytes.size() >= kBlock)
        write();
}

void output_t::error_batch_t::write()
{
    if (m_bytes.isEmpty())
        return;
    std::fwrite(m_bytes.constData(), 1, size_t(m_bytes.size()), stderr);
    std::fflush(stderr);
    // Emptying the buffer also keeps the destructor from writing the same bytes again.
    m_bytes.resize(0);
}

QByteArray output_t::jsonString(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        switch (c) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                appendHex4(out, c);
            } else if (c < 0x80) {
                // Written at every telegram: no conversion for the common case.
                out += char(c);
            } else if (QChar::isHighSurrogate(c) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
                out += text.mid(i, 2).toUtf8();
                ++i;
            } else if (QChar::isSurrogate(c)) {
                // A lone surrogate has no UTF-8 form; the escape keeps it intact.
                appendHex4(out, c);
            } else if (c < 0x800) {
                out += char(0xc0 | (c >> 6));
                out += char(0x80 | (c & 0x3f));
            } else {
                out += char(0xe0 | (c >> 12));
                out += char(0x80 | ((c >> 6) & 0x3f));
                out += char(0x80 | (c & 0x3f));
            }
        }
    }
    out += '"';
    return out;
}

QByteArray output_t::plainText(const QString &text)
{
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    if (std::none_of(text.cbegin(), text.cend(), isControl))
        return text.toUtf8();
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (isControl(c))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out.toUtf8();
}

json_writer_t output_t::requestObject(qint64 milliseconds, const QString &locker, const QString &item,
                                      const QString &value)
{
    json_writer_t out;
    out.number("t_ms", milliseconds).text("locker", locker).text("item", item).text("value", value);
    return out;
}

QByteArray output_t::requestJson(qint64 milliseconds, const QString &locker, const QString &item, const QString &value)
{
    return requestObject(milliseconds, locker, item, value).line();
}

QByteArray output_t::mapsJson(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off)
{
    return json_writer_t().object("on", mapJson(on)).object("off", mapJson(off)).line();
}

QByteArray output_t::offsetText(qint64 milliseconds)
{
    // Seconds with three decimals, so no millisecond is lost: 1234 gives +1.234s.
    return '+' + QByteArray::number(double(milliseconds) / 1000.0, 'f', 3) + 's';
}

QByteArray output_t::requestText(qint64 milliseconds, const QString &locker, const QString &item, const QString &value)
{
    return offsetText(milliseconds) + "  " + plainText(locker) + " -> " + plainText(item) + " = " + plainText(value)
        + '\n';
}

QByteArray output_t::mapsText(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off)
{
    return mapText("lock map on (locker value 1 or more)", on) + mapText("lock map off (locker value below 1)", off);
}

void output_t::setStandardOutputClosed() { standardOutputClosed = true; }

void output_t::write(const QByteArray &text)
{
    if (writeFailed || readerGone)
        return;
    if (stream == stdout && standardOutputClosed) {
        fail(QStringLiteral("standard output is closed"));
        return;
    }
    errno = 0;
    const std::size_t written = std::fwrite(text.constData(), 1, std::size_t(text.size()), stream);
    if (std::fflush(stream) == 0 && written == std::size_t(text.size()))
        return;
    if (errno == EPIPE && closedPipeEnds) {
        readerGone = true;
        return;
    }
    fail(QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)));
}

void output_t::fail(const QString &reason)
{
    // Set before the handler runs, so that a write() or check() made from it returns at once and
    // does not come back here.
    writeFailed = true;
    if (checkTimer)
        checkTimer->stop();
    printError(QStringLiteral("lockhost: cannot write the results: %1").arg(reason));
    if (failureHandler)
        failureHandler();
}

} // namespace lockhost
