#ifndef KNX_DATAPOINT_T_H
#define KNX_DATAPOINT_T_H

#include "knx_export.h"

#include <QByteArray>
#include <QString>

namespace knx {

/**
 * A KNX datapoint type and its codec between the realtime store's value texts
 * and the data bytes of a group telegram.
 *
 * The data is what follows the two TPCI/APCI bytes of the APDU. A small type
 * (isSmall(), DPT 1.x and 2.x) travels inside the low six bits of the second APCI byte:
 * its data is then one byte holding those six bits, and the telegram carries
 * the "small" form (see telegram_t). Every other type here has one to four
 * whole bytes after the APCI.
 *
 * A plain value, copyable and usable from any thread; logs nothing.
 */
class KNX_EXPORT datapoint_t
{
public:
    /** DPT 1.001. */
    datapoint_t();

    /**
     * Reads a type id "main.sub" such as "5.001" or "9.001". True on success,
     * with the type in @p dpt; false for an unknown or malformed id, with a
     * one-line reason naming it and the supported types in @p error. A
     * subtype that does not exist, of a main type whose subtypes all travel
     * alike ("9.099"), loads with that main type's codec; isKnownSubtype()
     * is then false.
     */
    static bool parse(const QString &id, datapoint_t &dpt, QString &error);
    /**
     * The types parse() accepts, as a text for messages and the docs: "9.x"
     * for a main type that loads with any subtype.
     */
    static QString supported();

    /** The id, main and a three-digit sub number ("5.001"). */
    QString id() const;
    /** True when the value travels in the APCI's low six bits. */
    bool isSmall() const;
    /** Number of data bytes: 1 for a small type, else the bytes after the APCI. */
    int size() const;
    /**
     * False for a subtype the table does not list, which parse() took for its
     * main type ("9.099" travels as any 9.x); true for a listed one and for a
     * main type alone ("9").
     */
    bool isKnownSubtype() const;
    /** The JSON type of the values where they are published: "boolean", "number" or "string". */
    QString jsonType() const;

    /**
     * Encodes @p text into @p data. False when the type cannot encode the text,
     * with a one-line reason naming the value and the accepted range in @p error;
     * @p data is then left alone.
     */
    bool encode(const QString &text, QByteArray &data, QString &error) const;
    /**
     * Decodes @p data, received in the small form when @p small is true, into
     * the canonical value text (the text encode() reads back to the same data).
     * False for a payload of the wrong length or form, or a value the type does
     * not define, with a reason naming the bytes in @p error; @p text is then
     * left alone.
     */
    bool decode(const QByteArray &data, bool small, QString &text, QString &error) const;
    /**
     * Decodes @p data as decode() does, into the value of an item that is a
     * locker. A 1-bit controlled value (DPT 2.x) gives its control bit: "1"
     * while it forces (2 or 3), so the locker is on its on side, and "0" when
     * it ends forcing (0 or 1). Every other type gives what decode() gives.
     */
    bool decodeLocker(const QByteArray &data, bool small, QString &text, QString &error) const;

    /**
     * True when both types give every value text the same data, so that they
     * may share a group address: 1.001 and 1.008 do, 1.001 and 5.001 do not,
     * nor do 5.001 (percent), 5.003 (degrees) and 5.010 (the plain byte).
     */
    bool encodesLike(const datapoint_t &other) const;

    /** Data bytes as text for messages: "0C 33", or "01 (6 bits)" for the small form. */
    static QString bytesText(const QByteArray &data, bool small);

    /** Equal when main and sub number are. */
    friend bool operator==(const datapoint_t &a, const datapoint_t &b)
    {
        return a.m_main == b.m_main && a.m_sub == b.m_sub;
    }
    friend bool operator!=(const datapoint_t &a, const datapoint_t &b) { return !(a == b); }

private:
    datapoint_t(int main, int sub, int row);

    int m_main = 1;
    int m_sub = 1;
    // The type's row in the table, which holds its codec.
    int m_row = 0;
};

} // namespace knx

#endif
