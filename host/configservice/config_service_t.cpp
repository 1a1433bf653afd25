#include "config_service_t.h"

#include <atomic_file_t.h>

#include <QAbstractHttpServer>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <future>
#include <mutex>
#include <utility>

// Shared by the service object and its server through a shared_ptr, so it lives until both have
// let go.
struct config_service_state_t
{
    // A standard mutex, so that ThreadSanitizer sees the hand-over between the threads.
    mutable std::mutex mutex;
    // Set in the constructor before a serving thread exists and not changed afterwards, which is
    // why it is read without the mutex.
    QString file;
    QJsonObject document;
    QList<config_service_t::request_t> requests;
    // The status to answer with while failCount is above 0; it has no effect otherwise.
    int failStatus = 0;
    int failCount = 0;
};

namespace {

using StatusCode = QHttpServerResponder::StatusCode;

// Turns the enumerator's name into the HTTP spelling, Get into "GET". A value without an
// enumerator has a null key, hence the fallback.
QString methodText(QHttpServerRequest::Method method)
{
    const char *key = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method));
    return key ? QString::fromLatin1(key).toUpper() : QStringLiteral("UNKNOWN");
}

// Also takes a scalar document such as "abc" or 42, which QJsonDocument alone refuses.
bool parseJson(const QByteArray &text, QJsonValue &value)
{
    QJsonParseError parseError;
    // The brackets make any JSON value an array element: 42 becomes [42]. The size check then
    // refuses an empty body, which gives [], and a body such as 1,2, which gives two elements.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return false;
    value = document.array().first();
    return true;
}

QByteArray errorBody(const QString &message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact);
}

// Sets value at components[index...] below object; false when a component on
// the way holds something that is not an object.
bool setAt(QJsonObject &object, const QStringList &components, qsizetype index, const QJsonValue &value)
{
    // Needs a non-empty list, as index must name a component; answer() turns away an empty path
    // beforehand.
    const QString &key = components.at(index);
    if (index == components.size() - 1) {
        object.insert(key, value);
        return true;
    }
    // A missing key is undefined and gets a new object, so a/b set to 5 in {} gives {"a":{"b":5}}.
    // A key holding null is not undefined and stops the descent like a number would.
    const QJsonValue current = object.value(key);
    if (!current.isUndefined() && !current.isObject())
        return false;
    // QJsonObject is a value type, so child is a copy that must be inserted again on the way back
    // up. A failure further down returns before that and leaves object as it was.
    QJsonObject child = current.toObject();
    if (!setAt(child, components, index + 1, value))
        return false;
    object.insert(key, child);
    return true;
}

bool saveDocument(const QString &file, const QJsonObject &document, QString &error)
{
    return files::atomic_file_t::write(file, QJsonDocument(document).toJson(QJsonDocument::Indented), {}, error);
}

} // namespace

class config_server_t : public QAbstractHttpServer
{
public:
    explicit config_server_t(std::shared_ptr<config_service_state_t> shared) : state(std::move(shared)) { }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        answer(request, responder);
        // Error answers count as handled as well, since answer() has written a response on each of
        // its paths.
        return true;
    }

    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        makeResponder(request, socket).write(StatusCode::NotFound);
    }

private:
    void answer(const QHttpServerRequest &request, QHttpServerResponder &responder)
    {
        const QUrl url = request.url();
        const QString path = url.path();
        // Held for the whole answer, saving included, so document() and requests() on other
        // threads wait and do not see a request half done. The mutex is not recursive: nothing
        // called from here may lock it again.
        const std::lock_guard<std::mutex> locker(state->mutex);
        // Recorded before anything can refuse the request, so failed requests show up in
        // requests() too.
        state->requests.append({methodText(request.method()),
                                url.hasQuery() ? path + QLatin1Char('?') + url.query() : path, request.body()});

        // Comes before the method and path are looked at, so a forced failure uses up one count on
        // any request and changes no data.
        if (state->failCount > 0) {
            --state->failCount;
            responder.write(errorBody(QStringLiteral("Failure asked for by the test")), "application/json",
                            StatusCode(state->failStatus));
            return;
        }

        // Empty parts are dropped: "/a//b/" gives a and b, and "/" gives an empty list, which
        // stands for the whole document. The query is not part of path and so does not reach the
        // keys.
        const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        switch (request.method()) {
        case QHttpServerRequest::Method::Get:
            if (!components.isEmpty()) {
                responder.write(errorBody(QStringLiteral("No such resource: ") + path), "application/json",
                                StatusCode::NotFound);
                return;
            }
            responder.write(QJsonDocument(state->document));
            return;
        case QHttpServerRequest::Method::Put:
            break;
        default:
            responder.write(errorBody(QStringLiteral("Method not allowed")), "application/json",
                            StatusCode::MethodNotAllowed);
            return;
        }

        if (components.isEmpty()) {
            responder.write(errorBody(QStringLiteral("PUT needs a key path")), "application/json",
                            StatusCode::MethodNotAllowed);
            return;
        }
        QJsonValue value;
        if (!parseJson(request.body(), value)) {
            responder.write(errorBody(QStringLiteral("The body is not JSON")), "application/json",
                            StatusCode::BadRequest);
            return;
        }
        // Edited as a copy, so that a conflict or a failed save leaves the served document
        // untouched.
        QJsonObject changed = state->document;
        if (!setAt(changed, components, 0, value)) {
            responder.write(errorBody(QStringLiteral("A component of ") + path + QStringLiteral(" is not an object")),
                            "application/json", StatusCode::Conflict);
            return;
        }
        QString error;
        if (!saveDocument(state->file, changed, error)) {
            responder.write(errorBody(error), "application/json", StatusCode::InternalServerError);
            return;
        }
        // Follows the save on purpose: the other way round, a failed save would leave memory ahead
        // of the file.
        state->document = changed;
        responder.write(QJsonDocument(QJsonObject{{QStringLiteral("result"), QStringLiteral("ok")}}));
    }

    std::shared_ptr<config_service_state_t> state;
};

config_service_t::config_service_t(const QString &file, const QHostAddress &address, quint16 port, QObject *parent)
    : QObject(parent)
    , state(std::make_shared<config_service_state_t>())
    , hostAddress(address)
    , requestedPort(port)
{
    state->file = file;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        // The constructor reports failure by leaving fileRead false; start() then refuses and this
        // text stays readable in errorString().
        error = QStringLiteral("Cannot read the configuration file \"%1\": %2").arg(file, in.errorString());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("The configuration file \"%1\" is not JSON: %2 at offset %3")
                    .arg(file, parseError.errorString())
                    .arg(parseError.offset);
        return;
    }
    if (!document.isObject()) {
        error = QStringLiteral("The configuration file \"%1\" does not hold a JSON object").arg(file);
        return;
    }
    state->document = document.object();
    fileRead = true;
}

config_service_t::~config_service_t() { stop(); }

bool config_service_t::isValid() const { return fileRead; }

QString config_service_t::errorString() const { return error; }

bool config_service_t::start()
{
    // A second call while serving keeps the running thread and port.
    if (isListening())
        return true;
    if (!isValid())
        return false;
    if (!hostAddress.isLoopback()) {
        error = QStringLiteral("Refusing to serve on %1: not a loopback address").arg(hostAddress.toString());
        return false;
    }

    thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("config_service_t"));
    // Made without a parent, because a QObject with a parent cannot be moved to another thread.
    server = new config_server_t(state);
    server->moveToThread(thread.get());
    // Lets the server be deleted in its own thread as that thread finishes; the QTcpServer goes
    // with it as its child.
    connect(thread.get(), &QThread::finished, server, &QObject::deleteLater);

    // Listens from the thread's own start; the result comes back through a
    // promise, which (unlike Qt's event queue) ThreadSanitizer can follow.
    std::promise<std::pair<quint16, QString>> listening;
    std::future<std::pair<quint16, QString>> result = listening.get_future();
    const QHostAddress address = hostAddress;
    const quint16 port = requestedPort;
    config_server_t *target = server;
    // Runs in the new thread, so the TCP server is created where its parent lives. The promise is
    // captured by reference, which relies on start() blocking in result.get() until a value is
    // set; each path through the lambda must therefore set one.
    connect(
        thread.get(), &QThread::started, server,
        [target, address, port, &listening] {
            auto *tcp = new QTcpServer(target);
            if (!tcp->listen(address, port)) {
                const QString reason = tcp->errorString();
                delete tcp;
                listening.set_value({quint16(0), reason});
                return;
            }
            target->bind(tcp);
            listening.set_value({tcp->serverPort(), QString()});
        },
        Qt::DirectConnection);
    thread->start();
    // Port 0 marks failure here, since a listening server reports the real port even when 0 was
    // requested.
    const auto [listened, listenError] = result.get();

    if (listened == 0) {
        error = QStringLiteral("Cannot listen on %1:%2: %3").arg(hostAddress.toString()).arg(port).arg(listenError);
        // The thread is already running although nothing listens, so it has to be ended here.
        // stop() leaves error alone, and the reason survives.
        stop();
        return false;
    }
    boundPort = listened;
    error.clear();
    return true;
}

void config_service_t::stop()
{
    // Tests the thread and not isListening(), because start() also calls this after a failed bind,
    // when boundPort is still 0.
    if (!thread)
        return;
    thread->quit();
    // The thread must have ended before reset(), as destroying a running QThread aborts the
    // program.
    thread->wait();
    thread.reset();
    server = nullptr;
    boundPort = 0;
}

bool config_service_t::isListening() const { return thread && boundPort != 0; }

QHostAddress config_service_t::address() const { return hostAddress; }

quint16 config_service_t::port() const { return boundPort; }

QString config_service_t::url() const
{
    const QString host = hostAddress.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + hostAddress.toString() + QLatin1Char(']')
        : hostAddress.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(boundPort);
}

QString config_service_t::fileName() const { return state->file; }

QJsonObject config_service_t::document() const
{
    const std::lock_guard<std::mutex> locker(state->mutex);
    return state->document;
}

QList<config_service_t::request_t> config_service_t::requests() const
{
    const std::lock_guard<std::mutex> locker(state->mutex);
    return state->requests;
}

void config_service_t::clearRequests()
{
    const std::lock_guard<std::mutex> locker(state->mutex);
    state->requests.clear();
}

void config_service_t::failNextResponses(int status, int count)
{
    const std::lock_guard<std::mutex> locker(state->mutex);
    state->failStatus = status;
    // A new call replaces what is left of an earlier one, and a count of 0 or below cancels it.
    state->failCount = count > 0 ? count : 0;
}

bool config_service_t::isServiceListening(const QString &host, quint16 port, int timeout)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // Blocks without needing an event loop. The answer is kept before abort(), which drops the
    // connection at once.
    const bool connected = socket.waitForConnected(timeout);
    socket.abort();
    return connected;
}
