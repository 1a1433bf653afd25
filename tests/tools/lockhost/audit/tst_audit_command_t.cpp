#include "audit/audit_command_t.h"
#include "audit/audit_store_t.h"

#include "lockhost_run.h"

#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

using lockhost::audit_command_t;
using lockhost::audit_row_t;
using format_t = audit_command_t::format_t;

Q_DECLARE_METATYPE(format_t)

namespace {

// 2027-01-03 21:30:02.113 UTC.
constexpr qint64 kAt = 1799011802113;

audit_row_t row(qint64 ms, const char *item, const char *before, const char *after, const char *cause,
                const char *source = "", const QStringList &chain = {}, bool shadow = false)
{
    return audit_row_t{ms,
                       QLatin1String(item),
                       QLatin1String(before),
                       QLatin1String(after),
                       QLatin1String(cause),
                       QLatin1String(source),
                       chain,
                       shadow};
}

const QStringList kChain{QStringLiteral("storm_warning"), QStringLiteral("wind_alarm")};

} // namespace

// lockhost audit: WHEN, the lines it prints for each cause, and the rows the options select from a file.
class tst_audit_command_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void readWhen_data();
    void readWhen();
    void causeText_data();
    void causeText();
    void rowLine_data();
    void rowLine();
    void listing_data();
    void listing();
    void badFile_data();
    void badFile();

private:
    QTemporaryDir dir;
    QString file;
};

void tst_audit_command_t::initTestCase()
{
    // The lines show local time; the test's is UTC, and so is the program's it starts.
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(dir.isValid());
    file = dir.filePath(QStringLiteral("audit.db"));
    lockhost::audit_store_t store({file, 36500, qint64(100) << 20});
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    for (const audit_row_t &r :
         {row(kAt - 1000, "storm_warning", "0", "1", "bus-write", "1.1.5"),
          row(kAt - 900, "wind_alarm", "0", "1", "engine", "storm_warning", {QStringLiteral("storm_warning")}),
          row(kAt, "blind_move", "0", "1", "engine", "wind_alarm", kChain),
          row(kAt + 60000, "blind_move", "1", "0", "script"),
          row(kAt + 120000, "blind_move", "0", "1", "restore", "wind_alarm")})
        QVERIFY(store.add(r));
    QVERIFY(store.commit());
}

void tst_audit_command_t::readWhen_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("good");
    QTest::addColumn<qint64>("ms");

    QTest::newRow("1h") << QStringLiteral("1h") << true << kAt - 3600000;
    QTest::newRow("30m") << QStringLiteral("30m") << true << kAt - 1800000;
    QTest::newRow("2d") << QStringLiteral("2d") << true << kAt - 2 * 86400000LL;
    QTest::newRow("45s") << QStringLiteral("45s") << true << kAt - 45000;
    QTest::newRow("0m is now") << QStringLiteral("0m") << true << kAt;
    QTest::newRow("ISO local time") << QStringLiteral("2027-01-03T21:30") << true << kAt - 2113;
    QTest::newRow("ISO with ms and offset") << QStringLiteral("2027-01-03T22:30:02.113+01:00") << true << kAt;
    QTest::newRow("ISO in UTC") << QStringLiteral("2027-01-03T21:30:02.113Z") << true << kAt;
    QTest::newRow("empty") << QString() << false << qint64(0);
    QTest::newRow("weeks are no unit") << QStringLiteral("1w") << false << qint64(0);
    QTest::newRow("a negative span") << QStringLiteral("-1h") << false << qint64(0);
    QTest::newRow("a unit alone") << QStringLiteral("h") << false << qint64(0);
    QTest::newRow("a space inside") << QStringLiteral("1 h") << false << qint64(0);
    QTest::newRow("month 13") << QStringLiteral("2027-13-01T00:00") << false << qint64(0);
    QTest::newRow("a word") << QStringLiteral("yesterday") << false << qint64(0);
}

void tst_audit_command_t::readWhen()
{
    QFETCH(QString, text);
    QFETCH(bool, good);
    QFETCH(qint64, ms);

    qint64 read = -1;
    QCOMPARE(audit_command_t::readWhen(text, kAt, read), good);
    if (good)
        QCOMPARE(read, ms);
}

void tst_audit_command_t::causeText_data()
{
    QTest::addColumn<audit_row_t>("row");
    QTest::addColumn<QString>("text");

    QTest::newRow("a bus write") << row(kAt, "a", "0", "1", "bus-write", "1.1.5")
                                 << QStringLiteral("bus: write from 1.1.5");
    QTest::newRow("a bus response") << row(kAt, "a", "0", "1", "bus-response", "1.1.5")
                                    << QStringLiteral("bus: response from 1.1.5");
    QTest::newRow("the answer to lockhost's read") << row(kAt, "a", "0", "1", "read-answer", "1.1.7")
                                                   << QStringLiteral("bus: answer from 1.1.7 to lockhost's read");
    QTest::newRow("a watchdog") << row(kAt, "a", "0", "1", "failsafe") << QStringLiteral("watchdog: fail-safe value");
    QTest::newRow("a locker changed from outside")
        << row(kAt, "a", "0", "1", "engine", "wind_alarm", {QStringLiteral("wind_alarm")})
        << QStringLiteral("engine: wind_alarm");
    QTest::newRow("a chain of lockers") << row(kAt, "a", "0", "1", "engine", "wind_alarm", kChain)
                                        << QStringLiteral("engine: wind_alarm (storm_warning -> wind_alarm)");
    QTest::newRow("a restore") << row(kAt, "a", "0", "1", "restore", "wind_alarm")
                               << QStringLiteral("restore: wind_alarm, after another sender's write");
    QTest::newRow("a re-apply") << row(kAt, "a", "0", "1", "reapply", "wind_alarm")
                                << QStringLiteral("re-apply: wind_alarm");
    QTest::newRow("an end behaviour") << row(kAt, "a", "1", "0", "end", "wind_alarm")
                                      << QStringLiteral("end behaviour: the last lock ended (wind_alarm)");
    QTest::newRow("the script") << row(kAt, "a", "0", "1", "script") << QStringLiteral("script");
    QTest::newRow("the page") << row(kAt, "a", "0", "1", "page", "127.0.0.1") << QStringLiteral("page: 127.0.0.1");
    QTest::newRow("MQTT") << row(kAt, "a", "0", "1", "mqtt", "site/set/a") << QStringLiteral("mqtt: site/set/a");
    QTest::newRow("nobody said") << row(kAt, "a", "0", "1", "none") << QStringLiteral("unknown");
    QTest::newRow("a cause this build does not know") << row(kAt, "a", "0", "1", "later") << QStringLiteral("unknown");
    QTest::newRow("in shadow mode") << row(kAt, "a", "0", "1", "engine", "wind_alarm", kChain, true)
                                    << QStringLiteral("engine: wind_alarm (storm_warning -> wind_alarm) [shadow]");
    QTest::newRow("the count of what a full queue left out")
        << row(kAt, "", "", "312", "dropped") << QStringLiteral("audit: 312 changes left out, the queue was full");
}

void tst_audit_command_t::causeText()
{
    QFETCH(audit_row_t, row);
    QFETCH(QString, text);

    QCOMPARE(audit_command_t::causeText(row), text);
}

void tst_audit_command_t::rowLine_data()
{
    QTest::addColumn<audit_row_t>("row");
    QTest::addColumn<format_t>("format");
    QTest::addColumn<QByteArray>("line");

    const audit_row_t engine = row(kAt, "blind_move", "0", "1", "engine", "wind_alarm", kChain);
    QTest::newRow("text") << engine << format_t::text
                          << QByteArray("2027-01-03 21:30:02.113  blind_move  0 -> 1  engine: wind_alarm "
                                        "(storm_warning -> wind_alarm)\n");
    QTest::newRow("JSON") << engine << format_t::json
                          << QByteArray(R"({"time":"2027-01-03T21:30:02.113Z","t_ms":1799011802113,)"
                                        R"("item":"blind_move","old":"0","new":"1","cause":"engine",)"
                                        R"("source":"wind_alarm","chain":["storm_warning","wind_alarm"]})"
                                        "\n");
    QTest::newRow("CSV") << engine << format_t::csv
                         << QByteArray("2027-01-03 21:30:02.113,1799011802113,blind_move,0,1,engine,wind_alarm,"
                                       "storm_warning -> wind_alarm,0\n");
    const audit_row_t odd = row(kAt, "a,b", "say \"hi\"", "line\nbreak", "mqtt", "site/set/a,b", {}, true);
    QTest::newRow("text escapes a line break")
        << odd << format_t::text
        << QByteArray("2027-01-03 21:30:02.113  a,b  say \"hi\" -> line\\u000abreak"
                      "  mqtt: site/set/a,b [shadow]\n");
    QTest::newRow("JSON escapes") << odd << format_t::json
                                  << QByteArray(R"({"time":"2027-01-03T21:30:02.113Z","t_ms":1799011802113,)"
                                                R"("item":"a,b","old":"say \"hi\"","new":"line\nbreak",)"
                                                R"("cause":"mqtt","source":"site/set/a,b","shadow":true})"
                                                "\n");
    QTest::newRow("CSV quotes") << odd << format_t::csv
                                << QByteArray("2027-01-03 21:30:02.113,1799011802113,\"a,b\",\"say \"\"hi\"\"\","
                                              "\"line\nbreak\",mqtt,\"site/set/a,b\",,1\n");
    QTest::newRow("the count as text") << row(kAt, "", "", "7", "dropped") << format_t::text
                                       << QByteArray("2027-01-03 21:30:02.113  audit: 7 changes left out, the queue "
                                                     "was full\n");
}

void tst_audit_command_t::rowLine()
{
    QFETCH(audit_row_t, row);
    QFETCH(format_t, format);
    QFETCH(QByteArray, line);

    QCOMPARE(audit_command_t::rowLine(row, format), line);
}

void tst_audit_command_t::listing_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<QByteArray>>("lines");

    const QByteArray storm = "2027-01-03 21:30:01.113  storm_warning  0 -> 1  bus: write from 1.1.5";
    const QByteArray wind = "2027-01-03 21:30:01.213  wind_alarm  0 -> 1  engine: storm_warning";
    const QByteArray blind = "2027-01-03 21:30:02.113  blind_move  0 -> 1  engine: wind_alarm (storm_warning -> "
                             "wind_alarm)";
    const QByteArray user = "2027-01-03 21:31:02.113  blind_move  1 -> 0  script";
    const QByteArray restore = "2027-01-03 21:32:02.113  blind_move  0 -> 1  restore: wind_alarm, after another "
                               "sender's write";
    QTest::newRow("all, oldest first") << QStringList() << QList<QByteArray>{storm, wind, blind, user, restore};
    QTest::newRow("--item") << QStringList{QStringLiteral("--item"), QStringLiteral("blind_move")}
                            << QList<QByteArray>{blind, user, restore};
    QTest::newRow("--item nobody changed")
        << QStringList{QStringLiteral("--item"), QStringLiteral("nothing")} << QList<QByteArray>{};
    QTest::newRow("--cause") << QStringList{QStringLiteral("--cause"), QStringLiteral("engine")}
                             << QList<QByteArray>{wind, blind};
    QTest::newRow("--since and --until take their bounds in")
        << QStringList{QStringLiteral("--since"), QStringLiteral("2027-01-03T21:30:02.113"), QStringLiteral("--until"),
                       QStringLiteral("2027-01-03T21:31:02.113")}
        << QList<QByteArray>{blind, user};
    QTest::newRow("why did the blind move at 21:30?")
        << QStringList{QStringLiteral("--item"),  QStringLiteral("blind_move"),
                       QStringLiteral("--since"), QStringLiteral("2027-01-03T21:30"),
                       QStringLiteral("--until"), QStringLiteral("2027-01-03T21:31")}
        << QList<QByteArray>{blind};
    QTest::newRow("--since a span back reaches nothing this old")
        << QStringList{QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--until"),
                       QStringLiteral("2099-01-01T00:00")}
        << QList<QByteArray>{};
    QTest::newRow("--csv") << QStringList{QStringLiteral("--csv"), QStringLiteral("--cause"), QStringLiteral("script")}
                           << QList<QByteArray>{"time,t_ms,item,old,new,cause,source,chain,shadow",
                                                "2027-01-03 21:31:02.113,1799011862113,blind_move,1,0,script,,,0"};
    QTest::newRow("--json") << QStringList{QStringLiteral("--json"), QStringLiteral("--cause"),
                                           QStringLiteral("bus-write")}
                            << QList<QByteArray>{R"({"time":"2027-01-03T21:30:01.113Z","t_ms":1799011801113,)"
                                                 R"("item":"storm_warning","old":"0","new":"1","cause":"bus-write",)"
                                                 R"("source":"1.1.5"})"};
}

void tst_audit_command_t::listing()
{
    QFETCH(QStringList, options);
    QFETCH(QList<QByteArray>, lines);

    const lockhost_run_t run =
        lockhost_run_t::run(QStringList{QStringLiteral("audit"), QStringLiteral("--audit"), file} + options);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.outLines(), lines);
}

void tst_audit_command_t::badFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("no such file") << QByteArray() << QStringList() << QByteArray("no such file");
    QTest::newRow("a text file") << QByteArray("not a database, just text that is long enough to have a header\n")
                                 << QStringList() << QByteArray("file is not a database");
    QTest::newRow("an empty file is no audit")
        << QByteArray("") << QStringList{QStringLiteral("--create")} << QByteArray("not an audit file");
}

void tst_audit_command_t::badFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, error);

    const QString path =
        dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    if (!content.isEmpty() || options.contains(QStringLiteral("--create"))) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    const lockhost_run_t run = lockhost_run_t::run({QStringLiteral("audit"), QStringLiteral("--audit"), path});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    const QByteArray line = run.firstErrLine();
    QVERIFY2(line.startsWith("lockhost: audit " + path.toUtf8() + ": ") && line.contains(error), line.constData());
}

QTEST_GUILESS_MAIN(tst_audit_command_t)
#include "tst_audit_command_t.moc"
