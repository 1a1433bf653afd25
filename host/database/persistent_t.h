#ifndef DATABASE_PERSISTENT_PERSISTENT_T_H
#define DATABASE_PERSISTENT_PERSISTENT_T_H

#include "database_export.h"
#include "ps_elements_t.h"
#include "ps_items_t.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace persistent {

/**
 * The configuration store: items and elements. Readers and writers may run on
 * any thread; the signals are emitted on the writer's thread, so a receiver on
 * another thread gets them queued. Owns its tables. Nothing is logged.
 */
class DATABASE_EXPORT persistent_t : public QObject
{
    Q_OBJECT
public:
    /** An empty store. */
    explicit persistent_t(QObject *parent = nullptr);

    /** The items table; owned by the store. Writing it directly emits nothing. */
    dbs::ps_items_t *items() { return &m_items; }
    /** The items table, read-only. */
    const dbs::ps_items_t *items() const { return &m_items; }
    /** The elements table; owned by the store. Writing it directly emits nothing. */
    dbs::ps_elements_t *elements() { return &m_elements; }
    /** The elements table, read-only. */
    const dbs::ps_elements_t *elements() const { return &m_elements; }

    /** Replaces every item with the (id, name) pairs; emits onPersistentChangeDatabase with {"items": count}. */
    void replaceItems(const QList<std::pair<QString, QString>> &items);
    /** Replaces every element; emits onPersistentChangeElements with {"elements": count}. */
    void replaceElements(const QList<std::pair<QString, dbs::ps_object_element_t::data>> &elements);
    /** Adds or updates one element; emits onPersistentChangeElement with {"id": id} and the id. */
    void setElement(const QString &id, const dbs::ps_object_element_t::data &content);

Q_SIGNALS:
    /** The whole store changed (an installation was loaded, or the items replaced); packet holds counts. */
    void onPersistentChangeDatabase(const QJsonObject &packet);
    /** The elements were replaced; packet holds their count. */
    void onPersistentChangeElements(const QJsonObject &packet);
    /** One element, id, was added or changed. */
    void onPersistentChangeElement(const QJsonObject &packet, const QString &id);

private:
    dbs::ps_items_t m_items;
    dbs::ps_elements_t m_elements;
};

} // namespace persistent
} // namespace database

#endif
