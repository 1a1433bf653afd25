#ifndef DATABASE_REALTIME_REALTIME_T_H
#define DATABASE_REALTIME_REALTIME_T_H

#include "database_export.h"
#include "rt_items_t.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace realtime {

/**
 * The live values of the items. Readers and writers may run on any thread;
 * the signals are emitted on the writer's thread, so a receiver on another
 * thread gets them queued. Owns its table. Nothing is logged.
 */
class DATABASE_EXPORT realtime_t : public QObject
{
    Q_OBJECT
public:
    /** An empty store. */
    explicit realtime_t(QObject *parent = nullptr);

    /** The items table; owned by the store. Writing it directly emits nothing. */
    dbs::rt_items_t *items() { return &m_items; }
    /** The items table, read-only. */
    const dbs::rt_items_t *items() const { return &m_items; }

    /**
     * Sets an item's value; emits onRealtimeChangeItem when the value actually changes.
     * @return false, changing nothing, for an id the store does not hold.
     */
    bool setValue(const QString &id, const QString &value);
    /** Replaces every item with the (id, value) pairs; emits onRealtimeChangeItems with {"items": count}. */
    void replaceItems(const QList<std::pair<QString, QString>> &items);

Q_SIGNALS:
    /** The value of item id changed; packet holds {"id", "value"}. */
    void onRealtimeChangeItem(const QJsonObject &packet, const QString &id);
    /** The items were replaced; packet holds their count. */
    void onRealtimeChangeItems(const QJsonObject &packet);
    /** The whole store changed (an installation was loaded); packet holds the count. */
    void onRealtimeChangeDatabase(const QJsonObject &packet);

private:
    dbs::rt_items_t m_items;
};

} // namespace realtime
} // namespace database

#endif
