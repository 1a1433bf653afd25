#include "single_shot_t.h"

#include "clock_source_t.h"

#include <algorithm>

namespace timing {

single_shot_t::single_shot_t(clock_source_t &clock, QObject *parent) : QObject(parent), m_clock(&clock), m_timer(this)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &single_shot_t::fire);
}

single_shot_t::~single_shot_t()
{
    if (m_active)
        m_clock->disarm(*this);
}

void single_shot_t::start(qint64 milliseconds) { startMicroseconds(std::max<qint64>(0, milliseconds) * 1000); }

void single_shot_t::startMicroseconds(qint64 microseconds)
{
    m_due = m_clock->nowMicroseconds() + std::max<qint64>(0, microseconds);
    m_active = true;
    m_clock->arm(*this, m_due);
}

void single_shot_t::stop()
{
    if (!m_active)
        return;
    m_active = false;
    m_clock->disarm(*this);
}

void single_shot_t::fire()
{
    m_active = false;
    Q_EMIT timeout();
}

} // namespace timing
