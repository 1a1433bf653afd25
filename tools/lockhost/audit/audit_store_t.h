#ifndef LOCKHOST_AUDIT_STORE_T_H
#define LOCKHOST_AUDIT_STORE_T_H

#include "audit/audit_row_t.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <optional>

namespace lockhost {

// The audit's SQLite file through Qt SQL: a write-ahead log, one prepared insert, rows gathered in a
// transaction until commit(). Bounded by age and by size, the oldest rows deleted first, at most kPruneBatch
// per transaction. The first failure (a full disk, a file another process holds locked) stops it for good,
// with one level-2 record. Use it on one thread only: the one that opened it.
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
    std::optional<QSqlQuery> insert;
    static constexpr int kColumns = 8;
    QString placeholders[kColumns];
    // What the insert holds bound, for the columns bound as text.
    QString boundTexts[kColumns];
    int boundShadow = -1;
    bool inTransaction = false;
    bool isStopped = false;
    qint64 sincePrune = 0;
};

} // namespace lockhost

#endif
