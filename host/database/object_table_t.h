#ifndef DATABASE_OBJECT_TABLE_T_H
#define DATABASE_OBJECT_TABLE_T_H

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace database {
namespace detail {

// Objects by id, in insertion order. An object once handed out is never freed
// before the table: a replaced or removed id keeps its object (reused when the
// id comes back), so readers on other threads never hold a dangling pointer.
template<typename Object>
class object_table_t
{
public:
    Object *find(const QString &id) const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        const auto it = m_live.constFind(id);
        return it == m_live.constEnd() ? nullptr : it.value();
    }

    QList<QString> ids() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return m_order;
    }

    QMap<QString, Object *> objects() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        QMap<QString, Object *> result;
        for (auto it = m_live.constBegin(); it != m_live.constEnd(); ++it)
            result.insert(it.key(), it.value());
        return result;
    }

    int size() const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return int(m_order.size());
    }

    // Replaces the whole content. update(object, content) refreshes a kept object.
    template<typename Content, typename Make, typename Update>
    void replace(const QList<std::pair<QString, Content>> &contents, Make make, Update update)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_live.clear();
        m_order.clear();
        m_order.reserve(contents.size());
        m_live.reserve(contents.size());
        for (const auto &entry : contents) {
            Object *object = keep(entry.first, entry.second, make, update);
            if (!m_live.contains(entry.first))
                m_order.append(entry.first);
            m_live.insert(entry.first, object);
        }
    }

    // Adds or updates one object. Returns it.
    template<typename Content, typename Make, typename Update>
    Object *put(const QString &id, const Content &content, Make make, Update update)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        Object *object = keep(id, content, make, update);
        if (!m_live.contains(id))
            m_order.append(id);
        m_live.insert(id, object);
        return object;
    }

private:
    template<typename Content, typename Make, typename Update>
    Object *keep(const QString &id, const Content &content, Make &make, Update &update)
    {
        auto it = m_all.find(id);
        if (it != m_all.end()) {
            update(*it.value(), content);
            return it.value();
        }
        m_storage.push_back(make(id, content));
        Object *object = m_storage.back().get();
        m_all.insert(id, object);
        return object;
    }

    // Standard locks rather than Qt's: ThreadSanitizer sees through them, Qt's are not instrumented.
    mutable std::shared_mutex m_lock;
    std::vector<std::unique_ptr<Object>> m_storage;
    QHash<QString, Object *> m_all;
    QHash<QString, Object *> m_live;
    QList<QString> m_order;
};

} // namespace detail
} // namespace database

#endif
