#ifndef TIMING_SIMULATED_CLOCK_T_H
#define TIMING_SIMULATED_CLOCK_T_H

#include "clock_export.h"
#include "clock_source_t.h"

#include <map>
#include <utility>

namespace timing {

/**
 * A clock whose time moves only when it is told to: advance() and
 * advanceToNext() move it and fire every timer that falls due on the way, in
 * the order of their due times (the order they were armed in, for equal
 * times), each with the clock standing at its exact due time. A timer armed
 * from a timeout fires in the same advance when it falls due before its end.
 * An advance made from a timeout holds: the outer advance goes on from the
 * later time, so the clock never goes back.
 *
 * Not thread-safe: read it, arm its timers and advance it from one thread.
 */
class CLOCK_EXPORT simulated_clock_t final : public clock_source_t
{
public:
    /** A clock that stands at @p originMicroseconds. */
    explicit simulated_clock_t(qint64 originMicroseconds = 0);
    ~simulated_clock_t() override;

    qint64 nowMicroseconds() const override { return m_now; }

    /** Moves the time on by @p milliseconds, firing what falls due up to and at the new time. */
    void advance(qint64 milliseconds);
    /** Moves the time on by @p microseconds, firing what falls due up to and at the new time. */
    void advanceMicroseconds(qint64 microseconds);
    /**
     * Moves the time to the earliest armed timer's due time and fires every
     * timer due then. False, and the time stays, when no timer is armed.
     */
    bool advanceToNext();
    /** The number of armed timers. */
    int armed() const { return int(m_queue.size()); }
    /** The earliest armed due time in microseconds; -1 when no timer is armed. */
    qint64 nextDueMicroseconds() const;

protected:
    void arm(single_shot_t &timer, qint64 dueMicroseconds) override;
    void disarm(single_shot_t &timer) override;

private:
    void fireUntil(qint64 until);

    using key_t = std::pair<qint64, quint64>;
    qint64 m_now;
    quint64 m_order = 0;
    std::map<key_t, single_shot_t *> m_queue;
    std::map<single_shot_t *, key_t> m_keys;
};

} // namespace timing

#endif
