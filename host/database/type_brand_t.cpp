/*
 * Maps free text to one of two brand constants, comparing by lower-case name.
 */
#include "type_brand_t.h"

namespace database {
namespace definition {

const type_brand_t type_brand_t::TAMSEL("tamsel");
const type_brand_t type_brand_t::ORVANE("orvane");

// Spells the name out instead of copying TAMSEL, which might not be constructed yet during static
// initialisation.
type_brand_t::type_brand_t() : m_name(QStringLiteral("tamsel")) { }

type_brand_t::type_brand_t(const char *name) : m_name(QString::fromLatin1(name)) { }

type_brand_t type_brand_t::fromString(const QString &name)
{
    const QString key = name.trimmed().toLower();
    if (key == ORVANE.m_name)
        return ORVANE;
    return TAMSEL;
}

QString type_brand_t::ToString() const { return m_name; }

} // namespace definition
} // namespace database
