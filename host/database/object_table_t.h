#ifndef DATABASE_OBJECT_TABLE_T_H
#define DATABASE_OBJECT_TABLE_T_H

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace database {
namespace detail {

// Objects by id, in insertion order. An object once handed out is never freed
// before the table: a replaced or removed id keeps its object (reused when the
// id comes back), so readers on other threads never hold a dangling pointer.
// The objects lie in one deque, which never moves them, rather than one heap
// block each.
template<typename Object>
class object_table_t
{
public:
    Object *find(const QString &id) const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        const auto it = m_index.constFind(id);
        return it == m_index.constEnd() || !m_live[it.value()] ? nullptr : &m_objects[it.value()];
    }

    QList<QString> ids() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QList<QString> result;
        result.reserve(qsizetype(m_order.size()));
        for (const qsizetype index : m_order)
            result.append(m_objects[index].getId());
        return result;
    }

    QList<Object *> inOrder() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QList<Object *> result;
        result.reserve(qsizetype(m_order.size()));
        for (const qsizetype index : m_order)
            result.append(&m_objects[index]);
        return result;
    }

    QMap<QString, Object *> objects() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QMap<QString, Object *> result;
        for (const qsizetype index : m_order)
            result.insert(m_objects[index].getId(), &m_objects[index]);
        return result;
    }

    int size() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return int(m_order.size());
    }

    // Replaces the whole content. A new object is made as Object(id, content);
    // update(object, content) refreshes a kept one. each(object) then sees
    // every object of the new content, new or kept, still under the lock.
    template<typename Content, typename Update, typename Each>
    void replace(const QList<std::pair<QString, Content>> &contents, Update update, Each each)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        for (const qsizetype index : m_order)
            m_live[index] = false;
        m_order.clear();
        m_order.reserve(contents.size());
        if (m_index.isEmpty())
            m_index.reserve(contents.size());
        for (const auto &entry : contents)
            each(m_objects[keep(entry.first, entry.second, update)]);
    }

    template<typename Content, typename Update>
    void replace(const QList<std::pair<QString, Content>> &contents, Update update)
    {
        replace(contents, update, [](Object &) {});
    }

    // Adds or updates one object. Returns it.
    template<typename Content, typename Update>
    Object *put(const QString &id, const Content &content, Update update)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        return &m_objects[keep(id, content, update)];
    }

private:
    template<typename Content, typename Update>
    qsizetype keep(const QString &id, const Content &content, Update &update)
    {
        const auto it = m_index.constFind(id);
        qsizetype index = 0;
        if (it != m_index.constEnd()) {
            index = it.value();
            update(m_objects[index], content);
        } else {
            index = qsizetype(m_objects.size());
            m_objects.emplace_back(id, content);
            m_live.push_back(false);
            m_index.insert(id, index);
        }
        if (!m_live[index]) {
            m_live[index] = true;
            m_order.push_back(index);
        }
        return index;
    }

    // Standard locks rather than Qt's: ThreadSanitizer sees through them, Qt's are not instrumented.
    mutable std::shared_mutex m_lock;
    // Handed out for writing by const lookups; the objects guard their own fields.
    mutable std::deque<Object> m_objects;
    // Every id the table ever held, to the index of its object.
    QHash<QString, qsizetype> m_index;
    // The live objects' indexes, in order, and whether each object is live.
    std::vector<qsizetype> m_order;
    std::vector<bool> m_live;
};

} // namespace detail
} // namespace database

#endif
