#include "config_service_t.h"
#include "http_t.h"
#include "misbehaving_service.h"
#include "worker_thread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(QJsonValue)
Q_DECLARE_METATYPE(misbehaving_service::behaviour_t)

namespace {

// A QHttpServer on a thread of its own for answers the configuration service
// never gives: "/reply" answers what the test set, "/echo" returns what came.
class odd_server_t
{
public:
    odd_server_t()
    {
        worker.call([this] {
            server = new QHttpServer;
            server->route("/reply", [this](const QHttpServerRequest &) {
                // The handler runs for the server's thread while reply() is called from the
                // test's, so both sides take the lock around the four answer fields.
                const std::lock_guard<std::mutex> locker(mutex);
                QHttpServerResponse response(mimeType, body, QHttpServerResponder::StatusCode(status));
                if (!location.isEmpty())
                    response.setHeader("Location", location);
                return response;
            });
            // Hands the request back as JSON, so a test can compare what really went over the
            // wire. It uses no shared field and needs no lock.
            server->route("/echo", [](const QHttpServerRequest &request) {
                return QHttpServerResponse(
                    QJsonObject{{QStringLiteral("contentType"), QString::fromLatin1(request.value("Content-Type"))},
                                {QStringLiteral("body"), QString::fromUtf8(request.body())}});
            });
            // Port 0 lets the system pick a free port; the result is the chosen one, or 0 on
            // failure, which init() checks.
            port = server->listen(QHostAddress::LocalHost, 0);
        });
    }

    ~odd_server_t()
    {
        // A QObject has to be deleted on the thread it lives on, hence the call through the
        // worker.
        worker.call([this] { delete server; });
    }

    // Call it before the request it is meant for. All four fields change under one lock, so no
    // answer mixes old and new values, and leaving out newLocation drops the Location header of an
    // earlier call.
    void reply(int newStatus, const QByteArray &newMimeType, const QByteArray &newBody,
               const QByteArray &newLocation = QByteArray())
    {
        const std::lock_guard<std::mutex> locker(mutex);
        status = newStatus;
        mimeType = newMimeType;
        body = newBody;
        location = newLocation;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }

    quint16 port = 0;

private:
    // Serves from a thread of its own; the hand-overs are ones ThreadSanitizer can follow.
    worker_thread worker;
    QHttpServer *server = nullptr;
    std::mutex mutex;
    int status = 200;
    QByteArray mimeType = "application/json";
    QByteArray body = "{}";
    QByteArray location;
};

// Both the content init() writes for the service and the answer tests expect while nothing has
// been changed.
const QJsonObject configuration{
    {QStringLiteral("installation"), QJsonObject{{QStringLiteral("installation_id"), QStringLiteral("")}}},
    {QStringLiteral("static"),
     QJsonObject{{QStringLiteral("drdconf"), QJsonObject{{QStringLiteral("serial"), QStringLiteral("SN-1")}}}}}};

} // namespace

class tst_http_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void getAndPutRoundTrip();
    void putSendsJsonDocument_data();
    void putSendsJsonDocument();
    void bodyReadsAsJson_data();
    void bodyReadsAsJson();
    void statusDecidesError_data();
    void statusDecidesError();
    void redirectIsNotFollowed();
    void connectionRefused();
    void silentServerTimesOut();
    void boundedAnswers_data();
    void boundedAnswers();
    void lastResponseIsKept();
    void resolvesUnderBase_data();
    void resolvesUnderBase();
    void refusesPathsLeavingBase_data();
    void refusesPathsLeavingBase();
    void unusableBaseSendsNothing_data();
    void unusableBaseSendsNothing();
    void worksFromThreadWithoutEventLoop();

private:
    // Lives for the whole run and is removed with the test object; the file inside is rewritten
    // for each test.
    QTemporaryDir dir;
    std::unique_ptr<config_service_t> service;
    std::unique_ptr<odd_server_t> odd;
};

// When this check fails, Qt Test skips all the test functions instead of failing each in init().
void tst_http_t::initTestCase() { QVERIFY(dir.isValid()); }

// Qt Test calls this before every test function and again before every data row, so each row gets
// fresh servers and an unchanged document.
void tst_http_t::init()
{
    const QString file = dir.filePath(QStringLiteral("config.json"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(QJsonDocument(configuration).toJson());
    // Closing flushes the buffered JSON to disk before the service is given the file.
    out.close();
    service = std::make_unique<config_service_t>(file);
    QVERIFY2(service->start(), qPrintable(service->errorString()));
    odd = std::make_unique<odd_server_t>();
    QVERIFY(odd->port != 0);
}

void tst_http_t::cleanup()
{
    odd.reset();
    service.reset();
}

void tst_http_t::getAndPutRoundTrip()
{
    http_t http(service->url(), false, nullptr);

    const httpresponse_t first = http.get(QString());
    QCOMPARE(first.getError(), 0);
    QCOMPARE(first.getStatus(), 200);
    QVERIFY(first.getErrorString().isEmpty());
    QCOMPARE(first.getData().toObject(), configuration);

    const httpresponse_t put =
        http.put(QStringLiteral("installation/installation_id?runtriggers=true"), QJsonValue(QStringLiteral("id-42")));
    QVERIFY2(put.getError() == 0, qPrintable(put.getErrorString()));

    // Taken before the last GET, so the log holds exactly the first GET and the PUT.
    const QList<config_service_t::request_t> requests = service->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).method, QStringLiteral("GET"));
    QCOMPARE(requests.at(0).path, QStringLiteral("/"));
    QCOMPARE(requests.at(1).method, QStringLiteral("PUT"));
    QCOMPARE(requests.at(1).path, QStringLiteral("/installation/installation_id?runtriggers=true"));
    // The value travels as a JSON document, quotes included: id-42 becomes seven bytes.
    QCOMPARE(requests.at(1).body, QByteArray("\"id-42\""));

    const QJsonObject after = http.get(QString()).getData().toObject();
    QCOMPARE(after.value(QStringLiteral("installation")).toObject().value(QStringLiteral("installation_id")),
             QJsonValue(QStringLiteral("id-42")));
    // Writing one key must leave the neighbouring branch as it was.
    QCOMPARE(after.value(QStringLiteral("static")), configuration.value(QStringLiteral("static")));
}

// QJsonDocument holds an object or an array at its top level, so the string, number, boolean and
// null rows cover values it cannot carry on its own.
void tst_http_t::putSendsJsonDocument_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("body");
    QTest::newRow("string as quoted text") << QJsonValue(QStringLiteral("abc")) << "\"abc\"";
    QTest::newRow("string with quote and unicode") << QJsonValue(QStringLiteral("a\"ü")) << "\"a\\\"ü\"";
    QTest::newRow("integer") << QJsonValue(42) << "42";
    QTest::newRow("boolean") << QJsonValue(false) << "false";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "null";
    QTest::newRow("object") << QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}) << "{\"a\":1}";
    QTest::newRow("array") << QJsonValue(QJsonArray{1, QStringLiteral("x")}) << "[1,\"x\"]";
}

void tst_http_t::putSendsJsonDocument()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, body);
    http_t http(odd->url(), false, nullptr);
    const httpresponse_t response = http.put(QStringLiteral("echo"), value);
    QVERIFY2(response.getError() == 0, qPrintable(response.getErrorString()));
    const QJsonObject echo = response.getData().toObject();
    QCOMPARE(echo.value(QStringLiteral("contentType")).toString(), QStringLiteral("application/json"));
    QCOMPARE(echo.value(QStringLiteral("body")).toString(), body);
}

void tst_http_t::bodyReadsAsJson_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonValue>("data");
    QTest::newRow("object") << QByteArray("{\"a\":[1,2]}")
                            << QJsonValue(QJsonObject{{QStringLiteral("a"), QJsonArray{1, 2}}});
    QTest::newRow("array") << QByteArray(" [true, null] ") << QJsonValue(QJsonArray{true, QJsonValue()});
    QTest::newRow("string document") << QByteArray("\"abc\"") << QJsonValue(QStringLiteral("abc"));
    QTest::newRow("number document") << QByteArray("2.5\n") << QJsonValue(2.5);
    // Undefined stands for a body that is not exactly one JSON value. It differs from a JSON null,
    // which is a valid value, as inside the array above.
    QTest::newRow("plain text is no data") << QByteArray("hello") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("empty body is no data") << QByteArray() << QJsonValue(QJsonValue::Undefined);
    // Reading a scalar by putting brackets around the body would turn this into the valid array
    // [1,2]; the next row would likewise become [[1],[2]]. Both have to be rejected.
    QTest::newRow("two values are no data") << QByteArray("1,2") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("two arrays are no data") << QByteArray("[1],[2]") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("truncated object is no data") << QByteArray("{\"a\":") << QJsonValue(QJsonValue::Undefined);
}

void tst_http_t::bodyReadsAsJson()
{
    QFETCH(QByteArray, body);
    QFETCH(QJsonValue, data);
    // The type is deliberately not JSON: the data has to come from the body, whatever the header
    // says.
    odd->reply(200, "text/plain", body);
    http_t http(odd->url(), false, nullptr);
    const httpresponse_t response = http.get(QStringLiteral("reply"));
    QCOMPARE(response.getError(), 0);
    // The raw bytes stay available, blanks and line ends included, even when they do not parse.
    QCOMPARE(response.getBody(), body);
    QCOMPARE(response.getData(), data);
}

void tst_http_t::statusDecidesError_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("failed");
    QTest::newRow("200") << 200 << false;
    QTest::newRow("201") << 201 << false;
    // Last status below the boundary; the next row, 400, is the first to count as a failure.
    QTest::newRow("399 is not yet an error") << 399 << false;
    QTest::newRow("400") << 400 << true;
    QTest::newRow("404") << 404 << true;
    QTest::newRow("500") << 500 << true;
    QTest::newRow("503") << 503 << true;
}

void tst_http_t::statusDecidesError()
{
    QFETCH(int, status);
    QFETCH(bool, failed);
    odd->reply(status, "application/json", "{\"why\":\"because\"}");
    http_t http(odd->url(), false, nullptr);
    const httpresponse_t response = http.get(QStringLiteral("reply"));
    QCOMPARE(response.getStatus(), status);
    QCOMPARE(response.getError(), failed ? int(httpresponse_t::HttpStatusError) : 0);
    // Compares two booleans: the error text has to name the status on a failure and must not
    // contain it on a success.
    QCOMPARE(response.getErrorString().contains(QString::number(status)), failed);
    // The body is read on failures too, so a caller can still get at the reason the service gave.
    QCOMPARE(response.getData().toObject().value(QStringLiteral("why")).toString(), QStringLiteral("because"));
}

void tst_http_t::redirectIsNotFollowed()
{
    // Location points at the running configuration service, so following the redirect would leave
    // a request in its log.
    odd->reply(302, "text/plain", "", service->url().toUtf8());
    http_t http(odd->url(), false, nullptr);
    const httpresponse_t response = http.get(QStringLiteral("reply"));
    QCOMPARE(response.getStatus(), 302);
    QVERIFY(service->requests().isEmpty());
}

void tst_http_t::connectionRefused()
{
    quint16 port = 0;
    {
        // Borrows a free port from the system and gives it up at the end of the block, which
        // leaves a number without a listener for the request below.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    http_t http(QStringLiteral("http://127.0.0.1:%1/").arg(port), false, nullptr);
    const httpresponse_t response = http.get(QString());
    QCOMPARE(response.getError(), int(httpresponse_t::ConnectionRefused));
    // Status 0 means that no HTTP answer arrived; the error code then tells why.
    QCOMPARE(response.getStatus(), 0);
    QVERIFY(!response.getErrorString().isEmpty());
    QVERIFY(response.getData().isUndefined() || response.getData().isNull());
}

void tst_http_t::silentServerTimesOut()
{
    // Listens, so the kernel accepts the connection, but never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    http_t http(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()), false, nullptr);
    QCOMPARE(http.timeout(), http_t::defaultTimeout);
    http.setTimeout(300);

    QElapsedTimer clock;
    clock.start();
    const httpresponse_t response = http.get(QString());
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(response.getError(), int(httpresponse_t::Timeout));
    QVERIFY2(response.getErrorString().contains(QStringLiteral("300 ms")), qPrintable(response.getErrorString()));
    // The text names the 300 ms, so the set time-out ended it and not the default; not before it.
    QVERIFY2(elapsed >= 250, qPrintable(QString::number(elapsed)));
}

void tst_http_t::boundedAnswers_data()
{
    using behaviour_t = misbehaving_service::behaviour_t;
    QTest::addColumn<behaviour_t>("behaviour");
    QTest::addColumn<int>("timeLimit");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    // The limit of 20000 ms keeps time out of play, so size has to end it: 16 chunks of 65536
    // bytes fill the cap of 1048576 exactly, and the next one exceeds it.
    QTest::newRow("endless chunked body: too large")
        << misbehaving_service::endlessChunks() << 20000 << int(httpresponse_t::BodyTooLarge)
        << QStringLiteral(": the body is larger than 1048576 bytes");
    // One byte over the cap is announced but a single byte is sent. A client that waited for the
    // rest would report a closed connection instead.
    QTest::newRow("declared length too large: refused before the body")
        << misbehaving_service::declaredLength(1048577) << 20000 << int(httpresponse_t::BodyTooLarge)
        << QStringLiteral(": the body is larger than 1048576 bytes");
    // The cap is inclusive: 1048576 bytes still pass. Blanks are no JSON, but only the transfer is
    // judged here.
    QTest::newRow("body just at the cap")
        << misbehaving_service::body(QByteArray(1048576, ' ')) << 20000 << int(httpresponse_t::NoError) << QString();
    // All 100 bytes would take about 10 seconds; 600 ms end it after roughly six.
    QTest::newRow("a byte every 100 ms: the total limit ends it")
        << misbehaving_service::trickle(100) << 600 << int(httpresponse_t::TimeLimit)
        << QStringLiteral(": no complete answer within 600 ms");
    // Ten of the twenty announced bytes arrive before the close.
    QTest::newRow("closed before the body is complete")
        << misbehaving_service::closesEarly() << 20000 << int(httpresponse_t::ConnectionClosed)
        << QStringLiteral(": the service closed the connection before the answer was complete");
}

void tst_http_t::boundedAnswers()
{
    QFETCH(misbehaving_service::behaviour_t, behaviour);
    QFETCH(int, timeLimit);
    QFETCH(int, error);
    QFETCH(QString, reason);

    const misbehaving_service service(behaviour);
    QVERIFY(service.port != 0);
    http_t http(service.url(), false, nullptr);
    http.setMaxBodySize(1024 * 1024);
    http.setTimeLimit(timeLimit);
    // Longer than the trickle's pause: only the total limit can end it.
    http.setTimeout(1000);

    QElapsedTimer clock;
    clock.start();
    const httpresponse_t response = http.get(QString());
    QCOMPARE(response.getError(), error);
    QVERIFY2(response.getErrorString().endsWith(reason), qPrintable(response.getErrorString()));
    if (error == httpresponse_t::TimeLimit)
        QVERIFY2(clock.elapsed() >= timeLimit - 50, qPrintable(QString::number(clock.elapsed())));
    if (error != httpresponse_t::NoError)
        QVERIFY(response.getBody().size() <= 1024 * 1024);
}

void tst_http_t::lastResponseIsKept()
{
    http_t http(service->url(), false, nullptr);
    // Before any request, a new client reports no error.
    QCOMPARE(http.lastResponse().getError(), int(httpresponse_t::NoError));
    QCOMPARE(http.get(QStringLiteral("nothing/here")).getError(), int(httpresponse_t::HttpStatusError));
    QCOMPARE(http.lastResponse().getStatus(), 404);
    // This path is refused before anything is sent, yet it still replaces the 404 as the last
    // response.
    QCOMPARE(http.get(QStringLiteral("../up")).getError(), int(httpresponse_t::InvalidPath));
    QCOMPARE(http.lastResponse().getError(), int(httpresponse_t::InvalidPath));
    // A success has to clear the error left by the refused path.
    QCOMPARE(http.get(QString()).getError(), int(httpresponse_t::NoError));
    QCOMPARE(http.lastResponse().getData().toObject(), configuration);
}

void tst_http_t::resolvesUnderBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");
    const QString root = QStringLiteral("http://127.0.0.1:4321/");
    const QString api = QStringLiteral("http://127.0.0.1:4321/api");
    QTest::newRow("empty path is the base") << root << ""
                                            << "http://127.0.0.1:4321/";
    QTest::newRow("key path with trigger") << root << "installation/installation_id?runtriggers=true"
                                           << "http://127.0.0.1:4321/installation/installation_id?runtriggers=true";
    QTest::newRow("trailing slash kept") << root << "static/orvane/paths/logs/"
                                         << "http://127.0.0.1:4321/static/orvane/paths/logs/";
    // Ordinary URL resolution would let "/a" replace the whole path and give /a; here it is
    // appended to /api.
    QTest::newRow("leading slash stays under base") << api << "/a"
                                                    << "http://127.0.0.1:4321/api/a";
    // A base without a final slash would normally lose its last segment on resolving; here it
    // gains the slash instead.
    QTest::newRow("base without slash is a folder") << api << ""
                                                    << "http://127.0.0.1:4321/api/";
    // The ".." takes back only "a", so the path stays under /api/, and the query is carried over.
    QTest::newRow("dot-dot inside the path") << api << "a/../b?x=1"
                                             << "http://127.0.0.1:4321/api/b?x=1";
    QTest::newRow("dot segments") << api << "./a/./b/."
                                  << "http://127.0.0.1:4321/api/a/b/";
    // Segments count only up to the question mark; the dots behind it are data.
    QTest::newRow("dot-dot in query is query") << root << "a?p=../../x"
                                               << "http://127.0.0.1:4321/a?p=../../x";
    QTest::newRow("a single dot is the base") << api << "."
                                              << "http://127.0.0.1:4321/api/";
    QTest::newRow("dot-dot back to the base") << api << "a/.."
                                              << "http://127.0.0.1:4321/api/";
    QTest::newRow("dot-dot last leaves a folder") << api << "a/b/.."
                                                  << "http://127.0.0.1:4321/api/a/";
    // The depth below the base runs 1, 2, 1, 0 and then 1 with "c". It never drops below 0, so the
    // path is allowed.
    QTest::newRow("two dot-dots after two segments") << api << "a/b/../../c"
                                                     << "http://127.0.0.1:4321/api/c";
    // Escaped dots count as dots: "a" is taken back by the first pair, "b" by the second, "%2e" is
    // a single dot and vanishes, and c/d remains.
    QTest::newRow("percent-encoded dot segments") << api << "a/%2e%2E/b/.%2e/c/%2e/d"
                                                  << "http://127.0.0.1:4321/api/c/d";
    // Only a segment that is exactly "." or ".." is special; longer names containing dots are
    // kept.
    QTest::newRow("dots that are no dot segments") << root << "a/.../b..c/.d"
                                                   << "http://127.0.0.1:4321/a/.../b..c/.d";
    QTest::newRow("empty segments are kept") << root << "a//b"
                                             << "http://127.0.0.1:4321/a//b";
    // A URL scheme has to begin with a letter, so "1:" can only be part of a name.
    QTest::newRow("a colon in the first segment is no scheme") << root << "1:2/x"
                                                               << "http://127.0.0.1:4321/1:2/x";
}

void tst_http_t::resolvesUnderBase()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, url);
    const http_t http(base, false, nullptr);
    QString error;
    // The second argument receives the reason for a refusal and has to stay empty on success.
    QCOMPARE(http.resolve(path, &error).toString(), url);
    QVERIFY(error.isEmpty());
}

void tst_http_t::refusesPathsLeavingBase_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("absolute URL") << QStringLiteral("http://127.0.0.1:1/");
    QTest::newRow("other scheme") << QStringLiteral("file:///etc/passwd");
    // Two leading slashes introduce a host, so ordinary resolution would send the request to
    // another server.
    QTest::newRow("network path") << QStringLiteral("//127.0.0.1:1/echo");
    QTest::newRow("backslashes") << QStringLiteral("\\\\127.0.0.1\\echo");
    QTest::newRow("dot-dot above base") << QStringLiteral("../echo");
    // The depth runs 1, 0, -1: the second ".." steps above the base.
    QTest::newRow("dot-dot climbing out after a segment") << QStringLiteral("a/../../echo");
    QTest::newRow("leading slash then dot-dot") << QStringLiteral("/../echo");
    QTest::newRow("dot-dot alone") << QStringLiteral("..");
    // With the base used below, this would end at /sub/echo, inside the base again. It is refused
    // all the same, because the depth reaches -1 on the way.
    QTest::newRow("dot-dot out of the base and back in by name") << QStringLiteral("a/../../sub/echo");
    QTest::newRow("a dot, then dot-dot") << QStringLiteral("./../echo");
    QTest::newRow("percent-encoded dot-dots after a segment") << QStringLiteral("a/%2e%2e/.%2E/echo");
    // "%zz" is no valid escape and counts as an ordinary segment. The two encoded pairs after it
    // must still be recognised: 1, 0, -1.
    QTest::newRow("a stray percent does not hide encoded dot-dots") << QStringLiteral("%zz/%2e%2e/%2E%2e/echo");
    QTest::newRow("percent-encoded dot-dot") << QStringLiteral("%2e%2E/echo");
    // Split at plain slashes this is one harmless-looking name, but a server that decodes %2F
    // would see a/../../echo.
    QTest::newRow("percent-encoded separator") << QStringLiteral("a%2F..%2F..%2Fecho");
}

void tst_http_t::refusesPathsLeavingBase()
{
    QFETCH(QString, path);
    // A base with a folder, so that climbing out of it would still hit a live server.
    http_t http(service->url() + QStringLiteral("sub/"), false, nullptr);
    const httpresponse_t got = http.get(path);
    const httpresponse_t put = http.put(path, QJsonValue(1));
    QCOMPARE(got.getError(), int(httpresponse_t::InvalidPath));
    QCOMPARE(put.getError(), int(httpresponse_t::InvalidPath));
    QVERIFY(got.getErrorString().contains(path));
    // The error argument may be left out; an empty URL alone signals the refusal.
    QVERIFY(http.resolve(path).isEmpty());
    QVERIFY(service->requests().isEmpty());
    // Beyond the empty log, the PUT must not have changed the stored document.
    QCOMPARE(service->document(), configuration);
}

void tst_http_t::unusableBaseSendsNothing_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("empty") << QString();
    QTest::newRow("not a URL") << QStringLiteral("not a url");
    // The scheme and the path are there, but the host between the slashes is missing.
    QTest::newRow("no host") << QStringLiteral("http:///x");
    // A well-formed URL with a host, refused for its scheme alone.
    QTest::newRow("not HTTP") << QStringLiteral("ftp://127.0.0.1/");
}

void tst_http_t::unusableBaseSendsNothing()
{
    QFETCH(QString, base);
    http_t http(base, false, nullptr);
    // The base is handed back exactly as given, even when it cannot be used.
    QCOMPARE(http.url(), base);
    const httpresponse_t response = http.get(QString());
    QCOMPARE(response.getError(), int(httpresponse_t::InvalidPath));
    // Refused paths share this error code, so the text has to show that the base is at fault.
    QVERIFY(response.getErrorString().contains(QStringLiteral("base URL")));
}

void tst_http_t::worksFromThreadWithoutEventLoop()
{
    // Fetched on the test's thread, so the worker below works on a plain string and does not touch
    // the service object.
    const QString url = service->url();
    httpresponse_t got;
    httpresponse_t put;
    // A std::thread runs no Qt event loop, so get() and put() have to wait for their answers by
    // themselves. The client is created, used and destroyed on that same thread.
    std::thread worker([&] {
        http_t http(url, false, nullptr);
        got = http.get(QString());
        put = http.put(QStringLiteral("installation/installation_id"), QJsonValue(QStringLiteral("t")));
    });
    // Both results are written by the worker; joining first makes them complete and visible here.
    worker.join();
    QCOMPARE(got.getError(), 0);
    QCOMPARE(got.getData().toObject(), configuration);
    QCOMPARE(put.getError(), 0);
    QCOMPARE(
        service->document().value(QStringLiteral("installation")).toObject().value(QStringLiteral("installation_id")),
        QJsonValue(QStringLiteral("t")));
}

// Starts a QCoreApplication without a GUI, so the tests need no display. The moc output is
// included below because the Q_OBJECT class is defined in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(tst_http_t)
#include "tst_http_t.moc"
