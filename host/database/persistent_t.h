#ifndef DATABASE_PERSISTENT_PERSISTENT_T_H
#define DATABASE_PERSISTENT_PERSISTENT_T_H

#include "database_export.h"
#include "ps_elements_t.h"
#include "ps_items_t.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace persistent {

// The configuration store: items and elements. Writers may run on any thread;
// the signals are emitted on the writer's thread.
class DATABASE_EXPORT persistent_t : public QObject
{
    Q_OBJECT
public:
    explicit persistent_t(QObject *parent = nullptr);

    dbs::ps_items_t *items() { return &m_items; }
    const dbs::ps_items_t *items() const { return &m_items; }
    dbs::ps_elements_t *elements() { return &m_elements; }
    const dbs::ps_elements_t *elements() const { return &m_elements; }

    void replaceItems(const QList<std::pair<QString, QString>> &items);
    void replaceElements(const QList<std::pair<QString, dbs::ps_object_element_t::data>> &elements);
    void setElement(const QString &id, const dbs::ps_object_element_t::data &content);

Q_SIGNALS:
    void onPersistentChangeDatabase(const QJsonObject &packet);
    void onPersistentChangeElements(const QJsonObject &packet);
    void onPersistentChangeElement(const QJsonObject &packet, const QString &id);

private:
    dbs::ps_items_t m_items;
    dbs::ps_elements_t m_elements;
};

} // namespace persistent
} // namespace database

#endif
