#ifndef DATABASE_OBJECT_LOCK_T_H
#define DATABASE_OBJECT_LOCK_T_H

#include <QtGlobal>

#include <mutex>

namespace database {
namespace detail {

/**
 * Holds the lock of one stored object (an item or an element) for its scope.
 * The objects share a fixed pool of mutexes, picked by address, instead of
 * holding one each: a std::mutex takes 40 bytes, as much as an item's own
 * fields. No accessor holds two objects' locks at once, so sharing cannot
 * deadlock; it only lets two objects' accessors wait on each other now and then.
 */
class object_lock_t
{
public:
    /** Locks object's mutex; blocks while another thread holds it. */
    explicit object_lock_t(const void *object);
    /** Unlocks. */
    ~object_lock_t();
    Q_DISABLE_COPY_MOVE(object_lock_t)

private:
    std::mutex &m_mutex;
};

} // namespace detail
} // namespace database

#endif
