#include "ps_elements_t.h"

#include <memory>

namespace database {
namespace persistent {
namespace dbs {

namespace {
auto make = [](const QString &id, const ps_object_element_t::data &content) {
    return std::make_unique<ps_object_element_t>(id, content);
};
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
    m_table.replace(elements, make, update);
}

void ps_elements_t::put(const QString &id, const ps_object_element_t::data &content)
{
    m_table.put(id, content, make, update);
}

} // namespace dbs
} // namespace persistent
} // namespace database
