#include "web/http_listener_t.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using lockhost::http_listener_t;

// The page's listening socket: the limits it sets before any server reads a byte.
class tst_http_listener_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refused_data();
    void refused();
    void connectionLimit();
};

namespace {

// What the listener answered before it closed the connection; empty when it kept it open.
QByteArray answerTo(http_listener_t &listener, const QByteArray &sent, int wait = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(sent);
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    closed.wait(wait);
    return answer;
}

} // namespace

void tst_http_listener_t::refused_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("a header that never ends") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << QByteArray("408");
    QTest::newRow("a body that never comes")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc") << QByteArray("408");
    QTest::newRow("a body over 4 KiB") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n")
                                       << QByteArray("413");
    QTest::newRow("a length that is no number")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n") << QByteArray("413");
    QTest::newRow("a chunked body") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                    << QByteArray("413");
    QTest::newRow("a header over 16 KiB") << "GET / HTTP/1.1\r\nX: " + QByteArray(17000, 'a') << QByteArray("431");
    QTest::newRow("the second request's body over 4 KiB")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokPOST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n")
        << QByteArray("413");
}

void tst_http_listener_t::refused()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, status);

    http_listener_t listener;
    listener.setHeaderTimeout(200);
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    const QByteArray answer = answerTo(listener, sent);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.constData());
    QVERIFY(answer.contains("Connection: close"));
}

void tst_http_listener_t::connectionLimit()
{
    http_listener_t listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    // Taken at once, as the page's server takes them.
    connect(&listener, &QTcpServer::newConnection, &listener, [&listener] {
        while (listener.hasPendingConnections())
            listener.nextPendingConnection();
    });
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < http_listener_t::kMaxConnections; ++i) {
        open.push_back(std::make_unique<QTcpSocket>());
        open.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(open.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(listener.connections(), http_listener_t::kMaxConnections);
    QTcpSocket extra;
    QSignalSpy closed(&extra, &QTcpSocket::disconnected);
    extra.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(closed.wait(5000));
}

QTEST_GUILESS_MAIN(tst_http_listener_t)
#include "tst_http_listener_t.moc"
