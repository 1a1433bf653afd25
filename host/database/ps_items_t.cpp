/*
 * Adapts the generic object table to items: the table finds or builds each item under its own
 * lock, and the two callbacks say what is refreshed on an item it already holds.
 */
#include "ps_items_t.h"

namespace database {
namespace persistent {
namespace dbs {

namespace {
// Sets the name alone, so an item the table kept retains its "knx" field.
auto update = [](ps_object_item_t &item, QString name) { item.setName(name); };
// Each setter locks separately, so a concurrent reader may meet the new name with the old field.
auto updateContent = [](ps_object_item_t &item, const ps_object_item_t::data &content) {
    item.setName(content.name);
    item.setKnx(content.knx);
};
} // namespace

ps_object_item_t *ps_items_t::list(const QString &id) const { return m_table.find(id); }

QMap<QString, ps_object_item_t *> ps_items_t::getObjects() const { return m_table.objects(); }

QList<QString> ps_items_t::ids() const { return m_table.ids(); }

QList<ps_object_item_t *> ps_items_t::inOrder() const { return m_table.inOrder(); }

void ps_items_t::replace(const QList<std::pair<QString, QString>> &items) { m_table.replace(items, update); }

void ps_items_t::replace(const QList<std::pair<QString, ps_object_item_t::data>> &items)
{
    m_table.replace(items, updateContent);
}

void ps_items_t::replace(QList<std::pair<QString, ps_object_item_t::data>> &&items)
{
    m_table.replace(std::move(items), updateContent);
}

void ps_items_t::put(const QString &id, const QString &name) { m_table.put(id, name, update); }

} // namespace dbs
} // namespace persistent
} // namespace database
