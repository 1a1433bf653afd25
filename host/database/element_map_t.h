#ifndef DATABASE_PERSISTENT_DBS_ELEMENT_MAP_T_H
#define DATABASE_PERSISTENT_DBS_ELEMENT_MAP_T_H

#include "database_export.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <iterator>
#include <utility>

namespace database {
namespace persistent {
namespace dbs {

/**
 * One of an element's maps (function key to item id, or to lock value) as the
 * stores hold it: its entries in one array, sorted by key, each key once. It
 * reads as a QMap<QString, QVariant> does (iterators with key() and value(),
 * constFind(), value()) and converts implicitly from one, so it stands where
 * one did; an element of one entry takes half of a QMap's heap, a
 * locker's map about 60 %. A value type: copies share the array; reentrant.
 */
class DATABASE_EXPORT element_map_t
{
public:
    /** A key and its value. */
    using entry_t = std::pair<QString, QVariant>;

    /** Walks the entries in ascending key order. */
    class const_iterator
    {
    public:
        /** A forward iterator, as the standard algorithms take it. */
        using iterator_category = std::forward_iterator_tag;
        /** An entry's value, as a QMap iterator gives it. */
        using value_type = QVariant;
        /** A distance between two iterators. */
        using difference_type = qsizetype;
        /** What operator->() gives. */
        using pointer = const QVariant *;
        /** What operator*() gives. */
        using reference = const QVariant &;

        /** An iterator that points at no entry. */
        const_iterator() = default;
        /** The entry's key. */
        const QString &key() const { return m_at->first; }
        /** The entry's value. */
        const QVariant &value() const { return m_at->second; }
        /** The entry's value. */
        const QVariant &operator*() const { return m_at->second; }
        /** The entry's value. */
        const QVariant *operator->() const { return &m_at->second; }
        /** Steps to the next entry. */
        const_iterator &operator++()
        {
            ++m_at;
            return *this;
        }
        /** Steps to the next entry; gives the iterator as it was. */
        const_iterator operator++(int)
        {
            const const_iterator was = *this;
            ++m_at;
            return was;
        }
        /** True for the same entry of the same map. */
        friend bool operator==(const_iterator a, const_iterator b) { return a.m_at == b.m_at; }
        /** True for different entries. */
        friend bool operator!=(const_iterator a, const_iterator b) { return a.m_at != b.m_at; }

    private:
        friend class element_map_t;
        explicit const_iterator(const entry_t *at) : m_at(at) { }
        const entry_t *m_at = nullptr;
    };

    /** An empty map. */
    element_map_t() = default;
    /** A copy, which shares other's entries. */
    element_map_t(const element_map_t &other) noexcept;
    /** Takes other's entries; other is left empty. */
    element_map_t(element_map_t &&other) noexcept : m_block(std::exchange(other.m_block, nullptr)) { }
    /** Shares other's entries. */
    element_map_t &operator=(const element_map_t &other) noexcept;
    /** Swaps the entries with other's. */
    element_map_t &operator=(element_map_t &&other) noexcept;
    /** Releases the entries; the last holder frees them. */
    ~element_map_t();
    /** The entries of map. */
    element_map_t(const QMap<QString, QVariant> &map);
    /** The entries given, in any order; of a key given twice, the last counts (as QMap::insert). */
    element_map_t(std::initializer_list<entry_t> entries);
    /**
     * As element_map_t(std::initializer_list<entry_t>), for the entries from
     * first to last, which are sorted in place and moved into the map.
     */
    static element_map_t fromEntries(entry_t *first, entry_t *last);

    /** The map as a QMap. */
    QMap<QString, QVariant> toMap() const;

    /** True without entries. */
    bool isEmpty() const { return size() == 0; }
    /** The number of entries. */
    qsizetype size() const;
    /** True when the map has key. */
    bool contains(const QString &key) const { return constFind(key) != constEnd(); }
    /** The value of key; defaultValue without it. */
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    /** The entry of key; constEnd() without it. */
    const_iterator constFind(const QString &key) const;

    /** The first entry, the one of the lowest key. */
    const_iterator constBegin() const { return const_iterator(first()); }
    /** Past the last entry. */
    const_iterator constEnd() const { return const_iterator(first() + size()); }
    /** As constBegin(). */
    const_iterator cbegin() const { return constBegin(); }
    /** As constEnd(). */
    const_iterator cend() const { return constEnd(); }
    /** As constBegin(). */
    const_iterator begin() const { return constBegin(); }
    /** As constEnd(). */
    const_iterator end() const { return constEnd(); }

    /** True for the same keys with the same values. */
    friend bool operator==(const element_map_t &a, const element_map_t &b) { return a.equals(b); }
    /** True where a key or a value differs. */
    friend bool operator!=(const element_map_t &a, const element_map_t &b) { return !a.equals(b); }

private:
    // A count of holders and of entries, then the entries: one heap block, so
    // that a map takes a pointer in its element.
    struct block_t;

    const entry_t *first() const;
    bool equals(const element_map_t &other) const;

    block_t *m_block = nullptr;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
