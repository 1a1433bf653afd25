#ifndef DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H
#define DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H

#include "database_export.h"

#include <QJsonObject>
#include <QString>

#include <mutex>

namespace database {
namespace persistent {
namespace dbs {

/**
 * One configured item. Its table keeps it alive as long as the database lives,
 * so a pointer handed out stays valid; its name may change under a reader.
 * From any thread: the accessors take the item's own lock.
 */
class DATABASE_EXPORT ps_object_item_t
{
public:
    /** An item of that id and name. */
    ps_object_item_t(const QString &id, const QString &name);

    /** The item's id; fixed for its lifetime. */
    QString getId() const { return m_id; }
    /** The item's name. */
    QString getName() const;
    /** Renames the item. */
    void setName(const QString &name);
    /**
     * The item's "knx" field as the installation file gives it (see libknx's
     * bridge_t for its content); empty without one. Safe from any thread.
     */
    QJsonObject getKnx() const;
    /** Replaces the "knx" field; safe from any thread while others read it. */
    void setKnx(const QJsonObject &knx);

private:
    const QString m_id;
    mutable std::mutex m_mutex;
    QString m_name;
    QJsonObject m_knx;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
