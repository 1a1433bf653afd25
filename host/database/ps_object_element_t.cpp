/*
 * Guards an element's content with the lock picked by its address, held for one accessor at a
 * time. That mutex is not recursive, so no accessor may call another while holding it.
 */
#include "ps_object_element_t.h"

#include "object_lock_t.h"

namespace database {
namespace persistent {
namespace dbs {

ps_object_element_t::ps_object_element_t(const QString &id, data content) : m_id(id), m_data(std::move(content)) { }

bool ps_object_element_t::getFlag(int flag) const
{
    // Every bit asked for must be set: with flags 64, asking for 192 (64 and 128) gives false.
    const quint32 bits = quint32(flag);
    const detail::object_lock_t lock(this);
    return bits != 0 && (m_data.flags & bits) == bits;
}

quint32 ps_object_element_t::getFlags() const
{
    const detail::object_lock_t lock(this);
    return m_data.flags;
}

QMap<QString, QVariant> ps_object_element_t::getFunction_map() const
{
    const detail::object_lock_t lock(this);
    return m_data.function_map.toMap();
}

QMap<QString, QVariant> ps_object_element_t::getLock_ui_map() const
{
    const detail::object_lock_t lock(this);
    return m_data.lock_ui_map.toMap();
}

ps_object_element_t::data ps_object_element_t::getData() const
{
    const detail::object_lock_t lock(this);
    // The copy is made before the lock is released, so flags and maps belong to the same
    // setData().
    return m_data;
}

void ps_object_element_t::setData(const data &content)
{
    const detail::object_lock_t lock(this);
    m_data = content;
}

} // namespace dbs
} // namespace persistent
} // namespace database
