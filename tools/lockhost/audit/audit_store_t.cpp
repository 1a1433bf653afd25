#include "audit/audit_store_t.h"

#include <logrecord.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QVariant>

#include <atomic>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/audit/audit_store_t";
constexpr qint64 kDay = qint64(24) * 3600 * 1000;
// Long enough for a reader's checkpoint; beyond it a lock held by another process stops the audit.
constexpr int kBusyTimeout = 2000;

QString connectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("lockhost-audit-%1").arg(++serial);
}

QString errorText(const QSqlError &error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// Qt SQL binds a null text as NULL.
QString text(const QString &value) { return value.isNull() ? QStringLiteral("") : value; }

QString chainText(const QStringList &chain)
{
    if (chain.isEmpty())
        return QStringLiteral("");
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(chain)).toJson(QJsonDocument::Compact));
}

} // namespace

audit_store_t::audit_store_t(const settings_t &given, std::function<qint64()> now)
    : settings(given)
    , clock(now ? std::move(now) : [] { return QDateTime::currentMSecsSinceEpoch(); })
    , connection(connectionName())
{
}

audit_store_t::~audit_store_t()
{
    if (!isStopped && db.isOpen())
        commit();
    single.query.reset();
    many.query.reset();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection);
}

bool audit_store_t::open(QString &error)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        error = QStringLiteral("Qt's SQLite driver is not installed (Debian: libqt6sql6-sqlite)");
        return false;
    }
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(settings.path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeout));
    if (!db.open()) {
        error = errorText(db.lastError());
        return false;
    }
    QSqlQuery query(db);
    const QStringList statements{
        QStringLiteral("PRAGMA journal_mode=WAL"),
        // With the log a commit survives the process being killed; only a power loss may take the last ones.
        QStringLiteral("PRAGMA synchronous=NORMAL"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS changes (id INTEGER PRIMARY KEY, t_ms INTEGER NOT NULL, "
                       "item TEXT NOT NULL, old TEXT NOT NULL, new TEXT NOT NULL, cause TEXT NOT NULL, "
                       "source TEXT NOT NULL, chain TEXT NOT NULL, shadow INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS changes_item_time ON changes (item, t_ms)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS changes_time ON changes (t_ms)"),
    };
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            error = errorText(query.lastError());
            return false;
        }
    }
    query.exec(QStringLiteral("PRAGMA journal_mode"));
    if (!query.next() || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        error = QStringLiteral("the file takes no write-ahead log");
        return false;
    }
    // The same insert for one row and for kRowsPerInsert rows at once: a statement's own cost, in Qt SQL and in
    // SQLite, comes once for the many.
    if (!single.prepare(db, 1, error) || !many.prepare(db, kRowsPerInsert, error))
        return false;
    prepared = true;
    return true;
}

bool audit_store_t::begin()
{
    if (inTransaction)
        return true;
    if (!db.transaction()) {
        stop(errorText(db.lastError()));
        return false;
    }
    inTransaction = true;
    return true;
}

bool audit_store_t::add(const audit_row_t &row)
{
    if (isStopped || !prepared || !begin())
        return false;
    queued.push_back(row);
    ++sincePrune;
    if (queued.size() < std::size_t(kRowsPerInsert))
        return true;
    return write();
}

// Inserts the rows queued, kRowsPerInsert at once as long as there are as many.
bool audit_store_t::write()
{
    QString error;
    std::size_t done = 0;
    bool written = true;
    for (; written && done + kRowsPerInsert <= queued.size(); done += kRowsPerInsert)
        written = many.exec(queued.data() + done, error);
    for (; written && done < queued.size(); ++done)
        written = single.exec(queued.data() + done, error);
    queued.clear();
    if (!written)
        stop(error);
    return written;
}

bool audit_store_t::statement_t::prepare(QSqlDatabase &db, int count, QString &error)
{
    rows = count;
    query.emplace(db);
    const char *names[kColumns] = {":t_ms", ":item", ":old", ":new", ":cause", ":source", ":chain", ":shadow"};
    QString text = QStringLiteral("INSERT INTO changes (t_ms, item, old, new, cause, source, chain, shadow) VALUES ");
    placeholders.clear();
    for (int row = 0; row < rows; ++row) {
        QStringList values;
        for (const char *name : names) {
            placeholders.append(QLatin1String(name) + QLatin1Char('_') + QString::number(row));
            values.append(placeholders.constLast());
        }
        text +=
            (row ? QStringLiteral(", (") : QStringLiteral("(")) + values.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    boundTexts = QList<QString>(placeholders.size());
    boundShadows = QList<int>(rows, -1);
    // Named: Qt SQL binds a name through a lookup, a position through a name it formats for each value.
    if (!query->prepare(text)) {
        error = errorText(query->lastError());
        return false;
    }
    return true;
}

bool audit_store_t::statement_t::exec(const audit_row_t *row, QString &error)
{
    // A value stays bound from one insert to the next: only what differs from the row before is bound again,
    // mostly the time and the values, as the cause goes on from row to row.
    for (int i = 0; i < rows; ++i, ++row) {
        const int first = i * kColumns;
        const auto rebind = [&](int column, const QString &value) {
            QString &bound = boundTexts[first + column];
            if (bound.isNull() || bound != value) {
                bound = text(value);
                query->bindValue(placeholders.at(first + column), bound);
            }
        };
        query->bindValue(placeholders.at(first), row->ms);
        rebind(1, row->item);
        rebind(2, row->before);
        rebind(3, row->after);
        rebind(4, row->cause);
        rebind(5, row->source);
        rebind(6, chainText(row->chain));
        if (boundShadows.at(i) != int(row->shadow)) {
            boundShadows[i] = int(row->shadow);
            query->bindValue(placeholders.at(first + 7), boundShadows.at(i));
        }
    }
    if (!query->exec()) {
        error = errorText(query->lastError());
        return false;
    }
    return true;
}

bool audit_store_t::commit()
{
    if (isStopped)
        return false;
    if (!inTransaction)
        return true;
    if (!write())
        return false;
    inTransaction = false;
    if (!db.commit()) {
        stop(errorText(db.lastError()));
        return false;
    }
    return true;
}

qint64 audit_store_t::usedBytes()
{
    QSqlQuery query(db);
    qint64 values[3] = {0, 0, 0};
    const char *pragmas[3] = {"page_count", "freelist_count", "page_size"};
    for (int i = 0; i < 3; ++i) {
        if (!query.exec(QStringLiteral("PRAGMA %1").arg(QLatin1String(pragmas[i]))) || !query.next())
            return -1;
        values[i] = query.value(0).toLongLong();
    }
    return (values[0] - values[1]) * values[2];
}

// Deletes up to limit of the oldest rows that match where (bound bound to its ?) in one transaction.
bool audit_store_t::deleteOldest(const QString &where, qint64 bound, qint64 limit, bool &more)
{
    more = false;
    if (!commit() || !begin())
        return false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("DELETE FROM changes WHERE id IN (SELECT id FROM changes %1 ORDER BY id LIMIT %2)")
                      .arg(where)
                      .arg(limit));
    if (!where.isEmpty())
        query.addBindValue(bound);
    if (!query.exec()) {
        stop(errorText(query.lastError()));
        return false;
    }
    more = query.numRowsAffected() == limit;
    return commit();
}

bool audit_store_t::prune()
{
    if (isStopped || !prepared)
        return false;
    sincePrune = 0;
    const qint64 oldest = clock() - qint64(settings.days) * kDay;
    bool more = true;
    while (more)
        if (!deleteOldest(QStringLiteral("WHERE t_ms < ?"), oldest, kPruneBatch, more))
            return false;
    // Freed rows leave gaps in the pages of the index (items are spread over it), which new rows fill again: so
    // the rows beyond the share that fits are deleted, a tenth more for room, rather than until pages come free.
    const qint64 used = usedBytes();
    if (used < 0) {
        stop(errorText(db.lastError()));
        return false;
    }
    if (used <= settings.maxBytes)
        return true;
    QSqlQuery count(db);
    if (!count.exec(QStringLiteral("SELECT count(*) FROM changes")) || !count.next()) {
        stop(errorText(count.lastError()));
        return false;
    }
    const qint64 rows = count.value(0).toLongLong();
    count = QSqlQuery();
    const qint64 keep = qint64(double(rows) * double(settings.maxBytes) / double(used) * 0.9);
    for (qint64 surplus = rows - keep; surplus > 0; surplus -= kPruneBatch)
        if (!deleteOldest(QString(), 0, qMin<qint64>(surplus, kPruneBatch), more) || !more)
            return !isStopped;
    return true;
}

void audit_store_t::stop(const QString &reason)
{
    if (isStopped)
        return;
    isStopped = true;
    if (inTransaction)
        db.rollback();
    inTransaction = false;
    utility::logs::logRecord(
        kSource, utility::logs::Error,
        QStringLiteral("[lockhost] Audit stopped: %1: %2; the run goes on without it").arg(settings.path, reason));
}

} // namespace lockhost
