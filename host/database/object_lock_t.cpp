#include "object_lock_t.h"

#include <cstdint>

namespace database {
namespace detail {

namespace {

// 64 stripes: enough that threads working on different objects seldom meet.
constexpr int kStripeBits = 6;

std::mutex &stripe(const void *object)
{
    static std::mutex stripes[1 << kStripeBits];
    // Fibonacci hashing: neighbouring objects of a table land on different stripes.
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(object);
    return stripes[(address * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits)];
}

} // namespace

object_lock_t::object_lock_t(const void *object) : m_mutex(stripe(object)) { m_mutex.lock(); }

object_lock_t::~object_lock_t() { m_mutex.unlock(); }

} // namespace detail
} // namespace database
