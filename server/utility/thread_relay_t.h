#ifndef UTILITY_THREAD_RELAY_T_H
#define UTILITY_THREAD_RELAY_T_H

#include "lock_export.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace utility {
namespace detail {

// Carries calls from any thread to the relay's thread (the debounce timer's
// triggers), one queued slot call per call. The calls travel in a queue behind a
// standard mutex and the queued slot carries no data, so ThreadSanitizer sees
// the hand-over; it cannot see through Qt's event queue.
class LOCK_EXPORT thread_relay_t : public QObject
{
    Q_OBJECT
public:
    struct queue_t
    {
        std::mutex mutex;
        std::deque<std::function<void()>> calls;
    };

    explicit thread_relay_t(QObject *parent);

    // False when the call could not be queued (the relay's thread is gone).
    bool post(std::function<void()> call);

private Q_SLOTS:
    void deliver();

private:
    std::shared_ptr<queue_t> m_queue = std::make_shared<queue_t>();
};

} // namespace detail
} // namespace utility

#endif
