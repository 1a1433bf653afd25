#include <classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <optional>
#include <thread>
#include <vector>

using utility::logs::classlogs;
using utility::logs::classlogs_config;
using utility::logs::LogLevel;

namespace {

const QString sourceFile = QStringLiteral("tests/host/logs/tst_classlogs");

void logRecord(const QString &message, unsigned int level = LogLevel::Info, unsigned int line = 7)
{
    if (classlogs *service = classlogs::getInstance())
        service->log_asynch(message, LogLevel(level), QStringLiteral("logRecord"), sourceFile, line);
}

// The messages of the records in a log text, in order.
QStringList messagesOf(const QByteArray &text)
{
    static const QRegularExpression record(QStringLiteral("^\\S+ \\S+ [A-Z]+ (.*) \\[\\S+ \\S+:\\d+\\]$"));
    QStringList result;
    for (const QByteArray &line : text.split('\n')) {
        const QRegularExpressionMatch match = record.match(QString::fromUtf8(line));
        if (match.hasMatch())
            result.append(match.captured(1));
    }
    return result;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

classlogs_config fileOnly(const QString &path, unsigned int level = 6)
{
    classlogs_config config;
    config.toStderr = false;
    config.filePath = path;
    config.levelFile = level;
    return config;
}

// The test executable re-run as a child: it logs as the environment says, then ends through exit().
[[noreturn]] void runChild()
{
    const QByteArray mode = qgetenv("LOGS_CHILD_MODE");
    classlogs_config config;
    config.filePath = qEnvironmentVariable("LOGS_CHILD_FILE");
    config.toStderr = qEnvironmentVariableIsSet("LOGS_CHILD_STDERR");
    config.levelStderr = qEnvironmentVariableIntValue("LOGS_CHILD_STDERR");
    config.levelFile = qEnvironmentVariableIntValue("LOGS_CHILD_FILELEVEL");
    classlogs::createInstance(config);
    if (mode == "levels") {
        for (unsigned int level = 0; level <= 6; ++level)
            logRecord(QStringLiteral("record %1").arg(level), level);
        std::exit(0);
    }
    const int count = qEnvironmentVariableIntValue("LOGS_CHILD_COUNT");
    auto logMany = [count] {
        for (int i = 0; i < count; ++i)
            logRecord(QStringLiteral("record %1").arg(i));
    };
    if (mode == "exit-thread") {
        std::thread worker(logMany);
        worker.join();
    } else {
        logMany();
    }
    std::exit(3);
}

struct childResult
{
    int exitCode = -1;
    QByteArray stderrText;
};

// posix_spawn rather than QProcess: QProcess starts children in a way that leaves
// ThreadSanitizer's runtime in the parent believing it forked, so the next thread dies.
childResult runSelf(const QMap<QString, QString> &variables, const QString &stderrPath)
{
    QList<QByteArray> environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        if (!variables.contains(key))
            environment.append((key + QLatin1Char('=') + system.value(key)).toLocal8Bit());
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
        environment.append((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    QByteArray errorFile = stderrPath.toLocal8Bit();
    char *argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    childResult result;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return result;
    result.exitCode = WEXITSTATUS(status);
    result.stderrText = readAll(stderrPath);
    return result;
}

} // namespace

class tst_classlogs : public QObject
{
    Q_OBJECT
public:
    tst_classlogs()
    {
        if (qEnvironmentVariableIsSet("LOGS_CHILD_MODE"))
            runChild();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }
    void nullBeforeCreation();
    void thresholdsPerDestination_data();
    void thresholdsPerDestination();
    void unopenableFileIsReported();
    void recordText();
    void flushWaitsForEarlierRecords();
    void thresholdChangeAppliesToLaterRecords();
    void reconfigureKeepsEarlierRecordsInOldFile();
    void recordsFromManyThreads();
    void exitWritesEveryRecord_data();
    void exitWritesEveryRecord();
    void rotation();
    void destroyWritesQueuedRecords();

private:
    std::optional<QTemporaryDir> m_dir;
};

void tst_classlogs::nullBeforeCreation()
{
    QCOMPARE(classlogs::getInstance(), nullptr);
    logRecord(QStringLiteral("dropped"));
}

void tst_classlogs::thresholdsPerDestination_data()
{
    QTest::addColumn<QString>("stderrLevel"); // empty: no stderr
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<int>("fileLevel");
    QTest::addColumn<QStringList>("onStderr");
    QTest::addColumn<QStringList>("inFile");

    const auto upTo = [](int level) {
        QStringList records;
        for (int i = 0; i <= level; ++i)
            records.append(QStringLiteral("record %1").arg(i));
        return records;
    };
    QTest::newRow("stderr above file") << "4" << true << 2 << upTo(4) << upTo(2);
    QTest::newRow("file above stderr") << "1" << true << 6 << upTo(1) << upTo(6);
    QTest::newRow("stderr only") << "3" << false << 6 << upTo(3) << QStringList();
    QTest::newRow("file only") << QString() << true << 5 << QStringList() << upTo(5);
    QTest::newRow("level 0 keeps only the gravest") << "0" << true << 0 << upTo(0) << upTo(0);
}

void tst_classlogs::thresholdsPerDestination()
{
    QFETCH(QString, stderrLevel);
    QFETCH(bool, withFile);
    QFETCH(int, fileLevel);
    QFETCH(QStringList, onStderr);
    QFETCH(QStringList, inFile);

    const QString path = m_dir->filePath(QStringLiteral("levels-%1.log").arg(QTest::currentDataTag()));
    QMap<QString, QString> variables{{QStringLiteral("LOGS_CHILD_MODE"), QStringLiteral("levels")},
                                     {QStringLiteral("LOGS_CHILD_FILELEVEL"), QString::number(fileLevel)}};
    if (!stderrLevel.isEmpty())
        variables.insert(QStringLiteral("LOGS_CHILD_STDERR"), stderrLevel);
    if (withFile)
        variables.insert(QStringLiteral("LOGS_CHILD_FILE"), path);

    const childResult child = runSelf(variables, path + QStringLiteral(".stderr"));
    QCOMPARE(child.exitCode, 0);
    QCOMPARE(messagesOf(child.stderrText), onStderr);
    QCOMPARE(messagesOf(readAll(path)), inFile);
    QCOMPARE(QFile::exists(path), withFile);
}

void tst_classlogs::unopenableFileIsReported()
{
    const QString blocker = m_dir->filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString path = blocker + QStringLiteral("/service.log");

    const childResult child = runSelf({{QStringLiteral("LOGS_CHILD_MODE"), QStringLiteral("levels")},
                                       {QStringLiteral("LOGS_CHILD_STDERR"), QStringLiteral("2")},
                                       {QStringLiteral("LOGS_CHILD_FILELEVEL"), QStringLiteral("6")},
                                       {QStringLiteral("LOGS_CHILD_FILE"), path}},
                                      m_dir->filePath(QStringLiteral("unopenable.stderr")));
    QCOMPARE(child.exitCode, 0);
    QVERIFY2(child.stderrText.contains("cannot open log file " + path.toLocal8Bit()), child.stderrText.constData());
    QCOMPARE(messagesOf(child.stderrText),
             QStringList({QStringLiteral("record 0"), QStringLiteral("record 1"), QStringLiteral("record 2")}));
}

void tst_classlogs::recordText()
{
    const QString path = m_dir->filePath(QStringLiteral("text.log"));
    classlogs *service = classlogs::createInstance(fileOnly(path));
    QVERIFY(service);
    QCOMPARE(classlogs::getInstance(), service);

    // Percent signs and digits, as in encoded URLs or unfilled placeholders, stay as they are.
    const QString message = QStringLiteral("GET /a%2Fb?q=%1 100%");
    service->log_asynch(message, LogLevel::Error, QStringLiteral("readFromFile"),
                        QStringLiteral("server/utility/utility_t"), 42);
    service->flush();

    const QList<QByteArray> lines = readAll(path).split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().endsWith(" ERROR " + message.toUtf8() + " [readFromFile server/utility/utility_t:42]"),
             lines.first().constData());
}

void tst_classlogs::flushWaitsForEarlierRecords()
{
    const QString path = m_dir->filePath(QStringLiteral("flush.log"));
    classlogs *service = classlogs::createInstance(fileOnly(path));
    QStringList expected;
    for (int i = 0; i < 5000; ++i) {
        expected.append(QStringLiteral("flush %1").arg(i));
        logRecord(expected.last());
    }
    service->flush();
    QCOMPARE(messagesOf(readAll(path)), expected);
}

void tst_classlogs::thresholdChangeAppliesToLaterRecords()
{
    const QString path = m_dir->filePath(QStringLiteral("setlevels.log"));
    classlogs *service = classlogs::createInstance(fileOnly(path, 6));
    QVERIFY(service->accepts(LogLevel::Trace));

    service->setLevels(0, 2);
    QVERIFY(service->accepts(LogLevel::Error));
    QVERIFY(!service->accepts(LogLevel::Warning));
    logRecord(QStringLiteral("kept"), LogLevel::Error);
    logRecord(QStringLiteral("dropped"), LogLevel::Warning);
    logRecord(QStringLiteral("dropped too"), LogLevel::Trace);
    service->flush();
    QCOMPARE(messagesOf(readAll(path)), QStringList{QStringLiteral("kept")});
    service->setLevels(0, 6);
}

void tst_classlogs::reconfigureKeepsEarlierRecordsInOldFile()
{
    const QString first = m_dir->filePath(QStringLiteral("first.log"));
    const QString second = m_dir->filePath(QStringLiteral("second.log"));
    classlogs *service = classlogs::createInstance(fileOnly(first));
    QStringList before;
    for (int i = 0; i < 2000; ++i) {
        before.append(QStringLiteral("before %1").arg(i));
        logRecord(before.last());
    }
    QCOMPARE(classlogs::createInstance(fileOnly(second)), service);
    logRecord(QStringLiteral("after"));
    service->flush();
    QCOMPARE(messagesOf(readAll(first)), before);
    QCOMPARE(messagesOf(readAll(second)), QStringList{QStringLiteral("after")});
}

void tst_classlogs::recordsFromManyThreads()
{
    const QString path = m_dir->filePath(QStringLiteral("threads.log"));
    classlogs *service = classlogs::createInstance(fileOnly(path));
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                logRecord(QStringLiteral("thread %1 record %2").arg(t).arg(i));
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    service->flush();

    const QStringList messages = messagesOf(readAll(path));
    QCOMPARE(messages.size(), threads * perThread);
    QList<int> next(threads, 0);
    static const QRegularExpression shape(QStringLiteral("^thread (\\d+) record (\\d+)$"));
    for (const QString &message : messages) {
        const QRegularExpressionMatch match = shape.match(message);
        QVERIFY2(match.hasMatch(), qPrintable(message));
        const int t = match.captured(1).toInt();
        // Each thread's records arrive once each and in the order it handed them over.
        QCOMPARE(match.captured(2).toInt(), next[t]);
        ++next[t];
    }
}

void tst_classlogs::exitWritesEveryRecord_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("main thread") << "exit";
    QTest::newRow("worker thread") << "exit-thread";
}

void tst_classlogs::exitWritesEveryRecord()
{
    QFETCH(QString, mode);
    constexpr int count = 20000;
    const QString path = m_dir->filePath(QStringLiteral("exit-%1.log").arg(mode));
    const childResult child = runSelf({{QStringLiteral("LOGS_CHILD_MODE"), mode},
                                       {QStringLiteral("LOGS_CHILD_FILE"), path},
                                       {QStringLiteral("LOGS_CHILD_FILELEVEL"), QStringLiteral("6")},
                                       {QStringLiteral("LOGS_CHILD_COUNT"), QString::number(count)}},
                                      path + QStringLiteral(".stderr"));
    QCOMPARE(child.exitCode, 3);
    const QStringList messages = messagesOf(readAll(path));
    QCOMPARE(messages.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(messages.at(i), QStringLiteral("record %1").arg(i));
}

void tst_classlogs::rotation()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("service.log"));
    classlogs_config config = fileOnly(path);
    config.maxFileSizeMB = 1;
    config.maxFiles = 2;
    classlogs *service = classlogs::createInstance(config);

    const QString padding(1000, QLatin1Char('x'));
    constexpr int count = 4000; // about four times the size limit
    for (int i = 0; i < count; ++i)
        logRecord(QStringLiteral("rotate %1 %2").arg(i).arg(padding));
    service->flush();

    QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files, QStringList({QStringLiteral("service.1.log"), QStringLiteral("service.2.log"),
                                 QStringLiteral("service.log")}));
    QStringList kept;
    for (const QString &name : {QStringLiteral("service.2.log"), QStringLiteral("service.1.log"), QStringLiteral("service.log")}) {
        const QString file = dir.filePath(name);
        QVERIFY2(QFileInfo(file).size() <= 1024 * 1024, qPrintable(name));
        kept += messagesOf(readAll(file));
    }
    // The files hold the newest records, without gap, up to the last one.
    QVERIFY(!kept.isEmpty());
    const int first = kept.first().section(QLatin1Char(' '), 1, 1).toInt();
    QVERIFY(first > 0);
    QCOMPARE(kept.size(), count - first);
    for (int i = 0; i < kept.size(); ++i)
        QCOMPARE(kept.at(i).section(QLatin1Char(' '), 1, 1).toInt(), first + i);
}

void tst_classlogs::destroyWritesQueuedRecords()
{
    const QString path = m_dir->filePath(QStringLiteral("destroy.log"));
    classlogs::createInstance(fileOnly(path));
    QStringList expected;
    for (int i = 0; i < 3000; ++i) {
        expected.append(QStringLiteral("destroy %1").arg(i));
        logRecord(expected.last());
    }
    classlogs::destroyInstance();
    QCOMPARE(classlogs::getInstance(), nullptr);
    QCOMPARE(messagesOf(readAll(path)), expected);
    logRecord(QStringLiteral("no service"));

    QVERIFY(classlogs::createInstance(fileOnly(path)));
    classlogs::destroyInstance();
}

QTEST_GUILESS_MAIN(tst_classlogs)
#include "tst_classlogs.moc"
