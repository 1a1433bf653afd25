#include "web/http_listener_t.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <QDir>

#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using lockhost::http_listener_t;

// The page's listening socket: the limits it sets before any server reads a byte.
class tst_http_listener_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refused_data();
    void refused();
    void closeAsked();
    void connectionLimit();
    void perAddress();
    void noDescriptor_data();
    void noDescriptor();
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

// A client from @p from (a loopback address other than the listener's is another client), connected or not.
std::unique_ptr<QTcpSocket> connectFrom(const char *from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(QLatin1String(from)), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->waitForConnected(5000);
    return socket;
}

// The listener takes its connections at once, as the page's server does.
void takeAtOnce(http_listener_t &listener)
{
    QObject::connect(&listener, &QTcpServer::newConnection, &listener, [&listener] {
        while (listener.hasPendingConnections())
            listener.nextPendingConnection();
    });
}

// True when the listener closed @p socket without a word.
bool closedAtOnce(QTcpSocket &socket)
{
    if (socket.state() == QAbstractSocket::ConnectedState) {
        QSignalSpy closed(&socket, &QTcpSocket::disconnected);
        if (!closed.wait(5000))
            return false;
    }
    return socket.readAll().isEmpty();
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
    QTest::newRow("an absolute target naming another host")
        << QByteArray("GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n") << QByteArray("421");
    QTest::newRow("an absolute target naming another port")
        << QByteArray("GET http://127.0.0.1:81/ HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n") << QByteArray("421");
    QTest::newRow("an absolute target with user information")
        << QByteArray("GET http://127.0.0.1:80@evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n")
        << QByteArray("421");
    QTest::newRow("an absolute target of another scheme")
        << QByteArray("GET https://127.0.0.1:80/ HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n") << QByteArray("421");
    QTest::newRow("an absolute WebSocket target naming another host")
        << QByteArray("GET http://evil.example/ws HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUpgrade: websocket\r\n\r\n")
        << QByteArray("421");
}

void tst_http_listener_t::refused()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, status);

    http_listener_t listener;
    listener.setHeaderTimeout(200);
    listener.setHostCheck([](const QByteArray &host) { return host == "127.0.0.1:80"; });
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    const QByteArray answer = answerTo(listener, sent);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.constData());
    QVERIFY(answer.contains("Connection: close"));
}

void tst_http_listener_t::closeAsked()
{
    http_listener_t listener;
    listener.setHeaderTimeout(200);
    listener.setHostCheck([](const QByteArray &host) { return host == "127.0.0.1:80"; });
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    // The answer closes such a connection: the time for a next request does not run.
    QCOMPARE(answerTo(listener, "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", 2000),
             QByteArray());
    // An absolute target naming this server is handed on, as the origin form is.
    QCOMPARE(answerTo(listener, "GET http://127.0.0.1:80/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000),
             QByteArray());
}

void tst_http_listener_t::connectionLimit()
{
    http_listener_t listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    takeAtOnce(listener);
    const char *clients[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    static_assert(std::size(clients) * http_listener_t::kMaxPerAddress == http_listener_t::kMaxConnections);
    // Twice: the first round's connections, closed, count no more.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (const char *client : clients)
            for (int i = 0; i < http_listener_t::kMaxPerAddress; ++i) {
                open.push_back(connectFrom(client, listener.serverPort()));
                QCOMPARE(open.back()->state(), QAbstractSocket::ConnectedState);
            }
        QTRY_COMPARE(listener.connections(), http_listener_t::kMaxConnections);
        const std::unique_ptr<QTcpSocket> extra = connectFrom("127.0.0.5", listener.serverPort());
        QVERIFY(closedAtOnce(*extra));
        for (const std::unique_ptr<QTcpSocket> &socket : open)
            socket->disconnectFromHost();
        QTRY_COMPARE(listener.connections(), 0);
    }
}

void tst_http_listener_t::perAddress()
{
    http_listener_t listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    takeAtOnce(listener);
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < http_listener_t::kMaxPerAddress; ++i)
        open.push_back(connectFrom("127.0.0.1", listener.serverPort()));
    QTRY_COMPARE(listener.connectionsFrom(QHostAddress::LocalHost), http_listener_t::kMaxPerAddress);
    for (int i = 0; i < 3; ++i) {
        const std::unique_ptr<QTcpSocket> more = connectFrom("127.0.0.1", listener.serverPort());
        QVERIFY(closedAtOnce(*more));
    }
    // Another client still gets in, and so does the first once one of its connections closed.
    const std::unique_ptr<QTcpSocket> other = connectFrom("127.0.0.2", listener.serverPort());
    QTRY_COMPARE(listener.connectionsFrom(QHostAddress(QStringLiteral("127.0.0.2"))), 1);
    QCOMPARE(other->state(), QAbstractSocket::ConnectedState);
    open.front()->disconnectFromHost();
    QTRY_COMPARE(listener.connectionsFrom(QHostAddress::LocalHost), http_listener_t::kMaxPerAddress - 1);
    open.push_back(connectFrom("127.0.0.1", listener.serverPort()));
    QTRY_COMPARE(listener.connectionsFrom(QHostAddress::LocalHost), http_listener_t::kMaxPerAddress);
}

void tst_http_listener_t::noDescriptor_data()
{
    QTest::addColumn<bool>("byClose");

    QTest::newRow("a connection of its own closes") << true;
    QTest::newRow("another descriptor frees") << false;
}

void tst_http_listener_t::noDescriptor()
{
    QFETCH(bool, byClose);

    http_listener_t listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    // Until the test says so, only the close of a connection frees accepting.
    listener.setAcceptRetry(3600 * 1000);
    takeAtOnce(listener);
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Every descriptor the test takes, freed and the limit restored however it ends.
    struct restore_t
    {
        rlimit limit;
        std::vector<int> taken;
        ~restore_t()
        {
            for (const int descriptor : taken)
                ::close(descriptor);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } restore{before, {}};
    rlimit low = before;
    low.rlim_cur =
        rlim_t(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()) + 16;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::unique_ptr<QTcpSocket> first = connectFrom("127.0.0.1", listener.serverPort());
    QTRY_COMPARE(listener.connections(), 1);
    // Connected in the kernel's queue, before the listener sees it.
    const std::unique_ptr<QTcpSocket> waiting = connectFrom("127.0.0.1", listener.serverPort());
    QCOMPARE(waiting->state(), QAbstractSocket::ConnectedState);
    for (int descriptor = ::dup(0); descriptor >= 0; descriptor = ::dup(0))
        restore.taken.push_back(descriptor);
    QTRY_VERIFY(listener.starved());
    QCOMPARE(listener.starvations(), 1);
    // Paused, it does not try again and again.
    QTest::qWait(500);
    QCOMPARE(listener.failedAccepts(), 1);
    QCOMPARE(listener.connections(), 1);
    // Two free: the accepted end and one for the socket notifier's use.
    for (int i = 0; i < 2; ++i) {
        ::close(restore.taken.back());
        restore.taken.pop_back();
    }
    if (byClose)
        first->disconnectFromHost();
    else
        listener.setAcceptRetry(100);
    QTRY_VERIFY(!listener.starved());
    QTRY_COMPARE(listener.connectionsFrom(QHostAddress::LocalHost), byClose ? 1 : 2);
    QCOMPARE(waiting->state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_http_listener_t)
#include "tst_http_listener_t.moc"
