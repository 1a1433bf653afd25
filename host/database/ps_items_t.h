#ifndef DATABASE_PERSISTENT_DBS_PS_ITEMS_T_H
#define DATABASE_PERSISTENT_DBS_PS_ITEMS_T_H

#include "database_export.h"
#include "object_table.h"
#include "ps_object_item_t.h"

#include <QList>
#include <QMap>
#include <QString>

namespace database {
namespace persistent {
namespace dbs {

// The configured items, safe to read from any thread while another writes.
class DATABASE_EXPORT ps_items_t
{
public:
    // Null for an id the table does not hold.
    ps_object_item_t *list(const QString &id) const;
    QMap<QString, ps_object_item_t *> getObjects() const;
    QList<QString> ids() const;

    // (id, name) pairs.
    void replace(const QList<std::pair<QString, QString>> &items);
    void put(const QString &id, const QString &name);

private:
    detail::object_table<ps_object_item_t> m_table;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
