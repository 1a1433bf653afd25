#include "audit/audit_store_t.h"
#include "audit/audit_writer_t.h"

#include "recording_log.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <memory>

using lockhost::audit_row_t;
using lockhost::audit_store_t;
using lockhost::audit_writer_t;

namespace {

constexpr qint64 kDay = qint64(24) * 3600 * 1000;
// 2027-01-03 21:30:00 UTC.
constexpr qint64 kNow = 1799011800000;
constexpr qint64 kLarge = qint64(100) << 20;

audit_row_t row(qint64 ms, const QString &item, const QString &after = QStringLiteral("1"))
{
    audit_row_t r;
    r.ms = ms;
    r.item = item;
    r.before = QStringLiteral("0");
    r.after = after;
    r.cause = QStringLiteral("script");
    return r;
}

// A connection of the test's own to the file, apart from the store's.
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
    // The first column of each row; one error text on failure.
    QList<QVariant> column(const QString &sql)
    {
        QList<QVariant> values;
        QSqlQuery query(db);
        if (!query.exec(sql))
            return {QStringLiteral("error: ") + query.lastError().text()};
        while (query.next())
            values.append(query.value(0));
        return values;
    }
    qint64 number(const QString &sql) { return column(sql).value(0).toLongLong(); }
    bool exec(const QString &sql) { return QSqlQuery(db).exec(sql); }

private:
    QString name = QStringLiteral("probe");
    QSqlDatabase db;
};

} // namespace

// The audit's file: what it keeps, how it stays within its bounds, and how it stops.
class tst_audit_store_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void keepsRowsInWriteAheadLog();
    void keepsEachRowAsAdded_data();
    void keepsEachRowAsAdded();
    void prunesByAge_data();
    void prunesByAge();
    void prunesBySize();
    void lockedFileStopsOnce();
    void fullQueueCountsWhatItLeavesOut();
    void unopenableFile();

private:
    QString path() const { return dir->filePath(QStringLiteral("audit.db")); }

    std::unique_ptr<QTemporaryDir> dir;
};

void tst_audit_store_t::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void tst_audit_store_t::keepsRowsInWriteAheadLog()
{
    audit_store_t store({path(), 30, kLarge}, [] { return kNow; });
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    audit_row_t engine = row(kNow, QStringLiteral("blind_move"));
    engine.cause = QStringLiteral("engine");
    engine.source = QStringLiteral("wind_alarm");
    engine.chain = QStringList{QStringLiteral("storm_warning"), QStringLiteral("wind_alarm")};
    engine.shadow = true;
    QVERIFY(store.add(engine));
    QVERIFY(store.add(row(kNow + 1, QStringLiteral("it's \"odd\""))));
    {
        // Not yet committed: another connection sees nothing.
        probe_t probe(path());
        QCOMPARE(probe.number(QStringLiteral("SELECT count(*) FROM changes")), 0);
    }
    QVERIFY(store.commit());
    probe_t probe(path());
    QCOMPARE(probe.column(QStringLiteral("PRAGMA journal_mode")).value(0).toString(), QStringLiteral("wal"));
    QCOMPARE(probe.column(QStringLiteral("SELECT item || '|' || old || '|' || new || '|' || cause || '|' || source "
                                         "|| '|' || chain || '|' || shadow FROM changes ORDER BY id")),
             (QList<QVariant>{QStringLiteral(R"(blind_move|0|1|engine|wind_alarm|["storm_warning","wind_alarm"]|1)"),
                              QStringLiteral(R"(it's "odd"|0|1|script|||0)")}));
    // The listing by item reads the index on item and time.
    QSqlQuery check(QSqlDatabase::database(QStringLiteral("probe")));
    QVERIFY(check.exec(QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM changes WHERE item = 'x' ORDER BY t_ms")));
    QString steps;
    while (check.next())
        steps += check.value(3).toString() + QLatin1Char('\n');
    QVERIFY2(steps.contains(QLatin1String("changes_item_time")), qPrintable(steps));
}

void tst_audit_store_t::keepsEachRowAsAdded_data()
{
    QTest::addColumn<int>("rows");

    // Rows go in together, many to a statement, the rest one by one at the commit.
    QTest::newRow("one") << 1;
    QTest::newRow("a statement's worth") << 50;
    QTest::newRow("one beyond") << 51;
    QTest::newRow("several and a rest") << 173;
}

// Each row's own values, whatever the rows before it held: causes that stay and change, empty and set sources.
void tst_audit_store_t::keepsEachRowAsAdded()
{
    QFETCH(int, rows);
    audit_store_t store({path(), 30, kLarge}, [] { return kNow; });
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    QStringList expected;
    for (int i = 0; i < rows; ++i) {
        audit_row_t r = row(kNow + i, QStringLiteral("item_%1").arg(i % 3), QString::number(i));
        r.before = i % 5 ? QString::number(i - 1) : QString();
        if (i % 7 < 3) {
            r.cause = QStringLiteral("engine");
            r.source = QStringLiteral("locker_%1").arg(i % 2);
            r.chain = QStringList{QStringLiteral("first"), r.source};
            r.shadow = i % 2;
        }
        QVERIFY(store.add(r));
        const QString chain = r.chain.isEmpty() ? QString() : QStringLiteral(R"(["first","%1"])").arg(r.source);
        expected.append(QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                            .arg(r.ms)
                            .arg(r.item, r.before, r.after, r.cause, r.source, chain)
                            .arg(r.shadow ? 1 : 0));
    }
    QVERIFY(store.commit());
    probe_t probe(path());
    QStringList stored;
    for (const QVariant &value : probe.column(QStringLiteral(
             "SELECT t_ms || '|' || item || '|' || old || '|' || new || '|' || cause || '|' || source || '|' || "
             "chain || '|' || shadow FROM changes ORDER BY id")))
        stored.append(value.toString());
    QCOMPARE(stored, expected);
}

void tst_audit_store_t::prunesByAge_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("oldRows");
    QTest::addColumn<int>("youngRows");

    QTest::newRow("a few old rows") << 30 << 10 << 5;
    // More than one transaction's worth.
    QTest::newRow("2,500 old rows, in three transactions") << 30 << 2500 << 100;
    QTest::newRow("one day kept") << 1 << 300 << 20;
}

void tst_audit_store_t::prunesByAge()
{
    QFETCH(int, days);
    QFETCH(int, oldRows);
    QFETCH(int, youngRows);

    audit_store_t store({path(), days, kLarge}, [] { return kNow; });
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    const qint64 bound = kNow - days * kDay;
    for (int i = 0; i < oldRows; ++i)
        QVERIFY(store.add(row(bound - 1 - i, QStringLiteral("old"))));
    // A row exactly at the bound is young enough.
    for (int i = 0; i < youngRows; ++i)
        QVERIFY(store.add(row(bound + i * 1000, QStringLiteral("young"))));
    QVERIFY(store.commit());
    QVERIFY(store.prune());
    probe_t probe(path());
    QCOMPARE(probe.column(QStringLiteral("SELECT DISTINCT item FROM changes")),
             QList<QVariant>{QStringLiteral("young")});
    QCOMPARE(probe.number(QStringLiteral("SELECT count(*) FROM changes")), youngRows);
}

void tst_audit_store_t::prunesBySize()
{
    constexpr qint64 kMax = 256 * 1024;
    audit_store_t store({path(), 30, kMax}, [] { return kNow; });
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    const QString value(200, QLatin1Char('x'));
    constexpr int kRows = 6000;
    for (int i = 0; i < kRows; ++i)
        QVERIFY(store.add(row(kNow - kRows + i, QStringLiteral("item_%1").arg(i), value)));
    QVERIFY(store.commit());
    const qint64 used = store.usedBytes();
    QVERIFY(used > 2 * kMax);
    QVERIFY(store.prune());
    probe_t probe(path());
    // The rows that fit, with room: the oldest went, the newest stayed, and nothing between them.
    const qint64 count = probe.number(QStringLiteral("SELECT count(*) FROM changes"));
    QCOMPARE(count, qint64(double(kRows) * double(kMax) / double(used) * 0.9));
    QVERIFY(count > 0);
    QCOMPARE(probe.number(QStringLiteral("SELECT max(t_ms) FROM changes")), kNow - 1);
    QCOMPARE(probe.number(QStringLiteral("SELECT min(t_ms) FROM changes")), kNow - count);
    // As many rows again fill the room the deleted ones left: the file grows by no more than what they add.
    const qint64 pages = probe.number(QStringLiteral("PRAGMA page_count"));
    for (int i = 0; i < kRows - count; ++i)
        QVERIFY(store.add(row(kNow + i, QStringLiteral("item_%1").arg(i), value)));
    QVERIFY(store.commit());
    QVERIFY(store.prune());
    QVERIFY2(probe.number(QStringLiteral("PRAGMA page_count")) <= pages * 11 / 10,
             qPrintable(QString::number(probe.number(QStringLiteral("PRAGMA page_count")))));
}

void tst_audit_store_t::lockedFileStopsOnce()
{
    recording_log_t log;
    audit_store_t store({path(), 30, kLarge}, [] { return kNow; });
    QString error;
    QVERIFY2(store.open(error), qPrintable(error));
    QVERIFY(store.add(row(kNow, QStringLiteral("a"))));
    QVERIFY(store.commit());
    probe_t probe(path());
    QVERIFY(probe.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    // The store's transaction cannot take the write lock within its wait.
    const bool added = store.add(row(kNow + 1, QStringLiteral("b"))) && store.commit();
    QVERIFY(!added);
    QVERIFY(store.stopped());
    QVERIFY(!store.add(row(kNow + 2, QStringLiteral("c"))));
    QVERIFY(!store.commit());
    QVERIFY(!store.prune());
    const QStringList errors = log.messages(utility::logs::Error);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.constFirst().startsWith(QStringLiteral("[lockhost] Audit stopped: ") + path() + QLatin1Char(':')),
             qPrintable(errors.constFirst()));
    QVERIFY2(errors.constFirst().endsWith(QLatin1String("; the run goes on without it")),
             qPrintable(errors.constFirst()));
    QVERIFY(probe.exec(QStringLiteral("COMMIT")));
    QCOMPARE(probe.column(QStringLiteral("SELECT item FROM changes")), QList<QVariant>{QStringLiteral("a")});
}

void tst_audit_store_t::fullQueueCountsWhatItLeavesOut()
{
    recording_log_t log;
    constexpr int kRows = 5000;
    {
        audit_writer_t writer({path(), 30, kLarge}, 2);
        QString error;
        QVERIFY2(writer.start(error), qPrintable(error));
        for (int i = 0; i < kRows; ++i)
            writer.add(row(kNow + i, QStringLiteral("a"), QString::number(i)));
        QVERIFY(writer.flush());
    }
    probe_t probe(path());
    const qint64 kept = probe.number(QStringLiteral("SELECT count(*) FROM changes WHERE cause = 'script'"));
    const qint64 counted =
        probe.number(QStringLiteral("SELECT total(CAST(new AS INTEGER)) FROM changes WHERE cause = 'dropped'"));
    // Every change is kept or counted: none goes without a word.
    QCOMPARE(kept + counted, qint64(kRows));
    const int warnings =
        log.count(QStringLiteral("[lockhost] Audit queue full (2 changes): changes are left out until the audit "
                                 "catches up"),
                  utility::logs::Warning);
    QCOMPARE(warnings > 0, counted > 0);
    // What is kept keeps its order.
    const QList<QVariant> values =
        probe.column(QStringLiteral("SELECT new FROM changes WHERE cause = 'script' ORDER BY id"));
    for (qsizetype i = 1; i < values.size(); ++i)
        QVERIFY(values.at(i - 1).toInt() < values.at(i).toInt());
}

void tst_audit_store_t::unopenableFile()
{
    audit_writer_t writer({dir->filePath(QStringLiteral("no/such/folder/audit.db")), 30, kLarge});
    QString error;
    QVERIFY(!writer.start(error));
    QVERIFY(!error.isEmpty());
    QVERIFY(writer.stopped());
    // Rows after a failed start are dropped at once, never waiting.
    writer.add(row(kNow, QStringLiteral("a")));
}

QTEST_GUILESS_MAIN(tst_audit_store_t)
#include "tst_audit_store_t.moc"
