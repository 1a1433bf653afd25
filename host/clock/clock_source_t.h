#ifndef TIMING_CLOCK_SOURCE_T_H
#define TIMING_CLOCK_SOURCE_T_H

#include "clock_export.h"

#include <QtGlobal>

namespace timing {

class single_shot_t;

/**
 * The time that a component schedules by: a reading that never decreases and
 * single-shot timers (single_shot_t) that fire on it.
 *
 * Two clocks implement it: real_clock_t, the steady time of the process with
 * Qt's precise timers, and simulated_clock_t, whose time moves only when a
 * test advances it and whose timers then fire at their exact due times.
 * Components take a clock by reference and use the real one unless told
 * otherwise; the clock must outlive every timer made on it.
 */
class CLOCK_EXPORT clock_source_t
{
public:
    virtual ~clock_source_t();

    /** Microseconds since the clock's origin; never less than at an earlier call. */
    virtual qint64 nowMicroseconds() const = 0;
    /** Whole milliseconds since the clock's origin (nowMicroseconds() rounded down). */
    qint64 now() const { return nowMicroseconds() / 1000; }

    /** The process's real clock (real_clock_t); usable from any thread. */
    static clock_source_t &real();

protected:
    clock_source_t() = default;
    clock_source_t(const clock_source_t &) = delete;
    clock_source_t &operator=(const clock_source_t &) = delete;

    /** Arms @p timer to fire once at @p dueMicroseconds on this clock, replacing an earlier arming. */
    virtual void arm(single_shot_t &timer, qint64 dueMicroseconds) = 0;
    /** Disarms @p timer; nothing when it is not armed. */
    virtual void disarm(single_shot_t &timer) = 0;

    /** Lets a clock reach the timer's own means (its Qt timer, its firing). */
    static void fire(single_shot_t &timer);

    friend class single_shot_t;
};

} // namespace timing

#endif
