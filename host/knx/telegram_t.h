#ifndef KNX_TELEGRAM_T_H
#define KNX_TELEGRAM_T_H

#include "group_address_t.h"
#include "knx_export.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace knx {

/**
 * One group telegram: its kind, source, destination and data, and the APDU
 * form libeibclient sends and receives (two TPCI/APCI bytes, then the data).
 * A plain value, usable from any thread.
 */
class KNX_EXPORT telegram_t
{
public:
    /** The group services: GroupValueRead, GroupValueResponse, GroupValueWrite. */
    enum class kind_t { read, response, write };

    /** The service; a write unless set otherwise. */
    kind_t kind = kind_t::write;
    /** Individual address of the sender (0 for a telegram to be sent). */
    quint16 source = 0;
    /** The group address the telegram goes to. */
    group_address_t destination;
    /** The data; with small set, one byte holding the six bits carried in the APCI. */
    QByteArray data;
    /** True when the data travels in the APCI's low six bits (no data bytes). */
    bool small = false;

    /**
     * Reads an APDU as EIBGetGroup_Src gives it. False for fewer than two bytes
     * or a service that is no group value service; @p telegram is then left alone.
     * Source and destination are not part of the APDU and stay as they were.
     */
    static bool fromApdu(const QByteArray &apdu, telegram_t &telegram);
    /** The APDU for EIBSendGroup; a read carries no data. */
    QByteArray toApdu() const;

    /** "read", "response" or "write". */
    static QString kindText(kind_t kind);
    /** An individual address as "area.line.device". */
    static QString individualText(quint16 address);
};

} // namespace knx

Q_DECLARE_METATYPE(knx::telegram_t)

#endif
