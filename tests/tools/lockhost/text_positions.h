#ifndef TESTS_LOCKHOST_TEXT_POSITIONS_H
#define TESTS_LOCKHOST_TEXT_POSITIONS_H

#include <QByteArray>
#include <QString>

#include <utility>

// Texts and positions for the tests that place messages in a file's text.
namespace text_positions {

// Line and column of a byte offset, counted from the start each time: slow, plainly right.
inline std::pair<qsizetype, qsizetype> counted(const QByteArray &content, qsizetype offset)
{
    offset = qBound(qsizetype(0), offset, content.size());
    const QByteArray before = content.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    return {before.count('\n') + 1, QString::fromUtf8(before.mid(lineStart)).size() + 1};
}

// An installation-like text of many lines, some with characters beyond ASCII
// and beyond the BMP, so that columns count characters, not bytes.
inline QByteArray largeFile(int lines)
{
    QByteArray content;
    for (int i = 0; i < lines; ++i) {
        content += "    {\"id\": \"item" + QByteArray::number(i) + "\", ";
        if (i % 7 == 0)
            content += "\"name\": \"Fenster K\xc3\xbc"
                       "che \xf0\x9f\x8c\xac\", ";
        content += "\"value\": 0},\n";
    }
    return content;
}

} // namespace text_positions

#endif
