#ifndef LOCKHOST_TEXT_LINES_T_H
#define LOCKHOST_TEXT_LINES_T_H

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <utility>

namespace lockhost {

// Where the byte offsets of a text lie, as line and column, after the text is
// gone: built in one pass, it keeps the line starts and the text's runs of
// non-ASCII bytes (the only bytes where a column is not one byte), so that a
// large file's warnings can be placed once its text is freed. Each answer
// takes logarithmic time, in any order.
class text_lines_t
{
public:
    // The lines of an empty text.
    text_lines_t();
    explicit text_lines_t(QByteArrayView text);

    // The line and column of a byte offset, counting from 1; columns count
    // characters (UTF-16 units) as QString::fromUtf8() of the line's bytes
    // before the offset. Offsets outside the text are taken as its ends.
    std::pair<qsizetype, qsizetype> lineColumn(qsizetype offset) const;

private:
    // A run of bytes of 0x80 and above; a line of ASCII has none.
    struct run_t
    {
        qsizetype offset = 0;
        // Where its bytes start in m_runBytes.
        qsizetype bytesAt = 0;
        // Bytes less characters in the runs before it.
        qsizetype excessBefore = 0;
    };

    // Adds the runs of the bytes from..to of the text at begin; returns the excess after them.
    qsizetype addRuns(const char *begin, const char *from, const char *to, qsizetype excessSoFar);
    QByteArrayView runBytes(qsizetype run) const;

    qsizetype m_size = 0;
    QList<qsizetype> m_lineStarts;
    QList<run_t> m_runs;
    QByteArray m_runBytes;
};

} // namespace lockhost

#endif
