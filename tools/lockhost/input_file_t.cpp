#include "input_file_t.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>
#include <QList>

#include <algorithm>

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
    // Read into a buffer of the file's size: readAll() alone grows its buffer to the next power of two.
    content = QByteArray(file.size(), Qt::Uninitialized);
    const qint64 got = file.read(content.data(), content.size());
    if (got >= 0) {
        content.resize(got);
        // What the size did not tell: a file that grew since, or one that tells no size.
        content += file.readAll();
    }
    if (got < 0 || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

namespace {

// The line starts of the content asked about last, and the last position
// found in it: a file's warnings all ask of one content, mostly in ascending
// order, and counting from the start for each made many warnings quadratic
// (also on one long line, as in a minified file).
struct line_index_t
{
    // Held, so that its bytes cannot be freed and another content take their place.
    QByteArray content;
    QList<qsizetype> starts;
    qsizetype lastOffset = -1;
    qsizetype lastLine = 0;
    qsizetype lastColumn = 0;

    void use(const QByteArray &text)
    {
        if (!starts.isEmpty() && content.constData() == text.constData() && content.size() == text.size())
            return;
        content = text;
        starts = {0};
        for (qsizetype at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1))
            starts.append(at + 1);
        lastOffset = -1;
        lastLine = 0;
    }

    std::pair<qsizetype, qsizetype> find(qsizetype offset)
    {
        const qsizetype line = std::upper_bound(starts.cbegin(), starts.cend(), offset) - starts.cbegin();
        const qsizetype lineStart = starts.at(line - 1);
        // Columns count characters: only the bytes since the last position need decoding.
        const qsizetype from =
            line == lastLine && lastOffset >= lineStart && offset >= lastOffset ? lastOffset : lineStart;
        const qsizetype base = from == lineStart ? 0 : lastColumn - 1;
        const qsizetype column = base + QString::fromUtf8(content.constData() + from, offset - from).size() + 1;
        lastOffset = offset;
        lastLine = line;
        lastColumn = column;
        return {line, column};
    }
};

} // namespace

std::pair<qsizetype, qsizetype> input_file_t::lineColumn(const QByteArray &content, qsizetype offset)
{
    thread_local line_index_t index;
    index.use(content);
    return index.find(qBound(qsizetype(0), offset, content.size()));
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
