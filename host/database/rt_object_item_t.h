#ifndef DATABASE_REALTIME_DBS_RT_OBJECT_ITEM_T_H
#define DATABASE_REALTIME_DBS_RT_OBJECT_ITEM_T_H

#include "database_export.h"

#include <QString>

namespace database {
namespace detail {
template<typename Object>
class object_table_t;
} // namespace detail

namespace realtime {
namespace dbs {

/**
 * The live value of one item, as text. Kept alive by its table like the
 * persistent objects. From any thread: the accessors take the item's lock.
 */
class DATABASE_EXPORT rt_object_item_t
{
public:
    /** An item of that id and value. */
    rt_object_item_t(const QString &id, const QString &value);

    /** The item's id; fixed for its lifetime. */
    QString getId() const { return m_id; }
    /** The item's value. */
    QString getValue() const;
    /**
     * Sets the value. Emits nothing: realtime_t::setValue() does.
     * @return whether the value changed.
     */
    bool setValue(const QString &value);

private:
    friend class detail::object_table_t<rt_object_item_t>;
    const QString &id() const { return m_id; }

    const QString m_id;
    QString m_value;
};

} // namespace dbs
} // namespace realtime
} // namespace database

#endif
