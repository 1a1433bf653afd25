#ifndef LOCKHOST_INPUT_FILE_T_H
#define LOCKHOST_INPUT_FILE_T_H

#include <QByteArray>
#include <QString>

QT_BEGIN_NAMESPACE
struct QJsonParseError;
QT_END_NAMESPACE

namespace lockhost {

class text_lines_t;

// The checks and messages shared by the files lockhost reads: only regular
// files are read (a FIFO or a device could block the run for ever), and a
// message names the file, and for JSON the line and column.
class input_file_t
{
public:
    // False with "FILE: reason" in error when the path names no regular file.
    static bool checkRegular(const QString &path, QString &error);
    // Reads a regular file whole; false with "FILE: reason" in error.
    static bool read(const QString &path, QByteArray &content, QString &error);
    // "FILE:LINE:COLUMN: " for a byte offset into the text of lines.
    static QString position(const QString &path, const text_lines_t &lines, qsizetype offset);
    // "FILE:LINE:COLUMN: malformed JSON: reason".
    static QString jsonError(const QString &path, const QByteArray &content, const QJsonParseError &error);
};

} // namespace lockhost

#endif
