#include "input_file_t.h"
#include "text_lines_t.h"

#include <QFile>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockhost {

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder, not a file");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device, not a regular file");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket, not a regular file");
    return QStringLiteral("not a regular file");
}

QString tooLarge(const QString &path, qint64 limit)
{
    return QStringLiteral("%1: cannot be read: larger than %2").arg(path, input_file_t::sizeText(limit));
}

} // namespace

bool input_file_t::open(const QString &path, QFile &file, QString &error, uint *mode)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        error = cause == ENOENT
            ? QStringLiteral("%1: no such file").arg(path)
            : QStringLiteral("%1: cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(cause)));
        return false;
    }
    struct stat status
    { };
    if (::fstat(fd, &status) != 0) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, kindOf(status.st_mode));
        ::close(fd);
        return false;
    }
    // A regular file never blocks; the flag is dropped so that nothing reads it as a descriptor that might.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        ::close(fd);
        return false;
    }
    if (mode)
        *mode = uint(status.st_mode);
    return true;
}

bool input_file_t::read(const QString &path, QByteArray &content, QString &error, qint64 limit, uint *mode)
{
    content.clear();
    QFile file;
    if (!open(path, file, error, mode))
        return false;
    const qint64 size = file.size();
    if (limit >= 0 && size > limit) {
        error = tooLarge(path, limit);
        return false;
    }
    // Read into a buffer of the file's size: readAll() alone grows its buffer to the next power of two.
    QByteArray buffer(size, Qt::Uninitialized);
    const qint64 got = file.read(buffer.data(), buffer.size());
    if (got >= 0) {
        buffer.resize(got);
        // What the size did not tell: a file that grew since, or one that tells no size; one byte past the
        // limit tells that it is over.
        buffer += limit >= 0 ? file.read(limit - got + 1) : file.readAll();
    }
    if (got < 0 || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    if (limit >= 0 && buffer.size() > limit) {
        error = tooLarge(path, limit);
        return false;
    }
    content = std::move(buffer);
    return true;
}

QString input_file_t::sizeText(qint64 bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString input_file_t::position(const QString &path, const text_lines_t &lines, qsizetype offset)
{
    const auto [line, column] = lines.lineColumn(offset);
    return QStringLiteral("%1:%2:%3: ").arg(path).arg(line).arg(column);
}

QString input_file_t::jsonError(const QString &path, const QByteArray &content, const QJsonParseError &error)
{
    return position(path, text_lines_t(content), error.offset) + QStringLiteral("malformed JSON: ")
        + error.errorString();
}

} // namespace lockhost
