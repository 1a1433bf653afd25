#include "child_process.h"
#include "recording_log.h"

#include <config_service_t.h>
#include <http_read_config_server_t.h>
#include <orvane_option_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

using utility::http_read_config_server_t;
using utility::orvane_option_t;

namespace {

// The services started here share this one port, so the previous one has to be gone before the
// next can listen, and two runs at the same time on one machine would collide.
constexpr quint16 kPort = 4321;
// When this variable is set, main() takes the child's path and runs no tests.
constexpr char kChild[] = "TST_HTTP_READ_CONFIG_CHILD";
const QString kBase = QStringLiteral("http://127.0.0.1:4321/");
// Compared character by character with the logged text, so a change to the reader's wording has to
// be made here too.
const QString kWrongResponse = QStringLiteral("Config server - wrong reponse to http://127.0.0.1:4321/");
// The path as the service records it, with the leading slash and the query included.
const QString kPutPath = QStringLiteral("/installation/installation_id?runtriggers=true");
const QString kId = QStringLiteral("6f1c0e2a9b3d4c5e8f7a6b5c4d3e2f10");

// Also the expected content of the client file, which holds this section alone and not the whole
// document.
const QJsonObject kComunication{{"global", QJsonObject{{"installation_id", kId}}},
                                {"mqtt", QJsonObject{{"host", "127.0.0.1"}, {"port", 1883}, {"user", "orvane"}}}};

// Builds a document with a value for each option the reader fills. The id goes into two places,
// the installation section and comunication's global part, so a test can see whether both are
// brought up to date.
QJsonObject fullDocument(const QString &clientFolder, const QString &id = kId)
{
    QJsonObject comunication = kComunication;
    comunication.insert("global", QJsonObject{{"installation_id", id}});
    return QJsonObject{
        {"installation", QJsonObject{{"installation_id", id}, {"master", true}}},
        {"static",
         QJsonObject{{"drdconf", QJsonObject{{"serial", "DRD-0042"}}},
                     {"device", QJsonObject{{"product_name", "Orvane Home 7"}, {"product_code", "OH7"}}},
                     {"orvane",
                      QJsonObject{{"paths",
                                   QJsonObject{{"logs", "/data/orvane/logs"},
                                               {"plugins", "/data/orvane/plugins"},
                                               {"system_ca_certs", "/etc/ssl/certs"},
                                               {"cacerts", QJsonArray{"/data/certs/a.pem", "/data/certs/b.pem"}},
                                               {"client_communication", clientFolder}}},
                                  {"urls",
                                   QJsonObject{{"cloud_service", "https://service.example.com"},
                                               {"cloud_web", "https://web.example.com"}}},
                                  {"comunication", comunication}}},
                     {"mosquitto", QJsonObject{{"mqtt_cloud_url", "mqtts://mqtt.example.com:8883"}}}}}};
}

// Returns a copy of the object with one nested value replaced. It rebuilds the chain from the
// inside out: for static, drdconf, serial it sets serial, puts the new drdconf into static, then
// static into the root. Neighbouring members stay. A step that is absent or no object becomes a
// new object. The list must not be empty.
QJsonObject withValueAt(QJsonObject object, const QStringList &components, const QJsonValue &value)
{
    if (components.size() == 1) {
        object.insert(components.first(), value);
        return object;
    }
    object.insert(components.first(),
                  withValueAt(object.value(components.first()).toObject(), components.mid(1), value));
    return object;
}

// WriteOnly truncates an existing file. The file is closed when the function returns, so the
// content is complete by the time a caller goes on.
bool writeJson(const QString &path, const QJsonObject &object)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(object).toJson()) > 0;
}

// A file that is absent or cannot be opened gives the same empty result as an empty file; callers
// that must tell these apart need a further check.
QByteArray fileBytes(const QString &path)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

QJsonObject fileObject(const QString &path) { return QJsonDocument::fromJson(fileBytes(path)).object(); }

// What read_configuration copies into the options.
struct snapshot_t
{
    // The order matters: readsDocument replaces the entry at index 3, the client folder, and its
    // rows list their texts in this same order.
    QStringList texts;
    QStringList certs;

    // Reads the current options, so a snapshot taken before a failed read can be compared with one
    // taken after it.
    static snapshot_t take()
    {
        return {{orvane_option_t::LogsFolder(), orvane_option_t::PluginFolder(), orvane_option_t::SystemCaCerts(),
                 orvane_option_t::ClientFolder(), orvane_option_t::Serial(), orvane_option_t::ProductName(),
                 orvane_option_t::CloudService(), orvane_option_t::CloudWeb(), orvane_option_t::CloudMQTTUrl(),
                 orvane_option_t::InstallationId()},
                orvane_option_t::CaCertsFile()};
    }
    bool operator==(const snapshot_t &other) const { return texts == other.texts && certs == other.certs; }
};

// Answers every request on the device's port with one fixed 200 reply, for
// bodies the configuration service never sends. Runs on the test's thread:
// the reader's blocking client spins a local event loop that serves it.
class canned_server_t : public QObject
{
public:
    explicit canned_server_t(const QByteArray &body) : body(body)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so take them
            // until none is left.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces. They are collected on the socket itself,
                    // which keeps connections apart, and the reply waits for the blank line that
                    // ends the headers.
                    socket->setProperty("request", socket->property("request").toByteArray() + socket->readAll());
                    if (!socket->property("request").toByteArray().contains("\r\n\r\n"))
                        return;
                    // Inside the lambda the member needs this->, since the plain name is the
                    // constructor's parameter. Content-Length counts bytes, which is what
                    // QByteArray::size() gives.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(this->body.size()) + "\r\nConnection: close\r\n\r\n"
                                  + this->body);
                    // Closes only after the pending reply has been written out.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Listening is separate from construction, so a test can make the object and leave the port
    // alone. Gives false when the port is taken.
    bool listen() { return server.listen(QHostAddress::LocalHost, kPort); }

private:
    QTcpServer server;
    QByteArray body;
};

// The child of failedIdStoreEndsTheProcess: a real log service on standard
// error, and a read whose id store fails.
int runChild()
{
    utility::logs::classlogs_config config;
    config.levelStderr = 6;
    utility::logs::classlogs::createInstance(config);
    // The options must exist before the read: without them the reader gives up before it sends a
    // request, and the id store would not be reached.
    orvane_option_t::createInstance(QCoreApplication::instance(), QStringLiteral("linux"), QStringLiteral("1"),
                                    QJsonObject(), QString(), QString(), QString(), nullptr);
    const bool result = http_read_config_server_t::createInstance(nullptr)->read_configuration();
    // Reached only if the read returns. The parent looks for this text to prove that the process
    // ended inside read_configuration.
    std::fprintf(stdout, "read_configuration returned %d\n", int(result));
    return 0;
}

} // namespace

class tst_http_read_config_server_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each data row as well as each plain test, so a row
    // never sees the state of the one before.
    void init();
    void cleanup();

    void readsDocument_data();
    void readsDocument();
    void compiledInKeysAgree();
    void blankIdIsGeneratedAndStored_data();
    void blankIdIsGeneratedAndStored();
    void failureChangesNothing_data();
    void failureChangesNothing();
    void secondReadOverwritesClientFile();
    void unwritableClientFolder();
    void readerMadeBeforeOptions();
    void singleton();
    void singletonFromSeveralThreads();
    void failedIdStoreEndsTheProcess();

private:
    // Replaces the running service by one that serves this document; false when the file cannot be
    // written or the service does not start.
    bool startService(const QJsonObject &document);
    // The reader adds this fixed tail to the client folder named in the document.
    QString clientFile() const { return clientFolder + QStringLiteral("/config/comunication.json"); }

    std::unique_ptr<QTemporaryDir> dir;
    QString clientFolder;
    QString serviceFile;
    // Null whenever no service is running, which some rows of failureChangesNothing bring about on
    // purpose.
    std::unique_ptr<config_service_t> service;
    std::unique_ptr<recording_log_t> log;
};

void tst_http_read_config_server_t::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    clientFolder = dir->filePath(QStringLiteral("client"));
    // The config folder is made here because the reader does not create it, as
    // unwritableClientFolder shows.
    QVERIFY(QDir().mkpath(clientFolder + QStringLiteral("/config")));
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("service"))));
    serviceFile = dir->filePath(QStringLiteral("service/configuration.json"));
    orvane_option_t::createInstance(QCoreApplication::instance(), QStringLiteral("linux"), QStringLiteral("1"),
                                    QJsonObject(), QString(), QString(), QString(), nullptr);
    log = std::make_unique<recording_log_t>();
}

void tst_http_read_config_server_t::cleanup()
{
    // The reader goes before the options it fills, and the folder goes last, after the service
    // whose file lies in it. Some tests have destroyed the reader already, so destroyInstance()
    // must cope with there being none.
    http_read_config_server_t::destroyInstance();
    orvane_option_t::destroyInstance();
    service.reset();
    log.reset();
    dir.reset();
}

bool tst_http_read_config_server_t::startService(const QJsonObject &document)
{
    // Frees the port for the new service and drops the old request list, so requests() counts from
    // the new start.
    service.reset();
    if (!writeJson(serviceFile, document))
        return false;
    // The file has to be written before this point, because the service is started on it.
    service = std::make_unique<config_service_t>(serviceFile, QHostAddress::LocalHost, kPort);
    if (!service->start()) {
        qWarning("%s", qPrintable(service->errorString()));
        return false;
    }
    return true;
}

void tst_http_read_config_server_t::readsDocument_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("certs");
    QTest::addColumn<QJsonObject>("clientFile");

    // The client folder is filled in by readsDocument.
    const QJsonObject full = fullDocument(QStringLiteral("CLIENT"));
    QTest::newRow("full document") << full
                                   << QStringList{"/data/orvane/logs",
                                                  "/data/orvane/plugins",
                                                  "/etc/ssl/certs",
                                                  "CLIENT",
                                                  "DRD-0042",
                                                  "Orvane Home 7",
                                                  "https://service.example.com",
                                                  "https://web.example.com",
                                                  "mqtts://mqtt.example.com:8883",
                                                  kId}
                                   << QStringList{"/data/certs/a.pem", "/data/certs/b.pem"} << kComunication;

    // Three values of the wrong type in one document. The null section leaves an empty object in
    // the client file, the single text leaves the certificate list empty, and the number 42 leaves
    // the serial empty, while the read as a whole still succeeds.
    QJsonObject noComunication = full;
    noComunication = withValueAt(noComunication, {"static", "orvane", "comunication"}, QJsonValue());
    noComunication = withValueAt(noComunication, {"static", "orvane", "paths", "cacerts"}, "/data/certs/a.pem");
    noComunication = withValueAt(noComunication, {"static", "drdconf", "serial"}, 42);
    QStringList texts{"/data/orvane/logs",
                      "/data/orvane/plugins",
                      "/etc/ssl/certs",
                      "CLIENT",
                      "",
                      "Orvane Home 7",
                      "https://service.example.com",
                      "https://web.example.com",
                      "mqtts://mqtt.example.com:8883",
                      kId};
    QTest::newRow("no comunication section, certificates not a list, serial a number")
        << noComunication << texts << QStringList{} << QJsonObject();
}

void tst_http_read_config_server_t::readsDocument()
{
    QFETCH(QJsonObject, document);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, certs);
    QFETCH(QJsonObject, clientFile);

    // Puts the real folder into the document and into the expected texts, where index 3 is the
    // client folder.
    document = withValueAt(document, {"static", "orvane", "paths", "client_communication"}, clientFolder);
    texts.replace(3, clientFolder);
    QVERIFY(startService(document));

    QVERIFY(http_read_config_server_t::createInstance(nullptr)->read_configuration());

    QCOMPARE(snapshot_t::take().texts, texts);
    QCOMPARE(orvane_option_t::CaCertsFile(), certs);
    // An absent file would also read as an empty object, which the second row expects; the
    // permission check that follows is what proves the file is there.
    QCOMPARE(fileObject(this->clientFile()), clientFile);
    // Qt mirrors the owner's bits into the "user" ones; the mode on disk is 0644.
    const QFileDevice::Permissions onDisk = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(this->clientFile()) & onDisk,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);

    // An id present: one GET, no PUT, nothing logged about the id.
    const QList<config_service_t::request_t> requests = service->requests();
    // The count matters: a second request would mean that the reader tried to store an id although
    // one was present.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QStringLiteral("GET"));
    QCOMPARE(requests.first().path, QStringLiteral("/"));
    QCOMPARE(log->messages(), QStringList{QStringLiteral("Save client configuration file to: ") + this->clientFile()});
    QCOMPARE(log->records().first().level, 4u);
    QCOMPARE(log->records().first().function, QStringLiteral("generate_HTTP_ClientFileConfig"));
    QCOMPARE(log->records().first().file, QStringLiteral("server/utility/http_read_config_server_t"));
}

// ":/lock/configuration-keys.json" tells the start-up report which key paths
// fill which options and where a new id is written: a document with a value of
// its own at each of them shows that the reader does the same.
void tst_http_read_config_server_t::compiledInKeysAgree()
{
    QFile file(QStringLiteral(":/lock/configuration-keys.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject keys = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject read = keys.value("read").toObject();
    // The certificates are joined into one text, so that a single function type serves all the
    // options.
    const QHash<QString, std::function<QString()>> options{
        {"LogsFolder", orvane_option_t::LogsFolder},
        {"PluginFolder", orvane_option_t::PluginFolder},
        {"SystemCaCerts", orvane_option_t::SystemCaCerts},
        {"CaCertsFile", [] { return orvane_option_t::CaCertsFile().join(QLatin1Char(',')); }},
        {"ClientFolder", orvane_option_t::ClientFolder},
        {"Serial", orvane_option_t::Serial},
        {"ProductName", orvane_option_t::ProductName},
        {"CloudService", orvane_option_t::CloudService},
        {"CloudWeb", orvane_option_t::CloudWeb},
        {"CloudMQTTUrl", orvane_option_t::CloudMQTTUrl},
        {"InstallationId", orvane_option_t::InstallationId},
    };
    // Both name lists are sorted, because the JSON object and the hash have orders of their own. A
    // name missing on either side, or listed twice in the file, makes them differ. The last loop
    // relies on this: an unknown name would give an empty function, and calling that throws.
    QStringList named;
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        named.append(it.value().toString());
    named.sort();
    QStringList known = options.keys();
    known.sort();
    QCOMPARE(named, known);

    // Starts from a full document and overwrites each listed path with the name of its option, so
    // Serial must come back as the text Serial. If two paths were mixed up, the names would show
    // it.
    QJsonObject document = fullDocument(clientFolder);
    QHash<QString, QString> expected;
    for (auto it = read.constBegin(); it != read.constEnd(); ++it) {
        const QString option = it.value().toString();
        const QStringList path = it.key().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // The client file must land in a real folder, and the certificates come as a list.
        QJsonValue value = option;
        // Three options cannot carry their own name. Besides the folder and the list, the id stays
        // a normal one, so that the option has a known value to compare.
        if (option == QLatin1String("ClientFolder"))
            value = clientFolder;
        else if (option == QLatin1String("CaCertsFile"))
            value = QJsonArray{option};
        else if (option == QLatin1String("InstallationId"))
            value = kId;
        // A list of one entry joins to that entry alone, so the expected text for the certificates
        // is again the option's name.
        expected.insert(option, value.isArray() ? option : value.toString());
        document = withValueAt(document, path, value);
    }
    QVERIFY(startService(document));
    QVERIFY(http_read_config_server_t::createInstance(nullptr)->read_configuration());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(options.value(it.key())(), it.value());

    // The path of the new id's store.
    const QString written = keys.value("written").toObject().keys().value(0);
    // The key file lists the path without the leading slash that a request has. With no entry
    // under written the text would be a lone slash, and the comparison would fail.
    QCOMPARE(QLatin1Char('/') + written, kPutPath);
}

void tst_http_read_config_server_t::blankIdIsGeneratedAndStored_data()
{
    QTest::addColumn<QJsonValue>("id");

    QTest::newRow("blanks") << QJsonValue("  \t ");
    QTest::newRow("empty text") << QJsonValue("");
    // A default QJsonValue is null, so this row stores the key with a null value.
    QTest::newRow("no id member") << QJsonValue();
}

void tst_http_read_config_server_t::blankIdIsGeneratedAndStored()
{
    QFETCH(QJsonValue, id);

    QJsonObject document = fullDocument(clientFolder);
    // The id is blanked in both places, so the new one can get into the client file only if the
    // reader puts it there.
    document = withValueAt(document, {"installation", "installation_id"}, id);
    document = withValueAt(document, {"static", "orvane", "comunication", "global", "installation_id"}, id);
    QVERIFY(startService(document));

    QVERIFY(http_read_config_server_t::createInstance(nullptr)->read_configuration());

    const QString newId = orvane_option_t::InstallationId();
    // The generated id has the same form as kId: 32 lower-case hexadecimal digits without dashes.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(newId).hasMatch(), qPrintable(newId));

    const QList<config_service_t::request_t> requests = service->requests();
    // First the GET for the document, then the PUT that stores the new id.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1).method, QStringLiteral("PUT"));
    QCOMPARE(requests.at(1).path, kPutPath);
    // The body is a bare JSON text in quotes. QJsonDocument holds an array or an object, so
    // brackets are added to parse it.
    QCOMPARE(QJsonDocument::fromJson("[" + requests.at(1).body + "]").array().first().toString(), newId);
    // Read from the service's own file, which shows that the id was kept on disk and not just
    // received.
    QCOMPARE(fileObject(serviceFile).value("installation").toObject().value("installation_id").toString(), newId);

    // The client file already carries the new id.
    QJsonObject expected = kComunication;
    expected.insert("global", QJsonObject{{"installation_id", newId}});
    QCOMPARE(fileObject(clientFile()), expected);

    // The list fixes the order too: the id is stored before the client file is written.
    QCOMPARE(log->messages(),
             (QStringList{QStringLiteral("Generate new installation_id"),
                          QStringLiteral("Save new instalaltion_id in config server: ") + newId,
                          QStringLiteral("Save client configuration file to: ") + clientFile()}));
    const QList<recording_log_t::record> records = log->records();
    QCOMPARE(records.at(0).level, 6u);
    QCOMPARE(records.at(1).level, 6u);
    QCOMPARE(records.at(0).function, QStringLiteral("check_HTTP_InstallationId"));
}

void tst_http_read_config_server_t::failureChangesNothing_data()
{
    // The kind tells the test what to put on the port: the running service made to fail, nothing
    // at all, a new service with this body, or the canned server.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");

    // A failed request logs the bare message. A reply without a usable object, whether it is
    // empty, an array, a text or not JSON, adds this ending.
    const QString empty = kWrongResponse + QStringLiteral(" json is empty");
    QTest::newRow("error status") << "status" << QByteArray() << kWrongResponse;
    QTest::newRow("no service listening") << "none" << QByteArray() << kWrongResponse;
    QTest::newRow("empty object") << "service" << QByteArray("{}") << empty;
    QTest::newRow("array body") << "canned" << QByteArray(R"([{"static":{}}])") << empty;
    QTest::newRow("text body") << "canned" << QByteArray(R"("static")") << empty;
    QTest::newRow("body not JSON") << "canned" << QByteArray("<html>busy</html>") << empty;
}

void tst_http_read_config_server_t::failureChangesNothing()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);

    // A good read first, so that a failure that clears anything shows.
    QVERIFY(startService(fullDocument(clientFolder)));
    // The same reader is used for the good and the failing read, so anything it keeps between
    // reads is covered as well.
    http_read_config_server_t *reader = http_read_config_server_t::createInstance(nullptr);
    QVERIFY(reader->read_configuration());
    const snapshot_t before = snapshot_t::take();
    const QByteArray clientBefore = fileBytes(clientFile());
    // Without this check a file that was never written would count as unchanged.
    QVERIFY(!clientBefore.isEmpty());
    // Drops the messages of the good read, leaving those of the failing one to compare.
    log->clear();

    // Made for all rows but listening only for the canned ones, since it would otherwise take the
    // port from the service.
    canned_server_t canned(body);
    if (kind == QLatin1String("status")) {
        service->failNextResponses(500);
    } else {
        // Frees the port first; the remaining kinds need it empty or for a server of their own.
        service.reset();
        if (kind == QLatin1String("service"))
            QVERIFY(startService(QJsonDocument::fromJson(body).object()));
        else if (kind == QLatin1String("canned"))
            QVERIFY(canned.listen());
        else
            QVERIFY(!config_service_t::isServiceListening(QStringLiteral("127.0.0.1"), kPort));
    }

    QVERIFY(!reader->read_configuration());

    QCOMPARE(log->messages(), QStringList{message});
    QCOMPARE(log->records().first().level, 0u);
    QCOMPARE(log->records().first().function, QStringLiteral("read_configuration"));
    // The options still hold what the good read gave them: a failed read neither clears nor half
    // fills them.
    QVERIFY(snapshot_t::take() == before);
    QCOMPARE(fileBytes(clientFile()), clientBefore);
    // Null for the canned and none kinds. Where a service runs, it must not have received a PUT,
    // so a failed read does not lead to a new id being stored.
    if (service)
        for (const config_service_t::request_t &request : service->requests())
            QCOMPARE(request.method, QStringLiteral("GET"));
}

void tst_http_read_config_server_t::secondReadOverwritesClientFile()
{
    QVERIFY(startService(fullDocument(clientFolder)));
    http_read_config_server_t *reader = http_read_config_server_t::createInstance(nullptr);
    QVERIFY(reader->read_configuration());
    QCOMPARE(fileObject(clientFile()), kComunication);

    // A smaller section, so that a file not truncated would show.
    const QJsonObject smaller{{"global", QJsonObject{{"installation_id", kId}}}};
    // Starts a new service under the same reader, so the reader has to fetch the document again at
    // each call.
    QVERIFY(startService(withValueAt(fullDocument(clientFolder), {"static", "orvane", "comunication"}, smaller)));
    QVERIFY(reader->read_configuration());
    QCOMPARE(fileObject(clientFile()), smaller);
    QCOMPARE(QJsonDocument::fromJson(fileBytes(clientFile())).object(), smaller);
}

void tst_http_read_config_server_t::unwritableClientFolder()
{
    const QString missing = dir->filePath(QStringLiteral("no-such-folder"));
    QVERIFY(startService(
        withValueAt(fullDocument(clientFolder), {"static", "orvane", "paths", "client_communication"}, missing)));

    // The read still succeeds; only the file is reported.
    QVERIFY(http_read_config_server_t::createInstance(nullptr)->read_configuration());
    const QString path = missing + QStringLiteral("/config/comunication.json");
    // The first message announces the attempt and does not mean success; the second, at level 2,
    // reports that the file could not be made.
    QCOMPARE(log->messages(),
             (QStringList{QStringLiteral("Save client configuration file to: ") + path,
                          QStringLiteral("Error to craete mqtt configuration client ") + path}));
    QCOMPARE(log->records().at(1).level, 2u);
    // The reader must not create the folder on its own.
    QVERIFY(!QFileInfo::exists(missing));
}

void tst_http_read_config_server_t::readerMadeBeforeOptions()
{
    // init() has made the options already, so they are taken away again to get a reader without
    // them.
    orvane_option_t::destroyInstance();
    QVERIFY(startService(fullDocument(clientFolder)));
    http_read_config_server_t *reader = http_read_config_server_t::createInstance(nullptr);

    QVERIFY(!reader->read_configuration());
    QCOMPARE(log->messages(0),
             QStringList{QStringLiteral("Config server - no runtime options, configuration not read")});
    // The check for the options comes before the network: the service is running, yet no request
    // reaches it.
    QVERIFY(service->requests().isEmpty());
    QVERIFY(!QFileInfo::exists(clientFile()));

    // Options made later are found at the next read.
    orvane_option_t::createInstance(QCoreApplication::instance(), QStringLiteral("linux"), QStringLiteral("1"),
                                    QJsonObject(), QString(), QString(), QString(), nullptr);
    // The same reader succeeds now, so it looks the options up at each read and does not keep the
    // earlier result.
    QVERIFY(reader->read_configuration());
    QCOMPARE(orvane_option_t::Serial(), QStringLiteral("DRD-0042"));
    QCOMPARE(fileObject(clientFile()), kComunication);
}

void tst_http_read_config_server_t::singleton()
{
    // Declared first so that it outlives the readers made as its children.
    QObject parent;
    http_read_config_server_t *first = http_read_config_server_t::getInstance(&parent);
    QVERIFY(first);
    // With an instance in place both calls return it, and the parent passed with them is not taken
    // over: it remains the first call's.
    QCOMPARE(http_read_config_server_t::createInstance(nullptr), first);
    QCOMPARE(http_read_config_server_t::getInstance(nullptr), first);
    QCOMPARE(first->parent(), &parent);

    http_read_config_server_t::destroyInstance();
    // A QPointer turns null when its object is deleted, so the test can look at it afterwards
    // without touching freed memory.
    QPointer<http_read_config_server_t> second = http_read_config_server_t::getInstance(&parent);
    QVERIFY(second);

    // Deleted by its parent, the reader leaves no dangling instance behind.
    delete second.data();
    QVERIFY(second.isNull());
    // Would give back the deleted object if the instance pointer had not been cleared along with
    // it.
    QPointer<http_read_config_server_t> third = http_read_config_server_t::getInstance(nullptr);
    QVERIFY(third);
    QCOMPARE(third->parent(), nullptr);
}

void tst_http_read_config_server_t::failedIdStoreEndsTheProcess()
{
    QJsonObject document = fullDocument(clientFolder, QStringLiteral(" "));
    QVERIFY(startService(document));
    // The service cannot save the id once its folder is gone, and so refuses the PUT.
    QVERIFY(QDir(dir->filePath(QStringLiteral("service"))).removeRecursively());

    QProcess child;
    test::dieWithParent(child);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChild), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == EXIT_FAILURE, err.constData());
    QVERIFY2(err.contains("Unable to genarate installation id ..."), err.constData());
    QVERIFY2(!out.contains("read_configuration returned"), out.constData());

    const QList<config_service_t::request_t> requests = service->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1).path, kPutPath);
    QVERIFY(!QFileInfo::exists(clientFile()));
}

void tst_http_read_config_server_t::singletonFromSeveralThreads()
{
    // Counts the calls that returned an instance. Four threads with 25 rounds of two calls each
    // must give 4 * 25 * 2 = 200.
    std::atomic<int> seen{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&seen, t] {
            for (int i = 0; i < 25; ++i) {
                // The pointer is only compared with null and not used, because another thread may
                // destroy the instance at any moment.
                if (http_read_config_server_t::createInstance(nullptr))
                    ++seen;
                if (http_read_config_server_t::getInstance(nullptr))
                    ++seen;
                // The thread number shifts the rounds: thread 0 destroys at 0, 3, 6 and thread 1
                // at 2, 5, 8, so creation and destruction overlap between threads.
                if ((i + t) % 3 == 0)
                    http_read_config_server_t::destroyInstance();
            }
        }));
        threads.back()->start();
    }
    // Waits for all threads before the count is read; a thread that hangs fails the test after a
    // minute.
    for (const auto &thread : threads)
        QVERIFY(thread->wait(60000));
    QCOMPARE(seen.load(), 200);
    http_read_config_server_t::destroyInstance();
}

// Written out in place of the usual test macro, because the child's path has to branch off before
// any test runs.
int main(int argc, char *argv[])
{
    // Needed on both paths, since runChild() passes the application to the options too.
    QCoreApplication application(argc, argv);
    // Only the presence of the variable counts, not its value.
    if (qEnvironmentVariableIsSet(kChild))
        return runChild();
    tst_http_read_config_server_t test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_http_read_config_server_t.moc"
