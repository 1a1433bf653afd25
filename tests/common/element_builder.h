#ifndef TESTS_ELEMENT_BUILDER_H
#define TESTS_ELEMENT_BUILDER_H

#include <lock_t.h>
#include <ps_object_element_t.h>

#include <QMap>
#include <QString>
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

} // namespace test

#endif
