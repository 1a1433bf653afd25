#ifndef DATABASE_REALTIME_DBS_RT_ITEMS_T_H
#define DATABASE_REALTIME_DBS_RT_ITEMS_T_H

#include "database_export.h"
#include "object_table_t.h"
#include "rt_object_item_t.h"

#include <QList>
#include <QMap>
#include <QString>

namespace database {
namespace realtime {
namespace dbs {

/**
 * The live item values, safe to read from any thread while another writes. An
 * item handed out stays valid as long as the table.
 */
class DATABASE_EXPORT rt_items_t
{
public:
    /** The item of that id, owned by the table; null for an id the table does not hold. */
    rt_object_item_t *list(const QString &id) const;
    /** Every item by id; the items are owned by the table. */
    QMap<QString, rt_object_item_t *> getObjects() const;
    /** Every item id, in the order they were added. */
    QList<QString> ids() const;

    /** Replaces the whole content with (id, value) pairs; emits nothing. */
    void replace(const QList<std::pair<QString, QString>> &items);

private:
    detail::object_table_t<rt_object_item_t> m_table;
};

} // namespace dbs
} // namespace realtime
} // namespace database

#endif
