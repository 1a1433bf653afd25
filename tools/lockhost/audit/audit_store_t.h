#ifndef LOCKHOST_AUDIT_STORE_T_H
#define LOCKHOST_AUDIT_STORE_T_H

#include "audit/audit_row_t.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace lockhost {

// The audit's SQLite file through Qt SQL: a write-ahead log, the insert prepared once (for kRowsPerInsert rows
// and for one), rows gathered in a transaction until commit(). Bounded by age and by size, the oldest rows deleted
// first, at most kPruneBatch per transaction. The first failure (a full disk, a file another process holds locked)
// stops it for good, with one level-2 record. Use it on one thread only: the one that opened it.
class audit_store_t
{
public:
    struct settings_t
    {
        QString path;
        // Rows older than this are deleted.
        int days = 30;
        // The file's pages in use are kept below this.
        qint64 maxBytes = qint64(100) * 1024 * 1024;
    };

    static constexpr int kPruneBatch = 1000;
    static constexpr int kDefaultDays = 30;
    static constexpr int kDefaultMegabytes = 100;

    // now gives the wall-clock time in ms since the epoch; the real one by default.
    explicit audit_store_t(const settings_t &settings, std::function<qint64()> now = {});
    ~audit_store_t();
    audit_store_t(const audit_store_t &) = delete;
    audit_store_t &operator=(const audit_store_t &) = delete;

    // Opens or creates the file, its table and index; false with the reason, logging nothing.
    bool open(QString &error);
    // Adds the row to the open transaction; false once stopped.
    bool add(const audit_row_t &row);
    // Commits the rows added since the last commit; false once stopped.
    bool commit();
    // Deletes rows beyond the bounds, oldest first; false once stopped.
    bool prune();
    bool stopped() const { return isStopped; }
    // Rows added since the last prune.
    qint64 addedSincePrune() const { return sincePrune; }
    // Bytes of the file's pages in use; -1 on failure.
    qint64 usedBytes();

    // The table's schema, for the readers of the file.
    static constexpr char kTable[] = "changes";

private:
    bool begin();
    bool deleteOldest(const QString &where, qint64 bound, qint64 limit, bool &more);
    void stop(const QString &reason);

    settings_t settings;
    std::function<qint64()> clock;
    QString connection;
    QSqlDatabase db;
    static constexpr int kColumns = 8;
    static constexpr int kRowsPerInsert = 50;

    // A prepared insert of a number of rows, and what it holds bound.
    struct statement_t
    {
        bool prepare(QSqlDatabase &db, int count, QString &error);
        bool exec(const audit_row_t *row, QString &error);

        std::optional<QSqlQuery> query;
        int rows = 0;
        QStringList placeholders;
        // For the columns bound as text; null where nothing is bound yet.
        QList<QString> boundTexts;
        QList<int> boundShadows;
    };

    bool write();

    statement_t single;
    statement_t many;
    bool prepared = false;
    // Rows added but not yet inserted: fewer than kRowsPerInsert, all inserted before each commit.
    std::vector<audit_row_t> queued;
    bool inTransaction = false;
    bool isStopped = false;
    qint64 sincePrune = 0;
};

} // namespace lockhost

#endif
