/*
 * Forwards each change to the items or elements table and then emits the matching signal. The
 * table's lock is already released by then, so a directly connected receiver can read the new
 * content without deadlocking.
 */
#include "persistent_t.h"

namespace database {
namespace persistent {

persistent_t::persistent_t(QObject *parent) : QObject(parent) { }

void persistent_t::replaceItems(const QList<std::pair<QString, QString>> &items)
{
    m_items.replace(items);
    // Counts the pairs given, so a repeated id counts twice here but once in the table.
    Q_EMIT onPersistentChangeDatabase(QJsonObject{{QStringLiteral("items"), int(items.size())}});
}

void persistent_t::replaceElements(const QList<std::pair<QString, dbs::ps_object_element_t::data>> &elements)
{
    m_elements.replace(elements);
    Q_EMIT onPersistentChangeElements(QJsonObject{{QStringLiteral("elements"), int(elements.size())}});
}

void persistent_t::setElement(const QString &id, const dbs::ps_object_element_t::data &content)
{
    m_elements.put(id, content);
    Q_EMIT onPersistentChangeElement(QJsonObject{{QStringLiteral("id"), id}}, id);
}

} // namespace persistent
} // namespace database
