#include "run/replay_command_t.h"

#include "lockhost_run.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using lockhost::replay_command_t;
using line_t = replay_command_t::line_t;

namespace {

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

// "number ms address|locker item value" of each line.
QStringList shown(const QList<line_t> &lines)
{
    QStringList result;
    for (const line_t &line : lines)
        result.append(QStringLiteral("%1 %2 %3 %4 %5")
                          .arg(line.number)
                          .arg(line.ms)
                          .arg(line.address.isEmpty() ? line.locker : line.address, line.item, line.value));
    return result;
}

line_t request(qint64 number, qint64 ms, const char *locker, const char *item, const char *value)
{
    line_t line;
    line.number = number;
    line.ms = ms;
    line.locker = QLatin1String(locker);
    line.item = QLatin1String(item);
    line.value = QLatin1String(value);
    return line;
}

} // namespace

// Replay: what it reads of a trace and an expectation, how it compares, and the requests it gives.
class tst_replay_command_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readTelegrams_data();
    void readTelegrams();
    void readRequests();
    void compare_data();
    void compare();
    void replays_data();
    void replays();

private:
    QString write(const char *name, const QByteArray &content);

    QTemporaryDir dir;
};

QString tst_replay_command_t::write(const char *name, const QByteArray &content)
{
    const QString path = dir.filePath(QLatin1String(name));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return QString();
    out.write(content);
    return path;
}

void tst_replay_command_t::readTelegrams_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("telegrams");
    QTest::addColumn<QStringList>("errors");

    const QByteArray rx = R"({"t_ms":120,"rx":"1/0/0","src":"1.1.5","item":"storm_warning","value":"1"})";
    QTest::newRow("one telegram line") << rx << QStringList{QStringLiteral("1 120 1/0/0 storm_warning 1")}
                                       << QStringList();
    QTest::newRow("a run's other lines and blank lines are passed over")
        << QByteArray("\n"
                      R"({"t_ms":0,"locker":"a","item":"b","value":"1","ga":"2/0/1","sent":true})"
                      "\n\n")
            + rx + "\n"
        << QStringList{QStringLiteral("4 120 1/0/0 storm_warning 1")} << QStringList();
    QTest::newRow("a line that is no JSON object")
        << QByteArray("[1]\n") + rx + "\n+0.000s  a -> b = 1\n"
        << QStringList{QStringLiteral("2 120 1/0/0 storm_warning 1")}
        << QStringList{QStringLiteral("1: not a JSON object"), QStringLiteral("3: not a JSON object")};
    const QString needs = QStringLiteral("%1: a telegram line needs \"t_ms\" (ms, 0 or more) and the texts \"rx\", "
                                         "\"item\" and \"value\"");
    QTest::newRow("no time") << QByteArray(R"({"rx":"1/0/0","item":"a","value":"1"})") << QStringList()
                             << QStringList{needs.arg(1)};
    QTest::newRow("a negative time") << QByteArray(R"({"t_ms":-5,"rx":"1/0/0","item":"a","value":"1"})")
                                     << QStringList() << QStringList{needs.arg(1)};
    QTest::newRow("a fraction of a ms") << QByteArray(R"({"t_ms":1.5,"rx":"1/0/0","item":"a","value":"1"})")
                                        << QStringList() << QStringList{needs.arg(1)};
    QTest::newRow("a value that is no text")
        << QByteArray(R"({"t_ms":1,"rx":"1/0/0","item":"a","value":1})") << QStringList() << QStringList{needs.arg(1)};
}

void tst_replay_command_t::readTelegrams()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, telegrams);
    QFETCH(QStringList, errors);

    QStringList found;
    QCOMPARE(shown(replay_command_t::readTelegrams(text, found)), telegrams);
    QCOMPARE(found, errors);
}

void tst_replay_command_t::readRequests()
{
    // A request that waited in the send queue prints a second line once written: it counts once.
    const QByteArray text =
        R"({"t_ms":0,"locker":"w","item":"b1","value":"1","ga":"2/0/1","sent":true})"
        "\n"
        R"({"t_ms":0,"locker":"w","item":"b2","value":"1","ga":"2/0/2","sent":false,"queued":true,"reason":"waiting"})"
        "\n"
        R"({"t_ms":40,"rx":"1/0/0","src":"1.1.5","item":"s","value":"1"})"
        "\n"
        R"({"t_ms":50,"locker":"w","item":"b2","value":"1","ga":"2/0/2","sent":true})"
        "\n"
        R"({"t_ms":100,"locker":"w","item":"b2","value":"1","ga":"2/0/2","sent":true})"
        "\n"
        R"({"t_ms":"x","locker":"w","item":"b2","value":"1"})"
        "\n";
    QStringList errors;
    QCOMPARE(shown(replay_command_t::readRequests(text, errors)),
             (QStringList{QStringLiteral("1 0 w b1 1"), QStringLiteral("2 0 w b2 1"), QStringLiteral("5 100 w b2 1")}));
    QCOMPARE(errors,
             QStringList{QStringLiteral("6: a request line needs \"t_ms\" (ms, 0 or more) and the texts "
                                        "\"locker\", \"item\" and \"value\"")});
}

void tst_replay_command_t::compare_data()
{
    QTest::addColumn<QList<line_t>>("expected");
    QTest::addColumn<QList<line_t>>("replayed");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<QStringList>("differences");
    QTest::addColumn<int>("total");

    const QList<line_t> run{request(3, 0, "w", "b1", "1"), request(4, 50, "w", "b2", "1")};
    QTest::newRow("equal") << run << run << 0 << QStringList() << 0;
    QTest::newRow("a value") << run << QList<line_t>{run.at(0), request(2, 50, "w", "b2", "0")} << 0
                             << QStringList{QStringLiteral("4: expected w -> b2 = 1 at 50 ms, replay gave w -> b2 = 0 "
                                                           "at 50 ms")}
                             << 1;
    QTest::newRow("a ms off is a difference") << run << QList<line_t>{run.at(0), request(2, 51, "w", "b2", "1")} << 0
                                              << QStringList{QStringLiteral("4: expected w -> b2 = 1 at 50 ms, replay "
                                                                            "gave w -> b2 = 1 at 51 ms")}
                                              << 1;
    QTest::newRow("within the tolerance")
        << run << QList<line_t>{run.at(0), request(2, 45, "w", "b2", "1")} << 5 << QStringList() << 0;
    QTest::newRow("the order counts") << run << QList<line_t>{run.at(1), run.at(0)} << 1000
                                      << QStringList{QStringLiteral("3: expected w -> b1 = 1 at 0 ms, replay gave w -> "
                                                                    "b2 = 1 at 50 ms"),
                                                     QStringLiteral("4: expected w -> b2 = 1 at 50 ms, replay gave w "
                                                                    "-> b1 = 1 at 0 ms")}
                                      << 2;
    QTest::newRow("one missing") << run << run.mid(0, 1) << 0
                                 << QStringList{QStringLiteral("4: expected w -> b2 = 1 at 50 ms, replay gave nothing "
                                                               "more")}
                                 << 1;
    QTest::newRow("one more") << run.mid(0, 1) << run << 0
                              << QStringList{QStringLiteral(" after its last line, replay gave w -> b2 = 1 at 50 ms")}
                              << 1;
    QList<line_t> many;
    for (int i = 0; i < 12; ++i)
        many.append(request(i + 1, i * 50, "w", "b", "1"));
    QTest::newRow("ten shown of twelve") << many << QList<line_t>() << 0
                                         << QStringList{QStringLiteral("1: expected w -> b = 1 at 0 ms, replay gave "
                                                                       "nothing more")}
                                         << 12;
}

void tst_replay_command_t::compare()
{
    QFETCH(QList<line_t>, expected);
    QFETCH(QList<line_t>, replayed);
    QFETCH(int, tolerance);
    QFETCH(QStringList, differences);
    QFETCH(int, total);

    int count = -1;
    const QStringList found = replay_command_t::compare(expected, replayed, tolerance, 10, count);
    QCOMPARE(count, total);
    QCOMPARE(found.size(), qMin(total, 10));
    QCOMPARE(found.mid(0, differences.size()), differences);
}

void tst_replay_command_t::replays_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QByteArray>("trace");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<int>("code");

    const QByteArray storm = R"({"t_ms":1000,"rx":"1/0/0","src":"1.1.12","item":"storm_warning","value":"1"})";
    const QList<QByteArray> stormed{"+1.000s  storm_warning -> wind_alarm = 1", "+1.000s  wind_alarm -> blind_1 = 1",
                                    "+1.050s  wind_alarm -> blind_2 = 1", "+1.100s  wind_alarm -> blind_3 = 1",
                                    "+1.150s  wind_alarm -> blind_4 = 1"};
    QTest::newRow("a chain at its recorded time") << fixture("knx_locks.json") << storm + '\n'
                                                  << stormed << QByteArray() << 0;
    QTest::newRow("a telegram for an address the installation lacks is counted")
        << fixture("knx_locks.json")
        << storm
            + "\n"
              R"({"t_ms":1200,"rx":"9/9/9","item":"storm_warning","value":"0"})"
              "\n"
              R"({"t_ms":1300,"rx":"1/0/0","item":"nothing","value":"0"})"
              "\n"
        << stormed << QByteArray("2 telegram line(s) for an address or item the installation does not know, skipped")
        << 0;
    QTest::newRow("an unreadable line: reported, the rest replayed, exit 2")
        << fixture("knx_locks.json") << QByteArray("{\n") + storm + '\n'
        << stormed << QByteArray("trace.json:1: not a JSON object") << 2;
    QTest::newRow("another sender's write to a held item, restored; the next lock; the tracked value at the end")
        << fixture("knx_held.json")
        << QByteArray(R"({"t_ms":100,"rx":"1/0/1","item":"wind_alarm","value":"1"})"
                      "\n"
                      R"({"t_ms":1000,"rx":"2/0/1","item":"blind","value":"0"})"
                      "\n"
                      R"({"t_ms":2000,"rx":"1/0/2","item":"rain_alarm","value":"1"})"
                      "\n"
                      R"({"t_ms":3000,"rx":"1/0/1","item":"wind_alarm","value":"0"})"
                      "\n"
                      R"({"t_ms":4000,"rx":"1/0/2","item":"rain_alarm","value":"0"})"
                      "\n")
        << QList<QByteArray>{"+0.100s  wind_alarm -> blind = 1", "+1.000s  wind_alarm -> blind = 1",
                             "+3.000s  rain_alarm -> blind = 1", "+4.000s  rain_alarm -> blind = 0"}
        << QByteArray() << 0;
}

void tst_replay_command_t::replays()
{
    QFETCH(QString, installation);
    QFETCH(QByteArray, trace);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, errors);
    QFETCH(int, code);

    const QString path = write("trace.json", trace);
    QVERIFY(!path.isEmpty());
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("replay"), path, QStringLiteral("--installation"), installation});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, code);
    QCOMPARE(run.outLines(), lines);
    if (errors.isEmpty())
        QCOMPARE(run.err, QByteArray());
    else
        QVERIFY2(run.err.contains(errors), run.err.constData());

    // Its own --json lines are an expectation it meets to the ms; a time moved by one is a difference.
    if (code != 0)
        return;
    const lockhost_run_t json = lockhost_run_t::run(
        {QStringLiteral("replay"), path, QStringLiteral("--installation"), installation, QStringLiteral("--json")});
    const QString expect = write("expect.json", json.out);
    const lockhost_run_t same = lockhost_run_t::run({QStringLiteral("replay"), path, QStringLiteral("--installation"),
                                                     installation, QStringLiteral("--expect"), expect});
    QCOMPARE(same.exitCode, 0);
    QByteArray moved = json.out;
    const qsizetype at = moved.lastIndexOf("\"t_ms\":") + 7;
    moved.insert(at, '1');
    const lockhost_run_t late =
        lockhost_run_t::run({QStringLiteral("replay"), path, QStringLiteral("--installation"), installation,
                             QStringLiteral("--expect"), write("moved.json", moved)});
    QCOMPARE(late.exitCode, 1);
    QVERIFY2(late.err.contains("lockhost: replay: 1 difference(s) from "), late.err.constData());
}

QTEST_GUILESS_MAIN(tst_replay_command_t)
#include "tst_replay_command_t.moc"
