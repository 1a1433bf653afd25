#ifndef DATABASE_DEFINITION_TYPE_BRAND_T_H
#define DATABASE_DEFINITION_TYPE_BRAND_T_H

#include "database_export.h"

#include <QString>

namespace database {
namespace definition {

// The device's brand. Unknown texts stand for the default brand, TAMSEL.
class DATABASE_EXPORT type_brand_t
{
public:
    static const type_brand_t TAMSEL;
    static const type_brand_t ORVANE;

    type_brand_t();
    static type_brand_t fromString(const QString &name);
    QString ToString() const;

    bool operator==(const type_brand_t &other) const { return m_name == other.m_name; }
    bool operator!=(const type_brand_t &other) const { return m_name != other.m_name; }

private:
    explicit type_brand_t(const char *name);
    QString m_name;
};

} // namespace definition
} // namespace database

#endif
