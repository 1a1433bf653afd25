#include <input_file_t.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTemporaryDir>
#include <QTest>

using lockhost::input_file_t;
using position_t = std::pair<qsizetype, qsizetype>;

Q_DECLARE_METATYPE(position_t)

namespace {

// Counted from the start each time: slow, plainly right.
position_t counted(const QByteArray &content, qsizetype offset)
{
    offset = qBound(qsizetype(0), offset, content.size());
    const QByteArray before = content.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    return {before.count('\n') + 1, QString::fromUtf8(before.mid(lineStart)).size() + 1};
}

// An installation-like text of many lines, some with characters beyond ASCII
// and beyond the BMP, so that columns count characters, not bytes.
QByteArray largeFile(int lines)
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

} // namespace

class tst_input_file_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lineColumn_data();
    void lineColumn();
    void manyWarningsInOrder();
    void contentsTakeTurns();
    void readsWholeFile_data();
    void readsWholeFile();
    void readsFileThatTellsNoSize();
};

void tst_input_file_t::lineColumn_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qsizetype>("offset");
    QTest::addColumn<position_t>("expected");

    const QByteArray large = largeFile(200000);
    const qsizetype deep = large.lastIndexOf("\"value\"", large.size() - 100);
    QTest::newRow("deep in a large file") << large << deep << counted(large, deep);
    const qsizetype afterWide = large.indexOf("\"value\"", large.indexOf("\xf0\x9f\x8c\xac", large.size() / 2));
    QTest::newRow("after characters beyond the BMP") << large << afterWide << counted(large, afterWide);
    QTest::newRow("start") << QByteArray("{\n}\n") << qsizetype(0) << position_t{1, 1};
    QTest::newRow("on a newline") << QByteArray("ab\ncd") << qsizetype(2) << position_t{1, 3};
    QTest::newRow("just after a newline") << QByteArray("ab\ncd") << qsizetype(3) << position_t{2, 1};
    QTest::newRow("the end") << QByteArray("ab\ncd") << qsizetype(5) << position_t{2, 3};
    QTest::newRow("beyond the end") << QByteArray("ab\ncd") << qsizetype(99) << position_t{2, 3};
    QTest::newRow("before the start") << QByteArray("ab\ncd") << qsizetype(-4) << position_t{1, 1};
    QTest::newRow("empty") << QByteArray() << qsizetype(0) << position_t{1, 1};
}

void tst_input_file_t::lineColumn()
{
    QFETCH(QByteArray, content);
    QFETCH(qsizetype, offset);
    QFETCH(position_t, expected);
    QCOMPARE(input_file_t::lineColumn(content, offset), expected);
    QCOMPARE(input_file_t::position(QStringLiteral("f.json"), content, offset),
             QStringLiteral("f.json:%1:%2: ").arg(expected.first).arg(expected.second));
}

// Warnings come in file order, several on one line, now and then one further back.
void tst_input_file_t::manyWarningsInOrder()
{
    const QByteArray minified = QByteArray(largeFile(3000)).replace('\n', ' ');
    const QByteArray large = largeFile(3000);
    for (const QByteArray &content : {minified, large}) {
        QList<qsizetype> offsets;
        for (qsizetype at = content.indexOf("\"id\""); at >= 0; at = content.indexOf("\"id\"", at + 1))
            offsets.append(at);
        offsets.insert(offsets.size() / 2, offsets.at(offsets.size() / 4));
        for (const qsizetype offset : std::as_const(offsets))
            QCOMPARE(input_file_t::lineColumn(content, offset), counted(content, offset));
    }
}

void tst_input_file_t::contentsTakeTurns()
{
    const QByteArray first = largeFile(50);
    QByteArray second = first;
    second.replace("item", "x");
    for (int round = 0; round < 3; ++round) {
        for (const QByteArray &content : {first, second}) {
            const qsizetype offset = content.indexOf("\"value\"", content.size() / 3);
            QCOMPARE(input_file_t::lineColumn(content, offset), counted(content, offset));
        }
    }
}

void tst_input_file_t::readsWholeFile_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one line") << QByteArray("{\"items\":[]}\n");
    QTest::newRow("beyond one read buffer, with NUL bytes") << QByteArray(300000, '\0') + largeFile(2000);
}

void tst_input_file_t::readsWholeFile()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("installation.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();

    QByteArray read("stale");
    QString error;
    QVERIFY2(input_file_t::read(path, read, error), qPrintable(error));
    QCOMPARE(read, content);
}

void tst_input_file_t::readsFileThatTellsNoSize()
{
    // Files of /proc are regular and tell a size of 0, yet have content.
    const QString path = QStringLiteral("/proc/self/status");
    if (!QFile::exists(path) || QFileInfo(path).size() != 0)
        QSKIP("no /proc file of size 0 here");
    QByteArray read;
    QString error;
    QVERIFY2(input_file_t::read(path, read, error), qPrintable(error));
    QVERIFY2(read.startsWith("Name:"), read.left(40).constData());
}

QTEST_GUILESS_MAIN(tst_input_file_t)
#include "tst_input_file_t.moc"
