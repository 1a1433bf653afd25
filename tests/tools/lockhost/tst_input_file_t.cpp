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
};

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
