#ifndef DATABASE_OBJECT_TABLE_T_H
#define DATABASE_OBJECT_TABLE_T_H

#include "hash_slots_t.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace database {
namespace detail {

// Objects by id, in insertion order. An object once handed out is never freed
// before the table: a replaced or removed id keeps its object (reused when the
// id comes back), so readers on other threads never hold a dangling pointer.
// The objects lie in fixed chunks, which never move them, rather than one heap
// block each. The index holds only each id's hash and its object's position
// and compares against the object's own id: 8 bytes a slot where a QHash node
// would copy the id and take four times as much. Ids are never taken out of
// the index, so it needs no tombstones.
// An object names the table its friend and gives it id(), its id by reference.
template<typename Object>
class object_table_t
{
public:
    object_table_t() = default;
    ~object_table_t()
    {
        for (quint32 index = m_count; index-- > 0;)
            object(index)->~Object();
    }
    object_table_t(const object_table_t &) = delete;
    object_table_t &operator=(const object_table_t &) = delete;

    Object *find(const QString &id) const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        const qsizetype index = indexOf(id, hashOf(id));
        return index < 0 || !m_live[index] ? nullptr : object(quint32(index));
    }

    QList<QString> ids() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QList<QString> result;
        result.reserve(qsizetype(m_order.size()));
        for (const quint32 index : m_order)
            result.append(object(index)->id());
        return result;
    }

    QList<Object *> inOrder() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QList<Object *> result;
        result.reserve(qsizetype(m_order.size()));
        for (const quint32 index : m_order)
            result.append(object(index));
        return result;
    }

    QMap<QString, Object *> objects() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QMap<QString, Object *> result;
        for (const quint32 index : m_order)
            result.insert(object(index)->id(), object(index));
        return result;
    }

    int size() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return int(m_order.size());
    }

    // Replaces the whole content. A new object is made as Object(id, content);
    // update(object, content) refreshes a kept one. each(object) then sees
    // every object of the new content, new or kept, once, at its first place,
    // still under the lock. Contents is a list of (id, content) pairs; from an
    // rvalue list the contents are moved into the objects.
    template<typename Contents, typename Update, typename Each>
    void replace(Contents &&contents, Update update, Each each)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        for (const quint32 index : m_order)
            m_live[index] = false;
        m_order.clear();
        m_order.reserve(size_t(contents.size()));
        if (m_count == 0)
            m_index.reserve(quint32(contents.size()));
        // A list shared with another owner would be copied whole by a writing loop.
        if constexpr (std::is_lvalue_reference_v<Contents>) {
            replaceFrom(std::as_const(contents), update, each);
        } else if (!contents.isDetached()) {
            replaceFrom(std::as_const(contents), update, each);
        } else {
            for (auto &entry : contents)
                keepFirst(entry.first, std::move(entry.second), update, each);
        }
    }

    template<typename Contents, typename Update>
    void replace(Contents &&contents, Update update)
    {
        replace(std::forward<Contents>(contents), update, [](Object &) {});
    }

    // Adds or updates one object. Returns it.
    template<typename Content, typename Update>
    Object *put(const QString &id, Content &&content, Update update)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        return object(keep(id, std::forward<Content>(content), update));
    }

private:
    static constexpr int kChunkBits = 6;
    static constexpr quint32 kChunkMask = (1u << kChunkBits) - 1;

    struct chunk_t
    {
        alignas(Object) unsigned char bytes[sizeof(Object) << kChunkBits];
    };

    template<typename Contents, typename Update, typename Each>
    void replaceFrom(const Contents &contents, Update &update, Each &each)
    {
        for (const auto &entry : contents)
            keepFirst(entry.first, entry.second, update, each);
    }

    template<typename Content, typename Update, typename Each>
    void keepFirst(const QString &id, Content &&content, Update &update, Each &each)
    {
        const size_t live = m_order.size();
        const quint32 index = keep(id, std::forward<Content>(content), update);
        if (m_order.size() != live)
            each(*object(index));
    }

    static quint32 hashOf(QStringView id) { return quint32(qHash(id, QHashSeed::globalSeed())); }

    Object *object(quint32 index) const
    {
        Object *first = reinterpret_cast<Object *>(m_chunks[index >> kChunkBits]->bytes);
        return std::launder(first + (index & kChunkMask));
    }

    qsizetype indexOf(const QString &id, quint32 hash) const
    {
        return m_index.find(hash, [this, &id](qsizetype index) { return object(quint32(index))->id() == id; });
    }

    template<typename Content, typename Update>
    quint32 keep(const QString &id, Content &&content, Update &update)
    {
        const quint32 hash = hashOf(id);
        const qsizetype found = indexOf(id, hash);
        quint32 index = 0;
        if (found >= 0) {
            index = quint32(found);
            update(*object(index), std::forward<Content>(content));
        } else {
            index = make(id, std::forward<Content>(content));
            m_index.add(hash, index, m_count);
        }
        if (!m_live[index]) {
            m_live[index] = true;
            m_order.push_back(index);
        }
        return index;
    }

    template<typename Content>
    quint32 make(const QString &id, Content &&content)
    {
        const quint32 index = m_count;
        if ((index & kChunkMask) == 0)
            m_chunks.emplace_back(new chunk_t); // left unset: the objects are built in place
        new (object(index)) Object(id, std::forward<Content>(content));
        m_live.push_back(false);
        ++m_count;
        return index;
    }

    // Standard locks rather than Qt's: ThreadSanitizer sees through them, Qt's are not instrumented.
    mutable std::shared_mutex m_lock;
    // The objects, kChunkBits' worth a chunk; handed out for writing by const
    // lookups, since the objects guard their own fields.
    std::vector<std::unique_ptr<chunk_t>> m_chunks;
    quint32 m_count = 0;
    // Every id the table ever held, by its hash.
    hash_slots_t m_index;
    // The live objects' indexes, in order, and whether each object is live.
    std::vector<quint32> m_order;
    std::vector<bool> m_live;
};

} // namespace detail
} // namespace database

#endif
