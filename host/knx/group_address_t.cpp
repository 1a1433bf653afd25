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

} // namespace

bool group_address_t::parse(const QString &text, group_address_t &address, QString &error)
{
    // The parts between slashes, found without a list: this runs once per address of an installation.
    const QStringView view(text);
    const qsizetype first = view.indexOf(QLatin1Char('/'));
    const qsizetype second = first < 0 ? -1 : view.indexOf(QLatin1Char('/'), first + 1);
    const int parts = first < 0 ? 1 : second < 0 ? 2 : view.indexOf(QLatin1Char('/'), second + 1) < 0 ? 3 : 4;
    uint main = 0;
    uint middle = 0;
    uint sub = 0;
    bool ok = false;
    QString range;
    switch (parts) {
    case 1:
        ok = readPart(view, 65535, sub);
        range = QStringLiteral("a group address number must be from 0 to 65535");
        break;
    case 2:
        ok = readPart(view.first(first), 31, main) && readPart(view.sliced(first + 1), 2047, sub);
        range = QStringLiteral("a two-level group address is main/sub, 0-31/0-2047");
        main <<= 11;
        break;
    case 3:
        ok = readPart(view.first(first), 31, main) && readPart(view.sliced(first + 1, second - first - 1), 7, middle)
            && readPart(view.sliced(second + 1), 255, sub);
        range = QStringLiteral("a three-level group address is main/middle/sub, 0-31/0-7/0-255");
        main = (main << 11) | (middle << 8);
        break;
    default:
        range = QStringLiteral("a group address is ") + kForms;
        break;
    }
    if (!ok) {
        error = QStringLiteral("bad group address \"%1\": %2").arg(text, range);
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
