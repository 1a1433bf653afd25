#ifndef DATABASE_DEFINITION_TYPE_BRAND_T_H
#define DATABASE_DEFINITION_TYPE_BRAND_T_H

#include "database_export.h"

#include <QString>

namespace database {
namespace definition {

/**
 * The device's brand, a small value type. Unknown texts stand for the default
 * brand, TAMSEL. Values may be copied and compared on any thread.
 */
class DATABASE_EXPORT type_brand_t
{
public:
    /** The default brand, "tamsel". */
    static const type_brand_t TAMSEL;
    /** The brand "orvane". */
    static const type_brand_t ORVANE;

    /** The default brand, TAMSEL. */
    type_brand_t();
    /** The brand named by the text, ignoring case and surrounding blanks; TAMSEL for any other text. */
    static type_brand_t fromString(const QString &name);
    /** The brand's name, in lower case. */
    QString ToString() const;

    /** True for the same brand. */
    bool operator==(const type_brand_t &other) const { return m_name == other.m_name; }
    /** True for different brands. */
    bool operator!=(const type_brand_t &other) const { return m_name != other.m_name; }

private:
    explicit type_brand_t(const char *name);
    QString m_name;
};

} // namespace definition
} // namespace database

#endif
