/*
 * Tests the log service from outside: records go in through logRecord() or log_asynch(), and what
 * reaches a file, a sink or stderr is read back and compared. The service is one instance per
 * process and writes on its own time, so a test calls flush() or destroyInstance() before it looks
 * at the output. Tests of stderr and of process exit run this same executable again as a child,
 * steered by LOGS_CHILD_ variables. An instance made by one test may still be alive in the next,
 * which then reconfigures it through createInstance().
 */
#include <classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>
#include <QSemaphore>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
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

// Does nothing while no instance exists, which the tests before creation and after destruction
// rely on.
void logRecord(const QString &message, unsigned int level = LogLevel::Info, unsigned int line = 7)
{
    if (classlogs *service = classlogs::getInstance())
        service->log_asynch(message, LogLevel(level), QStringLiteral("logRecord"), sourceFile, line);
}

// The messages of the records in a log text, in order.
QStringList messagesOf(const QByteArray &text)
{
    // Two words of time stamp, the level in capitals, the message, then function, file and line in
    // brackets. Lines of another shape are skipped, so a plain notice on stderr does not count as
    // a record. The message group is greedy and may itself contain brackets.
    static const QRegularExpression record(QStringLiteral("^\\S+ \\S+ [A-Z]+ (.*) \\[\\S+ \\S+:\\d+\\]$"));
    QStringList result;
    for (const QByteArray &line : text.split('\n')) {
        const QRegularExpressionMatch match = record.match(QString::fromUtf8(line));
        if (match.hasMatch())
            result.append(match.captured(1));
    }
    return result;
}

// The message of a line as the service hands it to a sink: no time stamp in front.
QString messageOfSinkLine(const QByteArray &line)
{
    // A line that does not match gives an empty string rather than being skipped, so the result
    // keeps one entry per line.
    static const QRegularExpression record(QStringLiteral("^[A-Z]+ (.*) \\[\\S+ \\S+:\\d+\\]$"));
    return record.match(QString::fromUtf8(line)).captured(1);
}

// Sums N over the service's "producers waited N times" records.
quint64 reportedWaits(const QStringList &messages)
{
    static const QRegularExpression report(
        QStringLiteral("^log service: producers waited (\\d+) times for the writer$"));
    // The service may report in several records, so the counts are added: reports of 3 and 5 give
    // 8.
    quint64 sum = 0;
    for (const QString &message : messages)
        if (const QRegularExpressionMatch match = report.match(message); match.hasMatch())
            sum += match.captured(1).toULongLong();
    return sum;
}

// A sink that keeps every line and takes its time over each, like a slow disk.
struct slow_sink_t
{
    std::chrono::microseconds delay{0};
    // Mutable so that the const messages() can lock it while the writer may still be appending.
    mutable std::mutex mutex;
    QList<QByteArray> lines;

    // The returned function holds a pointer to this object, so the sink must outlive the service's
    // use of it. Tests ensure that by destroying the service in a scope guard declared after the
    // sink.
    std::function<void(unsigned int, const QByteArray &)> function()
    {
        return [this](unsigned int, const QByteArray &line) {
            // The sleep comes before the lock, so a slow line does not keep messages() waiting.
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            std::lock_guard<std::mutex> lock(mutex);
            lines.append(line);
        };
    }

    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList result;
        for (const QByteArray &line : lines)
            result.append(messageOfSinkLine(line));
        return result;
    }
};

// The default level 6 is the highest the tests log at, so nothing they send is held back by the
// threshold.
classlogs_config sinkOnly(slow_sink_t &sink, unsigned int level = 6)
{
    classlogs_config config;
    config.toStderr = false;
    config.sink = sink.function();
    config.levelSink = level;
    return config;
}

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as empty; a test that must tell a missing file from an
    // empty one checks for existence as well.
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
    // The presence of the variable turns stderr on and its value is the level, so "0" still means
    // stderr with the gravest records, not no stderr.
    config.toStderr = qEnvironmentVariableIsSet("LOGS_CHILD_STDERR");
    config.levelStderr = qEnvironmentVariableIntValue("LOGS_CHILD_STDERR");
    config.levelFile = qEnvironmentVariableIntValue("LOGS_CHILD_FILELEVEL");
    // Left unset, the bound stays at the service's own default.
    if (qEnvironmentVariableIsSet("LOGS_CHILD_BOUND"))
        config.maxQueuedRecords = std::size_t(qEnvironmentVariableIntValue("LOGS_CHILD_BOUND"));
    classlogs::createInstance(config);
    if (mode == "levels") {
        for (unsigned int level = 0; level <= 6; ++level)
            logRecord(QStringLiteral("record %1").arg(level), level);
        // No flush() comes before the exit in either mode: whatever is still queued has to be
        // written while the process ends.
        std::exit(0);
    }
    const int count = qEnvironmentVariableIntValue("LOGS_CHILD_COUNT");
    auto logMany = [count] {
        for (int i = 0; i < count; ++i)
            logRecord(QStringLiteral("record %1").arg(i));
    };
    if (mode == "exit-thread") {
        // The records come from a thread that is already gone when the main thread exits, though
        // the queue may still hold many of them.
        std::thread worker(logMany);
        worker.join();
    } else {
        logMany();
    }
    // A code of its own shows the parent that the child got to this point, as opposed to 0 from
    // the "levels" mode or -1 for a failed run.
    std::exit(3);
}

struct childResult
{
    // Stays -1 when the child could not be started or was ended by a signal; a real exit status
    // lies between 0 and 255, so the two cannot be confused.
    int exitCode = -1;
    QByteArray stderrText;
};

// posix_spawn rather than QProcess: QProcess starts children in a way that leaves
// ThreadSanitizer's runtime in the parent believing it forked, so the next thread dies.
childResult runSelf(const QMap<QString, QString> &variables, const QString &stderrPath)
{
    QList<QByteArray> environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    // Inherited variables that the caller also sets are left out, so no name appears twice in the
    // child's environment.
    for (const QString &key : system.keys())
        if (!variables.contains(key))
            environment.append((key + QLatin1Char('=') + system.value(key)).toLocal8Bit());
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
        environment.append((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());
    // These pointers refer to the buffers inside environment, which must therefore stay unchanged
    // until posix_spawn() has returned.
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    // posix_spawn() finds the end of the list by this null pointer.
    envp.push_back(nullptr);

    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    QByteArray errorFile = stderrPath.toLocal8Bit();
    // The child gets no arguments; it learns its role from the environment alone.
    char *argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the file as descriptor 2 in the child, so its stderr lands there and the parent's own
    // stderr is untouched. Truncation drops the text of an earlier run.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    childResult result;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, with 0 for success.
    if (spawned != 0)
        return result;
    int status = 0;
    // Blocks until the child has ended, so the stderr file read below is complete.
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
    // The test main constructs this object before it runs a test, so a child branches off here.
    // runChild() never returns, which keeps the child from running the tests and starting children
    // of its own.
    tst_classlogs()
    {
        if (qEnvironmentVariableIsSet("LOGS_CHILD_MODE"))
            runChild();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Created here and not with the object, because a child constructs the object too. It
        // leaves through std::exit(), which does not destroy automatic objects, so its directory
        // would be left on disk.
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }
    // Qt Test runs the slots in the order of declaration. This one must stay ahead of
    // recordText(), the first to create an instance in this process.
    void nullBeforeCreation();
    void thresholdsPerDestination_data();
    void thresholdsPerDestination();
    void unopenableFileIsReported();
    void recordText();
    void flushWaitsForEarlierRecords();
    void thresholdChangeAppliesToLaterRecords();
    void reconfigureKeepsEarlierRecordsInOldFile();
    void recordsFromManyThreads();
    void sinkTakesRecordsUpToItsLevel();
    void floodWaitsForSlowWriter_data();
    void floodWaitsForSlowWriter();
    void droppedRecordsNeverWait();
    void exitWritesEveryRecord_data();
    void exitWritesEveryRecord();
    void rotation();
    void destroyWritesQueuedRecords();

private:
    // Shared by the tests, which keep apart by file name; removed together with the test object.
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

    // Thresholds include their own level: upTo(2) is records 0, 1 and 2.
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

    // The row's name in the path keeps the output of one row from being read by another.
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
    // With no file wanted, the empty text compared above would also fit an empty file; this shows
    // that none was created.
    QCOMPARE(QFile::exists(path), withFile);
}

void tst_classlogs::unopenableFileIsReported()
{
    const QString blocker = m_dir->filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A path below a plain file cannot be opened whatever rights the user has, so the test also
    // works as root, where a permission bit would not stop the open.
    const QString path = blocker + QStringLiteral("/service.log");

    const childResult child = runSelf({{QStringLiteral("LOGS_CHILD_MODE"), QStringLiteral("levels")},
                                       {QStringLiteral("LOGS_CHILD_STDERR"), QStringLiteral("2")},
                                       {QStringLiteral("LOGS_CHILD_FILELEVEL"), QStringLiteral("6")},
                                       {QStringLiteral("LOGS_CHILD_FILE"), path}},
                                      m_dir->filePath(QStringLiteral("unopenable.stderr")));
    QCOMPARE(child.exitCode, 0);
    QVERIFY2(child.stderrText.contains("cannot open log file " + path.toLocal8Bit()), child.stderrText.constData());
    // A log file that fails to open must not silence stderr, which still gets the records up to
    // its level 2. The notice is not in the list because it lacks the shape of a record.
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

    // One record ends in a newline, so splitting gives the record and an empty rest. A third piece
    // would mean an extra line.
    const QList<QByteArray> lines = readAll(path).split('\n');
    QCOMPARE(lines.size(), 2);
    // Comparing the end of the line leaves out the time stamp, which changes from run to run.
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
    // The file is read right after this call, so flush() may return only once the 5000 records
    // before it are in the file.
    service->flush();
    QCOMPARE(messagesOf(readAll(path)), expected);
}

void tst_classlogs::thresholdChangeAppliesToLaterRecords()
{
    const QString path = m_dir->filePath(QStringLiteral("setlevels.log"));
    classlogs *service = classlogs::createInstance(fileOnly(path, 6));
    QVERIFY(service->accepts(LogLevel::Trace));

    // The second value is the threshold of the file, the one destination in use here. Error is
    // level 2 and passes; Warning is level 3 and does not.
    service->setLevels(0, 2);
    QVERIFY(service->accepts(LogLevel::Error));
    QVERIFY(!service->accepts(LogLevel::Warning));
    logRecord(QStringLiteral("kept"), LogLevel::Error);
    logRecord(QStringLiteral("dropped"), LogLevel::Warning);
    logRecord(QStringLiteral("dropped too"), LogLevel::Trace);
    service->flush();
    QCOMPARE(messagesOf(readAll(path)), QStringList{QStringLiteral("kept")});
    // The instance lives on after this test, so the wide threshold is put back.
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
    // There is deliberately no flush() before this: records may still be queued when the path
    // changes, and they must go to the file that was set when they were logged. The same pointer
    // comes back, so callers that hold it can go on using it.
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
        // t is captured by value, since the loop changes it while earlier threads are still
        // running.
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
    // Holds, for each thread, the number its next record must carry. Records of different threads
    // may mix freely; a lost, doubled or swapped record within one thread breaks the count.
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

void tst_classlogs::sinkTakesRecordsUpToItsLevel()
{
    slow_sink_t sink;
    classlogs *service = classlogs::createInstance(sinkOnly(sink, LogLevel::Warning));
    // Declared after the sink, so it runs first on leaving, also when a check fails: the service
    // is gone before the sink it calls is destroyed.
    const auto cleanup = qScopeGuard([] { classlogs::destroyInstance(); });
    QVERIFY(service->accepts(LogLevel::Warning));
    QVERIFY(!service->accepts(LogLevel::Info));
    for (unsigned int level = 0; level <= 6; ++level)
        logRecord(QStringLiteral("record %1").arg(level), level);
    service->flush();
    QCOMPARE(sink.messages(),
             QStringList({QStringLiteral("record 0"), QStringLiteral("record 1"), QStringLiteral("record 2"),
                          QStringLiteral("record 3")}));
    // Level 0 is written as SYSTEM, and a sink line starts with the level.
    QVERIFY2(sink.lines.first().startsWith("SYSTEM record 0 [logRecord "), sink.lines.first().constData());
}

void tst_classlogs::floodWaitsForSlowWriter_data()
{
    QTest::addColumn<int>("maxRecords"); // 0: no bound
    QTest::addColumn<int>("maxBytes");   // 0: no bound
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("perThread");
    QTest::addColumn<bool>("oversized"); // each record alone exceeds the byte bound

    QTest::newRow("bound on records") << 64 << 0 << 4 << 400 << false;
    QTest::newRow("bound on bytes") << 0 << 16 * 1024 << 4 << 400 << false;
    QTest::newRow("both bounds, eight callers") << 100 << 32 * 1024 << 8 << 200 << false;
    // A record that can never fit the bound must still be let in when the queue is empty, or its
    // caller would wait for ever.
    QTest::newRow("records larger than the byte bound go one by one") << 0 << 64 << 3 << 100 << true;
}

void tst_classlogs::floodWaitsForSlowWriter()
{
    QFETCH(int, maxRecords);
    QFETCH(int, maxBytes);
    QFETCH(int, threads);
    QFETCH(int, perThread);
    QFETCH(bool, oversized);

    slow_sink_t sink;
    // At 50 microseconds a line, 1600 records keep the writer busy for at least 80 ms, far longer
    // than the callers need to produce them, so the queue hits its bound.
    sink.delay = std::chrono::microseconds(50);
    classlogs_config config = sinkOnly(sink);
    config.maxQueuedRecords = std::size_t(maxRecords);
    config.maxQueuedBytes = std::size_t(maxBytes);
    classlogs *service = classlogs::createInstance(config);
    const auto cleanup = qScopeGuard([] { classlogs::destroyInstance(); });

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, perThread] {
            for (int i = 0; i < perThread; ++i)
                logRecord(QStringLiteral("thread %1 record %2").arg(t).arg(i));
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    service->flush();

    const QStringList messages = sink.messages();
    QList<int> next(threads, 0);
    static const QRegularExpression shape(QStringLiteral("^thread (\\d+) record (\\d+)$"));
    for (const QString &message : messages) {
        const QRegularExpressionMatch match = shape.match(message);
        // The service's own reports of waiting callers arrive in the same sink and are not part of
        // the count.
        if (!match.hasMatch())
            continue;
        const int t = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), next[t]);
        ++next[t];
    }
    QCOMPARE(next, QList<int>(threads, perThread));

    const utility::logs::classlogs_queue_stats stats = service->queueStats();
    // Without a single wait the bound was never put to the test, and the checks below would prove
    // nothing.
    QVERIFY(stats.waits > 0);
    if (maxRecords > 0)
        QCOMPARE(stats.peakRecords, std::size_t(maxRecords)); // reached, never passed
    // An oversized record passes the byte bound by itself, so here the limit to check is one
    // record at a time, not the bytes.
    if (oversized)
        QCOMPARE(stats.peakRecords, std::size_t(1));
    else if (maxBytes > 0)
        QVERIFY2(stats.peakBytes <= std::size_t(maxBytes), qPrintable(QString::number(stats.peakBytes)));
    // Every wait is reported once the writer has caught up, before flush() returns.
    QCOMPARE(reportedWaits(messages), stats.waits);
}

void tst_classlogs::droppedRecordsNeverWait()
{
    // The writer stops at its first record until the gate opens, so the queue fills and stays full.
    QSemaphore gate;
    // Set by the writer once it has taken a record out of the queue and stands at the gate.
    std::atomic<bool> writerHeld{false};
    QList<QByteArray> lines;
    classlogs_config config;
    config.toStderr = false;
    config.levelSink = LogLevel::Info;
    config.maxQueuedRecords = 4;
    config.sink = [&](unsigned int, const QByteArray &line) {
        writerHeld = true;
        // Taking the permit and giving it straight back leaves the gate open: after one release()
        // from the test, this line and later ones pass.
        gate.acquire();
        gate.release();
        lines.append(line);
    };
    classlogs *service = classlogs::createInstance(config);
    std::thread producer;
    std::thread dropping;
    // Also covers a check that fails halfway. The gate has to open first, as the producer may be
    // waiting for room and could not be joined; the threads have to be joined, as destroying a
    // joinable std::thread ends the program. The service goes last, while the sink's captured
    // locals still exist.
    const auto cleanup = qScopeGuard([&] {
        gate.release();
        for (std::thread *thread : {&producer, &dropping})
            if (thread->joinable())
                thread->join();
        classlogs::destroyInstance();
    });

    logRecord(QStringLiteral("kept 0"), LogLevel::Info);
    // Record 0 must have left the queue before the producer starts; otherwise it would take one of
    // the four places and the counts below would depend on timing.
    QTRY_VERIFY(writerHeld.load());
    // Four records fill the queue; the fifth waits, and nothing moves until the gate opens.
    producer = std::thread([] {
        for (int i = 1; i < 20; ++i)
            logRecord(QStringLiteral("kept %1").arg(i), LogLevel::Info);
    });
    // Records 1 to 4 fill the queue and record 5 waits. The producer is stuck in that call, so the
    // count stays at 1.
    QTRY_COMPARE(service->queueStats().waits, quint64(1));
    QCOMPARE(service->queueStats().peakRecords, std::size_t(4));

    std::atomic<bool> done{false};
    // Trace lies above the sink's Info threshold, so these calls must return at once although the
    // queue is full. If they waited for room, done would never be set, because the gate is still
    // closed.
    dropping = std::thread([&done] {
        for (int i = 0; i < 1000; ++i)
            logRecord(QStringLiteral("dropped %1").arg(i), LogLevel::Trace);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    QCOMPARE(service->queueStats().waits, quint64(1));

    gate.release();
    // Joined before flush(), so that the records up to "kept 19" have been handed over and are
    // covered by it.
    producer.join();
    service->flush();
    QStringList messages;
    for (const QByteArray &line : std::as_const(lines))
        messages.append(messageOfSinkLine(line));
    QCOMPARE(messages.filter(QStringLiteral("dropped")), QStringList());
    QCOMPARE(messages.filter(QStringLiteral("kept")).size(), 20);
    // Once the gate is open the producer may have to wait again, so the reports are compared with
    // the current count and not with 1.
    QCOMPARE(reportedWaits(messages), service->queueStats().waits);
}

void tst_classlogs::exitWritesEveryRecord_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("bound"); // most queued records; empty: the default
    QTest::newRow("main thread") << "exit" << QString();
    QTest::newRow("worker thread") << "exit-thread" << QString();
    QTest::newRow("main thread, callers wait for the writer") << "exit"
                                                              << "50";
    QTest::newRow("worker thread, callers wait for the writer") << "exit-thread"
                                                                << "50";
}

void tst_classlogs::exitWritesEveryRecord()
{
    QFETCH(QString, mode);
    QFETCH(QString, bound);
    constexpr int count = 20000;
    // Mode and bound together give each row its own file; an empty bound just leaves the last part
    // blank.
    const QString path = m_dir->filePath(QStringLiteral("exit-%1-%2.log").arg(mode, bound));
    QMap<QString, QString> variables{{QStringLiteral("LOGS_CHILD_MODE"), mode},
                                     {QStringLiteral("LOGS_CHILD_FILE"), path},
                                     {QStringLiteral("LOGS_CHILD_FILELEVEL"), QStringLiteral("6")},
                                     {QStringLiteral("LOGS_CHILD_COUNT"), QString::number(count)}};
    if (!bound.isEmpty())
        variables.insert(QStringLiteral("LOGS_CHILD_BOUND"), bound);
    const childResult child = runSelf(variables, path + QStringLiteral(".stderr"));
    QCOMPARE(child.exitCode, 3);
    // With a bound of 50 the service adds its own reports of waiting callers to the file; the
    // filter leaves them out.
    const QStringList messages = messagesOf(readAll(path)).filter(QRegularExpression(QStringLiteral("^record ")));
    QCOMPARE(messages.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(messages.at(i), QStringLiteral("record %1").arg(i));
}

void tst_classlogs::rotation()
{
    // A directory of its own, because the listing below must show nothing but the files of this
    // log.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("service.log"));
    classlogs_config config = fileOnly(path);
    config.maxFileSizeMB = 1;
    config.maxFiles = 2;
    classlogs *service = classlogs::createInstance(config);

    // With its padding a record takes a little over 1000 bytes, so 4000 of them exceed the 3 MB
    // that three files can hold, and the oldest must go.
    const QString padding(1000, QLatin1Char('x'));
    constexpr int count = 4000; // about four times the size limit
    for (int i = 0; i < count; ++i)
        logRecord(QStringLiteral("rotate %1 %2").arg(i).arg(padding));
    service->flush();

    QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    // maxFiles counts the rotated files beside the current one: 2 gives three files in all.
    QCOMPARE(
        files,
        QStringList({QStringLiteral("service.1.log"), QStringLiteral("service.2.log"), QStringLiteral("service.log")}));
    QStringList kept;
    // From oldest to newest: a higher number means an earlier file, and the one without a number
    // is being written now.
    for (const QString &name :
         {QStringLiteral("service.2.log"), QStringLiteral("service.1.log"), QStringLiteral("service.log")}) {
        const QString file = dir.filePath(name);
        QVERIFY2(QFileInfo(file).size() <= 1024 * 1024, qPrintable(name));
        // Leaves out the service's own record of callers that waited for the writer.
        kept += messagesOf(readAll(file)).filter(QStringLiteral("rotate "));
    }
    // The files hold the newest records, without gap, up to the last one.
    QVERIFY(!kept.isEmpty());
    // The number is the second word of "rotate 1234 xxx". A first number above 0 shows that old
    // records were really discarded.
    const int first = kept.first().section(QLatin1Char(' '), 1, 1).toInt();
    QVERIFY(first > 0);
    // If the first kept record is 1000, exactly 3000 must remain, which together with the loop
    // below makes 3999 the last one.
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
    // No flush() comes before: destroying the service must itself write what is queued before it
    // returns, since the file is read straight afterwards.
    classlogs::destroyInstance();
    QCOMPARE(classlogs::getInstance(), nullptr);
    QCOMPARE(messagesOf(readAll(path)), expected);
    logRecord(QStringLiteral("no service"));

    // A destroyed service can be created anew in the same process.
    QVERIFY(classlogs::createInstance(fileOnly(path)));
    classlogs::destroyInstance();
}

// Creates a QCoreApplication before the test object, which runSelf() needs to find the path of
// this executable.
QTEST_GUILESS_MAIN(tst_classlogs)
#include "tst_classlogs.moc"
