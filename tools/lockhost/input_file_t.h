#ifndef LOCKHOST_INPUT_FILE_T_H
#define LOCKHOST_INPUT_FILE_T_H

#include <QByteArray>
#include <QString>

QT_BEGIN_NAMESPACE
class QFile;
struct QJsonParseError;
QT_END_NAMESPACE

namespace lockhost {

class text_lines_t;

// The checks and messages shared by the files lockhost reads: only regular
// files are read (a FIFO or a device could block the run for ever, or never
// end), the check is made on the descriptor that is then read, so nothing can
// be put in the file's place in between, and a message names the file, and
// for JSON the line and column.
class input_file_t
{
public:
    // No limit but the file's own size.
    static constexpr qint64 kNoLimit = -1;
    // An ETS group-address export: the largest projects' exports are a few MiB.
    static constexpr qint64 kEtsExportLimit = 64 * 1024 * 1024;
    // A token or credentials file: one or two short lines.
    static constexpr qint64 kSecretLimit = 4 * 1024;
    // A CA certificate bundle: the system's whole bundle is some 200 KiB.
    static constexpr qint64 kCertificatesLimit = 16 * 1024 * 1024;

    // Opens a regular file for reading into file; false with "FILE: reason" in error. The open does not wait
    // for a FIFO's writer. mode, when given, receives the file's mode bits, read from the same descriptor.
    static bool open(const QString &path, QFile &file, QString &error, uint *mode = nullptr);
    // Reads a regular file whole, at most limit bytes (a larger file is refused, having been read no further
    // than the limit); false with "FILE: reason" in error.
    static bool read(const QString &path, QByteArray &content, QString &error, qint64 limit = kNoLimit,
                     uint *mode = nullptr);
    // "64 MiB", "4 KiB": a limit as the messages and the manual give it.
    static QString sizeText(qint64 bytes);
    // "FILE:LINE:COLUMN: " for a byte offset into the text of lines.
    static QString position(const QString &path, const text_lines_t &lines, qsizetype offset);
    // "FILE:LINE:COLUMN: malformed JSON: reason".
    static QString jsonError(const QString &path, const QByteArray &content, const QJsonParseError &error);
};

} // namespace lockhost

#endif
