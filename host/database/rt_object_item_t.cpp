#include "rt_object_item_t.h"

namespace database {
namespace realtime {
namespace dbs {

rt_object_item_t::rt_object_item_t(const QString &id, const QString &value)
    : m_id(id)
    , m_value(value)
{
}

QString rt_object_item_t::getValue() const
{
    QMutexLocker lock(&m_mutex);
    return m_value;
}

bool rt_object_item_t::setValue(const QString &value)
{
    QMutexLocker lock(&m_mutex);
    if (m_value == value)
        return false;
    m_value = value;
    return true;
}

} // namespace dbs
} // namespace realtime
} // namespace database
