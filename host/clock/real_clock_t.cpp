#include "real_clock_t.h"

#include "single_shot_t.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace timing {

namespace {

std::chrono::steady_clock::time_point origin()
{
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

} // namespace

real_clock_t::real_clock_t() { origin(); }

real_clock_t::~real_clock_t() = default;

qint64 real_clock_t::nowMicroseconds() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin()).count();
}

void real_clock_t::arm(single_shot_t &timer, qint64 dueMicroseconds)
{
    // Rounded up: a QTimer never fires early, so the timer never does either.
    const qint64 delay = (std::max<qint64>(0, dueMicroseconds - nowMicroseconds()) + 999) / 1000;
    timer.m_timer.start(int(std::min<qint64>(delay, std::numeric_limits<int>::max())));
}

void real_clock_t::disarm(single_shot_t &timer) { timer.m_timer.stop(); }

} // namespace timing
