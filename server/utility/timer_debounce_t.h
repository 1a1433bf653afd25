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

// Turns a burst of trigger() calls into one call of the stored function, made
// one interval after the last trigger reached the timer's thread. trigger() may
// be called from any thread; counting, timer and function run on the thread of
// the internal QTimer (the thread of the parent given).
//
// With arguments, the function receives those of the last trigger of the burst.
template<typename... Args>
class timer_debounce_t
{
public:
    using function_type = std::function<void(Args...)>;

    timer_debounce_t(QObject *parent, int interval, function_type callback);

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

    timer_debounce_t(const timer_debounce_t &) = delete;
    timer_debounce_t &operator=(const timer_debounce_t &) = delete;

    template<std::size_t N = sizeof...(Args), std::enable_if_t<N == 0, int> = 0>
    void trigger()
    {
        post([this] { countAndStart(); });
    }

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

    void doFire()
    {
        fireMutex.lock();
        bool locked = true;
        triggerCount.store(0);
        if (callback) {
            auto arguments = lastArguments;
            fireMutex.unlock();
            locked = false;
            std::apply(callback, arguments);
        }
        if (!timer || !timer->isActive())
            pending.store(false);
        if (locked)
            fireMutex.unlock();
    }

    void setBurstLimit(int limit) { burstLimit.store(limit); }
    int getBurstLimit() const { return burstLimit.load(); }
    int getTriggerCount() const { return triggerCount.load(); }
    // True from a trigger until the fire that leaves the timer stopped.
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
    QObject::connect(timer, &QTimer::timeout, timer, [this] { doFire(); }, Qt::DirectConnection);
    relay = new detail::thread_relay_t(timer);
}

} // namespace utility

#endif
