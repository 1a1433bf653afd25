/*
 * Forwards lookups and replacement to the object table that holds the items.
 */
#include "rt_items_t.h"

namespace database {
namespace realtime {
namespace dbs {

namespace {
// Drops the result of setValue(), so replace() does not learn which values really changed.
auto update = [](rt_object_item_t &item, const QString &value) { item.setValue(value); };
} // namespace

rt_object_item_t *rt_items_t::list(const QString &id) const { return m_table.find(id); }

QMap<QString, rt_object_item_t *> rt_items_t::getObjects() const { return m_table.objects(); }

QList<QString> rt_items_t::ids() const { return m_table.ids(); }

void rt_items_t::replace(const QList<std::pair<QString, QString>> &items) { m_table.replace(items, update); }

} // namespace dbs
} // namespace realtime
} // namespace database
