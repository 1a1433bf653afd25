/*
 * Tests config_service_t by sending it HTTP requests and comparing the reply, the document in
 * memory and the file on disk. QtTest runs init() before each test function and each data row, so
 * every case has its own directory, file and running service, and cleanup() takes them down.
 * Ordinary requests go through http_t; rawRequest() sends the ones it cannot make. Cases that must
 * change nothing compare against the starting configuration.
 */
#include "config_service_t.h"
#include "http_t.h"

#include "cnfserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(QJsonValue)

namespace {

// Content of the file when a test starts, and what the service must still hold after a refused or
// failed request. Below static/orvane there is only "paths", which lets a PUT row check that
// missing objects are created.
const QJsonObject configuration{
    {QStringLiteral("installation"), QJsonObject{{QStringLiteral("installation_id"), QStringLiteral("")}}},
    {QStringLiteral("static"),
     QJsonObject{{QStringLiteral("orvane"),
                  QJsonObject{{QStringLiteral("paths"),
                               QJsonObject{{QStringLiteral("logs"), QStringLiteral("/tmp/logs")}}}}}}}};

struct raw_reply_t
{
    // Stays 0 when there was no connection or no readable status line, so it matches no expected
    // status.
    int status = 0;
    QByteArray body;
};

// One HTTP/1.1 exchange over a plain socket, for requests http_t cannot make
// (other methods, bodies that are not JSON).
raw_reply_t rawRequest(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    // Content-Length is sent even for an empty body, as 0, so the server knows where the request
    // ends.
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
                 + body);
    QByteArray answer;
    // Waits at most 50 times 100 ms, about 5 s, and stops early once the reply is complete or the
    // peer has closed.
    for (int round = 0; round < 50 && socket.state() == QAbstractSocket::ConnectedState; ++round) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
        const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
        const qsizetype lengthAt = answer.toLower().indexOf("content-length:");
        // The length only counts when it stands before the blank line; the same words inside a
        // body are not a header.
        if (headerEnd >= 0 && lengthAt >= 0 && lengthAt < headerEnd) {
            const qsizetype lineEnd = answer.indexOf("\r\n", lengthAt);
            // 15 is the length of "content-length:", so "Content-Length: 12" leaves " 12", which
            // is trimmed and read as 12.
            const int length = answer.mid(lengthAt + 15, lineEnd - lengthAt - 15).trimmed().toInt();
            // The 4 covers the blank line's "\r\n\r\n": with headerEnd at 80 and a length of 12,
            // the reply is complete at 96 bytes.
            if (answer.size() >= headerEnd + 4 + length)
                break;
        }
    }
    // Fetches what was still buffered when the connection closed and ended the loop.
    answer += socket.readAll();
    raw_reply_t reply;
    // "HTTP/1.1 405 Method Not Allowed" splits at the spaces, which puts the code at index 1.
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    if (statusLine.size() >= 2)
        reply.status = statusLine.at(1).toInt();
    const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
    if (headerEnd >= 0)
        reply.body = answer.mid(headerEnd + 4);
    return reply;
}

// Follows the keys one level at a time. A missing key, or a step into something that is not an
// object, ends as Undefined, which differs from a stored null.
QJsonValue valueAt(const QJsonObject &object, const QStringList &components)
{
    QJsonValue value = object;
    for (const QString &component : components)
        value = value.toObject().value(component);
    return value;
}

} // namespace

class tst_config_service_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void getGivesWholeDocument();
    void putStoresValueAndFile_data();
    void putStoresValueAndFile();
    void refusedRequestsChangeNothing_data();
    void refusedRequestsChangeNothing();
    void failedSaveKeepsDocument();
    void failNextResponses();
    void unusableFile_data();
    void unusableFile();
    void refusesAddressInUseAndOtherThanLoopback();
    void isServiceListening();
    void answersOnDevicePort();

private:
    QByteArray fileBytes() const;

    std::unique_ptr<QTemporaryDir> dir;
    QString file;
    std::unique_ptr<config_service_t> service;
};

// The file has to be complete before the service is built, because the constructor already reads
// it; hence the explicit close().
void tst_config_service_t::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    file = dir->filePath(QStringLiteral("config.json"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(configuration).toJson());
    out.close();
    service = std::make_unique<config_service_t>(file);
    QVERIFY2(service->isValid(), qPrintable(service->errorString()));
    QVERIFY2(service->start(), qPrintable(service->errorString()));
    QVERIFY(service->isListening());
    // Tests address the service by this port, so it must be the one really bound.
    QVERIFY(service->port() != 0);
}

// The service goes first, so that it never runs on a directory that is already deleted.
void tst_config_service_t::cleanup()
{
    service.reset();
    dir.reset();
}

// A file that cannot be opened reads as empty.
QByteArray tst_config_service_t::fileBytes() const
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// An empty path asks for the root, which answers with the whole document. The single recorded
// request also shows that http_t asked just once.
void tst_config_service_t::getGivesWholeDocument()
{
    http_t http(service->url(), false, nullptr);
    const httpresponse_t response = http.get(QString());
    QCOMPARE(response.getError(), 0);
    QCOMPARE(response.getData().toObject(), configuration);
    QCOMPARE(service->document(), configuration);
    QCOMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().first().method, QStringLiteral("GET"));
}

// "path" is what the client sends, query and trailing slash included; "components" are the keys
// under which the value must then be found.
void tst_config_service_t::putStoresValueAndFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QStringList>("components");
    QTest::newRow("existing leaf, with trigger")
        << "installation/installation_id?runtriggers=true" << QJsonValue(QStringLiteral("id-1"))
        << QStringList{"installation", "installation_id"};
    QTest::newRow("missing objects are created, trailing slash ignored")
        << "static/orvane/comunication/global/installation_id/" << QJsonValue(QStringLiteral("id-2"))
        << QStringList{"static", "orvane", "comunication", "global", "installation_id"};
    QTest::newRow("object value replaces a leaf")
        << "static/orvane/paths/logs" << QJsonValue(QJsonObject{{QStringLiteral("a"), 1}})
        << QStringList{"static", "orvane", "paths", "logs"};
    QTest::newRow("number at a new top-level key") << "counter" << QJsonValue(7) << QStringList{"counter"};
    // Null is stored as a value and does not remove the key: valueAt() must give Null, not
    // Undefined.
    QTest::newRow("null value") << "installation/installation_id" << QJsonValue(QJsonValue::Null)
                                << QStringList{"installation", "installation_id"};
}

void tst_config_service_t::putStoresValueAndFile()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    QFETCH(QStringList, components);
    http_t http(service->url(), false, nullptr);
    const httpresponse_t response = http.put(path, value);
    QVERIFY2(response.getError() == 0, qPrintable(response.getErrorString()));

    const QJsonObject document = service->document();
    // The value must be in the document in memory, and the file and a new GET must both agree with
    // that document.
    QCOMPARE(valueAt(document, components), value);
    // Guards the neighbours: a PUT elsewhere must leave this leaf in place. In the row that
    // replaces the leaf, the new object is found here.
    QCOMPARE(valueAt(document, {"static", "orvane", "paths", "logs"}).isUndefined(), false);
    QCOMPARE(QJsonDocument::fromJson(fileBytes()).object(), document);
    QCOMPARE(http.get(QString()).getData().toObject(), document);
    // The request is recorded as sent, with the query or trailing slash that the key lookup
    // ignores.
    QCOMPARE(service->requests().first().path, QLatin1Char('/') + path);
    // QSaveFile leaves nothing but the document behind.
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("config.json")});
}

// Each row goes out byte for byte through rawRequest() and names the status that must come back.
void tst_config_service_t::refusedRequestsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Without quotes, id-3 is not a JSON value.
    QTest::newRow("body not JSON") << QByteArray("PUT") << QByteArray("/installation/installation_id")
                                   << QByteArray("id-3") << 400;
    QTest::newRow("empty body") << QByteArray("PUT") << QByteArray("/installation/installation_id") << QByteArray()
                                << 400;
    // installation_id holds a text, so no key can be created below it; the conflict is answered
    // with 409.
    QTest::newRow("path through a text") << QByteArray("PUT") << QByteArray("/installation/installation_id/x")
                                         << QByteArray("1") << 409;
    // The body is a valid object, so the 405 comes from the target alone: the root can be read but
    // not replaced.
    QTest::newRow("PUT of the root") << QByteArray("PUT") << QByteArray("/") << QByteArray("{}") << 405;
    // Reading works on the root only; a key path gives 404 even though the key exists.
    QTest::newRow("GET of a key path") << QByteArray("GET") << QByteArray("/installation") << QByteArray() << 404;
    QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/installation") << QByteArray() << 405;
    QTest::newRow("POST") << QByteArray("POST") << QByteArray("/installation") << QByteArray("{}") << 405;
}

void tst_config_service_t::refusedRequestsChangeNothing()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const QByteArray before = fileBytes();
    const raw_reply_t reply = rawRequest(service->port(), method, path, body);
    QCOMPARE(reply.status, status);
    // Refusals carry a JSON object with an "error" member as well as the status.
    QVERIFY(QJsonDocument::fromJson(reply.body).object().contains(QStringLiteral("error")));
    QCOMPARE(service->document(), configuration);
    // Comparing bytes also catches a file that was rewritten with the same content in another
    // layout.
    QCOMPARE(fileBytes(), before);
    // Refused requests are recorded too, with their method and raw body.
    QCOMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().first().method, QString::fromLatin1(method));
    QCOMPARE(service->requests().first().body, body);
}

void tst_config_service_t::failedSaveKeepsDocument()
{
    // With its directory gone the file cannot be saved, while the service itself keeps running.
    QVERIFY(QDir(dir->path()).removeRecursively());
    http_t http(service->url(), false, nullptr);
    const httpresponse_t response =
        http.put(QStringLiteral("installation/installation_id"), QJsonValue(QStringLiteral("lost")));
    QCOMPARE(response.getStatus(), 500);
    QVERIFY(response.getError() != 0);
    QVERIFY(response.getData().toObject().value(QStringLiteral("error")).toString().contains(file));
    // The new value must not stay in memory when it could not be saved.
    QCOMPARE(service->document(), configuration);
}

void tst_config_service_t::failNextResponses()
{
    http_t http(service->url(), false, nullptr);
    // The count covers requests of any method: the GET and the PUT below use up the two failures,
    // and the third request is served normally.
    service->failNextResponses(503, 2);
    QCOMPARE(http.get(QString()).getStatus(), 503);
    const httpresponse_t put =
        http.put(QStringLiteral("installation/installation_id"), QJsonValue(QStringLiteral("x")));
    QCOMPARE(put.getStatus(), 503);
    QVERIFY(put.getError() != 0);
    // A PUT answered with a forced failure must not be applied.
    QCOMPARE(service->document(), configuration);
    const httpresponse_t third = http.get(QString());
    QCOMPARE(third.getError(), 0);
    QCOMPARE(third.getData().toObject(), configuration);
    // The two failed requests count as well.
    QCOMPARE(service->requests().size(), 3);
}

void tst_config_service_t::unusableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    // The content of this row is not used, since unusableFile() creates no file for it.
    QTest::newRow("missing") << "missing.json" << QByteArray() << "Cannot read";
    QTest::newRow("empty") << "empty.json" << QByteArray("") << "not JSON";
    QTest::newRow("not JSON") << "text.json" << QByteArray("installation: 1") << "not JSON";
    QTest::newRow("array") << "array.json" << QByteArray("[1, 2]") << "does not hold a JSON object";
}

void tst_config_service_t::unusableFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    const QString path = dir->filePath(name);
    if (name != QLatin1String("missing.json")) {
        // The inner block closes the file, and so writes it out, before the service reads it.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    config_service_t bad(path);
    QVERIFY(!bad.isValid());
    QVERIFY2(bad.errorString().contains(reason), qPrintable(bad.errorString()));
    QVERIFY(bad.errorString().contains(path));
    // A service that could not load its file must also refuse to start, and shows an empty
    // document.
    QVERIFY(!bad.start());
    QVERIFY(!bad.isListening());
    QVERIFY(bad.document().isEmpty());
}

void tst_config_service_t::refusesAddressInUseAndOtherThanLoopback()
{
    // The file is fine, so the object is valid; only start() fails, because the fixture's service
    // holds the port. The message has to name that port.
    config_service_t second(file, QHostAddress::LocalHost, service->port());
    QVERIFY(second.isValid());
    QVERIFY(!second.start());
    QVERIFY(!second.isListening());
    QVERIFY2(second.errorString().contains(QString::number(service->port())), qPrintable(second.errorString()));

    // Port 0 lets the system pick a free one, so a port conflict cannot be the reason for this
    // refusal.
    config_service_t open(file, QHostAddress::Any, 0);
    QVERIFY(!open.start());
    QVERIFY(open.errorString().contains(QStringLiteral("loopback")));

    // The first one still answers.
    QCOMPARE(http_t(service->url(), false, nullptr).get(QString()).getError(), 0);
}

void tst_config_service_t::isServiceListening()
{
    const quint16 port = service->port();
    QVERIFY(config_service_t::isServiceListening(QStringLiteral("127.0.0.1"), port));
    service->stop();
    QVERIFY(!service->isListening());
    QVERIFY(!config_service_t::isServiceListening(QStringLiteral("127.0.0.1"), port));
    QVERIFY(service->start());
    // Asks for the port again, since a restart may bind a different one.
    QVERIFY(config_service_t::isServiceListening(QStringLiteral("127.0.0.1"), service->port()));
}

void tst_config_service_t::answersOnDevicePort()
{
    // Needs port 4321 to be free on the machine. The fixture's service keeps running on the same
    // file, but the checks below look only at this one.
    config_service_t device(file, QHostAddress::LocalHost, 4321);
    QVERIFY2(device.start(), qPrintable(device.errorString()));
    QCOMPARE(device.url(), utility::cnfserver::base);
    http_t http(utility::cnfserver::base, false, nullptr);
    QCOMPARE(http.get(QString()).getData().toObject(), configuration);
    // Builds the path from the client's own constants, so the test fails if they and the service
    // drift apart.
    const QString path =
        utility::cnfserver::installation_o::installation_id.toString() + utility::cnfserver::trigger.name;
    QCOMPARE(http.put(path, QJsonValue(QStringLiteral("id-4321"))).getError(), 0);
    QCOMPARE(device.requests().last().path, QStringLiteral("/installation/installation_id?runtriggers=true"));
    QCOMPARE(valueAt(device.document(), {"installation", "installation_id"}), QJsonValue(QStringLiteral("id-4321")));
}

// Runs with a QCoreApplication, so no display is needed. The .moc include belongs here because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_config_service_t)
#include "tst_config_service_t.moc"
