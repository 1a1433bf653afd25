/*
 * Looks at what a path names before opening it, reads the bytes whole, and builds the error texts
 * that point into a file. Reading goes through checkRegular() first, and both report through the
 * caller's error string, which stays as it was on success. The JSON message is made by position(),
 * which turns a byte offset into line and column. Nothing is kept between calls.
 */
#include "input_file_t.h"
#include "text_lines_t.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>

#include <sys/stat.h>

namespace lockhost {

namespace {

QString kindOf(const QString &path)
{
    struct stat status
    { };
    // Reached when the path vanished or became unreachable after QFileInfo saw it, so the general
    // wording has to do.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("not a regular file");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("a FIFO, not a regular file");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return QStringLiteral("a device, not a regular file");
    if (S_ISSOCK(status.st_mode))
        return QStringLiteral("a socket, not a regular file");
    return QStringLiteral("not a regular file");
}

} // namespace

bool input_file_t::checkRegular(const QString &path, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    // A folder exists but is no file either, so it is sorted out here and kindOf() has no case for
    // it.
    if (info.isDir()) {
        error = QStringLiteral("%1: cannot be read: a folder, not a file").arg(path);
        return false;
    }
    if (!info.isFile()) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, kindOf(path));
        return false;
    }
    return true;
}

bool input_file_t::read(const QString &path, QByteArray &content, QString &error)
{
    if (!checkRegular(path, error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    // Read into a buffer of the file's size: readAll() alone grows its buffer to the next power of two.
    content = QByteArray(file.size(), Qt::Uninitialized);
    const qint64 got = file.read(content.data(), content.size());
    if (got >= 0) {
        // Cuts off the part of the uninitialized buffer that read() did not fill, so it does not
        // reach the caller.
        content.resize(got);
        // What the size did not tell: a file that grew since, or one that tells no size.
        content += file.readAll();
    }
    // readAll() returns no failure of its own, so the file's error state is asked as well. By now
    // content may hold a part of the file: callers must go by the return value.
    if (got < 0 || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    return true;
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
