#include "ps_object_element_t.h"

namespace database {
namespace persistent {
namespace dbs {

ps_object_element_t::ps_object_element_t(const QString &id, const data &content) : m_id(id), m_data(content) { }

bool ps_object_element_t::getFlag(int flag) const
{
    const quint32 bits = quint32(flag);
    std::lock_guard<std::mutex> lock(m_mutex);
    return bits != 0 && (m_data.flags & bits) == bits;
}

quint32 ps_object_element_t::getFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data.flags;
}

QMap<QString, QVariant> ps_object_element_t::getFunction_map() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data.function_map;
}

QMap<QString, QVariant> ps_object_element_t::getLock_ui_map() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data.lock_ui_map;
}

ps_object_element_t::data ps_object_element_t::getData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

void ps_object_element_t::setData(const data &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = content;
}

} // namespace dbs
} // namespace persistent
} // namespace database
