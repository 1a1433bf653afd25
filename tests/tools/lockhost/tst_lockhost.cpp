#include "child_process.h"
#include "lockhost_run.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits one JSON request line into its time and the remainder without the closing brace. For
// example {"t_ms":12,"locker":"alarm","item":"item_a","value":"1"} gives 12 and
// "locker":"alarm","item":"item_a","value":"1". The locker part accepts backslash escapes, so an
// escaped quote doesn't end the name early. The t_ms field must come first and locker second, so a
// change of field order in the output makes every line fail to match.
const QRegularExpression kRequest(QStringLiteral(R"(^\{"t_ms":(\d+),("locker":"(?:[^"\\]|\\.)*",.*)\}$)"));

// A request line without its time, and the time apart.
struct request_t
{
    // Stays -1 only until a line is parsed; the pattern accepts digits alone, so a parsed time is
    // not negative.
    qint64 ms = -1;
    // Kept as the raw JSON bytes, escapes included, so it compares directly with the raw string
    // literals in the data functions.
    QByteArray rest;
    QByteArray locker;
};

// Keeps the order of the lines and silently drops those that are not requests, such as the output
// of maps. A caller that expects nothing but requests has to compare the two sizes, as requests()
// does.
QList<request_t> parseRequests(const QList<QByteArray> &lines)
{
    QList<request_t> result;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = kRequest.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        request_t r;
        r.ms = match.captured(1).toLongLong();
        r.rest = match.captured(2).toUtf8();
        // Cuts before the first ,"item" and so leaves the key together with its value, for example
        // "locker":"alarm". That is enough for telling whether two requests share a locker, which
        // is its only use.
        r.locker = r.rest.mid(0, r.rest.indexOf(",\"item\""));
        result.append(r);
    }
    return result;
}

} // namespace

// Lets the nested enum be stored in a test data column and fetched again, which exitCodes_data and
// exitCodes do with the kind of standard output.
Q_DECLARE_METATYPE(lockhost_run_t::stdout_t)

class tst_lockhost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this slot before the other ones. If a check in it fails, the tests don't run,
    // so they may rely on locks and fifo being set.
    void initTestCase();

    void requests_data();
    void requests();
    void mapsOutput_data();
    void mapsOutput();
    void bulkChangesRebuildOnceAfterASecond_data();
    void bulkChangesRebuildOnceAfterASecond();
    void scriptFileAndTextOutput();
    void exitCodes_data();
    void exitCodes();
    void oddInputsAreRefusedUnread_data();
    void oddInputsAreRefusedUnread();
    void checkKnowsLockersFedByTheBroker();
    void heldLinesKeepTheirForm();
    void versionAndHelp_data();
    void versionAndHelp();
    void scriptLanguage_data();
    void scriptLanguage();
    void valuesStartingWithADash_data();
    void valuesStartingWithADash();
    void badLinesAreReportedAndSkipped();
    void waitPausesTheCommands();
    void longScriptLosesNothing();
    void interactiveInput();
    void closedStandardInputEndsTheInput();

private:
    // The default asks for JSON output. A caller's own list replaces it and is not added to it, so
    // an empty list gives text output and a list with other options must name --json again if it
    // wants JSON.
    lockhost_run_t runLocks(const QByteArray &script, const QStringList &extra = {QStringLiteral("--json")});

    QString locks;
    QTemporaryDir scratch;
    QString fifo;
    QString sparse;
};

void tst_lockhost::initTestCase()
{
    locks = QFINDTESTDATA("fixtures/locks.json");
    QVERIFY(!locks.isEmpty());
    QVERIFY(scratch.isValid());
    fifo = scratch.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // 1 GiB that takes no room on the disk, and readable by its owner only, as a token file must be.
    sparse = scratch.filePath(QStringLiteral("sparse"));
    QFile file(sparse);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(qint64(1) << 30));
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

lockhost_run_t tst_lockhost::runLocks(const QByteArray &script, const QStringList &extra)
{
    return lockhost_run_t::run(QStringList{QStringLiteral("--installation"), locks} + extra, script);
}

// The rows use alarm and master as lockers. Both start at a value that gives no request by itself,
// so a row that wants the off pairs must first really change the value, either by going to 1 and
// back or by setting a negative number.
void tst_lockhost::requests_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<QByteArray>>("expected");

    // The literals hold the bytes as printed, so a quote inside a value appears with its JSON
    // backslash.
    const QByteArray onA = R"("locker":"alarm","item":"item_a","value":"1")";
    const QByteArray onB = R"("locker":"alarm","item":"item_b","value":"0")";
    const QByteArray onC = R"("locker":"alarm","item":"item_c","value":"say \"hi\"")";
    const QByteArray offA = R"("locker":"alarm","item":"item_a","value":"0")";
    // ghost is configured as a target but is missing from the realtime store. A request for it is
    // still printed, and a warning goes to standard error.
    const QByteArray offGhost = R"("locker":"alarm","item":"ghost","value":"0")";

    QTest::newRow("locker to 1: the on pairs in function-key order")
        << QByteArray("set alarm 1\n") << QList<QByteArray>{onA, onB, onC};
    // The three on requests share a locker and come at least 45 ms apart, so they need 90 ms or
    // more. The wait of 200 ms leaves room for them to go out before the lock is lifted.
    QTest::newRow("locker back to 0: the off pairs, also for an item only configured")
        << QByteArray("set alarm 1\nwait 200\nset alarm 0\n") << QList<QByteArray>{onA, onB, onC, offA, offGhost};
    QTest::newRow("negative locker value: the off pairs")
        << QByteArray("set alarm -3\n") << QList<QByteArray>{offA, offGhost};
    // Shows the chain from end to end: master at 1 requests alarm = 1, and that change makes alarm
    // a locker in turn, which gives its three on requests. The request for the chained locker
    // comes first.
    QTest::newRow("chained lock: the request moves another locker")
        << QByteArray("set master 1\n")
        << QList<QByteArray>{R"("locker":"master","item":"alarm","value":"1")", onA, onB, onC};
    // alarm is already 0 at the start, so setting 0 is no change, and without a change there are
    // no off requests.
    QTest::newRow("unchanged value: no request") << QByteArray("set alarm 0\n") << QList<QByteArray>{};
    QTest::newRow("value no integer: no request") << QByteArray("set alarm 1.5\n") << QList<QByteArray>{};
    QTest::newRow("no locker: no request") << QByteArray("set item_a 1\n") << QList<QByteArray>{};
    // Only the second command leads to requests. The locker value 2 counts as on because it is 1
    // or more, yet the request carries the configured value "1" and not the 2.
    QTest::newRow("element without the locking flag gives nothing")
        << QByteArray("set master 0\nset master 2\n")
        << QList<QByteArray>{R"("locker":"master","item":"alarm","value":"1")", onA, onB, onC};
    // The value set while the engine is disabled is still stored, only without requests. That is
    // why the later step to 0 counts as a change from 1 and gives the off pairs, while the same
    // command at the start gives nothing.
    QTest::newRow("disabled: nothing; enabled again: requests")
        << QByteArray("disable\nset alarm 1\nwait 100\nenable\nset alarm 0\n") << QList<QByteArray>{offA, offGhost};
    // Uses -1 because 0 would be no change. If the line after quit were still read, three on
    // requests would follow the two off requests.
    QTest::newRow("quit ends the input") << QByteArray("set alarm -1\nquit\nset alarm 1\n")
                                         << QList<QByteArray>{offA, offGhost};
}

// Checks three things for a row: the exact requests in order, times that never go back, and the
// pause between neighbouring requests of the same locker.
void tst_lockhost::requests()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<QByteArray>, expected);

    const lockhost_run_t run = runLocks(script);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    const QList<QByteArray> lines = run.outLines();
    const QList<request_t> found = parseRequests(lines);
    // parseRequests drops what it can't read, so equal sizes prove that the output held nothing
    // but well-formed requests.
    QCOMPARE(found.size(), lines.size());
    QList<QByteArray> rests;
    for (const request_t &r : found)
        rests.append(r.rest);
    QCOMPARE(rests, expected);

    // Starts at the second request, so an empty or single-entry list passes without a comparison.
    // Neighbours with different lockers are exempt from the 45 ms pause, as with master and then
    // alarm in the chained row, but must still be in time order.
    for (qsizetype i = 1; i < found.size(); ++i) {
        QVERIFY(found.at(i).ms >= found.at(i - 1).ms);
        if (found.at(i).locker == found.at(i - 1).locker)
            QVERIFY2(found.at(i).ms - found.at(i - 1).ms >= 45,
                     qPrintable(QStringLiteral("requests %1 and %2 only %3 ms apart")
                                    .arg(i - 1)
                                    .arg(i)
                                    .arg(found.at(i).ms - found.at(i - 1).ms)));
    }
}

// Both rows describe the same two maps. The pairs are in a fixed order and must not be sorted,
// master has no off pairs and so is absent from the off map, and ghost is listed although it is no
// realtime item.
void tst_lockhost::mapsOutput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("JSON")
        << QStringList{QStringLiteral("--json")}
        << QByteArray(
               R"({"on":{"alarm":[["item_a","1"],["item_b","0"],["item_c","say \"hi\""]],"master":[["alarm","1"]]},)"
               R"("off":{"alarm":[["item_a","0"],["ghost","0"]]}})"
               "\n");
    // Text output prints a value as it is, so the quotes around hi have no backslash here, unlike
    // in the JSON row.
    QTest::newRow("text") << QStringList{}
                          << QByteArray("lock map on (locker value 1 or more):\n"
                                        "  alarm: item_a = 1, item_b = 0, item_c = say \"hi\"\n"
                                        "  master: alarm = 1\n"
                                        "lock map off (locker value below 1):\n"
                                        "  alarm: item_a = 0, ghost = 0\n");
}

void tst_lockhost::mapsOutput()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, expected);

    const lockhost_run_t run = runLocks("maps\n", options);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expected);
}

void tst_lockhost::bulkChangesRebuildOnceAfterASecond_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("reloads");

    // The three changes lie about 100 ms apart at most, well within the second that the rebuild
    // waits, so they must be gathered into a single reload. A second reload would mean that the
    // stores are handled one by one.
    QTest::newRow("one burst of every store")
        << QByteArray("bulk realtime\nbulk persistent\nwait 100\nbulk elements\n") << 1;
    QTest::newRow("disabled engine ignores bulk changes") << QByteArray("disable\nbulk elements\nbulk realtime\n") << 0;
    QTest::newRow("single item changes rebuild nothing") << QByteArray("set alarm 1\n") << 0;
}

// Counts the reload messages in the log, as the rebuild leaves no trace in the requests.
void tst_lockhost::bulkChangesRebuildOnceAfterASecond()
{
    QFETCH(QByteArray, script);
    QFETCH(int, reloads);

    // Level 4 is one above the default of 3 and is set for the rows that expect no reload too, so
    // that they look for the message under the same conditions. The maps command comes straight
    // after the changes and does not wait for the rebuild.
    const lockhost_run_t run =
        runLocks(script + "maps\n", {QStringLiteral("--json"), QStringLiteral("--log-level"), QStringLiteral("4")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err.count("Reload lock engine ..."), reloads);
    // The end waits for the pending rebuild, which comes about one second after the last change.
    if (reloads > 0)
        QVERIFY2(run.elapsed >= 1000, qPrintable(QString::number(run.elapsed)));
    // Holds in the disabled row as well: maps still prints the lock map while the engine is off.
    QVERIFY(run.out.contains("{\"on\":{\"alarm\":"));
}

// Covers what a script file may contain besides commands: a comment, an empty line, CRLF line ends
// and a last command with no line end. It also checks the text form of the requests.
void tst_lockhost::scriptFileAndTextOutput()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("run.script"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // No newline after the last command.
    file.write("# raise the alarm\r\n\r\nset master 1");
    file.close();

    // Standard input carries a command of its own that must not be read once --script names a
    // file. If it were, its off requests would raise the count above the four lines expected
    // below.
    const lockhost_run_t run = lockhost_run_t::run(
        {QStringLiteral("--installation"), locks, QStringLiteral("--script"), script}, "set alarm -1\n");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> lines = run.outLines();
    QCOMPARE(lines.size(), 4);
    // Matches a line such as "+0.012s  master -> alarm = 1", with exactly three decimals in the
    // time. Names are taken as runs without blanks, which suits this fixture; the value may hold
    // blanks and quotes.
    const QRegularExpression shape(QStringLiteral(R"(^\+\d+\.\d{3}s  (\S+) -> (\S+) = (.*)$)"));
    QStringList seen;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = shape.match(QString::fromUtf8(line));
        QVERIFY2(match.hasMatch(), line.constData());
        seen.append(match.captured(1) + QLatin1Char(' ') + match.captured(2) + QLatin1Char(' ') + match.captured(3));
    }
    QCOMPARE(seen,
             (QStringList{QStringLiteral("master alarm 1"), QStringLiteral("alarm item_a 1"),
                          QStringLiteral("alarm item_b 0"), QStringLiteral("alarm item_c say \"hi\"")}));
}

void tst_lockhost::exitCodes_data()
{
    using stdout_t = lockhost_run_t::stdout_t;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<stdout_t>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("firstLine");

    const QString missing = QDir::temp().filePath(QStringLiteral("lockhost-no-such-installation.json"));
    const QString malformed = QFINDTESTDATA("fixtures/malformed.json");
    const QString inner = QFINDTESTDATA("fixtures/malformed_inner.json");
    const QString wrong = QFINDTESTDATA("fixtures/wrong_structure.json");
    const QString cycle = QFINDTESTDATA("fixtures/cycle_three.json");
    const QString folder = QFileInfo(locks).absolutePath();
    const QString installation = QStringLiteral("--installation");
    const QString check = QStringLiteral("check");
    const QByteArray help = "; try 'lockhost --help'";
    const auto u = [](const QString &text) { return text.toUtf8(); };
    const stdout_t captured = stdout_t::captured;

    QTest::newRow("0: a clean run") << QStringList{installation, locks} << QByteArray("set alarm 1\n") << captured << 0
                                    << QByteArray();
    QTest::newRow("1: check finds a cycle")
        << QStringList{check, installation, cycle} << QByteArray() << captured << 1 << QByteArray();
    QTest::newRow("3: rejected script lines, once the run is over")
        << QStringList{installation, locks} << QByteArray("set alarm 1\nfoo\nset nothing 1\n") << captured << 3
        << QByteArray("<stdin>:2: unknown command 'foo'");
    QTest::newRow("4: check into a full disk")
        << QStringList{check, installation, locks} << QByteArray() << stdout_t::full << 4
        << QByteArray("lockhost: cannot write the results: No space left on device");
    QTest::newRow("4: graph into a closed standard output")
        << QStringList{QStringLiteral("graph"), installation, locks} << QByteArray() << stdout_t::closed << 4
        << QByteArray("lockhost: cannot write the results: standard output is closed");
    QTest::newRow("4: run into a full disk")
        << QStringList{installation, locks} << QByteArray("maps\n") << stdout_t::full << 4
        << QByteArray("lockhost: cannot write the results: No space left on device");
    // A reader such as head that has what it wanted ends --help quietly; any other output still fails.
    QTest::newRow("0: help into a pipe whose reader went away, nothing on stderr")
        << QStringList{QStringLiteral("--help")} << QByteArray() << stdout_t::readerGone << 0 << QByteArray();
    QTest::newRow("4: version into a pipe whose reader went away")
        << QStringList{QStringLiteral("--version")} << QByteArray() << stdout_t::readerGone << 4
        << QByteArray("lockhost: cannot write the results: Broken pipe");
    QTest::newRow("4: graph into a pipe whose reader went away")
        << QStringList{QStringLiteral("graph"), installation, locks} << QByteArray() << stdout_t::readerGone << 4
        << QByteArray("lockhost: cannot write the results: Broken pipe");
    QTest::newRow("4: help into a full disk")
        << QStringList{QStringLiteral("--help")} << QByteArray() << stdout_t::full << 4
        << QByteArray("lockhost: cannot write the results: No space left on device");

    QTest::newRow("2: missing installation file")
        << QStringList{installation, missing} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: installation %1: no such file").arg(missing));
    QTest::newRow("2: malformed JSON at the end")
        << QStringList{installation, malformed} << QByteArray() << captured << 2
        << u(malformed + QStringLiteral(":2:1: malformed JSON: unterminated array"));
    QTest::newRow("2: malformed JSON inside, for check")
        << QStringList{check, installation, inner} << QByteArray() << captured << 2
        << u(inner + QStringLiteral(":3:29: malformed JSON: object is missing after a comma"));
    QTest::newRow("2: wrong structure")
        << QStringList{installation, wrong} << QByteArray() << captured << 2
        << u(QStringLiteral(
                 "lockhost: installation %1: elements[0]: \"flags\" must be a whole number from 0 to 4294967295")
                 .arg(wrong));
    const QString reapply = QFINDTESTDATA("fixtures/reapply_bad.json");
    QTest::newRow("2: a bad re-apply delay")
        << QStringList{installation, reapply} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: installation %1: item \"psu_status\": \"reapply_delay\" must be a whole "
                            "number of seconds from 1 to 86400")
                 .arg(reapply));
    QTest::newRow("2: a folder as installation")
        << QStringList{installation, folder} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: installation %1: cannot be read: a folder, not a file").arg(folder));
    QTest::newRow("2: a FIFO as installation does not block")
        << QStringList{installation, fifo} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: installation %1: cannot be read: a FIFO, not a regular file").arg(fifo));
    QTest::newRow("2: a device as installation")
        << QStringList{check, installation, QStringLiteral("/dev/zero")} << QByteArray() << captured << 2
        << QByteArray("lockhost: installation /dev/zero: cannot be read: a device, not a regular file");
    QTest::newRow("2: a FIFO as script does not block")
        << QStringList{installation, locks, QStringLiteral("--script"), fifo} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: script %1: cannot be read: a FIFO, not a regular file").arg(fifo));
    QTest::newRow("0: - as script is standard input")
        << QStringList{installation, locks, QStringLiteral("--script"), QStringLiteral("-")} << QByteArray("maps\n")
        << captured << 0 << QByteArray();
    QTest::newRow("2: missing script file")
        << QStringList{installation, locks, QStringLiteral("--script"), missing} << QByteArray() << captured << 2
        << u(QStringLiteral("lockhost: script %1: no such file").arg(missing));
    QTest::newRow("2: no installation option")
        << QStringList{} << QByteArray() << captured << 2 << "lockhost: --installation FILE is required" + help;
    QTest::newRow("2: empty installation name") << QStringList{installation, QString()} << QByteArray() << captured << 2
                                                << "lockhost: --installation FILE is required" + help;
    QTest::newRow("2: log level too high")
        << QStringList{installation, locks, QStringLiteral("--log-level"), QStringLiteral("7")} << QByteArray()
        << captured << 2 << "lockhost: --log-level must be a whole number from 0 to 6, not '7'" + help;
    QTest::newRow("2: log level negative")
        << QStringList{installation, locks, QStringLiteral("--log-level"), QStringLiteral("-1")} << QByteArray()
        << captured << 2 << "lockhost: --log-level must be a whole number from 0 to 6, not '-1'" + help;
    QTest::newRow("2: unknown option") << QStringList{installation, locks, QStringLiteral("--jsn")} << QByteArray()
                                       << captured << 2 << "lockhost: Unknown option 'jsn'" + help;
    QTest::newRow("2: single-dash long option gets a hint")
        << QStringList{QStringLiteral("-installation"), locks} << QByteArray() << captured << 2
        << "lockhost: unknown option '-installation' (did you mean '--installation'?)" + help;
    QTest::newRow("2: single-dash unknown word")
        << QStringList{installation, locks, QStringLiteral("-quiet")} << QByteArray() << captured << 2
        << "lockhost: unknown option '-quiet' (long options start with two dashes)" + help;
    QTest::newRow("2: stray argument") << QStringList{installation, locks, QStringLiteral("extra")} << QByteArray()
                                       << captured << 2 << "lockhost: unexpected argument 'extra'" + help;
    QTest::newRow("2: explain an unknown item")
        << QStringList{QStringLiteral("explain"), installation, locks, QStringLiteral("nope"), QStringLiteral("1")}
        << QByteArray() << captured << 2 << QByteArray("lockhost: explain: unknown item 'nope'");
    QTest::newRow("2: explain without a value")
        << QStringList{QStringLiteral("explain"), installation, locks, QStringLiteral("alarm")} << QByteArray()
        << captured << 2 << "lockhost: explain: expected an item and a value" + help;
    QTest::newRow("2: check with a stray argument")
        << QStringList{check, installation, locks, QStringLiteral("alarm")} << QByteArray() << captured << 2
        << "lockhost: check: unexpected argument 'alarm'" + help;
    QTest::newRow("2: check takes no script")
        << QStringList{check, installation, locks, QStringLiteral("--script"), locks} << QByteArray() << captured << 2
        << "lockhost: check: takes no --script" + help;
    QTest::newRow("2: check takes no configuration")
        << QStringList{check, installation, locks, QStringLiteral("--config"), locks} << QByteArray() << captured << 2
        << "lockhost: check: takes no --config" + help;
    QTest::newRow("2: explain takes no configuration")
        << QStringList{QStringLiteral("explain"),  installation, locks, QStringLiteral("alarm"), QStringLiteral("1"),
                       QStringLiteral("--config"), locks}
        << QByteArray() << captured << 2 << "lockhost: explain: takes no --config" + help;
    const QString example = QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json");
    const QString exportFile = QStringLiteral(LOCK_EXAMPLES_DIR "/ets-export.csv");
    const QString import = QStringLiteral("import");
    QTest::newRow("0: import the example's ETS export")
        << QStringList{import, installation, example, exportFile} << QByteArray() << captured << 0
        << QByteArray("matched: item storm_warning \"Weather station: storm warning\": 1/0/1 (line 7), dpt 1.005");
    QTest::newRow("2: import without an export")
        << QStringList{import, installation, example} << QByteArray() << captured << 2
        << "lockhost: import: expected an ETS export file" + help;
    QTest::newRow("2: import matching by something else")
        << QStringList{import, installation, example, exportFile, QStringLiteral("--match"), QStringLiteral("label")}
        << QByteArray() << captured << 2 << "lockhost: --match takes name or id, not 'label'" + help;
    QTest::newRow("2: an output file outside import")
        << QStringList{check, installation, locks, QStringLiteral("-o"), missing} << QByteArray() << captured << 2
        << "lockhost: --output goes with import only" + help;
    QTest::newRow("2: graph takes no json")
        << QStringList{QStringLiteral("graph"), installation, locks, QStringLiteral("--json")} << QByteArray()
        << captured << 2 << "lockhost: graph: takes no --json" + help;
}

void tst_lockhost::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(lockhost_run_t::stdout_t, output);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, firstLine);

    const lockhost_run_t run = lockhost_run_t::run(arguments, input, 30000, false, output);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.firstErrLine(), firstLine);
    // A bad start writes nothing else, and no usage text.
    if (exitCode == 2) {
        // Exit code 2 means that lockhost gave up before the work began, so a single line of error
        // is the whole output. Other codes may come with results and with further lines.
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.errLines().size(), 1);
    }
}

namespace {

// What the process and its reaped children have read, in bytes.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    return -1;
}

} // namespace

void tst_lockhost::oddInputsAreRefusedUnread_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<qint64>("limit");

    const QString installation = QStringLiteral("--installation");
    const QString example = QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json");
    const QString import = QStringLiteral("import");
    const QString http = QStringLiteral("--http");
    const QString loopback = QStringLiteral("127.0.0.1:0");
    const QString token = QStringLiteral("--http-token");
    const QString mqtt = QStringLiteral("--mqtt");
    const QString broker = QStringLiteral("mqtt://127.0.0.1:1");
    const QString credentials = QStringLiteral("--mqtt-credentials");
    const QString prefix = QStringLiteral("--mqtt-prefix");
    const auto u = [](const QString &text) { return text.toUtf8(); };
    const qint64 exportLimit = 64 * 1024 * 1024;
    const qint64 secretLimit = 4 * 1024;

    QTest::newRow("ETS export: a device that never ends")
        << QStringList{import, installation, example, QStringLiteral("/dev/zero")}
        << QByteArray("/dev/zero: cannot be read: a device, not a regular file") << exportLimit;
    QTest::newRow("ETS export: a FIFO without a writer")
        << QStringList{import, installation, example, fifo}
        << u(fifo + QStringLiteral(": cannot be read: a FIFO, not a regular file")) << exportLimit;
    QTest::newRow("ETS export: 1 GiB") << QStringList{import, installation, example, sparse}
                                       << u(sparse + QStringLiteral(": cannot be read: larger than 64 MiB"))
                                       << exportLimit;
    QTest::newRow("import: an installation that is a FIFO")
        << QStringList{import, installation, fifo, QStringLiteral(LOCK_EXAMPLES_DIR "/ets-export.csv")}
        << u(fifo + QStringLiteral(": cannot be read: a FIFO, not a regular file")) << qint64(0);
    QTest::newRow("token: a device that never ends")
        << QStringList{installation, locks, http, loopback, token, QStringLiteral("/dev/zero")}
        << QByteArray("lockhost: --http-token /dev/zero: cannot be read: a device, not a regular file") << secretLimit;
    QTest::newRow("token: a FIFO without a writer")
        << QStringList{installation, locks, http, loopback, token, fifo}
        << u(QStringLiteral("lockhost: --http-token %1: cannot be read: a FIFO, not a regular file").arg(fifo))
        << secretLimit;
    QTest::newRow("token: 1 GiB")
        << QStringList{installation, locks, http, loopback, token, sparse}
        << u(QStringLiteral("lockhost: --http-token %1: cannot be read: larger than 4 KiB").arg(sparse)) << secretLimit;
    QTest::newRow("credentials: a FIFO without a writer")
        << QStringList{installation, locks, mqtt, broker, prefix, QStringLiteral("site"), credentials, fifo}
        << u(QStringLiteral("lockhost: --mqtt-credentials %1: cannot be read: a FIFO, not a regular file").arg(fifo))
        << secretLimit;
    QTest::newRow("credentials: 1 GiB")
        << QStringList{installation, locks, mqtt, broker, prefix, QStringLiteral("site"), credentials, sparse}
        << u(QStringLiteral("lockhost: --mqtt-credentials %1: cannot be read: larger than 4 KiB").arg(sparse))
        << secretLimit;
}

void tst_lockhost::oddInputsAreRefusedUnread()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, firstLine);
    QFETCH(qint64, limit);

    const qint64 before = bytesRead();
    if (before < 0)
        QSKIP("no /proc/self/io here to count the bytes read");
    const lockhost_run_t run = lockhost_run_t::run(arguments);
    const qint64 read = bytesRead() - before;
    QVERIFY2(run.finished, "the run waits on its input");
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.firstErrLine(), firstLine);
    QVERIFY(run.out.isEmpty());
    // The reaped run's reads count as this process's: no more than the limit, and what a start reads
    // besides (the libraries' headers, the installation, the run's own output read here).
    constexpr qint64 start = 1024 * 1024;
    QVERIFY2(read <= limit + start, qPrintable(QString::number(read)));
}

void tst_lockhost::checkKnowsLockersFedByTheBroker()
{
    // Three lockers without a KNX address: one the broker sets, one that takes another lockhost's status, one
    // that nothing feeds.
    const QByteArray installation = R"({
    "items": [
        {"id": "set_by_broker", "value": 0, "mqtt": {"set": true}},
        {"id": "from_status", "value": 0, "mqtt": {"status": "site/a/status/item/wind"}},
        {"id": "unfed", "value": 0},
        {"id": "blind", "value": 0, "knx": {"ga": "2/0/1", "dpt": "1.008"}}
    ],
    "elements": [
        {"id": "a", "flags": 192, "function_map": {"lock_ui": "set_by_broker", "x": "blind"}, "lock_ui_map": {"x": 1}},
        {"id": "b", "flags": 192, "function_map": {"lock_ui": "from_status", "x": "blind"}, "lock_ui_map": {"x": 1}},
        {"id": "c", "flags": 192, "function_map": {"lock_ui": "unfed", "x": "blind"}, "lock_ui_map": {"x": 1}}
    ]
})";
    const QString path = scratch.filePath(QStringLiteral("broker_fed.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(installation), installation.size());
    file.close();

    const lockhost_run_t run = lockhost_run_t::run(
        {QStringLiteral("check"), QStringLiteral("--installation"), path, QStringLiteral("--json")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QList<QByteArray> unaddressed;
    for (const QByteArray &line : run.outLines())
        if (line.contains(R"("kind":"locker_without_address")"))
            unaddressed.append(line);
    QCOMPARE(unaddressed, QList<QByteArray>{R"({"kind":"locker_without_address","element":"c","locker":"unfed"})"});
}

void tst_lockhost::heldLinesKeepTheirForm()
{
    const lockhost_run_t run = lockhost_run_t::run(
        {QStringLiteral("--installation"), QFINDTESTDATA("fixtures/knx_held.json"), QStringLiteral("--json")},
        "set wind_alarm 1\nset rain_alarm 1\nwait 100\nset rain_alarm 0\nset wind_alarm 0\n");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    static const QRegularExpression form(QStringLiteral(
        R"(^\{"kind":"held","t_ms":\d+,"item":"blind","lockers":\[(\{"locker":"\w+","priority":\d+,"value":"\d"\},?)*\],)"
        R"("effective":(null|"\w+"),"overridden":(true|false)\}$)"));
    QList<QByteArray> held;
    for (const QByteArray &line : run.outLines())
        if (line.startsWith(R"({"kind":"held")")) {
            QVERIFY2(form.match(QString::fromUtf8(line)).hasMatch(), line.constData());
            // A state is shown once, however often it was reached in between.
            const QByteArray state = line.mid(line.indexOf(",\"item\""));
            QVERIFY2(held.isEmpty() || held.constLast() != state, line.constData());
            held.append(state);
        }
    QVERIFY(held.size() >= 2);
    QVERIFY2(held.constFirst().contains(R"("lockers":[{"locker":"wind_alarm","priority":200,"value":"1"})"),
             held.constFirst().constData());
    QCOMPARE(held.constLast(), QByteArray(R"(,"item":"blind","lockers":[],"effective":null,"overridden":false})"));
}

// The holds column is a piece of text that may stand anywhere in the output. Branch, commit and
// build time change from build to build, so the rows check only the fixed words around them.
void tst_lockhost::versionAndHelp_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<QByteArray>("holds");

    QTest::newRow("--version names the build")
        << QStringLiteral("--version") << QByteArray("lockhost 1.0.0 (branch ") << QByteArray(", commit ");
    QTest::newRow("-v") << QStringLiteral("-v") << QByteArray("lockhost 1.0.0 (branch ") << QByteArray(", built ");
    QTest::newRow("--help shows the exit codes")
        << QStringLiteral("--help") << QByteArray("Usage: ")
        << QByteArray("  3         the run ended, but script lines were rejected\n");
    QTest::newRow("--help shows the log levels")
        << QStringLiteral("-h") << QByteArray("Usage: ") << QByteArray("Log levels (--log-level, default 3)");
}

void tst_lockhost::versionAndHelp()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, firstLine);
    QFETCH(QByteArray, holds);

    const lockhost_run_t run = lockhost_run_t::run({option});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Help and version were asked for, so they belong on standard output and leave standard error
    // empty.
    QVERIFY(run.err.isEmpty());
    QVERIFY2(run.out.startsWith(firstLine), run.out.constData());
    QVERIFY2(run.out.contains(holds), run.out.constData());
}

// With fromFile set, the script is written to a file and passed by --script; otherwise it goes in
// through standard input. A %1 in firstError stands for the path of that file, which is not known
// until the test runs.
void tst_lockhost::scriptLanguage_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QByteArray>("firstError");

    const QString spaces = QFINDTESTDATA("fixtures/spaces.json");
    const QByteArray onA = R"("locker":"alarm","item":"item_a","value":"1")";
    const QByteArray onB = R"("locker":"alarm","item":"item_b","value":"0")";
    const QByteArray onC = R"("locker":"alarm","item":"item_c","value":"say \"hi\"")";
    const QByteArray offA = R"("locker":"alarm","item":"item_a","value":"0")";
    const QByteArray offGhost = R"("locker":"alarm","item":"ghost","value":"0")";
    const QList<QByteArray> onAndOff{onA, onB, onC, offA, offGhost};

    QTest::newRow("a trailing comment ends the value") << locks << QByteArray("set alarm 1 # raise\n") << false << 0
                                                       << QList<QByteArray>{onA, onB, onC} << QByteArray();
    QTest::newRow("a quoted id with a blank")
        << spaces << QByteArray("set \"wind alarm\" 1\n") << false << 0
        << QList<QByteArray>{R"("locker":"wind alarm","item":"blind up","value":"1")"} << QByteArray();
    QTest::newRow("LF") << locks << QByteArray("set alarm 1\nwait 200\nset alarm 0\n") << false << 0 << onAndOff
                        << QByteArray();
    QTest::newRow("CRLF") << locks << QByteArray("set alarm 1\r\nwait 200\r\nset alarm 0\r\n") << false << 0 << onAndOff
                          << QByteArray();
    QTest::newRow("CR only") << locks << QByteArray("set alarm 1\rwait 200\rset alarm 0\r") << true << 0 << onAndOff
                             << QByteArray();
    // The fifth line is foo: CRLF, CR and LF end the first three, and the lone CRLF is the empty
    // fourth. Counting CR and LF separately would give a higher number.
    QTest::newRow("mixed endings count one line each")
        << locks << QByteArray("set alarm 1\r\nwait 200\rset alarm 0\n\r\nfoo\n") << true << 3 << onAndOff
        << QByteArray("%1:5: unknown command 'foo'");
    QTest::newRow("a CRLF split between two reads is one line end")
        << locks << "#" + QByteArray(16 * 1024 - 2, 'x') + "\r\nfoo\n"
        << true << 3 << QList<QByteArray>{} << QByteArray("%1:2: unknown command 'foo'");
    QTest::newRow("set: the item is in the persistent store only")
        << spaces << QByteArray("set configured 1\n") << false << 3 << QList<QByteArray>{}
        << QByteArray("<stdin>:1: set: item 'configured' is in the persistent store only, not in the realtime store");
    // The id has two blanks, while the fixture's item has one. Blanks inside quotes are kept as
    // written, so the two names must not match.
    QTest::newRow("explain: in neither store")
        << spaces << QByteArray("explain \"blind  up\" 1\n") << false << 3 << QList<QByteArray>{}
        << QByteArray("<stdin>:1: explain: unknown item 'blind  up'");
}

void tst_lockhost::scriptLanguage()
{
    QFETCH(QString, installation);
    QFETCH(QByteArray, script);
    QFETCH(bool, fromFile);
    QFETCH(int, exitCode);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QByteArray, firstError);

    QTemporaryDir dir;
    // Errors only: the requests for the item only configured are warned about.
    QStringList arguments{QStringLiteral("--installation"), installation, QStringLiteral("--json"),
                          QStringLiteral("--log-level"), QStringLiteral("2")};
    const QString file = dir.filePath(QStringLiteral("run.script"));
    if (fromFile) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(script);
        out.close();
        arguments << QStringLiteral("--script") << file;
    }
    const lockhost_run_t run = lockhost_run_t::run(arguments, fromFile ? QByteArray() : script);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QList<QByteArray> rests;
    for (const request_t &r : parseRequests(run.outLines()))
        rests.append(r.rest);
    QCOMPARE(rests, requests);
    // Fills in the script's path where the row has a %1; text without one comes through unchanged.
    // Comparing as QString also makes a failure easier to read.
    QCOMPARE(QString::fromUtf8(run.firstErrLine()), QString::fromUtf8(firstError).arg(file));
}

// A value such as -1 looks like an option, so the rows place it after the item, after -- and ahead
// of the options. In each place it must be read as the value.
void tst_lockhost::valuesStartingWithADash_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("firstLine");

    const QStringList explain{QStringLiteral("explain"), QStringLiteral("--installation"), locks,
                              QStringLiteral("alarm")};
    QTest::newRow("negative value") << explain + QStringList{QStringLiteral("-1")}
                                    << QByteArray("set alarm = -1 (now 0)");
    QTest::newRow("negative fraction") << explain + QStringList{QStringLiteral("-0.5")}
                                       << QByteArray("set alarm = -0.5 (now 0)");
    QTest::newRow("after --") << explain + QStringList{QStringLiteral("--"), QStringLiteral("-1")}
                              << QByteArray("set alarm = -1 (now 0)");
    QTest::newRow("before the options") << QStringList{QStringLiteral("explain"), QStringLiteral("alarm"),
                                                       QStringLiteral("-2"), QStringLiteral("--installation"), locks}
                                        << QByteArray("set alarm = -2 (now 0)");
}

void tst_lockhost::valuesStartingWithADash()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, firstLine);

    const lockhost_run_t run = lockhost_run_t::run(arguments);
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // value(0) gives an empty array when nothing was printed, so that case fails as a plain
    // mismatch instead of an access out of range.
    QCOMPARE(run.outLines().value(0), firstLine);
}

void tst_lockhost::badLinesAreReportedAndSkipped()
{
    const QByteArray script = "# bad lines do not stop the script\n"
                              "foo\n"
                              "set nothing_here 1\n"
                              "wait 86400001\n"
                              "bulk items\n"
                              "set alarm \xff\n"
        + QByteArray(70000, 'x')
        + "\n"
          "maps now\n"
          "set alarm -1\n"
          "wait\n";
    const lockhost_run_t run = runLocks(script);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);

    // Standard error also holds log lines such as the warning about ghost, so only the reports on
    // lines and the closing summary are picked out.
    QList<QByteArray> reports;
    for (const QByteArray &line : run.errLines())
        if (line.startsWith("<stdin>:") || line.startsWith("lockhost: "))
            reports.append(line);
    QCOMPARE(reports,
             (QList<QByteArray>{
                 "<stdin>:2: unknown command 'foo'",
                 "<stdin>:3: set: unknown item 'nothing_here'",
                 "<stdin>:4: wait: '86400001' is not a whole number from 0 to 86400000",
                 "<stdin>:5: bulk: unknown store 'items', expected one of realtime, persistent, elements",
                 "<stdin>:6: the line is not valid UTF-8",
                 "<stdin>:7: the line is longer than 65536 bytes",
                 "<stdin>:8: maps: takes no arguments",
                 "<stdin>:10: wait: expected one number of milliseconds",
                 "lockhost: 8 rejected line(s) in <stdin>",
             }));
    QCOMPARE(parseRequests(run.outLines()).size(), 2);
    QVERIFY(run.err.contains("Item ghost is not in the realtime store"));
}

void tst_lockhost::waitPausesTheCommands()
{
    const lockhost_run_t run = runLocks("set alarm 1\nwait 400\nset alarm 0\n");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QList<request_t> found = parseRequests(run.outLines());
    QCOMPARE(found.size(), 5);
    // Entry 0 is the first on request and entry 3 the first off request, so their distance covers
    // the wait, with 5 ms allowed for rounding and timers. Entry 2 would be a wrong start, as it
    // comes 90 ms or more after entry 0 and would shorten the distance.
    QVERIFY2(found.at(3).ms - found.at(0).ms >= 395, qPrintable(QString::number(found.at(3).ms - found.at(0).ms)));
}

void tst_lockhost::longScriptLosesNothing()
{
    // Far more lines than the reader reads ahead, so it pauses and resumes.
    QByteArray script;
    // item_b is no locker, so these lines give no requests. The three requests at the end
    // therefore come from the final command alone, which shows that the script was read to its
    // last line.
    for (int i = 0; i < 20000; ++i)
        script += "set item_b " + QByteArray::number(i) + '\n';
    script += "set alarm 1\n";
    const lockhost_run_t run = runLocks(script);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(parseRequests(run.outLines()).size(), 3);
    // A line torn in two where the reader pauses would probably leave a remainder that is no
    // command, and its rejection would show here.
    QVERIFY(run.err.isEmpty());
}

void tst_lockhost::interactiveInput()
{
    QProcess process;
    test::dieWithParent(process);
    process.start(QStringLiteral(LOCKHOST_PATH),
                  {QStringLiteral("--no-config"), QStringLiteral("--installation"), locks, QStringLiteral("--json")});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    const auto readOut = [&] {
        out += process.readAllStandardOutput();
        return out.count('\n');
    };

    // The requests must come while the input stays open.
    process.write("set alarm 1\n");
    QTRY_COMPARE_WITH_TIMEOUT(readOut(), 3, 10000);
    process.write("maps\n");
    QTRY_COMPARE_WITH_TIMEOUT(readOut(), 4, 10000);
    QVERIFY(out.endsWith("\"off\":{\"alarm\":[[\"item_a\",\"0\"],[\"ghost\",\"0\"]]}}\n"));
    QCOMPARE(process.state(), QProcess::Running);

    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void tst_lockhost::closedStandardInputEndsTheInput()
{
    if (qEnvironmentVariableIsSet("LOCK_TEST_EMULATED"))
        QSKIP("Under qemu user-mode emulation the emulator opens its own files before lockhost starts and takes the "
              "closed descriptor 0 for one of them; natively it is free when lockhost starts");
    QProcess process;
    test::dieWithParent(process, [] { ::close(STDIN_FILENO); });
    process.start(QStringLiteral(LOCKHOST_PATH),
                  {QStringLiteral("--no-config"), QStringLiteral("--installation"), locks});
    QVERIFY(process.waitForStarted());
    const bool finished = process.waitForFinished(10000);
    if (!finished)
        process.kill();
    QVERIFY(finished);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

// Makes a main function with a QCoreApplication, so no display is needed. The moc file has to be
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_lockhost)
#include "tst_lockhost.moc"
