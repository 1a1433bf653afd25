/*
 * Keeps a map as a sorted array in one reference-counted block, so that copies share memory and
 * lookups are binary searches. The constructors and fromEntries() build blocks with ascending,
 * unique keys, and constFind(), equals() and toMap() rely on that order. Entries are not changed
 * once a block is built; an empty map has no block.
 */
#include "element_map_t.h"

#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>

namespace database {
namespace persistent {
namespace dbs {

// The header and its entries share one allocation, entries right behind the header. The alignment
// makes this + 1 a valid place for an entry_t.
struct alignas(element_map_t::entry_t) element_map_t::block_t
{
    std::atomic<quint32> holders;
    quint32 size;

    entry_t *entries() { return std::launder(reinterpret_cast<entry_t *>(this + 1)); }

    // A block of size entries, each made by make(place, index); null for none.
    template<typename Make>
    static block_t *create(qsizetype size, Make make)
    {
        if (size <= 0)
            return nullptr;
        void *raw = ::operator new(sizeof(block_t) + size_t(size) * sizeof(entry_t));
        // The count starts at 1 for the map that receives the block, so the creator must not add
        // itself.
        block_t *block = new (raw) block_t{{1}, quint32(size)};
        entry_t *places = reinterpret_cast<entry_t *>(block + 1);
        for (qsizetype i = 0; i < size; ++i)
            make(places + i, i);
        return block;
    }

    static void release(block_t *block)
    {
        // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
        // The acquire-release order makes other holders' use of the block happen before its
        // destruction.
        if (!block || block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        std::destroy_n(block->entries(), block->size);
        block->~block_t();
        ::operator delete(block);
    }
};

element_map_t::element_map_t(const element_map_t &other) noexcept : m_block(other.m_block)
{
    // Relaxed is enough for adding a holder: the source map already keeps the block alive.
    if (m_block)
        m_block->holders.fetch_add(1, std::memory_order_relaxed);
}

element_map_t &element_map_t::operator=(const element_map_t &other) noexcept
{
    // The old block ends up in copy and is released on return; self-assignment just raises and
    // lowers the count.
    element_map_t copy(other);
    std::swap(m_block, copy.m_block);
    return *this;
}

element_map_t &element_map_t::operator=(element_map_t &&other) noexcept
{
    // The old block passes to other and is released with it, not here.
    std::swap(m_block, other.m_block);
    return *this;
}

element_map_t::~element_map_t() { block_t::release(m_block); }

element_map_t::element_map_t(const QMap<QString, QVariant> &map)
{
    auto it = map.constBegin();
    // QMap iterates in ascending key order with unique keys, so no sorting is needed.
    m_block = block_t::create(map.size(), [&it](entry_t *place, qsizetype) {
        new (place) entry_t(it.key(), it.value());
        ++it;
    });
}

element_map_t::element_map_t(std::initializer_list<entry_t> entries)
{
    // The elements of an initializer_list are const, and fromEntries() reorders and moves its
    // input, hence the copy.
    QVarLengthArray<entry_t, 16> copy(entries.begin(), entries.end());
    *this = fromEntries(copy.begin(), copy.end());
}

// Uses up the range it is given. For b=1, a=2, b=3 the stable sort gives a=2, b=1, b=3; b=1 is
// skipped for its equal neighbour, leaving a=2, b=3.
element_map_t element_map_t::fromEntries(entry_t *first, entry_t *last)
{
    const auto byKey = [](const entry_t &a, const entry_t &b) { return a.first < b.first; };
    if (!std::is_sorted(first, last, byKey))
        std::stable_sort(first, last, byKey);
    // Of equal keys, now side by side in the order given, the last counts.
    entry_t *kept = first;
    for (entry_t *it = first; it != last; ++it) {
        if (it + 1 != last && it[1].first == it->first)
            continue;
        // Avoids moving an entry onto itself while no duplicate has been dropped yet.
        if (kept != it)
            *kept = std::move(*it);
        ++kept;
    }
    element_map_t map;
    map.m_block = block_t::create(
        kept - first, [first](entry_t *place, qsizetype index) { new (place) entry_t(std::move(first[index])); });
    return map;
}

qsizetype element_map_t::size() const { return m_block ? qsizetype(m_block->size) : 0; }

const element_map_t::entry_t *element_map_t::first() const { return m_block ? m_block->entries() : nullptr; }

bool element_map_t::equals(const element_map_t &other) const
{
    // Maps sharing a block, or both empty, are equal without looking at entries.
    return m_block == other.m_block || (size() == other.size() && std::equal(first(), first() + size(), other.first()));
}

QMap<QString, QVariant> element_map_t::toMap() const
{
    std::map<QString, QVariant> map;
    // Keys arrive in ascending order, so the end is the right hint and spares a search per
    // insertion.
    for (auto it = constBegin(); it != constEnd(); ++it)
        map.emplace_hint(map.end(), it.key(), it.value());
    return QMap<QString, QVariant>(std::move(map));
}

QVariant element_map_t::value(const QString &key, const QVariant &defaultValue) const
{
    const const_iterator found = constFind(key);
    return found == constEnd() ? defaultValue : found.value();
}

element_map_t::const_iterator element_map_t::constFind(const QString &key) const
{
    const entry_t *end = first() + size();
    // Gives the first entry not below key, which may be a larger one, so the key is compared
    // again. In an empty map both pointers are null and the result is the end.
    const entry_t *found =
        std::lower_bound(first(), end, key, [](const entry_t &entry, const QString &k) { return entry.first < k; });
    return const_iterator(found != end && found->first == key ? found : end);
}

} // namespace dbs
} // namespace persistent
} // namespace database
