#include "ps_object_item_t.h"

namespace database {
namespace persistent {
namespace dbs {

ps_object_item_t::ps_object_item_t(const QString &id, const QString &name) : m_id(id), m_name(name) { }

QString ps_object_item_t::getName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

void ps_object_item_t::setName(const QString &name)
{
    // Swapped in for ThreadSanitizer's sake, as in rt_object_item_t::setValue.
    QString next = name;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name.swap(next);
}

QJsonObject ps_object_item_t::getKnx() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_knx;
}

void ps_object_item_t::setKnx(const QJsonObject &knx)
{
    QJsonObject next = knx;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_knx.swap(next);
}

} // namespace dbs
} // namespace persistent
} // namespace database
