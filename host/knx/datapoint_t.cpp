#include "datapoint_t.h"

#include <QStringList>
#include <QStringView>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace knx {

namespace {

// How a type's value text and data bytes convert; one per row of kTypes.
enum class codec_t : quint8 {
    boolean,
    control,
    percent,
    angle,
    unsigned8,
    signed8,
    unsigned16,
    signed16,
    float16,
    unsigned32,
    signed32,
    float32,
    scene,
    sceneControl,
    hvac,
};

struct type_t
{
    int main;
    // The subtypes that exist, as ranges of sub numbers: "1-19,21-24,100".
    const char *subs;
    codec_t codec;
    // Data bytes; 1 for a small type (in the APCI's low six bits).
    int size;
    bool small;
    // The JSON type of its values where lockhost publishes them: boolean, number or string.
    const char *json;
    // Any other subtype of the main loads with this codec (check reports it).
    bool open;
    // The main alone ("9", as ETS exports give it) means this row.
    bool alone;
};

// Every datapoint type; supported(), parse() and the codec read nothing else.
// A row per codec, in the order the supported list names them.
constexpr type_t kTypes[] = {
    {1, "1-19,21-24,100", codec_t::boolean, 1, true, "boolean", true, true},
    {2, "1-12", codec_t::control, 1, true, "number", false, true},
    {5, "1", codec_t::percent, 1, false, "number", false, false},
    {5, "3", codec_t::angle, 1, false, "number", false, false},
    {5, "4-6,10", codec_t::unsigned8, 1, false, "number", true, true},
    {6, "1,10,20", codec_t::signed8, 1, false, "number", true, true},
    {7, "1-7,10-13,600", codec_t::unsigned16, 2, false, "number", true, true},
    {8, "1-7,10-12", codec_t::signed16, 2, false, "number", true, true},
    {9, "1-11,20-30", codec_t::float16, 2, false, "number", true, true},
    {12, "1,100-102", codec_t::unsigned32, 4, false, "number", true, true},
    {13, "1-2,10-16,100", codec_t::signed32, 4, false, "number", true, true},
    {14, "1-79", codec_t::float32, 4, false, "number", true, true},
    {17, "1", codec_t::scene, 1, false, "number", false, false},
    {18, "1", codec_t::sceneControl, 1, false, "number", false, false},
    {20, "102", codec_t::hvac, 1, false, "string", false, false},
};
constexpr int kTypeCount = int(sizeof kTypes / sizeof kTypes[0]);

// Calls each(low, high) for the ranges of a row's subs, until it returns true.
template<typename F>
bool anyRange(const char *subs, F each)
{
    const char *at = subs;
    while (*at) {
        int low = 0;
        while (*at >= '0' && *at <= '9')
            low = low * 10 + (*at++ - '0');
        int high = low;
        if (*at == '-') {
            high = 0;
            ++at;
            while (*at >= '0' && *at <= '9')
                high = high * 10 + (*at++ - '0');
        }
        if (each(low, high))
            return true;
        if (*at == ',')
            ++at;
    }
    return false;
}

bool lists(const type_t &type, int sub)
{
    return anyRange(type.subs, [sub](int low, int high) { return sub >= low && sub <= high; });
}

// The row of main.sub (sub 0: the main alone), or -1 for a type that does not load.
int rowOf(int main, int sub)
{
    int open = -1;
    for (int i = 0; i < kTypeCount; ++i) {
        const type_t &type = kTypes[i];
        if (type.main != main)
            continue;
        if (sub == 0 ? type.alone : lists(type, sub))
            return i;
        if (type.open)
            open = i;
    }
    return sub == 0 ? -1 : open;
}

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

datapoint_t::datapoint_t(int main, int sub, int row) : m_main(main), m_sub(sub), m_row(row) { }

QString datapoint_t::supported()
{
    QStringList parts;
    for (const type_t &type : kTypes) {
        if (type.open) {
            parts.append(QStringLiteral("%1.x").arg(type.main));
            continue;
        }
        anyRange(type.subs, [&](int low, int high) {
            QString part = datapoint_t(type.main, low, 0).id();
            if (high != low)
                part += QLatin1Char('-') + datapoint_t(type.main, high, 0).id();
            parts.append(part);
            return false;
        });
    }
    return parts.join(QStringLiteral(", "));
}

bool datapoint_t::parse(const QString &id, datapoint_t &dpt, QString &error)
{
    const QStringView view(id);
    const qsizetype dot = view.indexOf(QLatin1Char('.'));
    const bool twoParts = dot >= 0 && view.indexOf(QLatin1Char('.'), dot + 1) < 0;
    int main = 0;
    int sub = 0;
    // A main type alone, as ETS exports give it ("DPT-9"), where every subtype travels alike.
    const bool mainOnly = dot < 0 && readDigits(view, main);
    const bool read = mainOnly
        || (twoParts && readDigits(view.first(dot), main) && readDigits(view.sliced(dot + 1), sub) && sub != 0);
    const int row = read ? rowOf(main, sub) : -1;
    if (row < 0) {
        error = QStringLiteral("unknown datapoint type \"%1\" (supported: %2)").arg(id, supported());
        return false;
    }
    dpt = datapoint_t(main, sub, row);
    return true;
}

// A type read from a main number alone gives that number back, without a sub number.
QString datapoint_t::id() const
{
    if (m_sub == 0)
        return QString::number(m_main);
    return QStringLiteral("%1.%2").arg(m_main).arg(m_sub, 3, 10, QLatin1Char('0'));
}

bool datapoint_t::isSmall() const { return kTypes[m_row].small; }

int datapoint_t::size() const { return kTypes[m_row].size; }

bool datapoint_t::isKnownSubtype() const { return m_sub == 0 || lists(kTypes[m_row], m_sub); }

QString datapoint_t::jsonType() const { return QLatin1String(kTypes[m_row].json); }

bool datapoint_t::encode(const QString &text, QByteArray &data, QString &error) const
{
    qint64 integer = 0;
    double real = 0;
    switch (kTypes[m_row].codec) {
    case codec_t::boolean:
        if (text != QLatin1String("0") && text != QLatin1String("1")) {
            error = QStringLiteral("\"%1\" is not \"0\" or \"1\"").arg(text);
            return false;
        }
        data = QByteArray(1, text == QLatin1String("1") ? '\1' : '\0');
        return true;
    case codec_t::control:
        for (const control_name &entry : kControlNames) {
            if (text == QLatin1String(entry.name)) {
                data = QByteArray(1, char(entry.value));
                return true;
            }
        }
        if (!readInteger(text, 0, 3, integer, error)) {
            error = QStringLiteral("\"%1\" is not a 1-bit controlled value (0 to 3, control bit * 2 + value bit; "
                                   "end, forced_off, forced_on)")
                        .arg(text);
            return false;
        }
        data = QByteArray(1, char(integer));
        return true;
    case codec_t::percent:
    case codec_t::angle: {
        const double full = kTypes[m_row].codec == codec_t::percent ? 100.0 : 360.0;
        if (!readReal(text, 0, full, QStringLiteral("0 to %1").arg(full), real, error))
            return false;
        data = QByteArray(1, char(qRound(real * 255.0 / full)));
        return true;
    }
    case codec_t::unsigned8:
        if (!readInteger(text, 0, 255, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case codec_t::signed8:
        if (!readInteger(text, -128, 127, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case codec_t::unsigned16:
        if (!readInteger(text, 0, 65535, integer, error))
            return false;
        data = bigEndian(quint32(integer), 2);
        return true;
    case codec_t::signed16:
        if (!readInteger(text, -32768, 32767, integer, error))
            return false;
        data = bigEndian(quint32(integer), 2);
        return true;
    case codec_t::float16: {
        const QString range = QStringLiteral("-671088.64 to 670433.28");
        QByteArray bytes;
        if (!readReal(text, -671088.64, 670433.28, range, real, error) || !encodeFloat16(real, bytes)) {
            error = QStringLiteral("\"%1\" is not a number from %2").arg(text, range);
            return false;
        }
        data = bytes;
        return true;
    }
    case codec_t::unsigned32:
        if (!readInteger(text, 0, 4294967295LL, integer, error))
            return false;
        data = bigEndian(quint32(integer), 4);
        return true;
    case codec_t::signed32:
        if (!readInteger(text, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), integer, error))
            return false;
        data = bigEndian(quint32(integer), 4);
        return true;
    case codec_t::float32: {
        // Up to half a step above the largest float still rounds to it; beyond is infinity.
        const double limit = double(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
        const QString range = QStringLiteral("-3.4028235e+38 to 3.4028235e+38");
        if (!readReal(text, -limit, limit, range, real, error))
            return false;
        if (std::fabs(real) >= limit) {
            error = QStringLiteral("\"%1\" is not a number from %2").arg(text, range);
            return false;
        }
        const float single = float(real);
        quint32 raw = 0;
        std::memcpy(&raw, &single, sizeof raw);
        data = bigEndian(raw, 4);
        return true;
    }
    case codec_t::scene:
        if (!readInteger(text, 0, 63, integer, error))
            return false;
        data = bigEndian(quint32(integer), 1);
        return true;
    case codec_t::sceneControl:
        if (!readInteger(text, 0, 191, integer, error) || (integer > 63 && integer < 128)) {
            error = QStringLiteral("\"%1\" is not a scene 0 to 63 (activate) or 128 to 191 (learn)").arg(text);
            return false;
        }
        data = bigEndian(quint32(integer), 1);
        return true;
    case codec_t::hvac:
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
    }
    error = QStringLiteral("datapoint type %1 cannot encode").arg(id());
    return false;
}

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
    switch (kTypes[m_row].codec) {
    case codec_t::boolean:
        if (raw > 1)
            break;
        text = QString::number(raw);
        return true;
    case codec_t::control:
        if (raw > 3)
            break;
        text = QString::number(raw);
        return true;
    case codec_t::percent:
        text = QString::number(qRound(raw * 100.0 / 255.0));
        return true;
    case codec_t::angle:
        text = QString::number(qRound(raw * 360.0 / 255.0));
        return true;
    case codec_t::unsigned8:
    case codec_t::unsigned16:
    case codec_t::unsigned32:
        text = QString::number(raw);
        return true;
    case codec_t::signed8:
        text = QString::number(qint8(raw));
        return true;
    case codec_t::signed16:
        text = QString::number(qint16(raw));
        return true;
    case codec_t::float16: {
        if (raw == 0x7FFF)
            break;
        qint64 mantissa = raw & 0x7FF;
        if (raw & 0x8000)
            mantissa -= 2048;
        text = hundredthsText(mantissa * (qint64(1) << ((raw >> 11) & 0xF)));
        return true;
    }
    case codec_t::signed32:
        text = QString::number(qint32(raw));
        return true;
    case codec_t::float32: {
        float single = 0;
        std::memcpy(&single, &raw, sizeof single);
        if (!std::isfinite(single))
            break;
        text = floatText(single);
        return true;
    }
    // Reserved bits set are no scene: masking them would turn 0x80 into scene 0.
    case codec_t::scene:
        if (raw & 0xC0)
            break;
        text = QString::number(raw);
        return true;
    case codec_t::sceneControl:
        if (raw & 0x40)
            break;
        text = QString::number(raw);
        return true;
    case codec_t::hvac:
        for (const hvac_name &entry : kHvacNames) {
            if (quint32(entry.value) == raw) {
                text = QLatin1String(entry.name);
                return true;
            }
        }
        break;
    }
    error = QStringLiteral("payload %1 is no value of datapoint type %2").arg(bytesText(data, small), id());
    return false;
}

bool datapoint_t::decodeLocker(const QByteArray &data, bool small, QString &text, QString &error) const
{
    QString value;
    if (!decode(data, small, value, error))
        return false;
    if (kTypes[m_row].codec == codec_t::control)
        value = (value.toUInt() & kControlBit) ? QStringLiteral("1") : QStringLiteral("0");
    text = value;
    return true;
}

bool datapoint_t::encodesLike(const datapoint_t &other) const
{
    return kTypes[m_row].codec == kTypes[other.m_row].codec;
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
