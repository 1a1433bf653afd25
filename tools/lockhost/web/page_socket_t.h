#ifndef LOCKHOST_PAGE_SOCKET_T_H
#define LOCKHOST_PAGE_SOCKET_T_H

#include <QByteArray>
#include <QTcpSocket>

#include <functional>

namespace lockhost {

/**
 * The socket the page's server and its WebSockets read a connection from.
 * It holds the connection's own socket and hands on only the bytes that
 * filter() let through: Qt's WebSocket reads its socket's buffer directly,
 * so what it must not take has to stay out of that buffer. Writes, closing
 * and the connection's end go through to the held socket.
 */
class page_socket_t : public QTcpSocket
{
public:
    /**
     * Takes over @p connection, connected; @p filter gets each piece that
     * arrives and returns the bytes to hand on.
     */
    page_socket_t(QTcpSocket *connection, std::function<QByteArray(const QByteArray &)> filter,
                  QObject *parent = nullptr);

    /** The connection's own socket. */
    QTcpSocket *connection() const { return m_connection; }
    /** Marks that an answer is due (an upgrade's): endWith() waits for it. */
    void expectAnswer() { m_answerDue = true; }
    /**
     * Ends the connection with @p last, after the answer expectAnswer()
     * marked (or at once when none is due): nothing is written from this side
     * after it.
     */
    void endWith(const QByteArray &last);

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    bool atEnd() const override;
    void close() override;
    void disconnectFromHost() override;
    bool waitForBytesWritten(int msecs = 30000) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 readLineData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void onReadyRead();
    void onDisconnected();
    void finish();

    QTcpSocket *m_connection;
    std::function<QByteArray(const QByteArray &)> m_filter;
    QByteArray m_in;
    QByteArray m_last;
    bool m_answerDue = false;
    bool m_ending = false;
    bool m_sealed = false;
};

} // namespace lockhost

#endif
