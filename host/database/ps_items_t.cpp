#include "ps_items_t.h"

#include <memory>

namespace database {
namespace persistent {
namespace dbs {

namespace {
auto make = [](const QString &id, const QString &name) { return std::make_unique<ps_object_item_t>(id, name); };
auto update = [](ps_object_item_t &item, const QString &name) { item.setName(name); };
} // namespace

ps_object_item_t *ps_items_t::list(const QString &id) const { return m_table.find(id); }

QMap<QString, ps_object_item_t *> ps_items_t::getObjects() const { return m_table.objects(); }

QList<QString> ps_items_t::ids() const { return m_table.ids(); }

void ps_items_t::replace(const QList<std::pair<QString, QString>> &items) { m_table.replace(items, make, update); }

void ps_items_t::put(const QString &id, const QString &name) { m_table.put(id, name, make, update); }

} // namespace dbs
} // namespace persistent
} // namespace database
