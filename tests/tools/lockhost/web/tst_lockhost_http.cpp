#include "lockhost_run.h"
#include "web/lockhost_page.h"

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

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
    void oversizedMessage();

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
    if (status != 413) {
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
    QCOMPARE(lockhost_page_t::status(lockhost_page_t::request(
                 page.url(), get("/api/state", host, QByteArray("Authorization: Bearer ") + kToken + "\r\n"))),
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

QTEST_GUILESS_MAIN(tst_lockhost_http)
#include "tst_lockhost_http.moc"
