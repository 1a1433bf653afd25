#ifndef DATABASE_PERSISTENT_DBS_PS_OBJECT_ELEMENT_T_H
#define DATABASE_PERSISTENT_DBS_PS_OBJECT_ELEMENT_T_H

#include "database_export.h"

#include <QMap>
#include <QString>
#include <QVariant>

#include <mutex>

namespace database {
namespace persistent {
namespace dbs {

// One configured element: flags, function map (function key to item id) and
// lock_ui map (function key to lock value). Kept alive by its table like items.
class DATABASE_EXPORT ps_object_element_t
{
public:
    struct data
    {
        quint32 flags = 0;
        QMap<QString, QVariant> function_map;
        QMap<QString, QVariant> lock_ui_map;
    };

    ps_object_element_t(const QString &id, const data &content);

    QString getId() const { return m_id; }
    // True when every bit of flag is set.
    bool getFlag(int flag) const;
    quint32 getFlags() const;
    QMap<QString, QVariant> getFunction_map() const;
    QMap<QString, QVariant> getLock_ui_map() const;
    data getData() const;

    void setData(const data &content);

private:
    const QString m_id;
    mutable std::mutex m_mutex;
    data m_data;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
