#include "web/page_socket_t.h"

#include <QTimer>

#include <cstring>

namespace lockhost {

namespace {

constexpr int kAnswerWait = 10000;

} // namespace

page_socket_t::page_socket_t(QTcpSocket *connection, std::function<QByteArray(const QByteArray &)> filter,
                             QObject *parent)
    : QTcpSocket(parent)
    , m_connection(connection)
    , m_filter(std::move(filter))
{
    connection->setParent(this);
    setPeerAddress(connection->peerAddress());
    setPeerPort(connection->peerPort());
    setLocalAddress(connection->localAddress());
    setLocalPort(connection->localPort());
    setSocketState(QAbstractSocket::ConnectedState);
    // Unbuffered: every byte read comes through readData() from m_in, none is kept twice.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    connect(connection, &QTcpSocket::readyRead, this, &page_socket_t::onReadyRead);
    connect(connection, &QTcpSocket::bytesWritten, this, &page_socket_t::bytesWritten);
    connect(connection, &QTcpSocket::disconnected, this, &page_socket_t::onDisconnected);
    connect(connection, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        setSocketError(error);
        setErrorString(m_connection->errorString());
        Q_EMIT errorOccurred(error);
    });
}

void page_socket_t::onReadyRead()
{
    const QByteArray passed = m_filter(m_connection->readAll());
    if (passed.isEmpty())
        return;
    m_in += passed;
    Q_EMIT readyRead();
}

void page_socket_t::onDisconnected()
{
    if (state() != QAbstractSocket::UnconnectedState)
        QTcpSocket::disconnectFromHost();
}

qint64 page_socket_t::bytesAvailable() const { return QIODevice::bytesAvailable() + m_in.size(); }

qint64 page_socket_t::bytesToWrite() const { return m_connection->bytesToWrite(); }

bool page_socket_t::canReadLine() const { return QIODevice::canReadLine() || m_in.contains('\n'); }

bool page_socket_t::atEnd() const { return bytesAvailable() == 0; }

qint64 page_socket_t::readData(char *data, qint64 maxSize)
{
    const qint64 size = qMin<qint64>(maxSize, m_in.size());
    if (size <= 0)
        return state() == QAbstractSocket::ConnectedState ? 0 : -1;
    std::memcpy(data, m_in.constData(), size_t(size));
    m_in.remove(0, qsizetype(size));
    return size;
}

qint64 page_socket_t::readLineData(char *data, qint64 maxSize)
{
    const qsizetype end = m_in.indexOf('\n');
    const qint64 size = qMin<qint64>(maxSize, end < 0 ? m_in.size() : end + 1);
    return readData(data, size);
}

qint64 page_socket_t::writeData(const char *data, qint64 size)
{
    if (m_sealed || m_connection->state() != QAbstractSocket::ConnectedState)
        return -1;
    const qint64 written = m_connection->write(data, size);
    if (m_answerDue) {
        m_answerDue = false;
        // After the rest of the answer, which its writer may give in several pieces.
        if (m_ending)
            QTimer::singleShot(0, this, &page_socket_t::finish);
    }
    return written;
}

void page_socket_t::endWith(const QByteArray &last)
{
    if (m_ending)
        return;
    m_ending = true;
    m_last = last;
    if (!m_answerDue) {
        finish();
        return;
    }
    // Should the answer never come, the connection ends all the same, late enough for a loaded machine's answer.
    QTimer::singleShot(kAnswerWait, this, &page_socket_t::finish);
}

void page_socket_t::finish()
{
    if (m_sealed)
        return;
    m_sealed = true;
    m_in.clear();
    m_connection->write(m_last);
    m_connection->disconnectFromHost();
}

bool page_socket_t::waitForBytesWritten(int msecs) { return m_connection->waitForBytesWritten(msecs); }

void page_socket_t::disconnectFromHost()
{
    if (m_connection->state() == QAbstractSocket::UnconnectedState) {
        onDisconnected();
        return;
    }
    // The rest follows the connection's own disconnected().
    m_connection->disconnectFromHost();
}

void page_socket_t::close()
{
    QIODevice::close();
    m_in.clear();
    disconnectFromHost();
}

} // namespace lockhost
