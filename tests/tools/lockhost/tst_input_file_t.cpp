#include "input_file_t.h"
#include "text_positions.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using lockhost::input_file_t;
using text_positions::largeFile;

class tst_input_file_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsWholeFile_data();
    void readsWholeFile();
    void readsFileThatTellsNoSize();
    void limit_data();
    void limit();
    void fileThatTellsNoSizeOverTheLimit();
};

void tst_input_file_t::readsWholeFile_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one line") << QByteArray("{\"items\":[]}\n");
    // The NUL bytes come first, so code that treats the content as a C string would lose
    // everything.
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
    // Closing flushes QFile's buffer; before that the content may not be in the file.
    file.close();

    // Old content must be replaced, which the empty row shows best.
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

void tst_input_file_t::limit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("fault");

    QTest::newRow("at the limit") << qint64(4096) << qint64(4096) << QString();
    QTest::newRow("one byte over") << qint64(4097) << qint64(4096) << QStringLiteral("larger than 4 KiB");
    QTest::newRow("empty, limit 0") << qint64(0) << qint64(0) << QString();
    QTest::newRow("one byte, limit 0") << qint64(1) << qint64(0) << QStringLiteral("larger than 0 bytes");
    QTest::newRow("a MiB over 64 MiB") << qint64(65 * 1024 * 1024) << qint64(64 * 1024 * 1024)
                                       << QStringLiteral("larger than 64 MiB");
}

void tst_input_file_t::limit()
{
    QFETCH(qint64, size);
    QFETCH(qint64, limit);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("input"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
    file.close();

    QByteArray read("stale");
    QString error;
    QCOMPARE(input_file_t::read(path, read, error, limit), fault.isEmpty());
    if (fault.isEmpty()) {
        QCOMPARE(read, QByteArray(size, '\0'));
    } else {
        QCOMPARE(error, QStringLiteral("%1: cannot be read: %2").arg(path, fault));
        QVERIFY(read.isEmpty());
    }
}

void tst_input_file_t::fileThatTellsNoSizeOverTheLimit()
{
    const QString path = QStringLiteral("/proc/self/status");
    if (!QFile::exists(path) || QFileInfo(path).size() != 0)
        QSKIP("no /proc file of size 0 here");
    QByteArray read;
    QString error;
    QVERIFY(!input_file_t::read(path, read, error, 16));
    QCOMPARE(error, path + QStringLiteral(": cannot be read: larger than 16 bytes"));
}

QTEST_GUILESS_MAIN(tst_input_file_t)
#include "tst_input_file_t.moc"
