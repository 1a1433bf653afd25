#ifndef DATABASE_HASH_SLOTS_T_H
#define DATABASE_HASH_SLOTS_T_H

#include <QtGlobal>

#include <vector>

namespace database {
namespace detail {

// The index of a table whose entries live elsewhere, by position: open
// addressing over slots of {hash, position + 1}, 8 bytes each, probed in turn
// from the hash, at most three quarters of them taken. An entry is compared
// only where its hash matches, and through the caller, against the entry
// itself: the index copies no key. Positions are never taken out, so it needs
// no tombstones. Not thread-safe: the owner guards it.
class hash_slots_t
{
public:
    // The position of the entry of that hash for which equal(position) holds; -1 where none does.
    template<typename Equal>
    qsizetype find(quint32 hash, Equal equal) const
    {
        if (m_slots.empty())
            return -1;
        const size_t mask = m_slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const slot_t &slot = m_slots[at];
            if (slot.index == 0)
                return -1;
            if (slot.hash == hash && equal(qsizetype(slot.index - 1)))
                return qsizetype(slot.index - 1);
        }
    }

    // Adds the entry at position, count being the entries it makes in all; it must not be there yet.
    void add(quint32 hash, quint32 position, quint32 count)
    {
        if (size_t(count) * 4 > m_slots.size() * 3)
            reserve(count);
        place(slot_t{hash, position + 1});
    }

    // Room for count entries in all.
    void reserve(quint32 count)
    {
        size_t wanted = 16;
        while (wanted / 4 * 3 < count)
            wanted *= 2;
        if (wanted <= m_slots.size())
            return;
        std::vector<slot_t> previous(wanted);
        previous.swap(m_slots);
        for (const slot_t &slot : previous)
            if (slot.index != 0)
                place(slot);
    }

private:
    // 0 as index marks a free slot.
    struct slot_t
    {
        quint32 hash = 0;
        quint32 index = 0;
    };

    void place(slot_t slot)
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = slot.hash & mask;
        while (m_slots[at].index != 0)
            at = (at + 1) & mask;
        m_slots[at] = slot;
    }

    std::vector<slot_t> m_slots;
};

} // namespace detail
} // namespace database

#endif
