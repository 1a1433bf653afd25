#include "input_file_t.h"
#include "text_lines_t.h"
#include "text_positions.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QTest>

using lockhost::input_file_t;
using lockhost::text_lines_t;
using position_t = std::pair<qsizetype, qsizetype>;

Q_DECLARE_METATYPE(position_t)

using text_positions::counted;
using text_positions::largeFile;

namespace {

// Bytes of every kind, invalid UTF-8 among them, with newlines between.
QByteArray mixedBytes(quint32 seed, int size)
{
    // Pieces are joined at random, so a cut character may be completed by the piece after it:
    // "\xe2\x82" followed by "\x80" is valid again.
    static const QByteArray pieces[] = {"a",    "\n",       "\"",   "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x8c\xac",
                                        "\xc3", "\xe2\x82", "\x80", "\xff",     "\xed\xa0\x80", "\r\n"};
    // A fixed seed gives the same bytes in every run, so a failing row can be repeated.
    QRandomGenerator random(seed);
    QByteArray text;
    // The last piece may overshoot: with size 400, a four-byte piece added at 399 gives 403 bytes.
    while (text.size() < size)
        text += pieces[random.bounded(int(std::size(pieces)))];
    return text;
}

} // namespace

class tst_text_lines_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lineColumn_data();
    void lineColumn();
    void everyOffset_data();
    void everyOffset();
    void manyWarningsInAnyOrder();
};

void tst_text_lines_t::lineColumn_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qsizetype>("offset");
    QTest::addColumn<position_t>("expected");

    const QByteArray large = largeFile(200000);
    // Searches backwards from 100 bytes before the end, so nearly the whole text lies before the
    // offset.
    const qsizetype deep = large.lastIndexOf("\"value\"", large.size() - 100);
    QTest::newRow("deep in a large file") << large << deep << counted(large, deep);
    // The inner search finds a four-byte character in the second half, the outer one the next
    // "value" behind it.
    const qsizetype afterWide = large.indexOf("\"value\"", large.indexOf("\xf0\x9f\x8c\xac", large.size() / 2));
    QTest::newRow("after characters beyond the BMP") << large << afterWide << counted(large, afterWide);
    QTest::newRow("start") << QByteArray("{\n}\n") << qsizetype(0) << position_t{1, 1};
    // A newline belongs to the line it ends: a and b take columns 1 and 2, the newline column 3.
    QTest::newRow("on a newline") << QByteArray("ab\ncd") << qsizetype(2) << position_t{1, 3};
    QTest::newRow("just after a newline") << QByteArray("ab\ncd") << qsizetype(3) << position_t{2, 1};
    QTest::newRow("the end") << QByteArray("ab\ncd") << qsizetype(5) << position_t{2, 3};
    // Offsets outside the text are pulled to its nearest end, so 99 answers like 5, and -4 in the
    // next row like 0.
    QTest::newRow("beyond the end") << QByteArray("ab\ncd") << qsizetype(99) << position_t{2, 3};
    QTest::newRow("before the start") << QByteArray("ab\ncd") << qsizetype(-4) << position_t{1, 1};
    QTest::newRow("empty") << QByteArray() << qsizetype(0) << position_t{1, 1};
    QTest::newRow("after a byte order mark") << QByteArray("\xef\xbb\xbf{}") << qsizetype(3) << position_t{1, 1};
    QTest::newRow("a byte order mark inside a line")
        << QByteArray("{\xef\xbb\xbf}") << qsizetype(4) << counted("{\xef\xbb\xbf}", 4);
    // The three-byte character begins at byte 1, so offset 3 is its last byte.
    QTest::newRow("inside a character") << QByteArray("a\xe2\x82\xac b") << qsizetype(3)
                                        << counted("a\xe2\x82\xac b", 3);
    // Two characters of two bytes stand before byte 7, so the column is 6 and not 8.
    QTest::newRow("second run of a line") << QByteArray("\xc3\xbc x \xc3\xbc y") << qsizetype(7) << position_t{1, 6};
}

void tst_text_lines_t::lineColumn()
{
    QFETCH(QByteArray, content);
    QFETCH(qsizetype, offset);
    QFETCH(position_t, expected);
    const text_lines_t lines(content);
    QCOMPARE(lines.lineColumn(offset), expected);
    QCOMPARE(input_file_t::position(QStringLiteral("f.json"), lines, offset),
             QStringLiteral("f.json:%1:%2: ").arg(expected.first).arg(expected.second));
}

// Against counting from the start, at every offset of texts with bytes of every kind.
void tst_text_lines_t::everyOffset_data()
{
    QTest::addColumn<QByteArray>("content");

    for (const quint32 seed : {1u, 2u, 3u, 4u})
        QTest::addRow("mixed bytes, seed %u", seed) << mixedBytes(seed, 400);
    // Without newlines the line stays 1 and the column has to carry the whole distance.
    QTest::newRow("one long line") << QByteArray(largeFile(40)).replace('\n', ' ');
    QTest::newRow("ends in a run") << QByteArray("ab\n\xc3\xbc\xc3");
}

void tst_text_lines_t::everyOffset()
{
    QFETCH(QByteArray, content);
    const text_lines_t lines(content);
    // The end offset is asked for too, one past the last byte.
    for (qsizetype offset = 0; offset <= content.size(); ++offset)
        QCOMPARE(lines.lineColumn(offset), counted(content, offset));
}

// Warnings come mostly in file order, several on one line, now and then one further back.
void tst_text_lines_t::manyWarningsInAnyOrder()
{
    const QByteArray minified = QByteArray(largeFile(3000)).replace('\n', ' ');
    const QByteArray large = largeFile(3000);
    for (const QByteArray &content : {minified, large}) {
        const text_lines_t lines(content);
        QList<qsizetype> offsets;
        for (qsizetype at = content.indexOf("\"id\""); at >= 0; at = content.indexOf("\"id\"", at + 1))
            offsets.append(at);
        // With 8 offsets, the one at index 2 is asked again at index 4, a step back in the middle;
        // the append below then jumps from the last offset to the first.
        offsets.insert(offsets.size() / 2, offsets.at(offsets.size() / 4));
        offsets.append(offsets.constFirst());
        for (const qsizetype offset : std::as_const(offsets))
            QCOMPARE(lines.lineColumn(offset), counted(content, offset));
    }
}

QTEST_GUILESS_MAIN(tst_text_lines_t)
#include "tst_text_lines_t.moc"
