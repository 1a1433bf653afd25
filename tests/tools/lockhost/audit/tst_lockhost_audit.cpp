#include "child_process.h"
#include "lockhost_process.h"
#include "lockhost_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// What must eventually hold, on a machine that may be loaded far beyond its processors.
constexpr int kWait = 30000;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

// A connection of the test's own to an audit file.
class probe_t
{
public:
    explicit probe_t(const QString &path)
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.open();
    }
    ~probe_t()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    QStringList column(const QString &sql)
    {
        QStringList values;
        QSqlQuery query(db);
        if (!query.exec(sql))
            return {QStringLiteral("error: ") + query.lastError().text()};
        while (query.next())
            values.append(query.value(0).toString());
        return values;
    }
    bool exec(const QString &sql) { return QSqlQuery(db).exec(sql); }

private:
    QString name = QStringLiteral("probe");
    QSqlDatabase db;
};

// "item old -> new cause source [chain]" of each change lockhost audit lists.
QStringList listed(const QString &file)
{
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("audit"), QStringLiteral("--audit"), file, QStringLiteral("--json")});
    QStringList rows;
    if (!run.finished || run.exitCode != 0)
        return {QStringLiteral("audit failed: ") + QString::fromUtf8(run.err)};
    for (const QByteArray &line : run.outLines()) {
        const QJsonObject row = QJsonDocument::fromJson(line).object();
        QStringList chain;
        for (const QJsonValue &locker : row.value(QLatin1String("chain")).toArray())
            chain.append(locker.toString());
        rows.append(QStringLiteral("%1 %2 -> %3 %4 %5 [%6]")
                        .arg(row.value(QLatin1String("item")).toString(), row.value(QLatin1String("old")).toString(),
                             row.value(QLatin1String("new")).toString(), row.value(QLatin1String("cause")).toString(),
                             row.value(QLatin1String("source")).toString(), chain.join(QLatin1Char(','))));
    }
    return rows;
}

// Lockers L0..L49, each raising T0..T49 on its on side and lowering it on its off side.
QString writeManyLockers(const QString &folder, int lockers)
{
    QJsonArray items;
    QJsonArray elements;
    for (int i = 0; i < lockers; ++i) {
        const QString locker = QStringLiteral("L%1").arg(i);
        const QString item = QStringLiteral("T%1").arg(i);
        items.append(QJsonObject{{QStringLiteral("id"), locker}, {QStringLiteral("value"), 0}});
        items.append(QJsonObject{{QStringLiteral("id"), item}, {QStringLiteral("value"), 0}});
        for (const bool on : {true, false})
            elements.append(
                QJsonObject{{QStringLiteral("id"), item + (on ? QStringLiteral("_on") : QStringLiteral("_off"))},
                            {QStringLiteral("flags"), on ? 192 : 64},
                            {QStringLiteral("function_map"),
                             QJsonObject{{QStringLiteral("lock_ui"), locker}, {QStringLiteral("x"), item}}},
                            {QStringLiteral("lock_ui_map"), QJsonObject{{QStringLiteral("x"), on ? 1 : 0}}}});
    }
    const QString path = QDir(folder).filePath(QStringLiteral("many.json"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return QString();
    out.write(
        QJsonDocument(QJsonObject{{QStringLiteral("items"), items}, {QStringLiteral("elements"), elements}}).toJson());
    return path;
}

// Sets that toggle each locker in turn, some 1,000 a second.
QByteArray toggles(int lockers, int count)
{
    QByteArray script;
    for (int i = 0; i < count; ++i) {
        script += "set L" + QByteArray::number(i % lockers) + ' ' + QByteArray::number((i / lockers) % 2) + '\n';
        if (i % 10 == 9)
            script += "wait 10\n";
    }
    return script;
}

} // namespace

// lockhost with --audit: each change with its cause, a file that survives kill -9, and an audit that stops alone.
class tst_lockhost_audit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void causesOfARun_data();
    void causesOfARun();
    void survivesKill();
    void fullDiskStopsTheAuditOnly();
    void lockedFileStopsTheAuditOnly();
    void unopenableFile();

private:
    QTemporaryDir dir;
};

void tst_lockhost_audit::initTestCase() { QVERIFY(dir.isValid()); }

void tst_lockhost_audit::causesOfARun_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("a chain of lockers") << fixture("chain.json") << QByteArray("set master 1\n")
                                        << QStringList{QStringLiteral("master 0 -> 1 script  []"),
                                                       QStringLiteral("zone 0 -> 1 engine master [master]"),
                                                       QStringLiteral("c 0 -> 1 engine zone [master,zone]"),
                                                       QStringLiteral("alarm 0 -> 1 engine zone [master,zone]"),
                                                       QStringLiteral("d 0 -> 1 engine alarm [master,zone,alarm]"),
                                                       QStringLiteral("a 0 -> 1 engine master [master]"),
                                                       QStringLiteral("b 0 -> 2 engine master [master]"),
                                                       QStringLiteral("mode 0 -> eco engine master [master]")};
    QTest::newRow("a held item: its lock, restored, ended")
        << fixture("audit_held.json")
        << QByteArray("set wind_alarm 1\nwait 200\nset blind_move 0\nwait 200\nset wind_alarm 0\nwait 200\n")
        << QStringList{QStringLiteral("wind_alarm 0 -> 1 script  []"),
                       QStringLiteral("blind_move 0 -> 1 engine wind_alarm [wind_alarm]"),
                       QStringLiteral("blind_move 1 -> 0 script  []"),
                       QStringLiteral("blind_move 0 -> 1 restore wind_alarm []"),
                       QStringLiteral("wind_alarm 1 -> 0 script  []"),
                       QStringLiteral("blind_move 1 -> 0 end wind_alarm []")};
}

void tst_lockhost_audit::causesOfARun()
{
    QFETCH(QString, installation);
    QFETCH(QByteArray, script);
    QFETCH(QStringList, rows);

    const QString file =
        dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))
                     + QStringLiteral(".db"));
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), installation, QStringLiteral("--audit"), file}, script);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(listed(file), rows);
}

// Killed outright while it writes some 2,000 changes a second, the file is whole each time and holds every change
// the run printed a second before.
void tst_lockhost_audit::survivesKill()
{
    constexpr int kLockers = 50;
    const QString installation = writeManyLockers(dir.path(), kLockers);
    QVERIFY(!installation.isEmpty());
    const QString file = dir.filePath(QStringLiteral("killed.db"));
    const QByteArray script = toggles(kLockers, 60000);
    qint64 lastId = 0;
    for (int round = 0; round < 20; ++round) {
        QProcess process;
        test::dieWithParent(process);
        QElapsedTimer clock;
        // Each request line with the test's time when it came: a line that came a second before the kill was
        // printed a second before it, at the least.
        QList<std::pair<qint64, QJsonObject>> lines;
        QByteArray partial;
        connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
            partial += process.readAllStandardOutput();
            qsizetype end;
            while ((end = partial.indexOf('\n')) >= 0) {
                lines.append({clock.elapsed(), QJsonDocument::fromJson(partial.left(end)).object()});
                partial.remove(0, end + 1);
            }
        });
        clock.start();
        process.start(QStringLiteral(LOCKHOST_PATH),
                      {QStringLiteral("--no-config"), QStringLiteral("--json"), QStringLiteral("--installation"),
                       installation, QStringLiteral("--audit"), file});
        QVERIFY(process.waitForStarted(kWait));
        process.write(script);
        QTRY_VERIFY_WITH_TIMEOUT(!lines.isEmpty(), kWait);
        QTest::qWait(1200 + int(QRandomGenerator::global()->bounded(1000)));
        const qint64 killedAt = clock.elapsed();
        ::kill(pid_t(process.processId()), SIGKILL);
        QVERIFY(process.waitForFinished(kWait));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);

        probe_t probe(file);
        QCOMPARE(probe.column(QStringLiteral("PRAGMA integrity_check")), QStringList{QStringLiteral("ok")});
        // Per item, the values its printed requests changed it to, in order.
        QHash<QString, QStringList> expected;
        QHash<QString, QString> value;
        int due = 0;
        for (const auto &[at, line] : std::as_const(lines)) {
            if (at > killedAt - 1000)
                break;
            const QString item = line.value(QLatin1String("item")).toString();
            const QString to = line.value(QLatin1String("value")).toString();
            if (value.value(item, QStringLiteral("0")) != to)
                expected[item].append(to), ++due;
            value[item] = to;
        }
        QVERIFY2(due > 0, "no request a second before the kill");
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QStringList kept = probe.column(
                QStringLiteral("SELECT new FROM changes WHERE id > %1 AND item = '%2' AND cause = 'engine' ORDER BY id")
                    .arg(lastId)
                    .arg(it.key()));
            QVERIFY2(kept.mid(0, it.value().size()) == it.value(),
                     qPrintable(QStringLiteral("round %1, %2: printed %3, kept %4")
                                    .arg(round)
                                    .arg(it.key(), it.value().join(QLatin1Char(' ')), kept.join(QLatin1Char(' ')))));
        }
        lastId = probe.column(QStringLiteral("SELECT max(id) FROM changes")).value(0).toLongLong();
    }
}

// On a tmpfs that fills, the audit stops with one record; the run goes on and prints every request.
void tst_lockhost_audit::fullDiskStopsTheAuditOnly()
{
    const QString mount = dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mount));
    QString refusal;
    {
        QProcess probe;
        test::dieWithParent(probe);
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                     QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("mount -t tmpfs -o size=192k tmpfs \"$1\""), QStringLiteral("sh"), mount});
        if (!probe.waitForStarted(kWait))
            refusal = QStringLiteral("unshare (util-linux) is not installed");
        else if (!probe.waitForFinished(kWait) || probe.exitCode() != 0)
            refusal = QStringLiteral("unshare --user --map-root-user --mount: ")
                + QString::fromUtf8(probe.readAllStandardError()).trimmed();
    }
    if (!refusal.isEmpty()) {
        if (qgetenv("CI") == "true")
            QFAIL(qPrintable(
                QStringLiteral("no small tmpfs of the test's own (%1); CI=true, so this fails").arg(refusal)));
        QSKIP(qPrintable(QStringLiteral("no small tmpfs of the test's own: %1").arg(refusal)));
    }
    QByteArray script;
    for (int i = 1; i <= 20000; ++i)
        script += "set a " + QByteArray::number(i) + '\n';
    script += "wait 500\nset master 1\n";
    QProcess process;
    test::dieWithParent(process);
    process.start(QStringLiteral("unshare"),
                  {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                   QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("mount -t tmpfs -o size=192k tmpfs \"$1\" && shift && exec \"$@\""),
                   QStringLiteral("sh"), mount, QStringLiteral(LOCKHOST_PATH), QStringLiteral("--no-config"),
                   QStringLiteral("--installation"), fixture("chain.json"), QStringLiteral("--audit"),
                   mount + QStringLiteral("/audit.db")});
    QVERIFY(process.waitForStarted(kWait));
    process.write(script);
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(120000));
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(err.count("[lockhost] Audit stopped: "), 1);
    QVERIFY2(err.contains("database or disk is full; the run goes on without it"), err.constData());
    QVERIFY2(err.contains(" ERROR [lockhost] Audit stopped: "), err.constData());
    // The lock after the stop ran whole.
    QCOMPARE(lockhost_run_t::splitLines(process.readAllStandardOutput()).size(), 8);
}

// Another program holds the file's write lock: the audit stops with one record, the run goes on.
void tst_lockhost_audit::lockedFileStopsTheAuditOnly()
{
    const QString file = dir.filePath(QStringLiteral("locked.db"));
    lockhost_process_t lockhost;
    lockhost.start({QStringLiteral("--installation"), fixture("chain.json"), QStringLiteral("--audit"), file});
    lockhost.write("set a 1\n");
    probe_t probe(file);
    QTRY_COMPARE_WITH_TIMEOUT(probe.column(QStringLiteral("SELECT count(*) FROM changes")),
                              QStringList{QStringLiteral("1")}, kWait);
    QVERIFY(probe.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    lockhost.write("set a 2\n");
    QTRY_VERIFY_WITH_TIMEOUT(!lockhost.errLines("[lockhost] Audit stopped: ").isEmpty(), kWait);
    QVERIFY(probe.exec(QStringLiteral("COMMIT")));
    lockhost.write("set a 3\nset master 1\nquit\n");
    QVERIFY(lockhost.waitForEnd() >= 0);
    QCOMPARE(lockhost.exitCode(), 0);
    const QList<QByteArray> stops = lockhost.errLines("[lockhost] Audit stopped: ");
    QCOMPARE(stops.size(), 1);
    QVERIFY2(stops.constFirst().contains("database is locked; the run goes on without it"),
             stops.constFirst().constData());
    QCOMPARE(lockhost.outLines().size(), 8);
    QCOMPARE(probe.column(QStringLiteral("SELECT new FROM changes WHERE item = 'a'")),
             QStringList{QStringLiteral("1")});
}

void tst_lockhost_audit::unopenableFile()
{
    const QString file = dir.filePath(QStringLiteral("no/such/folder/audit.db"));
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), fixture("chain.json"), QStringLiteral("--audit"), file},
                            QByteArray("set master 1\n"));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.firstErrLine().startsWith("lockhost: --audit " + file.toUtf8() + ": "), run.err.constData());
}

QTEST_GUILESS_MAIN(tst_lockhost_audit)
#include "tst_lockhost_audit.moc"
