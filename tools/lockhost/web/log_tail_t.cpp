#include "web/log_tail_t.h"

#include <QDateTime>
#include <QMutexLocker>

namespace lockhost {

void log_tail_t::append(unsigned int level, const QByteArray &line)
{
    if (level > m_level.load(std::memory_order_acquire))
        return;
    const QMutexLocker lock(&m_mutex);
    m_records.append(record_t{level, line, QDateTime::currentMSecsSinceEpoch()});
    if (m_records.size() > kKept)
        m_records.removeFirst();
    m_new = qMin(m_new + 1, kKept);
    m_serial.fetch_add(1, std::memory_order_acq_rel);
}

QList<log_tail_t::record_t> log_tail_t::takeNew()
{
    const QMutexLocker lock(&m_mutex);
    const QList<record_t> fresh = m_records.mid(m_records.size() - m_new);
    m_new = 0;
    return fresh;
}

QList<log_tail_t::record_t> log_tail_t::all() const
{
    const QMutexLocker lock(&m_mutex);
    return m_records;
}

} // namespace lockhost
