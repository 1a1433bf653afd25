#include "rt_object_item_t.h"

#include "object_lock_t.h"

namespace database {
namespace realtime {
namespace dbs {

rt_object_item_t::rt_object_item_t(const QString &id, const QString &value) : m_id(id), m_value(value) { }

QString rt_object_item_t::getValue() const
{
    const detail::object_lock_t lock(this);
    return m_value;
}

bool rt_object_item_t::setValue(const QString &value)
{
    // Swapped in rather than assigned: the old text is then released by inline code that
    // ThreadSanitizer sees; QString::operator= runs inside the uninstrumented libQt6Core.
    QString next = value;
    const detail::object_lock_t lock(this);
    if (m_value == next)
        return false;
    m_value.swap(next);
    return true;
}

} // namespace dbs
} // namespace realtime
} // namespace database
