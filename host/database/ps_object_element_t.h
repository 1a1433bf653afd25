#ifndef DATABASE_PERSISTENT_DBS_PS_OBJECT_ELEMENT_T_H
#define DATABASE_PERSISTENT_DBS_PS_OBJECT_ELEMENT_T_H

#include "database_export.h"
#include "element_map_t.h"

#include <QMap>
#include <QString>
#include <QVariant>

namespace database {
namespace detail {
template<typename Object>
class object_table_t;
} // namespace detail

namespace persistent {
namespace dbs {

/**
 * One configured element: flags, function map (function key to item id) and
 * lock_ui map (function key to lock value). Kept alive by its table. Every
 * accessor takes the element's lock, so any thread may read while another
 * writes; read getData() for a consistent snapshot of all three.
 */
class DATABASE_EXPORT ps_object_element_t
{
public:
    /** An element's content. */
    struct data
    {
        /** Bit 64: takes part in locking; bit 128: its pairs go to the on map. */
        quint32 flags = 0;
        /** Function key to the id of the item that carries the function; "lock_ui" names the locker. */
        element_map_t function_map;
        /** Function key to the value its item takes when the lock applies. */
        element_map_t lock_ui_map;
    };

    /** An element of that id and content. */
    ps_object_element_t(const QString &id, data content);

    /** The element's id; fixed for its lifetime. */
    QString getId() const { return m_id; }
    /** True when every bit of flag is set; false for 0. */
    bool getFlag(int flag) const;
    /** All flags. */
    quint32 getFlags() const;
    /** A copy of the function map. */
    QMap<QString, QVariant> getFunction_map() const;
    /** A copy of the lock_ui map. */
    QMap<QString, QVariant> getLock_ui_map() const;
    /** The whole content, taken under one lock; shares the maps, so it is cheap. */
    data getData() const;

    /** Replaces the whole content. */
    void setData(const data &content);

private:
    friend class detail::object_table_t<ps_object_element_t>;
    const QString &id() const { return m_id; }

    const QString m_id;
    data m_data;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
