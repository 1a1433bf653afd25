#include "lockhost_run.h"
#include "web/lockhost_page.h"

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>
#include <vector>

// lockhost --http as a client meets it: who may start it, which requests it answers and how, and its WebSocket.
class tst_lockhost_http : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void refusedStart_data();
    void refusedStart();
    void portInUse();
    void answers_data();
    void answers();
    void token();
    void writes();
    void webSocket_data();
    void webSocket();
    void webSocketWithToken_data();
    void webSocketWithToken();
    void oversizedMessage();
    void closeAsked();
    void upgradesGiveBack();
    void oneClientsShare();
    void wildcardHost_data();
    void wildcardHost();
    void noDescriptor();
    void clientFrames_data();
    void clientFrames();

private:
    QString tokenFile(QFile::Permissions permissions, const QByteArray &content = kToken);

    static constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
    QTemporaryDir m_dir;
    QStringList m_installation;
};

namespace {

QByteArray get(const QByteArray &path, const QByteArray &host, const QByteArray &extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra;
}

QByteArray post(const QByteArray &path, const QByteArray &host, const QByteArray &body, const QByteArray &extra = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra;
}

QByteArray header(const QByteArray &answer, const QByteArray &name)
{
    for (const QByteArray &line : answer.left(answer.indexOf("\r\n\r\n")).split('\n'))
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    return QByteArray();
}

// A client's frame: FIN, @p opcode, masked with @p mask unless it is empty.
QByteArray clientFrame(const QByteArray &payload, const QByteArray &mask, quint8 opcode = 0x1)
{
    QByteArray frame(1, char(0x80 | opcode));
    const char maskBit = mask.isEmpty() ? 0 : char(0x80);
    if (payload.size() < 126) {
        frame += char(maskBit | char(payload.size()));
    } else {
        frame += char(maskBit | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    }
    frame += mask;
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += mask.isEmpty() ? payload.at(i) : char(payload.at(i) ^ mask.at(i % 4));
    return frame;
}

struct server_frame_t
{
    int opcode = -1;
    QByteArray payload;
};

// The next frame the server sends, or opcode -1 once the connection ends without one.
server_frame_t nextFrame(QTcpSocket &socket, QByteArray &buffer)
{
    for (;;) {
        if (buffer.size() >= 2) {
            qsizetype header = 2;
            quint64 length = quint8(buffer.at(1)) & 0x7f;
            if (length == 126 || length == 127) {
                const int bytes = length == 126 ? 2 : 8;
                header += bytes;
                if (buffer.size() >= header) {
                    length = 0;
                    for (int i = 0; i < bytes; ++i)
                        length = (length << 8) | quint8(buffer.at(2 + i));
                }
            }
            if (buffer.size() >= header && quint64(buffer.size() - header) >= length) {
                server_frame_t frame{quint8(buffer.at(0)) & 0x0f, buffer.mid(header, qsizetype(length))};
                buffer.remove(0, header + qsizetype(length));
                return frame;
            }
        }
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            return {};
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return {};
        buffer += socket.readAll();
    }
}

} // namespace

void tst_lockhost_http::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_installation = {QStringLiteral("--installation"), QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json")};
}

QString tst_lockhost_http::tokenFile(QFile::Permissions permissions, const QByteArray &content)
{
    const QString path = m_dir.filePath(QStringLiteral("token-%1").arg(int(permissions)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(content + '\n');
    file.close();
    file.setPermissions(permissions);
    return path;
}

void tst_lockhost_http::refusedStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner;
    QTest::newRow("any address without a token")
        << QStringList{QStringLiteral("--http"), QStringLiteral("0.0.0.0:0")}
        << QByteArray("lockhost: --http 0.0.0.0:0 is not a loopback address: it needs --http-token FILE; try "
                      "'lockhost --help'");
    QTest::newRow("writes without a token")
        << QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--http-allow-writes")}
        << QByteArray("lockhost: --http-allow-writes needs --http-token FILE; try 'lockhost --help'");
    const QString open = tokenFile(own | QFile::ReadOther);
    QTest::newRow("a token file others may read")
        << QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--http-token"), open}
        << QByteArray("lockhost: --http-token " + open.toUtf8()
                      + ": the file must be readable by its owner only (chmod 600)");
    const QString shortToken = m_dir.filePath(QStringLiteral("short"));
    QFile file(shortToken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("short\n");
    file.close();
    file.setPermissions(own);
    QTest::newRow("a short token")
        << QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--http-token"),
                       shortToken}
        << QByteArray("lockhost: --http-token " + shortToken.toUtf8()
                      + ": the token must be one line of at least 32 printable characters without blanks");
    for (const char *command : {"check", "graph"})
        QTest::addRow("%s refuses --http", command)
            << QStringList{QLatin1String(command), QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}
            << QByteArray("lockhost: ") + command + ": takes no --http; try 'lockhost --help'";
}

void tst_lockhost_http::refusedStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    const lockhost_run_t run = lockhost_run_t::run(m_installation + arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errLines().contains(message), run.err.constData());
}

void tst_lockhost_http::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const lockhost_run_t run = lockhost_run_t::run(
        m_installation
        + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.err.contains("lockhost: --http 127.0.0.1:"), run.err.constData());
}

void tst_lockhost_http::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // HOST stands for the bound address and port.
    QTest::newRow("the page") << get("/", "HOST") << 200;
    QTest::newRow("its script") << get("/app.js", "HOST") << 200;
    QTest::newRow("the state") << get("/api/state", "HOST") << 200;
    QTest::newRow("localhost names loopback") << get("/", "localhost:PORT") << 200;
    QTest::newRow("a foreign Host") << get("/", "evil.example:PORT") << 421;
    QTest::newRow("another port") << get("/", "127.0.0.1:1") << 421;
    QTest::newRow("no Host") << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n") << 421;
    QTest::newRow("an absolute target naming the page")
        << QByteArray("GET http://HOST/app.js HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n") << 200;
    QTest::newRow("an absolute target naming a foreign host")
        << QByteArray("GET http://evil.example/app.js HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n") << 421;
    for (const char *path : {"/..", "/../etc/passwd", "/%2e%2e/", "/%2E%2E/app.js", "//", "//app.js", "/app.js/",
                             "/:/lockhost/web/app.js", "/lockhost/web/app.js", "/index.html", "/app.js?x=1",
                             "/api/state/", "/api/./state", "/qt/etc/qt.conf", "/ws/x"})
        QTest::addRow("404 for %s", path) << get(path, "HOST") << 404;
    QTest::newRow("a write as a GET") << get("/api/set", "HOST") << 404;
    QTest::newRow("a write without --http-allow-writes")
        << post("/api/set", "HOST", "{}", "X-Lockhost-Write: 1\r\n") + "\r\n{}" << 403;
    QTest::newRow("a body over 4 KiB") << post("/api/explain", "HOST", QByteArray(4097, 'x')) + "\r\n"
            + QByteArray(4097, 'x') << 413;
    QTest::newRow("a chunked body") << QByteArray("POST /api/explain HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: "
                                                  "chunked\r\n\r\n1\r\nx\r\n0\r\n")
                                    << 413;
}

void tst_lockhost_http::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    const QByteArray head = request.replace("HOST", page.host()).replace("PORT", QByteArray::number(page.url().port()));
    const qsizetype split = head.indexOf("\r\n\r\n");
    const QByteArray answer = split < 0
        ? lockhost_page_t::request(page.url(), head)
        : lockhost_page_t::request(page.url(), head.left(split + 2), head.mid(split + 4));
    QCOMPARE(lockhost_page_t::status(answer), status);
    // A request refused before it reached the server gets a bare status.
    if (status != 413 && !request.startsWith("GET http://evil")) {
        QCOMPARE(header(answer, "Content-Security-Policy"), QByteArray("default-src 'self'"));
        QCOMPARE(header(answer, "X-Content-Type-Options"), QByteArray("nosniff"));
    }
}

void tst_lockhost_http::token()
{
    const QString file = tokenFile(QFile::ReadOwner | QFile::WriteOwner);
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation
                        + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                                      QStringLiteral("--http-token"), file}),
             page.err().constData());
    const QByteArray host = page.host();
    // The page itself loads, so that it can ask for the token.
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/", host))), 200);
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/api/state", host))), 401);
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(
                 page.url(), get("/api/state", host, "Authorization: Bearer 0123456789abcdef0123456789abcdeX\r\n"))),
             401);
    for (const char *scheme : {"Bearer", "bearer", "BEARER"})
        QCOMPARE(
            lockhost_page_t::status(lockhost_page_t::request(
                page.url(), get("/api/state", host, "Authorization: " + QByteArray(scheme) + ' ' + kToken + "\r\n"))),
            200);
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(page.url(), post("/login", host, "wrong"), "wrong")),
             401);
    const QByteArray login = lockhost_page_t::request(page.url(), post("/login", host, kToken), kToken);
    QCOMPARE(lockhost_page_t::status(login), 204);
    const QByteArray cookie = header(login, "Set-Cookie");
    QVERIFY2(cookie.startsWith("lockhost_session=") && cookie.endsWith("; HttpOnly; SameSite=Strict; Path=/"),
             cookie.constData());
    QVERIFY(!cookie.contains(kToken));
    const QByteArray session = cookie.left(cookie.indexOf(';'));
    QCOMPARE(lockhost_page_t::status(
                 lockhost_page_t::request(page.url(), get("/api/state", host, "Cookie: " + session + "\r\n"))),
             200);
    QCOMPARE(page.stop(), 0);
    QVERIFY(!page.err().contains(kToken));
    QVERIFY(!page.out().contains(kToken));
}

void tst_lockhost_http::writes()
{
    const QString file = tokenFile(QFile::ReadOwner | QFile::WriteOwner);
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation
                        + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                                      QStringLiteral("--http-token"), file, QStringLiteral("--http-allow-writes")}),
             page.err().constData());
    const QByteArray bearer = QByteArray("Authorization: Bearer ") + kToken + "\r\n";
    const QByteArray set = R"({"item":"wind_alarm","value":"1"})";
    // Without the custom header a form on another site could post it.
    QCOMPARE(
        lockhost_page_t::status(lockhost_page_t::request(page.url(), post("/api/set", page.host(), set, bearer), set)),
        403);
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(
                 page.url(), post("/api/set", page.host(), set, bearer + "X-Lockhost-Write: 1\r\n"), set)),
             204);
    const QByteArray notLocker = R"({"item":"blind_living_move","value":"0"})";
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(
                 page.url(), post("/api/set", page.host(), notLocker, bearer + "X-Lockhost-Write: 1\r\n"), notLocker)),
             422);
    // The engine ran the wind alarm's lock, as after a script's set.
    QTRY_VERIFY_WITH_TIMEOUT(page.out().contains(R"("locker":"wind_alarm","item":"blind_kitchen_move","value":"1")"),
                             10000);
    QTRY_VERIFY2_WITH_TIMEOUT(page.err().contains("WARNING [lockhost] Web client 127.0.0.1 set wind_alarm to 1"),
                              page.err().constData(), 10000);
}

void tst_lockhost_http::webSocket_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("opens");

    QTest::newRow("the page's origin") << QByteArray("http://ORIGIN") << QByteArray("/ws") << true;
    QTest::newRow("a foreign origin") << QByteArray("http://evil.example") << QByteArray("/ws") << false;
    QTest::newRow("no origin") << QByteArray() << QByteArray("/ws") << false;
    QTest::newRow("another path") << QByteArray("http://ORIGIN") << QByteArray("/other") << false;
}

void tst_lockhost_http::webSocket()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, path);
    QFETCH(bool, opens);

    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    QNetworkRequest request(QUrl(QStringLiteral("ws://") + QString::fromLatin1(page.host() + path)));
    if (!origin.isEmpty())
        request.setRawHeader("Origin", origin.replace("ORIGIN", page.host()));
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    socket.open(request);
    if (opens) {
        QVERIFY(messages.wait(10000));
        QCOMPARE(QJsonDocument::fromJson(messages.first().first().toString().toUtf8())
                     .object()
                     .value(QLatin1String("type"))
                     .toString(),
                 QStringLiteral("snapshot"));
        return;
    }
    QVERIFY(closed.wait(10000));
    QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    QCOMPARE(messages.size(), 0);
}

void tst_lockhost_http::webSocketWithToken_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("opens");

    const QByteArray bearer = QByteArray("Bearer ") + kToken;
    QTest::newRow("a script: no origin, the token") << QByteArray() << bearer << true;
    QTest::newRow("a script: no origin, bearer in lower case")
        << QByteArray() << "bearer " + QByteArray(kToken) << true;
    QTest::newRow("no origin, a wrong token") << QByteArray() << QByteArray("Bearer ") + QByteArray(32, 'x') << false;
    QTest::newRow("no origin, no token") << QByteArray() << QByteArray() << false;
    QTest::newRow("the page's origin, the token") << QByteArray("http://ORIGIN") << bearer << true;
    QTest::newRow("a foreign origin, the token") << QByteArray("http://evil.example") << bearer << false;
    QTest::newRow("the page's origin, no token") << QByteArray("http://ORIGIN") << QByteArray() << false;
}

void tst_lockhost_http::webSocketWithToken()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, authorization);
    QFETCH(bool, opens);

    lockhost_page_t page;
    QVERIFY2(page.start(m_installation
                        + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                                      QStringLiteral("--http-token"), tokenFile(QFile::ReadOwner | QFile::WriteOwner)}),
             page.err().constData());
    QNetworkRequest request(QUrl(QStringLiteral("ws://") + QString::fromLatin1(page.host()) + QStringLiteral("/ws")));
    if (!origin.isEmpty())
        request.setRawHeader("Origin", origin.replace("ORIGIN", page.host()));
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    socket.open(request);
    if (opens) {
        QVERIFY(messages.wait(10000));
        return;
    }
    QVERIFY(closed.wait(10000));
    QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    QCOMPARE(messages.size(), 0);
}

void tst_lockhost_http::oversizedMessage()
{
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    QNetworkRequest request(QUrl(QStringLiteral("ws://") + QString::fromLatin1(page.host()) + QStringLiteral("/ws")));
    request.setRawHeader("Origin", "http://" + page.host());
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    socket.open(request);
    QVERIFY(messages.wait(10000));
    socket.sendTextMessage(QString(5000, QLatin1Char('x')));
    QVERIFY(closed.wait(10000));
    QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QCOMPARE(page.stop(), 0);
}

void tst_lockhost_http::closeAsked()
{
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    QTcpSocket socket;
    socket.connectToHost(page.url().host(), quint16(page.url().port()));
    QVERIFY(socket.waitForConnected(10000));
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    socket.write(get("/app.js", page.host()) + "\r\n");
    // Closed after the whole answer, which is all that comes: no late 408.
    QVERIFY(closed.wait(10000));
    const QByteArray answer = socket.readAll();
    QCOMPARE(lockhost_page_t::status(answer), 200);
    QCOMPARE(answer.count("HTTP/1.1"), 1);
}

void tst_lockhost_http::upgradesGiveBack()
{
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    const QByteArray origin = "http://" + page.host();
    const QByteArray handshake = "GET /ws HTTP/1.1\r\nHost: " + page.host()
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Accepted, refused and malformed upgrades, more than the page's connections, one after the other.
    const QList<QByteArray> kinds{handshake + "Origin: " + origin + "\r\n",
                                  handshake + "Origin: http://evil.example\r\n",
                                  "GET /ws HTTP/1.1\r\nHost: " + page.host() + "\r\nUpgrade: websocket\r\n"};
    for (int i = 0; i < 40; ++i) {
        QTcpSocket socket;
        socket.connectToHost(page.url().host(), quint16(page.url().port()));
        QVERIFY(socket.waitForConnected(10000));
        socket.write(kinds.at(i % kinds.size()) + "\r\n");
        // The malformed one may get no answer: its client gives up.
        socket.waitForReadyRead(i % kinds.size() == 2 ? 200 : 10000);
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            QVERIFY(socket.waitForDisconnected(10000));
    }
    // A page load after them: its requests and its WebSocket.
    QTRY_COMPARE_WITH_TIMEOUT(
        lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/api/state", page.host()))), 200, 10000);
    QNetworkRequest request(QUrl(QStringLiteral("ws://") + QString::fromLatin1(page.host()) + QStringLiteral("/ws")));
    request.setRawHeader("Origin", origin);
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    socket.open(request);
    QVERIFY(messages.wait(10000));
}

void tst_lockhost_http::oneClientsShare()
{
    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    // Slow connections from one client: they never finish their header.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0);
        slow.back()->connectToHost(page.url().host(), quint16(page.url().port()));
        QVERIFY(slow.back()->waitForConnected(10000));
        slow.back()->write("GET / HTTP/1.1\r\n");
        slow.back()->flush();
    }
    // The page still answers another client.
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/api/state", page.host()))), 200);
    // The first client has its share and no more: the rest was closed at once.
    const auto open = [&slow] {
        int count = 0;
        for (const std::unique_ptr<QTcpSocket> &socket : slow) {
            socket->waitForReadyRead(0);
            count += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(open() <= 8, 10000);
}

void tst_lockhost_http::wildcardHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");

    QTest::newRow("a loopback address") << QByteArray("127.0.0.1:PORT") << 200;
    QTest::newRow("localhost") << QByteArray("localhost:PORT") << 200;
    QTest::newRow("a --http-host name") << QByteArray("Lockhost.Example:PORT") << 200;
    QTest::newRow("the second --http-host name") << QByteArray("panel.example:PORT") << 200;
    QTest::newRow("a foreign name") << QByteArray("evil.example:PORT") << 421;
    QTest::newRow("an address of no interface") << QByteArray("203.0.113.7:PORT") << 421;
    QTest::newRow("another port") << QByteArray("127.0.0.1:1") << 421;
}

void tst_lockhost_http::wildcardHost()
{
    QFETCH(QByteArray, host);
    QFETCH(int, status);

    lockhost_page_t page;
    QVERIFY2(page.start(m_installation
                        + QStringList{QStringLiteral("--http"), QStringLiteral("0.0.0.0:0"),
                                      QStringLiteral("--http-token"), tokenFile(QFile::ReadOwner | QFile::WriteOwner),
                                      QStringLiteral("--http-host"), QStringLiteral("lockhost.example"),
                                      QStringLiteral("--http-host"), QStringLiteral("panel.example")}),
             page.err().constData());
    QUrl url = page.url();
    url.setHost(QStringLiteral("127.0.0.1"));
    host.replace("PORT", QByteArray::number(url.port()));
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(url, get("/app.js", host))), status);
}

void tst_lockhost_http::noDescriptor()
{
#ifdef LOCK_TEST_UBSAN
    QSKIP("UndefinedBehaviorSanitizer needs a free descriptor for its own checks: a false report ends lockhost");
#endif
    lockhost_page_t page;
    page.setFileLimit(32);
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    // Idle connections from several clients, more than lockhost has descriptors for.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / 8)), 0);
        idle.back()->connectToHost(page.url().host(), quint16(page.url().port()));
        QVERIFY(idle.back()->waitForConnected(10000));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(page.err().contains("[lockhost] Page: no file descriptor free, new connections wait"),
                              page.err().constData(), 10000);
    idle.clear();
    // Answered once descriptors are free again.
    QTRY_COMPARE_WITH_TIMEOUT(
        lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/api/state", page.host()))), 200, 10000);
    QVERIFY(page.running());
    QCOMPARE(page.stop(), 0);
    QVERIFY2(page.err().contains("[lockhost] Page: accepting connections again"), page.err().constData());
    // Once per stretch without descriptors, not once per try; each stretch ended.
    QCOMPARE(page.err().count("no file descriptor free"), page.err().count("accepting connections again"));
}

void tst_lockhost_http::clientFrames_data()
{
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<bool>("withHandshake");
    // 0: answered, the connection stays.
    QTest::addColumn<int>("closeCode");

    const QByteArray probe = R"({"type":"probe"})";
    const QByteArray mask("\x11\x22\x33\x44", 4);
    // Masked so that the payload on the wire starts as an unmasked header would.
    QByteArray lookalike = mask;
    lookalike[0] = char(probe.at(0) ^ 0x81);
    lookalike[1] = char(probe.at(1) ^ 0x05);
    const QByteArray padded = R"({"type":"probe","pad":")" + QByteArray(300, 'x') + R"("})";
    QTest::newRow("a masked message") << clientFrame(probe, mask) << false << 0;
    QTest::newRow("a masked message after a masked ping")
        << clientFrame("ping", mask, 0x9) + clientFrame(probe, mask) << false << 0;
    QTest::newRow("a masked message whose bytes look like an unmasked header")
        << clientFrame(probe, lookalike) << false << 0;
    QTest::newRow("a masked message of 16-bit length") << clientFrame(padded, mask) << false << 0;
    QTest::newRow("an unmasked message") << clientFrame(probe, {}) << false << 1002;
    QTest::newRow("an unmasked ping") << clientFrame("ping", {}, 0x9) << false << 1002;
    QTest::newRow("an unmasked message behind a long masked one")
        << clientFrame(padded, mask) + clientFrame(probe, {}) << false << 1002;
    QTest::newRow("an unmasked message in the handshake's own write") << clientFrame(probe, {}) << true << 1002;
}

void tst_lockhost_http::clientFrames()
{
    QFETCH(QByteArray, frames);
    QFETCH(bool, withHandshake);
    QFETCH(int, closeCode);

    lockhost_page_t page;
    QVERIFY2(page.start(m_installation + QStringList{QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}),
             page.err().constData());
    QTcpSocket socket;
    socket.connectToHost(page.url().host(), quint16(page.url().port()));
    QVERIFY(socket.waitForConnected(10000));
    const QByteArray handshake = "GET /ws HTTP/1.1\r\nHost: " + page.host() + "\r\nOrigin: http://" + page.host()
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    socket.write(withHandshake ? handshake + frames : handshake);
    QByteArray buffer;
    while (!buffer.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        buffer += socket.readAll();
    QVERIFY2(buffer.startsWith("HTTP/1.1 101"), buffer.constData());
    buffer.remove(0, buffer.indexOf("\r\n\r\n") + 4);
    if (!withHandshake) {
        const server_frame_t snapshot = nextFrame(socket, buffer);
        QCOMPARE(snapshot.opcode, 0x1);
        QVERIFY(snapshot.payload.contains(R"("type":"snapshot")"));
        socket.write(frames);
    }
    server_frame_t frame;
    do {
        frame = nextFrame(socket, buffer);
        // Updates and pongs may come between.
    } while (frame.opcode == 0xa || (frame.opcode == 0x1 && !frame.payload.contains(R"("type":"probe")")));
    if (closeCode == 0) {
        QCOMPARE(frame.opcode, 0x1);
        QVERIFY2(frame.payload.contains(R"("error":"unknown message")"), frame.payload.constData());
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    } else {
        QCOMPARE(frame.opcode, 0x8);
        QVERIFY(frame.payload.size() >= 2);
        QCOMPARE((quint8(frame.payload.at(0)) << 8) | quint8(frame.payload.at(1)), closeCode);
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10000));
        QTRY_VERIFY2_WITH_TIMEOUT(page.err().contains("closed: unmasked frame"), page.err().constData(), 10000);
    }
    // lockhost keeps serving others.
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(page.url(), get("/api/state", page.host()))), 200);
    QVERIFY(page.running());
    QCOMPARE(page.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_lockhost_http)
#include "tst_lockhost_http.moc"
