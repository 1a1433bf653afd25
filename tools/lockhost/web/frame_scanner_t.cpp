#include "web/frame_scanner_t.h"

namespace lockhost {

qsizetype frame_scanner_t::scan(const QByteArray &bytes)
{
    if (m_failed)
        return 0;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const auto byte = quint8(bytes.at(at));
        switch (m_state) {
        case state_t::first:
            m_state = state_t::second;
            ++at;
            break;
        case state_t::second:
            if (!(byte & 0x80)) {
                m_failed = true;
                return at;
            }
            m_maskLeft = 4;
            m_payloadLeft = byte & 0x7f;
            m_lengthLeft = m_payloadLeft == 126 ? 2 : m_payloadLeft == 127 ? 8 : 0;
            if (m_lengthLeft > 0)
                m_payloadLeft = 0;
            m_state = m_lengthLeft > 0 ? state_t::length : state_t::mask;
            ++at;
            break;
        case state_t::length:
            // Too long a length overflows here harmlessly: Qt's WebSocket refuses such a frame itself.
            m_payloadLeft = (m_payloadLeft << 8) | byte;
            if (--m_lengthLeft == 0)
                m_state = state_t::mask;
            ++at;
            break;
        case state_t::mask:
            ++at;
            if (--m_maskLeft == 0)
                m_state = m_payloadLeft > 0 ? state_t::payload : state_t::first;
            break;
        case state_t::payload: {
            const auto taken = qsizetype(qMin<quint64>(m_payloadLeft, quint64(bytes.size() - at)));
            m_payloadLeft -= quint64(taken);
            at += taken;
            if (m_payloadLeft == 0)
                m_state = state_t::first;
            break;
        }
        }
    }
    return at;
}

} // namespace lockhost
