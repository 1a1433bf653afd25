/*
 * Converts telegrams to and from the APDU bytes exchanged with knxd, and formats kinds and device
 * addresses as text. The small flag decides where a value sits: in the low six bits of the second
 * byte, or in the bytes after it. Addresses are not part of the APDU.
 */
#include "telegram_t.h"

namespace knx {

namespace {

// APCI bits 9..6 across the two bytes; the low six bits of the second byte carry small data.
constexpr quint8 kRead = 0x00;
constexpr quint8 kResponse = 0x40;
constexpr quint8 kWrite = 0x80;
constexpr quint8 kSmallMask = 0x3F;

} // namespace

bool telegram_t::fromApdu(const QByteArray &apdu, telegram_t &telegram)
{
    // The low two bits of the first byte belong to the service code and are zero for the three
    // group services. On false, telegram is unchanged.
    if (apdu.size() < 2 || (quint8(apdu.at(0)) & 0x03) != 0)
        return false;
    const quint8 second = quint8(apdu.at(1));
    kind_t kind = kind_t::write;
    switch (second & 0xC0) {
    case kRead:
        kind = kind_t::read;
        break;
    case kResponse:
        kind = kind_t::response;
        break;
    case kWrite:
        kind = kind_t::write;
        break;
    default:
        return false;
    }
    telegram.kind = kind;
    if (kind == kind_t::read) {
        telegram.data.clear();
        telegram.small = false;
    } else if (apdu.size() == 2) {
        // Two bytes mean a small value: 0x81 in the second gives a write of 0x01.
        telegram.data = QByteArray(1, char(second & kSmallMask));
        telegram.small = true;
    } else {
        telegram.data = apdu.mid(2);
        telegram.small = false;
    }
    return true;
}

QByteArray telegram_t::toApdu() const
{
    QByteArray apdu(2, '\0');
    switch (kind) {
    case kind_t::read:
        return apdu;
    case kind_t::response:
        apdu[1] = char(kResponse);
        break;
    case kind_t::write:
        apdu[1] = char(kWrite);
        break;
    }
    // The mask protects the service bits: writing 0x41 sends 0x81. Empty data sends zero.
    if (small)
        apdu[1] = char(quint8(apdu.at(1)) | (data.isEmpty() ? 0 : quint8(data.at(0)) & kSmallMask));
    else
        apdu += data;
    return apdu;
}

QString telegram_t::kindText(kind_t kind)
{
    switch (kind) {
    case kind_t::read:
        return QStringLiteral("read");
    case kind_t::response:
        return QStringLiteral("response");
    case kind_t::write:
        break;
    }
    return QStringLiteral("write");
}

QString telegram_t::individualText(quint16 address)
{
    // Splits into 4, 4 and 8 bits: 0x1203 becomes 1.2.3.
    return QStringLiteral("%1.%2.%3").arg(address >> 12).arg((address >> 8) & 0xF).arg(address & 0xFF);
}

} // namespace knx
