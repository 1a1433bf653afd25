#ifndef LOCKHOST_AUDIT_ROW_T_H
#define LOCKHOST_AUDIT_ROW_T_H

#include <QString>
#include <QStringList>

namespace lockhost {

// One change of an item's value as the audit keeps it.
struct audit_row_t
{
    // Wall-clock time, ms since the epoch.
    qint64 ms = 0;
    QString item;
    QString before;
    QString after;
    // The cause's kind as change_cause_t::kindName() gives it, or kDropped for the count of rows left out.
    QString cause;
    QString source;
    QStringList chain;
    // Done in shadow mode: it stayed in lockhost's store.
    bool shadow = false;

    // The cause of the record that counts the changes a full queue left out; after holds the count.
    static constexpr char kDropped[] = "dropped";
};

} // namespace lockhost

#endif
