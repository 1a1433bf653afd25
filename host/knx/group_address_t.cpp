#include "group_address_t.h"

#include <QStringView>

namespace knx {

namespace {

const QString kForms =
    QStringLiteral("main/middle/sub (0-31/0-7/0-255), main/sub (0-31/0-2047) or a number from 0 to 65535");

// Plain decimal digits only: no sign, no blanks, no hex, at most five digits.
bool readPart(QStringView part, uint limit, uint &value)
{
    if (part.isEmpty() || part.size() > 5)
        return false;
    uint result = 0;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + uint(c.unicode() - '0');
    }
    if (result > limit)
        return false;
    value = result;
    return true;
}

// What a text with that many slashes should have been.
QString range(int slashes)
{
    switch (slashes) {
    case 0:
        return QStringLiteral("a group address number must be from 0 to 65535");
    case 1:
        return QStringLiteral("a two-level group address is main/sub, 0-31/0-2047");
    case 2:
        return QStringLiteral("a three-level group address is main/middle/sub, 0-31/0-7/0-255");
    default:
        return QStringLiteral("a group address is ") + kForms;
    }
}

} // namespace

bool group_address_t::parse(const QString &text, group_address_t &address, QString &error)
{
    // The slashes found in one pass, without a list of parts: this runs once per address of an installation.
    qsizetype slashes[3] = {};
    int count = 0;
    for (qsizetype i = 0; i < text.size() && count < 3; ++i)
        if (text.at(i) == QLatin1Char('/'))
            slashes[count++] = i;
    const QStringView view(text);
    const auto part = [&view, &slashes, count](int index) {
        const qsizetype from = index == 0 ? 0 : slashes[index - 1] + 1;
        return view.sliced(from, (index < count ? slashes[index] : view.size()) - from);
    };
    uint main = 0;
    uint middle = 0;
    uint sub = 0;
    bool ok = false;
    switch (count) {
    case 0:
        ok = readPart(view, 65535, sub);
        break;
    case 1:
        ok = readPart(part(0), 31, main) && readPart(part(1), 2047, sub);
        main <<= 11;
        break;
    case 2:
        ok = readPart(part(0), 31, main) && readPart(part(1), 7, middle) && readPart(part(2), 255, sub);
        main = (main << 11) | (middle << 8);
        break;
    default:
        break;
    }
    if (!ok) {
        error = QStringLiteral("bad group address \"%1\": %2").arg(text, range(count));
        return false;
    }
    if ((main | sub) == 0) {
        // A telegram to it reaches every device, and knxd refuses to send one.
        error = QStringLiteral("bad group address \"%1\": 0/0/0 is the broadcast address, no group").arg(text);
        return false;
    }
    address = group_address_t(quint16(main | sub));
    return true;
}

QString group_address_t::toString() const
{
    return QStringLiteral("%1/%2/%3").arg(m_raw >> 11).arg((m_raw >> 8) & 0x7).arg(m_raw & 0xFF);
}

QString group_address_t::toTwoLevelString() const
{
    return QStringLiteral("%1/%2").arg(m_raw >> 11).arg(m_raw & 0x7FF);
}

} // namespace knx
