#ifndef TIMING_SINGLE_SHOT_T_H
#define TIMING_SINGLE_SHOT_T_H

#include "clock_export.h"

#include <QObject>
#include <QTimer>

namespace timing {

class clock_source_t;

/**
 * A single-shot timer on a clock_source_t: start() arms it for a delay from the
 * clock's now, timeout() is emitted once when that time has come.
 *
 * On the real clock it is a precise QTimer, a child of this object, so it
 * fires on the event loop of the thread this object lives in and moves with
 * it; start it there. On a simulated clock it fires when the test advances
 * the clock past its due time, in the thread that advances it.
 */
class CLOCK_EXPORT single_shot_t : public QObject
{
    Q_OBJECT
public:
    /** A timer on @p clock, which must outlive it. */
    explicit single_shot_t(clock_source_t &clock, QObject *parent = nullptr);
    ~single_shot_t() override;

    /** Arms the timer to fire @p milliseconds (0 or more) from now; replaces an earlier arming. */
    void start(qint64 milliseconds);
    /**
     * Arms the timer to fire @p microseconds from now. The real clock fires no
     * earlier, at the next whole millisecond on or after that time.
     */
    void startMicroseconds(qint64 microseconds);
    /** Disarms the timer. */
    void stop();
    /** The timer is armed and has not fired yet. */
    bool isActive() const { return m_active; }
    /** When the armed timer is due, in microseconds on its clock; meaningless when inactive. */
    qint64 dueMicroseconds() const { return m_due; }
    /** The clock the timer runs on. */
    clock_source_t &clock() const { return *m_clock; }

Q_SIGNALS:
    /** The armed time has come. The timer is inactive again when this is emitted. */
    void timeout();

private:
    friend class clock_source_t;
    friend class real_clock_t;

    void fire();

    clock_source_t *m_clock;
    QTimer m_timer;
    qint64 m_due = 0;
    bool m_active = false;
};

} // namespace timing

#endif
