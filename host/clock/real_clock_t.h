#ifndef TIMING_REAL_CLOCK_T_H
#define TIMING_REAL_CLOCK_T_H

#include "clock_export.h"
#include "clock_source_t.h"

namespace timing {

/**
 * The steady (monotonic) time of the process, from the first use of the
 * clock on. Its timers are precise QTimers on the event loop of the thread
 * each timer lives in. Reading it is thread-safe; clock_source_t::real() gives the
 * one instance.
 */
class CLOCK_EXPORT real_clock_t : public clock_source_t
{
public:
    real_clock_t();
    ~real_clock_t() override;

    qint64 nowMicroseconds() const override;

protected:
    void arm(single_shot_t &timer, qint64 dueMicroseconds) override;
    void disarm(single_shot_t &timer) override;
};

} // namespace timing

#endif
