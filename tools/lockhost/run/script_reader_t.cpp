#include "run/script_reader_t.h"

#include "input_file_t.h"

#include <cerrno>
#include <unistd.h>

namespace lockhost {

namespace {

constexpr qsizetype kChunk = 16 * 1024;

} // namespace

script_reader_t::script_reader_t(QObject *parent) : QObject(parent)
{
    fileTimer.setInterval(0);
    connect(&fileTimer, &QTimer::timeout, this, &script_reader_t::readSome);
}

script_reader_t::~script_reader_t() = default;

bool script_reader_t::openFile(const QString &path, QString &error)
{
    if (!input_file_t::open(path, file, error))
        return false;
    fileName = path;
    fromStdin = false;
    return true;
}

void script_reader_t::openStdin()
{
    fromStdin = true;
    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    notifier->setEnabled(false);
    connect(notifier.get(), &QSocketNotifier::activated, this, &script_reader_t::readSome);
}

QString script_reader_t::name() const { return fromStdin ? QStringLiteral("<stdin>") : fileName; }

void script_reader_t::start()
{
    started = true;
    updateSources();
}

void script_reader_t::setPaused(bool value)
{
    paused = value;
    updateSources();
}

void script_reader_t::stop()
{
    done = true;
    updateSources();
}

void script_reader_t::updateSources()
{
    const bool active = started && !paused && !done;
    if (notifier)
        notifier->setEnabled(active);
    if (!fromStdin) {
        if (active && !fileTimer.isActive())
            fileTimer.start();
        else if (!active)
            fileTimer.stop();
    }
}

void script_reader_t::readSome()
{
    if (done || paused)
        return;
    char buffer[kChunk];
    qsizetype count = 0;
    if (fromStdin) {
        ssize_t n;
        do {
            n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        count = n < 0 ? 0 : qsizetype(n);
    } else {
        count = file.read(buffer, sizeof buffer);
        if (count < 0)
            count = 0;
    }
    if (count == 0) {
        end();
        return;
    }
    consume(buffer, count);
}

void script_reader_t::consume(const char *data, qsizetype size)
{
    qsizetype start = 0;
    // The LF of a CRLF whose CR ended the previous piece.
    if (afterCarriageReturn && size > 0 && data[0] == '\n')
        start = 1;
    afterCarriageReturn = false;
    for (qsizetype i = start; i < size && !done; ++i) {
        if (data[i] != '\n' && data[i] != '\r')
            continue;
        if (!pendingTooLong)
            pending.append(data + start, i - start);
        if (pending.size() > maxLineLength)
            pendingTooLong = true;
        emitLine();
        if (data[i] == '\r') {
            if (i + 1 == size)
                afterCarriageReturn = true;
            else if (data[i + 1] == '\n')
                ++i;
        }
        start = i + 1;
    }
    if (done || start >= size)
        return;
    if (!pendingTooLong) {
        pending.append(data + start, size - start);
        if (pending.size() > maxLineLength) {
            pendingTooLong = true;
            pending.clear();
        }
    }
}

void script_reader_t::emitLine()
{
    ++lineNumber;
    QByteArray line;
    line.swap(pending);
    const bool tooLong = pendingTooLong;
    pendingTooLong = false;
    Q_EMIT lineRead(tooLong ? QByteArray() : line, lineNumber, tooLong);
}

void script_reader_t::end()
{
    if (done)
        return;
    if (!pending.isEmpty() || pendingTooLong)
        emitLine();
    done = true;
    updateSources();
    Q_EMIT finished();
}

} // namespace lockhost
