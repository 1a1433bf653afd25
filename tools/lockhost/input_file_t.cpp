#include "input_file_t.h"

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
    content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

std::pair<qsizetype, qsizetype> input_file_t::lineColumn(const QByteArray &content, qsizetype offset)
{
    offset = qBound(qsizetype(0), offset, content.size());
    const QByteArrayView before(content.constData(), offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    return {before.count('\n') + 1, QString::fromUtf8(before.sliced(lineStart)).size() + 1};
}

QString input_file_t::position(const QString &path, const QByteArray &content, qsizetype offset)
{
    const auto [line, column] = lineColumn(content, offset);
    return QStringLiteral("%1:%2:%3: ").arg(path).arg(line).arg(column);
}

QString input_file_t::jsonError(const QString &path, const QByteArray &content, const QJsonParseError &error)
{
    return position(path, content, error.offset) + QStringLiteral("malformed JSON: ") + error.errorString();
}

} // namespace lockhost
