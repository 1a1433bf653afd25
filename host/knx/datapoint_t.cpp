/*
 * Converts between value texts and the data bytes of a KNX telegram, with a main and sub type
 * number choosing the rule. parse() turns an id into a type after known() has accepted its
 * numbers, and the const methods then work from that pair alone. encode() checks a text against
 * the type's range and lays the result out most significant byte first; decode() checks the
 * payload's form and length, joins the bytes into one number and writes it as text. Results go to
 * the output arguments on success only, while a failure fills the error text.
 */
#include "datapoint_t.h"

#include <QStringView>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace knx {

namespace {

// Order matters in the table of these: encode() accepts each name, but decode() stops at the first
// entry with the value. So "night" is sent as 3 and comes back as "economy", and 4 comes back as
// "frost".
struct hvac_name
{
    const char *name;
    int value;
};

// The first name of a value is the one decoding gives. "frost" is how the
// installations name building protection.
constexpr hvac_name kHvacNames[] = {
    {"auto", 0}, {"comfort", 1}, {"standby", 2}, {"economy", 3}, {"frost", 4}, {"building_protection", 4}, {"night", 3},
};

// These names are for encoding only. decode() gives the number, so "forced_on" goes out as 3 and
// is read back as "3".
struct control_name
{
    const char *name;
    int value;
};

// A 1-bit controlled value is control bit * 2 + value bit; without the control bit the value bit means nothing.
constexpr control_name kControlNames[] = {{"end", 0}, {"forced_off", 2}, {"forced_on", 3}};
constexpr quint32 kControlBit = 0x2;

// Takes one to three decimal digits, with no sign or blanks. The length limit keeps the result at
// 999 or below, so the int cannot overflow. Leading zeros are allowed, which makes "5.1" and
// "5.001" the same type. The output is written only once the whole part has been read.
bool readDigits(QStringView part, int &value)
{
    if (part.isEmpty() || part.size() > 3)
        return false;
    int result = 0;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + (c.unicode() - '0');
    }
    value = result;
    return true;
}

// Gatekeeper for parse(). A sub number of 0 stands for a main type given alone, so it must pass
// for the types where that is allowed. A main number added here also needs its case in encode(),
// decode() and, when it is longer than one byte, size().
bool known(int main, int sub)
{
    switch (main) {
    case 2:
        return sub <= 12;
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 12:
    case 13:
    case 14:
        return true;
    case 17:
    case 18:
        return sub == 1;
    case 20:
        return sub == 102;
    default:
        return false;
    }
}

// Both bounds are included. The parsed number stays in a local until it has passed, so a refused
// text leaves the caller's value as it was.
bool readInteger(const QString &text, qint64 low, qint64 high, qint64 &value, QString &error)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high) {
        error = QStringLiteral("\"%1\" is not a whole number from %2 to %3").arg(text).arg(low).arg(high);
        return false;
    }
    value = v;
    return true;
}

bool readReal(const QString &text, double low, double high, const QString &range, double &value, QString &error)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < low || v > high) {
        error = QStringLiteral("\"%1\" is not a number from %2").arg(text, range);
        return false;
    }
    value = v;
    return true;
}

// Fills from the last byte backwards and drops whatever does not fit. That is what makes negative
// numbers work: -2 cast to quint32 is 0xFFFFFFFE, and its low two bytes, FF FE, are its 16-bit
// two's complement form.
QByteArray bigEndian(quint32 value, int bytes)
{
    QByteArray data(bytes, '\0');
    for (int i = bytes - 1; i >= 0; --i) {
        data[i] = char(value & 0xFF);
        value >>= 8;
    }
    return data;
}

quint32 fromBigEndian(const QByteArray &data)
{
    quint32 value = 0;
    // The cast to quint8 stops sign extension where char is signed: a byte FF would otherwise
    // become 0xFFFFFFFF and overwrite the bytes already joined. Four bytes fill the result, so the
    // caller checks the length first.
    for (const char c : data)
        value = (value << 8) | quint8(c);
    return value;
}

// KNX two-byte float: value = 0.01 * M * 2^E, M a 12-bit two's complement
// number (sign in bit 15, the rest in bits 10..0), E in bits 14..11.
bool encodeFloat16(double value, QByteArray &data)
{
    const double hundredths = value * 100.0;
    // The first exponent whose mantissa fits is the smallest, and so gives the finest step. For 21
    // the hundredths are 2100, too large at exponent 0; exponent 1 gives mantissa 1050 and the raw
    // value 0x0C1A.
    for (int exponent = 0; exponent < 16; ++exponent) {
        // Rounding comes before the range check, since it can push a mantissa just over the limit:
        // 2047.6 becomes 2048 and has to move on to the next exponent.
        const qint64 mantissa = qRound64(hundredths / double(1 << exponent));
        if (mantissa < -2048 || mantissa > 2047)
            continue;
        // The low eleven bits of the two's complement mantissa are kept and the sign goes to bit
        // 15. For -1 the mantissa is -100, its low bits are 0x79C, and the raw value is 0x879C.
        const quint16 raw = quint16((mantissa < 0 ? 0x8000 : 0) | (exponent << 11) | (quint16(mantissa) & 0x7FF));
        if (raw == 0x7FFF) // the type's "invalid data" mark
            return false;
        data = bigEndian(raw, 2);
        return true;
    }
    return false;
}

// Works in whole hundredths so that no binary rounding noise reaches the text. The sign is set
// aside first, because -50 / 100 is 0 and would lose it; the result is "-0.5".
QString hundredthsText(qint64 hundredths)
{
    const bool negative = hundredths < 0;
    const qint64 magnitude = negative ? -hundredths : hundredths;
    QString text = QString::number(magnitude / 100);
    const qint64 fraction = magnitude % 100;
    if (fraction != 0) {
        // Padding keeps 5 hundredths as ".05" rather than ".5". As the fraction is not zero, at
        // most one trailing zero can follow: 50 gives ".50", cut to ".5".
        text += QLatin1Char('.') + QString::number(fraction).rightJustified(2, QLatin1Char('0'));
        if (text.endsWith(QLatin1Char('0')))
            text.chop(1);
    }
    return negative ? QLatin1Char('-') + text : text;
}

// to_chars() gives the shortest text that reads back to the same float. The argument must stay a
// float: widened to double, 0.1 would print with the extra digits of its binary value.
QString floatText(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

} // namespace

datapoint_t::datapoint_t() = default;

// Checks nothing itself; parse() calls it only after known() has accepted the pair.
datapoint_t::datapoint_t(int main, int sub) : m_main(main), m_sub(sub) { }

QString datapoint_t::supported()
{
    return QStringLiteral(
        "1.x, 2.001-2.012, 5.001, 5.003, 5.x, 6.x, 7.x, 8.x, 9.x, 12.x, 13.x, 14.x, 17.001, 18.001, 20.102");
}

bool datapoint_t::parse(const QString &id, datapoint_t &dpt, QString &error)
{
    const QStringView view(id);
    const qsizetype dot = view.indexOf(QLatin1Char('.'));
    const bool twoParts = dot >= 0 && view.indexOf(QLatin1Char('.'), dot + 1) < 0;
    int main = 0;
    int sub = 0;
    // A main type alone, as ETS exports give it ("DPT-9"), where every subtype travels alike.
    const bool mainOnly = dot < 0 && readDigits(view, main) && main != 17 && main != 18 && main != 20;
    // The test for two parts must come first, because without a dot the index is -1 and cannot be
    // used to cut the view. A written sub number of 0 is refused, as 0 is kept for a main type
    // given alone: "9" is accepted, "9.000" is not.
    if (!mainOnly
        && (!twoParts || !readDigits(view.first(dot), main) || !readDigits(view.sliced(dot + 1), sub) || sub == 0)) {
        error = QStringLiteral("unknown datapoint type \"%1\" (supported: %2)").arg(id, supported());
        return false;
    }
    if (!known(main, sub)) {
        error = QStringLiteral("unknown datapoint type \"%1\" (supported: %2)").arg(id, supported());
        return false;
    }
    dpt = datapoint_t(main, sub);
    return true;
}

// A type read from a main number alone gives that number back, without a sub number.
QString datapoint_t::id() const
{
    if (m_sub == 0)
        return QString::number(m_main);
    return QStringLiteral("%1.%2").arg(m_main).arg(m_sub, 3, 10, QLatin1Char('0'));
}

bool datapoint_t::isSmall() const { return m_main == 1 || m_main == 2; }

int datapoint_t::size() const
{
    switch (m_main) {
    case 7:
    case 8:
    case 9:
        return 2;
    case 12:
    case 13:
    case 14:
        return 4;
    // The small types land here as well as the one-byte ones. A longer type needs its own case, or
    // decode() would refuse its payloads.
    default:
        return 1;
    }
}

bool datapoint_t::encode(const QString &text, QByteArray &data, QString &error) const
{
    qint64 integer = 0;
    double real = 0;
    switch (m_main) {
    case 1:
        // The text is compared exactly, so "01" is refused although it is the number 1.
        if (text != QLatin1String("0") && text != QLatin1String("1")) {
            error = QStringLiteral("\"%1\" is not \"0\" or \"1\"").arg(text);
            return false;
        }
        data = QByteArray(1, text == QLatin1String("1") ? '\1' : '\0');
        return true;
    case 2:
        for (const control_name &entry : kControlNames) {
            if (text == QLatin1String(entry.name)) {
                data = QByteArray(1, char(entry.value));
                return true;
            }
        }
        // Names were tried first, so what remains must be a number. The reason from readInteger()
        // is replaced by one that also lists the names.
        if (!readInteger(text, 0, 3, integer, error)) {
            error = QStringLiteral("\"%1\" is not a 1-bit controlled value (0 to 3, control bit * 2 + value bit; "
                                   "end, forced_off, forced_on)")
                        .arg(text);
            return false;
        }
        data = QByteArray(1, char(integer));
        return true;
    case 5:
        if (m_sub == 1 || m_sub == 3) {
            const double full = m_sub == 1 ? 100.0 : 360.0;
            if (!readReal(text, 0, full, QStringLiteral("0 to %1").arg(full), real, error))
                return false;
            // The range is spread over 0 to 255 and rounded: 50 percent is 127.5 and is sent as
            // 128, which decode() turns back into 50. One step is about 0.4 percent or 1.4
            // degrees, so finer input is lost.
            data = QByteArray(1, char(qRound(real * 255.0 / full)));
            return true;
        }
        if (!readInteger(text, 0, 255, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case 6:
        if (!readInteger(text, -128, 127, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case 7:
        if (!readInteger(text, 0, 65535, integer, error))
            return false;
        data = bigEndian(quint32(integer), 2);
        return true;
    case 8:
        if (!readInteger(text, -32768, 32767, integer, error))
            return false;
        data = bigEndian(quint32(integer), 2);
        return true;
    case 9: {
        const QString range = QStringLiteral("-671088.64 to 670433.28");
        QByteArray bytes;
        // Values outside the range and those encodeFloat16() cannot hold share one message. The
        // bytes go to a local first, so the caller's data stays untouched on failure.
        if (!readReal(text, -671088.64, 670433.28, range, real, error) || !encodeFloat16(real, bytes)) {
            error = QStringLiteral("\"%1\" is not a number from %2").arg(text, range);
            return false;
        }
        data = bytes;
        return true;
    }
    case 12:
        if (!readInteger(text, 0, 4294967295LL, integer, error))
            return false;
        data = bigEndian(quint32(integer), 4);
        return true;
    case 13:
        if (!readInteger(text, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), integer, error))
            return false;
        data = bigEndian(quint32(integer), 4);
        return true;
    case 14: {
        // Up to half a step above the largest float still rounds to it; beyond is infinity.
        const double limit = double(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
        const QString range = QStringLiteral("-3.4028235e+38 to 3.4028235e+38");
        if (!readReal(text, -limit, limit, range, real, error))
            return false;
        // A value exactly at the limit lies halfway between the largest float and the next power
        // of two, and rounds to infinity, so the limit itself is refused too.
        if (std::fabs(real) >= limit) {
            error = QStringLiteral("\"%1\" is not a number from %2").arg(text, range);
            return false;
        }
        const float single = float(real);
        quint32 raw = 0;
        // Copies the bit pattern, not the number: 1.0 becomes 0x3F800000. bigEndian() then sends
        // 3F 80 00 00 whatever the byte order of the host.
        std::memcpy(&raw, &single, sizeof raw);
        data = bigEndian(raw, 4);
        return true;
    }
    case 17:
        if (!readInteger(text, 0, 63, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case 18:
        // Bit 7 marks learning and bit 6 must stay clear, which leaves a gap from 64 to 127 inside
        // the range: scene 5 is 5 to activate and 133 to learn.
        if (!readInteger(text, 0, 191, integer, error) || (integer > 63 && integer < 128)) {
            error = QStringLiteral("\"%1\" is not a scene 0 to 63 (activate) or 128 to 191 (learn)").arg(text);
            return false;
        }
        data = bigEndian(quint32(integer), 1);
        return true;
    case 20:
        for (const hvac_name &entry : kHvacNames) {
            if (text == QLatin1String(entry.name)) {
                data = bigEndian(quint32(entry.value), 1);
                return true;
            }
        }
        if (!readInteger(text, 0, 4, integer, error)) {
            error = QStringLiteral("\"%1\" is not an HVAC mode (auto, comfort, standby, economy, frost or 0 to 4)")
                        .arg(text);
            return false;
        }
        data = bigEndian(quint32(integer), 1);
        return true;
    default:
        // parse() lets in no type that ends here; this catches a main number added to known()
        // without an encoding.
        error = QStringLiteral("datapoint type %1 cannot encode").arg(id());
        return false;
    }
}

// Checks the form first, then the value. In the switch, a break means the type does not define
// this value and leads to the shared error at the end; each good value returns directly.
bool datapoint_t::decode(const QByteArray &data, bool small, QString &text, QString &error) const
{
    // A one-bit value may also come as a whole data byte from some senders.
    const bool formOk = isSmall() ? data.size() == 1 : (!small && data.size() == size());
    if (!formOk) {
        error = QStringLiteral("payload %1 does not fit datapoint type %2, which needs %3")
                    .arg(bytesText(data, small), id(),
                         isSmall() ? QStringLiteral("one bit") : QStringLiteral("%1 byte(s)").arg(size()));
        return false;
    }
    const quint32 raw = fromBigEndian(data);
    switch (m_main) {
    case 1:
        if (raw > 1)
            break;
        text = QString::number(raw);
        return true;
    case 2:
        if (raw > 3)
            break;
        text = QString::number(raw);
        return true;
    case 5:
        if (m_sub == 1)
            text = QString::number(qRound(raw * 100.0 / 255.0));
        else if (m_sub == 3)
            text = QString::number(qRound(raw * 360.0 / 255.0));
        else
            text = QString::number(raw);
        return true;
    case 6:
        // Narrowing to the type's own width brings the sign back: the byte FF is 255 as a raw
        // number and -1 as a qint8. The 16-bit and 32-bit signed types do the same.
        text = QString::number(qint8(raw));
        return true;
    case 7:
    case 12:
        text = QString::number(raw);
        return true;
    case 8:
        text = QString::number(qint16(raw));
        return true;
    case 9: {
        if (raw == 0x7FFF)
            break;
        // Undoes encodeFloat16(): with the sign bit set, 2048 is taken off the low eleven bits. In
        // 0x879C they are 1948, giving -100 hundredths at exponent 0, so the text is "-1".
        qint64 mantissa = raw & 0x7FF;
        if (raw & 0x8000)
            mantissa -= 2048;
        text = hundredthsText(mantissa * (qint64(1) << ((raw >> 11) & 0xF)));
        return true;
    }
    case 13:
        text = QString::number(qint32(raw));
        return true;
    case 14: {
        float single = 0;
        std::memcpy(&single, &raw, sizeof single);
        if (!std::isfinite(single))
            break;
        text = floatText(single);
        return true;
    }
    // Reserved bits set are no scene: masking them would turn 0x80 into scene 0.
    case 17:
        if (raw & 0xC0)
            break;
        text = QString::number(raw);
        return true;
    case 18:
        // Bit 7 is let through and stays in the number, so the learn command for scene 5 reads
        // "133", the same text encode() takes.
        if (raw & 0x40)
            break;
        text = QString::number(raw);
        return true;
    case 20:
        for (const hvac_name &entry : kHvacNames) {
            if (quint32(entry.value) == raw) {
                text = QLatin1String(entry.name);
                return true;
            }
        }
        break;
    default:
        break;
    }
    error = QStringLiteral("payload %1 is no value of datapoint type %2").arg(bytesText(data, small), id());
    return false;
}

// decode() has already limited a controlled value to 0 to 3, so the number conversion cannot fail.
// The value bit is ignored: forced off (2) gives "1" just as forced on (3) does.
bool datapoint_t::decodeLocker(const QByteArray &data, bool small, QString &text, QString &error) const
{
    QString value;
    if (!decode(data, small, value, error))
        return false;
    if (m_main == 2)
        value = (value.toUInt() & kControlBit) ? QStringLiteral("1") : QStringLiteral("0");
    text = value;
    return true;
}

bool datapoint_t::encodesLike(const datapoint_t &other) const
{
    if (m_main != other.m_main)
        return false;
    // 5.001 scales to percent and 5.003 to degrees; every other 5.x is the plain byte.
    if (m_main == 5) {
        // Every other 5.x, and a plain "5", falls into the shared class 0, so 5.004 and 5.010
        // match each other but neither 5.001 nor 5.003.
        const auto scale = [](int sub) { return sub == 1 || sub == 3 ? sub : 0; };
        return scale(m_sub) == scale(other.m_sub);
    }
    return true;
}

// Used in error messages, so it must cope with the payloads decode() refuses, an empty one
// included.
QString datapoint_t::bytesText(const QByteArray &data, bool small)
{
    QString text = data.isEmpty() ? QStringLiteral("(none)") : QString::fromLatin1(data.toHex(' ').toUpper());
    if (small)
        text += QStringLiteral(" (6 bits)");
    return text;
}

} // namespace knx
