/*
 * Each post stores its call under the mutex, then queues one slot run that takes the oldest call
 * on the relay's thread.
 */
#include "thread_relay_t.h"

#include <QMetaObject>

namespace utility {
namespace detail {

thread_relay_t::thread_relay_t(QObject *parent) : QObject(parent) { }

bool thread_relay_t::post(std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->calls.push_back(std::move(call));
    }
    return QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
}

void thread_relay_t::deliver()
{
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        if (m_queue->calls.empty())
            return;
        call = std::move(m_queue->calls.front());
        m_queue->calls.pop_front();
    }
    // Runs after the lock is released, so the call may itself post without deadlocking.
    call();
}

} // namespace detail
} // namespace utility
