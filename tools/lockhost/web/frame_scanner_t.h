#ifndef LOCKHOST_FRAME_SCANNER_T_H
#define LOCKHOST_FRAME_SCANNER_T_H

#include <QByteArray>
#include <QtGlobal>

namespace lockhost {

/**
 * Follows a client's WebSocket frames through their headers and payloads as
 * the bytes arrive, in whatever pieces, to find the first frame a client sent
 * without a mask: such a frame must close the connection with 1002, and Qt's
 * WebSocket takes it as it is.
 */
class frame_scanner_t
{
public:
    /**
     * Reads @p bytes, the next ones of the stream. Returns how many of them
     * may be handed on: all of them, or those before the second byte of the
     * first unmasked frame header, after which the scanner stays failed().
     */
    qsizetype scan(const QByteArray &bytes);
    /** True once an unmasked frame was seen; nothing is read after it. */
    bool failed() const { return m_failed; }

private:
    enum class state_t { first, second, length, mask, payload };

    state_t m_state = state_t::first;
    int m_lengthLeft = 0;
    int m_maskLeft = 0;
    quint64 m_payloadLeft = 0;
    bool m_failed = false;
};

} // namespace lockhost

#endif
