#include "recording_log.h"

#include <orvane_option_t.h>
#include <utility_t.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <unistd.h>

using utility::utility_t;

namespace {

// The owner, group and other bits; the "user" bits depend on who runs the test.
constexpr QFileDevice::Permissions kOwnerGroupOther = QFileDevice::Permissions::fromInt(0x7077);

// The result has members + 1 entries, as the marker counts too. Each value repeats the marker, so
// bigObject("a", 20000) holds 20001 entries from "a-value-0" to "a-value-19999".
QJsonObject bigObject(const QString &marker, int members)
{
    QJsonObject object{{"marker", marker}};
    for (int i = 0; i < members; ++i)
        object.insert(QStringLiteral("key%1").arg(i), QStringLiteral("%1-value-%2").arg(marker).arg(i));
    return object;
}

} // namespace

class tst_utility_t_files : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void readFromFile_data();
    void readFromFile();

    void writeToFileContent();
    void writeToFilePermissions_data();
    void writeToFilePermissions();
    void writeToFileFailures_data();
    void writeToFileFailures();
    void writeToFileInFolderWithoutNewFiles();
    void writeToFileNeverShowsHalfAFile();

    void fileExists_data();
    void fileExists();

    void execProcess_data();
    void execProcess();
    void execProcessTrace();
    void execProcessWorkingFolder();

private:
    // Removed together with the test object, not after each test. writeToFileContent lists this
    // folder and expects a single file, so it has to stay ahead of the tests that leave other
    // files here.
    QTemporaryDir m_dir;
};

void tst_utility_t_files::init() { QVERIFY(m_dir.isValid()); }

// Runs after each row, even a failed one, so that the options made by execProcessWorkingFolder do
// not reach another test or a later start of it.
void tst_utility_t_files::cleanup() { utility::orvane_option_t::destroyInstance(); }

void tst_utility_t_files::readFromFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QString>("error");

    const QJsonObject object{{"city", QStringLiteral("Z\u00fcrich")},
                             {"floors", QJsonArray{1, 2}},
                             {"gateway", QJsonObject{{"port", 3671}}}};
    const QString missing = m_dir.filePath("missing.json");

    QTest::newRow("object, UTF-8") << QFINDTESTDATA("fixtures/files/object.json") << object << QString();
    // An array is valid JSON, so no error is logged; it just has no object to return. The
    // malformed text in the next row gives the same empty object but with a record.
    QTest::newRow("array gives empty object quietly")
        << QFINDTESTDATA("fixtures/files/array.json") << QJsonObject() << QString();
    QTest::newRow("malformed") << QFINDTESTDATA("fixtures/files/malformed.json") << QJsonObject()
                               << "Error parsing file";
    QTest::newRow("missing") << missing << QJsonObject() << QString("File not exist ... " + missing);
    // A folder does exist, so the expected message is the parsing one and not the one for a
    // missing file.
    QTest::newRow("folder") << m_dir.path() << QJsonObject() << "Error parsing file";
}

void tst_utility_t_files::readFromFile()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, error);

    recording_log_t log;
    QCOMPARE(utility_t::readFromFile(path), expected);

    const QStringList errors = log.messages(2);
    QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList{error});
    // Equal sizes mean that nothing was logged at another level either, so a successful read stays
    // silent.
    QCOMPARE(log.records().size(), errors.size());
    for (const auto &record : log.records()) {
        QCOMPARE(record.function, QStringLiteral("readFromFile"));
        QCOMPARE(record.file, QStringLiteral("server/utility/utility_t"));
    }
}

void tst_utility_t_files::writeToFileContent()
{
    const QString path = m_dir.filePath("content.json");
    const QJsonObject first = bigObject("first", 50);
    const QJsonObject second{{"city", QStringLiteral("Z\u00fcrich")}};

    recording_log_t log;
    QVERIFY(utility_t::writeToFile(path, first, {}));
    // A shorter object replaces a longer one whole: no tail of the old file stays.
    QVERIFY(utility_t::writeToFile(path, second, {}));
    QVERIFY(log.records().isEmpty());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares the raw bytes, which fixes the indented layout on disk; reading back through
    // readFromFile alone would accept any layout.
    QCOMPARE(file.readAll(), QJsonDocument(second).toJson(QJsonDocument::Indented));
    QCOMPARE(utility_t::readFromFile(path), second);
    // Nothing of the temporary file is left beside it.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"content.json"});
}

void tst_utility_t_files::writeToFilePermissions_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QFileDevice::Permissions>("given");
    QTest::addColumn<QFileDevice::Permissions>("expected");

    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Read and write for the owner, read for group and others: 0644 in Unix terms. Empty flags
    // stand for this set, not for a file without rights.
    const QFileDevice::Permissions defaults =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

    QTest::newRow("no flags, new file") << false << QFileDevice::Permissions() << defaults;
    QTest::newRow("no flags, existing owner-only file") << true << QFileDevice::Permissions() << defaults;
    QTest::newRow("flags given") << false << ownerOnly << ownerOnly;
    QTest::newRow("flags given, existing file") << true << ownerOnly << ownerOnly;
}

void tst_utility_t_files::writeToFilePermissions()
{
    QFETCH(bool, existing);
    QFETCH(QFileDevice::Permissions, given);
    QFETCH(QFileDevice::Permissions, expected);

    // The row's name in the path gives each row its own file, so the rows for a new file do not
    // find one left by an earlier row.
    const QString path = m_dir.filePath(QStringLiteral("permissions-%1.json").arg(QTest::currentDataTag()));
    if (existing) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        // These bits match neither expected set. The execute bit for others would still show in
        // the result if the old rights were carried over to the new content.
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOther));
    }

    QVERIFY(utility_t::writeToFile(path, QJsonObject{{"a", 1}}, given));
    // The mask drops the hexadecimal digit for the current user: 0x6644 & 0x7077 = 0x6044, which
    // equals the defaults above.
    QCOMPARE(QFileInfo(path).permissions() & kOwnerGroupOther, expected);
}

void tst_utility_t_files::writeToFileFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("named");

    const QString missing = m_dir.filePath("no/such/folder/file.json");
    QTest::newRow("folder missing") << missing << missing;
    QTest::newRow("path is a folder") << m_dir.path() << m_dir.path();
    QTest::newRow("empty path") << QString() << QString();
}

void tst_utility_t_files::writeToFileFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, named);

    recording_log_t log;
    QVERIFY(!utility_t::writeToFile(path, QJsonObject{{"a", 1}}, {}));
    QString error;
    QVERIFY(!utility_t::writeToFile(path, QJsonObject{{"a", 1}}, {}, error));
    QVERIFY2(error.contains(named), qPrintable(error));
    QVERIFY(log.records().isEmpty());
    QVERIFY(!QFileInfo::exists(m_dir.filePath("no")));
}

// No new file can be made there: the write fails, naming the folder, and the
// old file is neither emptied nor rewritten in place.
void tst_utility_t_files::writeToFileInFolderWithoutNewFiles()
{
    if (::geteuid() == 0)
        QSKIP("root may make files in any folder");

    QVERIFY(QDir(m_dir.path()).mkdir("locked"));
    const QString folder = m_dir.filePath("locked");
    const QString path = folder + "/comunication.json";
    QVERIFY(utility_t::writeToFile(path, QJsonObject{{"a", 1}}, {}));
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    const QByteArray before = old.readAll();
    old.close();
    const QFileDevice::Permissions readAndEnter = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
    QVERIFY(QFile::setPermissions(folder, readAndEnter));

    QString error;
    const bool written = utility_t::writeToFile(path, QJsonObject{{"a", 2}}, {}, error);
    QFile::setPermissions(folder, readAndEnter | QFileDevice::WriteOwner);
    QVERIFY(!written);
    QVERIFY2(error.contains(QStringLiteral("folder \"%1\"").arg(folder)), qPrintable(error));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), before);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"comunication.json"});
}

void tst_utility_t_files::writeToFileNeverShowsHalfAFile()
{
    // Large enough to take many write calls, of two sizes so a torn file would show.
    const QJsonObject objects[] = {bigObject("a", 20000), bigObject("b", 5000)};
    const QString path = m_dir.filePath("shared.json");
    QVERIFY(utility_t::writeToFile(path, objects[0], {}));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    // Reads the file again and again while the test thread replaces it. The counters and the stop
    // flag are atomic because both threads use them.
    std::thread reader([&] {
        while (!done.load()) {
            QFile file(path);
            // A failed open counts as bad: the path must lead to a complete file even at the
            // moment of replacement.
            if (!file.open(QIODevice::ReadOnly)) {
                ++bad;
                continue;
            }
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            const QString marker = object.value("marker").toString();
            // Accepts just the two whole states, 20000 + 1 or 5000 + 1 entries with the matching
            // marker. Cut-off JSON does not parse and gives an empty object, which fits neither.
            if (!(marker == "a" && object.size() == 20001) && !(marker == "b" && object.size() == 5001))
                ++bad;
            ++reads;
        }
    });

    bool allWritten = true;
    // Alternates between the two objects, starting with the smaller since the larger is already
    // there. It goes on past 40 writes until the reader has finished 20 reads, so a slow reader
    // still overlaps with the writing.
    for (int i = 1; i <= 40 || reads.load() < 20; ++i)
        allWritten &= utility_t::writeToFile(path, objects[i % 2], {});
    done = true;
    // The thread is joined before the first check, because a failed QVERIFY would return and
    // destroy a running std::thread, which ends the program.
    reader.join();

    QVERIFY(allWritten);
    QCOMPARE(bad.load(), 0);
}

void tst_utility_t_files::fileExists_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");

    QTest::newRow("file") << QFINDTESTDATA("fixtures/files/object.json") << true;
    // An existing folder is not a file, so the answer is false, the same as for a missing path.
    QTest::newRow("folder") << m_dir.path() << false;
    QTest::newRow("missing") << m_dir.filePath("missing.json") << false;
    QTest::newRow("empty path") << QString() << false;
}

void tst_utility_t_files::fileExists()
{
    QFETCH(QString, path);
    QFETCH(bool, exists);

    QCOMPARE(utility_t::fileExists(path), exists);
}

void tst_utility_t_files::execProcess_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    // Start of the level-2 record expected, empty for none.
    QTest::addColumn<QString>("failure");

    const QString sh = QStringLiteral("sh");
    // Runs of spaces, tabs and line breaks shrink to one space and the ends are trimmed. The
    // doubled backslashes leave the escapes to printf in the shell.
    QTest::newRow("two lines become one")
        << sh << QStringList{"-c", "printf 'first  line\\n\\tsecond\\n\\n'"} << 5000 << 0 << "first line second"
        << ""
        << "";
    QTest::newRow("standard error kept apart")
        << sh << QStringList{"-c", "echo out; echo err >&2"} << 5000 << 0 << "out"
        << "err"
        << "";
    // A program that ends by itself with a code other than zero is no failure: its code is
    // returned and nothing is logged at level 2. The rows expecting -1 below cover a failed start,
    // a time-out and a crash.
    QTest::newRow("exit code passed on") << sh << QStringList{"-c", "echo partial; exit 3"} << 5000 << 3 << "partial"
                                         << ""
                                         << "";
    QTest::newRow("no time limit") << sh << QStringList{"-c", "sleep 0.2; echo done"} << -1 << 0 << "done"
                                   << ""
                                   << "";
    QTest::newRow("program missing") << "no-such-program-here" << QStringList{"x"} << 5000 << -1 << ""
                                     << ""
                                     << "Process no-such-program-here could not be started: ";
    // exec puts sleep in the shell's place, so stopping the process at 300 ms leaves no child
    // behind that holds the output open. What was printed before the time-out is still returned.
    QTest::newRow("time-out") << sh << QStringList{"-c", "echo early; exec sleep 5"} << 300 << -1 << "early"
                              << ""
                              << "Process sh did not finish within 300 ms";
    QTest::newRow("crash") << sh << QStringList{"-c", "kill -SEGV $$"} << 5000 << -1 << ""
                           << ""
                           << "Process sh crashed: ";
}

void tst_utility_t_files::execProcess()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, timeout);
    QFETCH(int, code);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(QString, failure);

    recording_log_t log;
    // Filled beforehand to show that both texts are replaced in each case, even when the program
    // does not start.
    QString standardOutput = "stale";
    QString standardError = "stale";
    QCOMPARE(utility_t::execProcess(program, arguments, timeout, standardOutput, standardError), code);
    QCOMPARE(standardOutput, output);
    QCOMPARE(standardError, error);

    const QStringList errors = log.messages(2);
    if (failure.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    } else {
        QCOMPARE(errors.size(), 1);
        // Only the start is compared, as two of the expected texts end before a reason that may
        // differ between systems.
        QVERIFY2(errors.first().startsWith(failure), qPrintable(errors.first()));
    }
}

void tst_utility_t_files::execProcessTrace()
{
    recording_log_t log;
    QString output;
    QString error;
    QCOMPARE(utility_t::execProcess("sh", {"-c", "echo a; echo b >&2; exit 4"}, 5000, output, error), 4);

    const auto records = log.records();
    // A finished call writes three records in this order. The arguments are joined with single
    // spaces and no quotes, so the text is for reading and not for pasting into a shell.
    QCOMPARE(log.messages(6),
             (QStringList{"sh -c echo a; echo b >&2; exit 4 EXIT CODE: 4",
                          "sh -c echo a; echo b >&2; exit 4 STANDARD OUTPUT: a",
                          "sh -c echo a; echo b >&2; exit 4 STANDARD ERROR : b"}));
    QCOMPARE(records.size(), 3);
    for (const auto &record : records) {
        QCOMPARE(record.function, QStringLiteral("execProcess"));
        QCOMPARE(record.file, QStringLiteral("server/utility/utility_t"));
    }
}

void tst_utility_t_files::execProcessWorkingFolder()
{
    // The current folder belongs to the whole process, so it is put back before any check on the
    // result can leave the function.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    QString output;
    QString error;

    // No options: the caller's folder.
    QVERIFY(!utility::orvane_option_t::getInstance());
    const int code = utility_t::execProcess("pwd", {}, 5000, output, error);
    QDir::setCurrent(previous);
    QCOMPARE(code, 0);
    // Both sides are made canonical because the temporary path may contain a symbolic link that
    // pwd reports resolved.
    QCOMPARE(QFileInfo(output).canonicalFilePath(), QFileInfo(m_dir.path()).canonicalFilePath());

    // The device's own folder on the Android image.
    utility::orvane_option_t::createInstance(nullptr, "android_embedded", "1", {}, {}, {}, {}, nullptr);
    recording_log_t log;
    // The outcome depends on the machine. Where the folder is absent the process cannot start in
    // it, and the -1 with one level-2 record shows that the setting was applied rather than the
    // caller's folder being used.
    if (QFileInfo(QStringLiteral("/data/local")).isDir()) {
        QCOMPARE(utility_t::execProcess("pwd", {}, 5000, output, error), 0);
        QCOMPARE(output, QStringLiteral("/data/local"));
    } else {
        QCOMPARE(utility_t::execProcess("pwd", {}, 5000, output, error), -1);
        QCOMPARE(log.messages(2).size(), 1);
        QVERIFY(log.messages(2).first().startsWith("Process pwd could not be started: "));
    }
}

QTEST_GUILESS_MAIN(tst_utility_t_files)
#include "tst_utility_t_files.moc"
