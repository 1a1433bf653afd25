#ifndef KNX_GROUP_ADDRESS_T_H
#define KNX_GROUP_ADDRESS_T_H

#include "knx_export.h"

#include <QHashFunctions>
#include <QString>
#include <QtGlobal>

namespace knx {

/**
 * A KNX group address: the 16-bit destination of a group telegram.
 *
 * A plain value, copyable and usable from any thread. Texts come in three forms:
 * three-level "main/middle/sub" (0-31/0-7/0-255), two-level "main/sub"
 * (0-31/0-2047) and the raw number (0-65535).
 */
class KNX_EXPORT group_address_t
{
public:
    /** The address 0/0/0. */
    constexpr group_address_t() = default;
    /** The address with the raw 16-bit value @p raw. */
    constexpr explicit group_address_t(quint16 raw) : m_raw(raw) { }

    /**
     * Reads @p text in any of the three forms. On success stores the address in
     * @p address and returns true; otherwise returns false, leaves @p address
     * alone and puts a one-line reason naming the text in @p error; 0/0/0, the
     * broadcast address, is refused. Logs nothing.
     */
    static bool parse(const QString &text, group_address_t &address, QString &error);

    /** The raw 16-bit value, as it travels on the bus. */
    constexpr quint16 raw() const { return m_raw; }
    /** The three-level text "main/middle/sub", the form knxd's tools print. */
    QString toString() const;
    /** The two-level text "main/sub". */
    QString toTwoLevelString() const;

    /** Comparisons by the raw value. */
    friend constexpr bool operator==(group_address_t a, group_address_t b) { return a.m_raw == b.m_raw; }
    friend constexpr bool operator!=(group_address_t a, group_address_t b) { return a.m_raw != b.m_raw; }
    friend constexpr bool operator<(group_address_t a, group_address_t b) { return a.m_raw < b.m_raw; }

private:
    quint16 m_raw = 0;
};

/** Hash of a group address, for QHash and QSet. */
inline size_t qHash(group_address_t address, size_t seed = 0) noexcept { return ::qHash(address.raw(), seed); }

} // namespace knx

#endif
