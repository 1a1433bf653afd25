#ifndef TESTS_ELEMENT_BUILDER_H
#define TESTS_ELEMENT_BUILDER_H

#include <database_t.h>
#include <lock_t.h>
#include <ps_object_element_t.h>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace test {

constexpr quint32 kFlagLock = lock_engine::lock_t::kFlagLock;
constexpr quint32 kFlagOnMap = lock_engine::lock_t::kFlagOnMap;

// An element's content: flags, function map (function key to item id, "lock_ui"
// naming the locker) and lock_ui map (function key to lock value).
inline database::persistent::dbs::ps_object_element_t::data
element(quint32 flags, const QMap<QString, QVariant> &functions = {}, const QMap<QString, QVariant> &lockValues = {})
{
    database::persistent::dbs::ps_object_element_t::data content;
    content.flags = flags;
    content.function_map = functions;
    content.lock_ui_map = lockValues;
    return content;
}

// Fills db with items (in both stores, named "name of ID", value "0") and
// elements, without the stores' signals.
inline void fill(database::database_t &db, const QStringList &items,
                 const QList<std::pair<QString, database::persistent::dbs::ps_object_element_t::data>> &elements)
{
    QList<std::pair<QString, QString>> names;
    QList<std::pair<QString, QString>> values;
    for (const QString &id : items) {
        names.append({id, QStringLiteral("name of ") + id});
        values.append({id, QStringLiteral("0")});
    }
    db.getPersistent()->items()->replace(names);
    db.getRealtime()->items()->replace(values);
    db.getPersistent()->elements()->replace(elements);
}

} // namespace test

#endif
