#include "ps_items_t.h"

namespace database {
namespace persistent {
namespace dbs {

namespace {
auto update = [](ps_object_item_t &item, QString name) { item.setName(name); };
} // namespace

ps_object_item_t *ps_items_t::list(const QString &id) const { return m_table.find(id); }

QMap<QString, ps_object_item_t *> ps_items_t::getObjects() const { return m_table.objects(); }

QList<QString> ps_items_t::ids() const { return m_table.ids(); }

QList<ps_object_item_t *> ps_items_t::inOrder() const { return m_table.inOrder(); }

void ps_items_t::replace(const QList<std::pair<QString, QString>> &items) { m_table.replace(items, update); }

void ps_items_t::replace(const QList<std::pair<QString, QString>> &items,
                         const QHash<QString, ps_object_item_t::knx_field_t> &knx)
{
    m_table.replace(items, update, [&knx](ps_object_item_t &item) { item.setKnx(knx.value(item.getId())); });
}

void ps_items_t::replace(QList<std::pair<QString, QString>> &&items,
                         const QHash<QString, ps_object_item_t::knx_field_t> &knx)
{
    m_table.replace(std::move(items), update, [&knx](ps_object_item_t &item) { item.setKnx(knx.value(item.getId())); });
}

void ps_items_t::put(const QString &id, const QString &name) { m_table.put(id, name, update); }

} // namespace dbs
} // namespace persistent
} // namespace database
