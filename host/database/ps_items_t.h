#ifndef DATABASE_PERSISTENT_DBS_PS_ITEMS_T_H
#define DATABASE_PERSISTENT_DBS_PS_ITEMS_T_H

#include "database_export.h"
#include "object_table_t.h"
#include "ps_object_item_t.h"

#include <QList>
#include <QMap>
#include <QString>

namespace database {
namespace persistent {
namespace dbs {

/**
 * The configured items, safe to read from any thread while another writes. An
 * item handed out stays valid as long as the table.
 */
class DATABASE_EXPORT ps_items_t
{
public:
    /** The item of that id, owned by the table; null for an id the table does not hold. */
    ps_object_item_t *list(const QString &id) const;
    /** Every item by id; the items are owned by the table. */
    QMap<QString, ps_object_item_t *> getObjects() const;
    /** Every item id, in the order they were added. */
    QList<QString> ids() const;
    /** Every item, in the order of ids(); the items are owned by the table. */
    QList<ps_object_item_t *> inOrder() const;

    /** Replaces the whole content with (id, name) pairs; emits nothing. */
    void replace(const QList<std::pair<QString, QString>> &items);
    /** Replaces the whole content with (id, content) pairs, names and "knx" fields; emits nothing. */
    void replace(const QList<std::pair<QString, ps_object_item_t::data>> &items);
    /**
     * As replace(items), moving the contents out of items as the items are
     * filled, so that a name the list alone holds is freed at once; items is
     * left without its contents.
     */
    void replace(QList<std::pair<QString, ps_object_item_t::data>> &&items);
    /** Adds an item or renames it; emits nothing. */
    void put(const QString &id, const QString &name);

private:
    detail::object_table_t<ps_object_item_t> m_table;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
