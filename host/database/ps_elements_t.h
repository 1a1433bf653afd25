#ifndef DATABASE_PERSISTENT_DBS_PS_ELEMENTS_T_H
#define DATABASE_PERSISTENT_DBS_PS_ELEMENTS_T_H

#include "database_export.h"
#include "object_table_t.h"
#include "ps_object_element_t.h"

#include <QList>
#include <QMap>
#include <QString>

namespace database {
namespace persistent {
namespace dbs {

/**
 * The configured elements, in installation order; safe to read from any
 * thread while another writes. An element handed out stays valid as long as
 * the table: a replaced or removed id keeps its object, reused when it comes back.
 */
class DATABASE_EXPORT ps_elements_t
{
public:
    /** Fills ids with every element id, in installation order; byType is left alone. */
    void getElements(QMap<QString, QList<QString>> &byType, QList<QString> &ids) const;
    /** The element of that id, owned by the table; null for an id the table does not hold. */
    ps_object_element_t *list(const QString &id) const;

    /** Replaces the whole content (emits nothing: persistent_t::replaceElements() does). */
    void replace(const QList<std::pair<QString, ps_object_element_t::data>> &elements);
    /** Adds or updates one element (emits nothing: persistent_t::setElement() does). */
    void put(const QString &id, const ps_object_element_t::data &content);

private:
    detail::object_table_t<ps_object_element_t> m_table;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
