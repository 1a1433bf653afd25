#ifndef UTILITY_TIMER_DEBOUNCE_T_H
#define UTILITY_TIMER_DEBOUNCE_T_H

#include "thread_relay_t.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace utility {

/**
 * Turns a burst of trigger() calls into one call of the stored function, made
 * one interval after the last trigger reached the timer's thread.
 *
 * trigger() may be called from any thread; counting, timer and function run on
 * the thread of the internal QTimer, which is a child of the parent given and
 * so lives in the parent's thread. With arguments, the function receives those
 * of the last trigger of the burst. Nothing is logged.
 *
 * The object does not own its QTimer when a parent is given: the parent does,
 * and may delete it first, after which triggers do nothing.
 */
template<typename... Args>
class timer_debounce_t
{
public:
    /** The stored function's type. */
    using function_type = std::function<void(Args...)>;

    /**
     * Makes the timer (single-shot, precise) as a child of parent.
     * Call on the parent's thread.
     * @param interval milliseconds from the last trigger to the call.
     * @param callback the function to call; may be empty, then a fire only
     *        ends the burst.
     */
    timer_debounce_t(QObject *parent, int interval, function_type callback);

    /**
     * Drops the calls still queued for the timer. A timer without parent is
     * deleted here, or with deleteLater() when destroyed on another thread; a
     * timer with a parent stays with it, stopped from calling this object.
     */
    ~timer_debounce_t()
    {
        // Calls still queued for the timer must not reach this object, also
        // when the timer lives on with its parent.
        alive->store(false);
        if (timer) {
            QObject::disconnect(timer, nullptr, nullptr, nullptr);
            if (!timer->parent()) {
                if (QThread::currentThread() == timer->thread())
                    delete timer.data();
                else
                    timer->deleteLater();
            }
        }
    }

    /** Not copyable: the timer calls back into this object. */
    timer_debounce_t(const timer_debounce_t &) = delete;
    /** Not copyable. */
    timer_debounce_t &operator=(const timer_debounce_t &) = delete;

    /**
     * Counts a trigger and (re)starts the timer, on the timer's thread; from
     * any thread. A trigger beyond the burst limit stops the timer and fires
     * at once. Does nothing once the timer is gone.
     */
    template<std::size_t N = sizeof...(Args), std::enable_if_t<N == 0, int> = 0>
    void trigger()
    {
        post([this] { countAndStart(); });
    }

    /** As trigger(), keeping the arguments for the fire; from any thread. */
    template<std::size_t N = sizeof...(Args), std::enable_if_t<(N > 0), int> = 0>
    void trigger(Args... args)
    {
        post([this, arguments = std::make_tuple(std::move(args)...)] {
            {
                std::lock_guard<std::mutex> lock(fireMutex);
                lastArguments = arguments;
            }
            countAndStart();
        });
    }

    /**
     * Resets the trigger count and calls the function with the last arguments
     * (outside the internal lock, so it may trigger again, or delete this
     * object or its owner). Runs on the timer's thread when the interval ends;
     * call it there only.
     */
    void doFire()
    {
        fireMutex.lock();
        bool locked = true;
        triggerCount.store(0);
        if (callback) {
            auto arguments = lastArguments;
            // The function may delete this object, or its owner that holds it.
            const std::shared_ptr<std::atomic<bool>> guard = alive;
            fireMutex.unlock();
            locked = false;
            std::apply(callback, arguments);
            if (!guard->load())
                return;
        }
        if (!timer || !timer->isActive())
            pending.store(false);
        if (locked)
            fireMutex.unlock();
    }

    /** Fires at once when a burst exceeds limit triggers; below 1 (the default, 0) never. From any thread. */
    void setBurstLimit(int limit) { burstLimit.store(limit); }

    /** Milliseconds from the last trigger to the call, from the next trigger on. Call on the timer's thread. */
    void setInterval(int interval)
    {
        if (timer)
            timer->setInterval(interval);
    }
    /** The burst limit; from any thread. */
    int getBurstLimit() const { return burstLimit.load(); }
    /** Triggers counted since the last fire; from any thread. */
    int getTriggerCount() const { return triggerCount.load(); }
    /** True from a trigger until the fire that leaves the timer stopped; from any thread. */
    bool isPending() const { return pending.load(); }

private:
    template<typename Call>
    void post(Call call)
    {
        detail::thread_relay_t *target = relay.data();
        if (!target)
            return;
        pending.store(true);
        const std::shared_ptr<std::atomic<bool>> guard = alive;
        const bool posted = target->post([guard, call = std::move(call)] {
            if (guard->load())
                call();
        });
        if (!posted)
            pending.store(false);
    }

    void countAndStart()
    {
        if (timer->isActive())
            triggerCount.fetch_add(1);
        else
            triggerCount.store(1);
        const int limit = burstLimit.load();
        if (limit >= 1 && triggerCount.load() > limit) {
            timer->stop();
            doFire();
        } else {
            timer->start();
        }
    }

    // Guarded: the parent may delete the timer before this object goes.
    QPointer<QTimer> timer;
    QPointer<detail::thread_relay_t> relay;
    function_type callback;
    std::mutex fireMutex;
    std::atomic<bool> pending{false};
    std::atomic<int> triggerCount{0};
    std::atomic<int> burstLimit{0};
    std::tuple<std::decay_t<Args>...> lastArguments;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

template<typename... Args>
timer_debounce_t<Args...>::timer_debounce_t(QObject *parent, int interval, function_type function)
    : callback(std::move(function))
{
    timer = new QTimer(parent);
    timer->setInterval(interval);
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the fire must never come before the interval.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(
        timer, &QTimer::timeout, timer, [this] { doFire(); }, Qt::DirectConnection);
    relay = new detail::thread_relay_t(timer);
}

} // namespace utility

#endif
