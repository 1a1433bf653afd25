/*
 * Passes each call to the shared object table, which locks itself and calls back to refresh an
 * element it already holds. The element then takes its own lock inside the table's.
 */
#include "ps_elements_t.h"

namespace database {
namespace persistent {
namespace dbs {

namespace {
auto update = [](ps_object_element_t &element, const ps_object_element_t::data &content) { element.setData(content); };
} // namespace

void ps_elements_t::getElements(QMap<QString, QList<QString>> &byType, QList<QString> &ids) const
{
    Q_UNUSED(byType);
    ids = m_table.ids();
}

ps_object_element_t *ps_elements_t::list(const QString &id) const { return m_table.find(id); }

void ps_elements_t::replace(const QList<std::pair<QString, ps_object_element_t::data>> &elements)
{
    // A repeated id keeps its first place but takes the last content: a, b, a gives the order a,
    // b.
    m_table.replace(elements, update);
}

void ps_elements_t::put(const QString &id, const ps_object_element_t::data &content)
{
    m_table.put(id, content, update);
}

} // namespace dbs
} // namespace persistent
} // namespace database
