/*
 * Changes live values in the item table first and emits the signal afterwards, so a receiver that
 * reads the table finds the change already made.
 */
#include "realtime_t.h"

namespace database {
namespace realtime {

realtime_t::realtime_t(QObject *parent) : QObject(parent) { }

bool realtime_t::setValue(const QString &id, const QString &value)
{
    dbs::rt_object_item_t *item = m_items.list(id);
    if (!item)
        return false;
    // An equal value still returns true but emits nothing.
    if (item->setValue(value))
        Q_EMIT onRealtimeChangeItem(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("value"), value}}, id);
    return true;
}

void realtime_t::replaceItems(const QList<std::pair<QString, QString>> &items)
{
    m_items.replace(items);
    Q_EMIT onRealtimeChangeItems(QJsonObject{{QStringLiteral("items"), int(items.size())}});
}

} // namespace realtime
} // namespace database
