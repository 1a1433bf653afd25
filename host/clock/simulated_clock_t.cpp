#include "simulated_clock_t.h"

#include "single_shot_t.h"

#include <algorithm>

namespace timing {

simulated_clock_t::simulated_clock_t(qint64 originMicroseconds) : m_now(originMicroseconds) { }

simulated_clock_t::~simulated_clock_t() = default;

void simulated_clock_t::advance(qint64 milliseconds) { advanceMicroseconds(milliseconds * 1000); }

void simulated_clock_t::advanceMicroseconds(qint64 microseconds)
{
    const qint64 until = m_now + std::max<qint64>(0, microseconds);
    fireUntil(until);
    // A timeout may have advanced the clock itself, further than this advance goes.
    m_now = std::max(m_now, until);
}

bool simulated_clock_t::advanceToNext()
{
    if (m_queue.empty())
        return false;
    fireUntil(std::max(m_now, m_queue.begin()->first.first));
    return true;
}

qint64 simulated_clock_t::nextDueMicroseconds() const { return m_queue.empty() ? -1 : m_queue.begin()->first.first; }

void simulated_clock_t::arm(single_shot_t &timer, qint64 dueMicroseconds)
{
    disarm(timer);
    const key_t key{dueMicroseconds, m_order++};
    m_queue.emplace(key, &timer);
    m_keys.emplace(&timer, key);
}

void simulated_clock_t::disarm(single_shot_t &timer)
{
    const auto found = m_keys.find(&timer);
    if (found == m_keys.end())
        return;
    m_queue.erase(found->second);
    m_keys.erase(found);
}

void simulated_clock_t::fireUntil(qint64 until)
{
    // Each timeout may arm, stop or delete timers: take one at a time.
    while (!m_queue.empty() && m_queue.begin()->first.first <= until) {
        const auto first = m_queue.begin();
        single_shot_t *timer = first->second;
        m_now = std::max(m_now, first->first.first);
        m_keys.erase(timer);
        m_queue.erase(first);
        fire(*timer);
    }
}

} // namespace timing
