// Every writer on a full disk: it reports the failure, leaves the old file
// byte for byte (or no file where there was none) and no temporary file.
// Runs through tests/mountns/run.sh, as root of a user namespace that may
// mount a small tmpfs of its own.
#include "atomic_file_t.h"
#include "config_service_t.h"
#include "http_t.h"
#include "lockhost_run.h"

#include <utility_t.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using utility::utility_t;

namespace {

// QFileDevice buffers writes up to this size; below it the failure shows only at the flush.
constexpr int kBufferSize = 16 * 1024;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QJsonObject objectOfSize(int bytes) { return QJsonObject{{QStringLiteral("text"), QString(bytes, QLatin1Char('x'))}}; }

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

class tst_full_disk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void writerOnFullDisk_data();
    void writerOnFullDisk();
    void configServiceOnFullDisk_data();
    void configServiceOnFullDisk();
    void importOnFullDisk_data();
    void importOnFullDisk();
    void configCopyOnFullDisk();
    void folderWithoutFreeInode();

private:
    // Mounts a tmpfs with @p options on a fresh folder.
    bool mount(const QByteArray &options);
    // Takes what is left of the tmpfs with one file.
    bool fill();
    QStringList entries() const
    {
        return QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    bool m_mounted = false;
};

void tst_full_disk::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("LOCK_TEST_MOUNTNS"))
        QSKIP("mounts a tmpfs of its own: run it through tests/mountns/run.sh");
}

void tst_full_disk::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_folder = m_dir->filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(m_folder));
}

void tst_full_disk::cleanup()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    m_mounted = false;
    m_dir.reset();
}

bool tst_full_disk::mount(const QByteArray &options)
{
    if (::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", 0, options.constData()) != 0) {
        qWarning("mount: %s", std::strerror(errno));
        return false;
    }
    m_mounted = true;
    return true;
}

bool tst_full_disk::fill()
{
    const int fd = ::open(QFile::encodeName(m_folder + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray chunk(4096, 'f');
    int written = 0;
    // Down to single bytes, so that not even part of a page is left.
    for (qsizetype size = chunk.size(); size > 0; size /= 2)
        while (::write(fd, chunk.constData(), size_t(size)) == size)
            ++written;
    const int code = errno;
    ::close(fd);
    if (code != ENOSPC)
        qWarning("filling: %s", std::strerror(code));
    return code == ENOSPC && written > 0;
}

void tst_full_disk::writerOnFullDisk_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("old");

    QTest::newRow("below the buffer, old file") << 100 << true;
    QTest::newRow("below the buffer, no file") << 100 << false;
    QTest::newRow("above the buffer, old file") << 4 * kBufferSize << true;
    QTest::newRow("above the buffer, no file") << 4 * kBufferSize << false;
}

void tst_full_disk::writerOnFullDisk()
{
    QFETCH(int, size);
    QFETCH(bool, old);

    QVERIFY(mount("size=1m"));
    const QString path = m_folder + QStringLiteral("/comunication.json");
    const QByteArray before = QJsonDocument(objectOfSize(2000)).toJson();
    if (old)
        QVERIFY(writeBytes(path, before));
    QVERIFY(fill());
    const QStringList present = entries();

    QString error;
    QVERIFY(!utility_t::writeToFile(path, objectOfSize(size), {}, error));
    QVERIFY2(error.contains(path), qPrintable(error));
    QVERIFY(!utility_t::writeToFile(path, objectOfSize(size), {}));

    QString direct;
    QVERIFY(!files::atomic_file_t::write(path, QByteArray(size, 'y'), {}, direct));
    QVERIFY2(direct.contains(path), qPrintable(direct));

    QCOMPARE(entries(), present);
    if (old)
        QCOMPARE(readAll(path), before);
    else
        QVERIFY(!QFile::exists(path));
}

void tst_full_disk::configServiceOnFullDisk_data()
{
    QTest::addColumn<int>("size");

    QTest::newRow("below the buffer") << 100;
    QTest::newRow("above the buffer") << 4 * kBufferSize;
}

void tst_full_disk::configServiceOnFullDisk()
{
    QFETCH(int, size);

    QVERIFY(mount("size=1m"));
    const QString path = m_folder + QStringLiteral("/config.json");
    const QByteArray before = QJsonDocument(QJsonObject{{QStringLiteral("installation"),
                                                         QJsonObject{{QStringLiteral("installation_id"), "id-1"}}}})
                                  .toJson();
    QVERIFY(writeBytes(path, before));
    config_service_t service(path);
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    QVERIFY(fill());
    const QStringList present = entries();

    http_t http(service.url(), false, nullptr);
    const httpresponse_t response =
        http.put(QStringLiteral("installation/installation_id"), QJsonValue(QString(size, QLatin1Char('z'))));
    QCOMPARE(response.getStatus(), 500);
    QVERIFY(response.getData().toObject().value(QStringLiteral("error")).toString().contains(path));
    service.stop();

    QCOMPARE(entries(), present);
    QCOMPARE(readAll(path), before);
}

void tst_full_disk::importOnFullDisk_data()
{
    QTest::addColumn<bool>("old");

    QTest::newRow("old file") << true;
    QTest::newRow("no file") << false;
}

// lockhost import -o: exit 4 naming the file, whose old bytes stay.
void tst_full_disk::importOnFullDisk()
{
    QFETCH(bool, old);

    QVERIFY(mount("size=1m"));
    const QString installation = QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json");
    const QString path = m_folder + QStringLiteral("/installation.json");
    const QByteArray before = readAll(installation);
    if (old)
        QVERIFY(writeBytes(path, before));
    QVERIFY(fill());
    const QStringList present = entries();

    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("import"), QStringLiteral("--installation"), installation,
                             QStringLiteral(LOCK_EXAMPLES_DIR "/ets-export.csv"), QStringLiteral("-o"), path});
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.err.contains(path.toUtf8()) && run.err.contains(std::strerror(ENOSPC)), run.err.constData());

    QCOMPARE(entries(), present);
    if (old)
        QCOMPARE(readAll(path), before);
    else
        QVERIFY(!QFile::exists(path));
}

// The run's copy of the configuration, served when no service answers, in a
// temporary folder on the full disk: exit 2 naming the copy, and the folder gone.
void tst_full_disk::configCopyOnFullDisk()
{
    QVERIFY(mount("size=1m"));
    QVERIFY(fill());
    const QStringList present = entries();

    const QByteArray temporary = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(m_folder));
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json"),
                             QStringLiteral("--config"), QStringLiteral(LOCK_EXAMPLES_DIR "/configuration.json")},
                            QByteArray(), 30000, true);
    qputenv("TMPDIR", temporary);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("configuration.json") && run.err.contains(std::strerror(ENOSPC)), run.err.constData());
    QCOMPARE(entries(), present);
}

// A folder where no file can be made at all: the write names the folder, and
// the old file is not rewritten in place.
void tst_full_disk::folderWithoutFreeInode()
{
    QVERIFY(mount("size=1m,nr_inodes=2"));
    const QString path = m_folder + QStringLiteral("/comunication.json");
    const QByteArray before = QJsonDocument(objectOfSize(100)).toJson();
    QVERIFY(writeBytes(path, before));
    QVERIFY2(!writeBytes(m_folder + QStringLiteral("/another"), "x"), "the tmpfs still has a free inode");
    QFile::remove(m_folder + QStringLiteral("/another"));

    QString error;
    QVERIFY(!utility_t::writeToFile(path, objectOfSize(10), {}, error));
    QVERIFY2(error.contains(QStringLiteral("folder \"%1\"").arg(m_folder)), qPrintable(error));
    QCOMPARE(readAll(path), before);
    QCOMPARE(entries(), QStringList{QStringLiteral("comunication.json")});
}

QTEST_GUILESS_MAIN(tst_full_disk)
#include "tst_full_disk.moc"
