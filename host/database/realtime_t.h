#ifndef DATABASE_REALTIME_REALTIME_T_H
#define DATABASE_REALTIME_REALTIME_T_H

#include "database_export.h"
#include "rt_items_t.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace realtime {

// The live values of the items. Writers may run on any thread; the signals are
// emitted on the writer's thread.
class DATABASE_EXPORT realtime_t : public QObject
{
    Q_OBJECT
public:
    explicit realtime_t(QObject *parent = nullptr);

    dbs::rt_items_t *items() { return &m_items; }
    const dbs::rt_items_t *items() const { return &m_items; }

    // Emits onRealtimeChangeItem when the value actually changes. False for an
    // id the store does not hold.
    bool setValue(const QString &id, const QString &value);
    void replaceItems(const QList<std::pair<QString, QString>> &items);

Q_SIGNALS:
    void onRealtimeChangeItem(const QJsonObject &packet, const QString &id);
    void onRealtimeChangeItems(const QJsonObject &packet);
    void onRealtimeChangeDatabase(const QJsonObject &packet);

private:
    dbs::rt_items_t m_items;
};

} // namespace realtime
} // namespace database

#endif
