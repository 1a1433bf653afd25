#include "web/web_server_t.h"

#include "web/graph_layout_t.h"
#include "web/http_listener_t.h"
#include "web/web_state_t.h"

#include <logrecord.h>

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QResource>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <iterator>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/web/web_server_t";
constexpr int kPingInterval = 2500;
// An HTML form cannot send a header of its own, and a script from another origin would first need
// a preflight OPTIONS request, which no route answers.
constexpr char kWriteHeader[] = "x-lockhost-write";

using status_t = QHttpServerResponder::StatusCode;

enum class route_kind_t { asset, state, graph, explain, set, login };

// One row of the table below. The path is compared byte for byte with the undecoded request path,
// and the kind selects the branch in handleRequest().
struct route_t
{
    QHttpServerRequest::Method method;
    const char *path;
    route_kind_t kind;
    // For an asset: its resource and type.
    const char *resource;
    const char *type;
};

// Everything the server answers; any other method and path is 404.
constexpr route_t kRoutes[] = {
    {QHttpServerRequest::Method::Get, "/", route_kind_t::asset, ":/lockhost/web/index.html",
     "text/html; charset=utf-8"},
    {QHttpServerRequest::Method::Get, "/app.js", route_kind_t::asset, ":/lockhost/web/app.js",
     "text/javascript; charset=utf-8"},
    {QHttpServerRequest::Method::Get, "/app.css", route_kind_t::asset, ":/lockhost/web/app.css",
     "text/css; charset=utf-8"},
    {QHttpServerRequest::Method::Get, "/favicon.svg", route_kind_t::asset, ":/lockhost/web/favicon.svg",
     "image/svg+xml"},
    {QHttpServerRequest::Method::Get, "/api/state", route_kind_t::state, nullptr, nullptr},
    {QHttpServerRequest::Method::Get, "/api/graph.svg", route_kind_t::graph, nullptr, nullptr},
    {QHttpServerRequest::Method::Post, "/api/explain", route_kind_t::explain, nullptr, nullptr},
    {QHttpServerRequest::Method::Post, "/api/set", route_kind_t::set, nullptr, nullptr},
    {QHttpServerRequest::Method::Post, "/login", route_kind_t::login, nullptr, nullptr},
};

const route_t *findRoute(QHttpServerRequest::Method method, const QByteArray &path)
{
    // Method and path must both match, so a POST to "/" gives null and ends as 404, not 405. The
    // pointer returned leads into the constant table and stays valid.
    const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                 [&](const route_t &route) { return route.method == method && path == route.path; });
    return it == std::end(kRoutes) ? nullptr : it;
}

// Used by handleRequest() and missingHandler() alike: both must leave an upgrade unanswered, or
// the response would go out on a socket meant for the WebSocket.
bool isUpgrade(const QHttpServerRequest &request)
{
    return request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

bool asksToClose(const QHttpServerRequest &request)
{
    const QList<QByteArray> options = request.value("connection").toLower().split(',');
    return std::any_of(options.cbegin(), options.cend(),
                       [](const QByteArray &option) { return option.trimmed() == "close"; });
}

// The raw path as the request line gave it, undecoded: "%2e%2e" stays as it came.
QByteArray rawPath(const QHttpServerRequest &request) { return request.url().path(QUrl::FullyEncoded).toLatin1(); }

void respond(QHttpServerResponder &&responder, status_t status, const QByteArray &body = {},
             const QByteArray &type = QByteArrayLiteral("text/plain; charset=utf-8"),
             const QList<std::pair<QByteArray, QByteArray>> &extra = {})
{
    // The order is that of HTTP itself: status line, headers, then the body. Headers in extra are
    // added to the fixed ones and do not replace them.
    responder.writeStatusLine(status);
    responder.writeHeader("Content-Type", type);
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    // Makes the browser load scripts and styles from this server only and blocks inline ones, so
    // whatever the page needs must be a file with its own route.
    responder.writeHeader("Content-Security-Policy", "default-src 'self'");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    responder.writeHeader("X-Frame-Options", "DENY");
    responder.writeHeader("Referrer-Policy", "no-referrer");
    responder.writeHeader("Cache-Control", "no-store");
    for (const auto &header : extra)
        responder.writeHeader(header.first, header.second);
    responder.writeBody(body);
}

QByteArray statusText(status_t status, const char *text) { return QByteArray::number(int(status)) + ' ' + text + '\n'; }

// JSON lines as one array of the same objects, their members in the same order.
QByteArray linesToArray(QByteArray lines)
{
    // The last line break goes first, or it would become a trailing comma, which JSON forbids: two
    // lines {"a":1} and {"b":2} give [{"a":1},{"b":2}]. Empty input gives []. Each line must be a
    // complete JSON value.
    lines.chop(lines.endsWith('\n') ? 1 : 0);
    return '[' + lines.replace('\n', ',') + ']';
}

} // namespace

struct web_server_t::client_t
{
    std::unique_ptr<QWebSocket> socket;
    QString address;
    // Has had its snapshot: updates go to it.
    bool ready = false;
    QElapsedTimer sincePong;
};

web_server_t::web_server_t(web_state_t *state, graph_layout_t *layout, const web_access_t &access, bool allowWrites,
                           QObject *parent)
    : QAbstractHttpServer(parent)
    , m_state(state)
    , m_layout(layout)
    , m_access(access)
    , m_allowWrites(allowWrites)
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &web_server_t::onWebSocket);
    connect(state, &web_state_t::changed, this, &web_server_t::onStateChanged);
    connect(state, &web_state_t::snapshotReady, this, &web_server_t::onSnapshot);
    connect(state, &web_state_t::updateReady, this, &web_server_t::onUpdate);
    m_startTime = QDateTime::currentMSecsSinceEpoch();
    m_pushTimer.setSingleShot(true);
    connect(&m_pushTimer, &QTimer::timeout, this, &web_server_t::push);
    m_pingTimer.setInterval(kPingInterval);
    connect(&m_pingTimer, &QTimer::timeout, this, &web_server_t::pingClients);
    m_sincePush.start();
}

web_server_t::~web_server_t()
{
    // Destroying an open socket may still emit disconnected, whose handler searches and changes
    // m_clients; cut off here, it cannot run while the members are being destroyed.
    for (const std::unique_ptr<client_t> &client : m_clients)
        client->socket->disconnect(this);
}

web_server_t::listen_t web_server_t::listen(const QHostAddress &address, quint16 port, QString &error)
{
    auto listener = std::make_unique<http_listener_t>(this);
    if (!listener->listen(address, port)) {
        error = listener->errorString();
        return listener->serverError() == QAbstractSocket::AddressInUseError ? listen_t::inUse : listen_t::failed;
    }
    m_access.setBound(address, listener->serverPort());
    listener->setHostCheck([this](const QByteArray &host) { return m_access.hostAllowed(host); });
    bind(listener.release());
    return listen_t::listening;
}

QString web_server_t::url() const { return m_access.origin() + QLatin1Char('/'); }

bool web_server_t::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Handled by answering nothing: Qt then upgrades the socket, and accept() checks the WebSocket.
    if (isUpgrade(request))
        return true;
    answer(request, socket);
    // The answer is written: the socket sends it before it closes.
    if (asksToClose(request))
        socket->disconnectFromHost();
    return true;
}

void web_server_t::answer(const QHttpServerRequest &request, QTcpSocket *socket)
{
    if (!m_access.hostAllowed(request.value("host"))) {
        respond(makeResponder(request, socket), status_t::MisdirectedRequest,
                statusText(status_t::MisdirectedRequest, "Misdirected Request"));
        return;
    }
    const route_t *route = findRoute(request.method(), rawPath(request));
    if (!route || (route->kind != route_kind_t::graph && !request.url().query().isEmpty())) {
        respond(makeResponder(request, socket), status_t::NotFound, statusText(status_t::NotFound, "Not Found"));
        return;
    }
    if (route->kind == route_kind_t::asset) {
        const QResource resource(QString::fromLatin1(route->resource));
        respond(makeResponder(request, socket), status_t::Ok, resource.uncompressedData(), route->type);
        return;
    }
    if (route->kind == route_kind_t::login) {
        const QByteArray session = m_access.login(request.body().trimmed());
        if (session.isEmpty()) {
            respond(makeResponder(request, socket), status_t::Unauthorized,
                    statusText(status_t::Unauthorized, "Unauthorized"));
            return;
        }
        respond(makeResponder(request, socket), status_t::NoContent, {}, "text/plain",
                {{"Set-Cookie",
                  QByteArray(web_access_t::kCookie) + '=' + session + "; HttpOnly; SameSite=Strict; Path=/"}});
        return;
    }
    if (!m_access.allowed(request.value("authorization"), request.value("cookie"))) {
        respond(makeResponder(request, socket), status_t::Unauthorized,
                statusText(status_t::Unauthorized, "Unauthorized"), "text/plain; charset=utf-8",
                {{"WWW-Authenticate", "Bearer"}});
        return;
    }
    switch (route->kind) {
    case route_kind_t::asset:
    case route_kind_t::login:
        break;
    case route_kind_t::state:
        respond(makeResponder(request, socket), status_t::Ok, m_state->snapshotNow(snapshotExtra()),
                "application/json");
        break;
    case route_kind_t::graph: {
        QByteArray svg;
        const QString locker = QUrlQuery(request.url()).queryItemValue(QStringLiteral("locker"), QUrl::FullyDecoded);
        switch (m_layout->layout(locker, svg)) {
        case graph_layout_t::state_t::ready:
            respond(makeResponder(request, socket), status_t::Ok, svg, "image/svg+xml");
            break;
        case graph_layout_t::state_t::pending:
            respond(makeResponder(request, socket), status_t::Accepted, {}, "text/plain", {{"Retry-After", "1"}});
            break;
        case graph_layout_t::state_t::failed:
            respond(makeResponder(request, socket), status_t::ServiceUnavailable, svg);
            break;
        }
        break;
    }
    case route_kind_t::explain: {
        const QJsonObject body = QJsonDocument::fromJson(request.body()).object();
        QByteArray lines;
        QString error;
        if (!m_state->explain(body.value(QLatin1String("item")).toString(),
                              body.value(QLatin1String("value")).toString(), lines, error))
            respond(makeResponder(request, socket), status_t::UnprocessableEntity, error.toUtf8() + '\n');
        else
            respond(makeResponder(request, socket), status_t::Ok, linesToArray(lines), "application/json");
        break;
    }
    case route_kind_t::set: {
        if (!m_allowWrites || request.value(kWriteHeader) != "1") {
            respond(makeResponder(request, socket), status_t::Forbidden, statusText(status_t::Forbidden, "Forbidden"));
            break;
        }
        const QJsonObject body = QJsonDocument::fromJson(request.body()).object();
        QString error;
        if (!m_state->setLocker(body.value(QLatin1String("item")).toString(),
                                body.value(QLatin1String("value")).toString(), request.remoteAddress().toString(),
                                error))
            respond(makeResponder(request, socket), status_t::UnprocessableEntity, error.toUtf8() + '\n');
        else
            respond(makeResponder(request, socket), status_t::NoContent);
        break;
    }
    }
    return;
}

void web_server_t::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    if (isUpgrade(request))
        return;
    respond(makeResponder(request, socket), status_t::NotFound, statusText(status_t::NotFound, "Not Found"));
    if (asksToClose(request))
        socket->disconnectFromHost();
}

QJsonObject web_server_t::snapshotExtra() const
{
    QJsonObject nodes;
    const QHash<QString, QByteArray> &ids = m_layout->nodeIds();
    for (auto it = ids.cbegin(); it != ids.cend(); ++it)
        nodes.insert(it.key(), QString::fromLatin1(it.value()));
    return QJsonObject{{QStringLiteral("nodes"), nodes},
                       {QStringLiteral("writes"), m_allowWrites},
                       {QStringLiteral("large"), m_layout->large()},
                       {QStringLiteral("start"), m_startTime}};
}

void web_server_t::onSnapshot(const QByteArray &message)
{
    const QString text = QString::fromUtf8(message);
    for (const std::unique_ptr<client_t> &client : m_clients) {
        if (client->ready)
            continue;
        client->ready = true;
        client->socket->sendTextMessage(text);
    }
}

void web_server_t::onWebSocket()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (hasPendingWebSocketConnections())
        accept(nextPendingWebSocketConnection());
}

void web_server_t::accept(std::unique_ptr<QWebSocket> socket)
{
    if (!socket)
        return;
    // Qt 6.4 has no hook before the upgrade: the checks come first on the open socket, before any data.
    const QNetworkRequest request = socket->request();
    QString refusal;
    if (request.url().path(QUrl::FullyEncoded) != QLatin1String("/ws") || !request.url().query().isEmpty())
        refusal = QStringLiteral("no such WebSocket");
    else if (!m_access.hostAllowed(request.rawHeader("Host")))
        refusal = QStringLiteral("wrong host");
    else if (socket->origin().isEmpty() ? !m_access.bearerAllowed(request.rawHeader("Authorization"))
                                        : !m_access.originAllowed(socket->origin()))
        // A browser always sends its origin; a script without one proves itself with the token.
        refusal = socket->origin().isEmpty() ? QStringLiteral("no origin") : QStringLiteral("foreign origin");
    else if (!m_access.allowed(request.rawHeader("Authorization"), request.rawHeader("Cookie")))
        refusal = QStringLiteral("unauthorized");
    else if (int(m_clients.size()) >= kMaxClients)
        refusal = QStringLiteral("too many clients");
    if (!refusal.isEmpty()) {
        utility::logs::logRecord(
            kSource, utility::logs::Info,
            QStringLiteral("[lockhost] Page client %1 refused: %2").arg(socket->peerAddress().toString(), refusal));
        QWebSocket *refused = socket.release();
        connect(refused, &QWebSocket::disconnected, refused, &QObject::deleteLater);
        refused->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal);
        return;
    }
    auto client = std::make_unique<client_t>();
    client->socket = std::move(socket);
    client->address = client->socket->peerAddress().toString();
    client->sincePong.start();
    QWebSocket *raw = client->socket.get();
    client_t *entry = client.get();
    raw->setMaxAllowedIncomingMessageSize(kMaxMessage);
    raw->setMaxAllowedIncomingFrameSize(kMaxMessage);
    connect(raw, &QWebSocket::textMessageReceived, this,
            [this, entry](const QString &message) { onMessage(entry, message); });
    connect(raw, &QWebSocket::binaryMessageReceived, this,
            [this, entry](const QByteArray &) { drop(entry, QStringLiteral("binary message")); });
    connect(raw, &QWebSocket::pong, this, [entry](quint64, const QByteArray &) { entry->sincePong.start(); });
    connect(raw, &QWebSocket::disconnected, this, [this, entry] {
        const auto it = std::find_if(m_clients.begin(), m_clients.end(),
                                     [entry](const std::unique_ptr<client_t> &c) { return c.get() == entry; });
        if (it == m_clients.end())
            return;
        (*it)->socket->disconnect(this);
        (*it)->socket.release()->deleteLater();
        m_clients.erase(it);
        if (m_clients.empty()) {
            m_pingTimer.stop();
            m_state->setWatched(false);
        }
    });
    m_clients.push_back(std::move(client));
    m_state->setWatched(true);
    if (!m_pingTimer.isActive())
        m_pingTimer.start();
    // Built on the state's worker; one build serves every client that waits for it.
    m_state->requestSnapshot(snapshotExtra());
}

// Each message gets one reply that repeats its type and id, by which the page can match it to the
// request. Text that is not a JSON object has an empty type and is answered with "unknown
// message".
void web_server_t::onMessage(client_t *client, const QString &message)
{
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    const QString type = object.value(QLatin1String("type")).toString();
    const QString item = object.value(QLatin1String("item")).toString();
    const QString value = object.value(QLatin1String("value")).toString();
    QJsonObject reply{{QStringLiteral("type"), type}, {QStringLiteral("id"), object.value(QLatin1String("id"))}};
    QString error;
    if (type == QLatin1String("explain")) {
        QByteArray lines;
        if (m_state->explain(item, value, lines, error)) {
            // Written by hand, so the objects keep the order of the script's lines.
            QByteArray text = QJsonDocument(reply).toJson(QJsonDocument::Compact);
            // Takes off the closing brace so that another member can follow:
            // {"id":7,"type":"explain"} becomes {"id":7,"type":"explain","lines":[...]}. If
            // explain() fails, the common reply at the end carries the error instead.
            text.chop(1);
            client->socket->sendTextMessage(QString::fromUtf8(text + ",\"lines\":" + linesToArray(lines) + '}'));
            return;
        }
    } else if (type == QLatin1String("set")) {
        // The write header is not asked for here, as a WebSocket message has none; the origin was
        // checked when the socket was accepted.
        if (!m_allowWrites)
            error = QStringLiteral("the page is read-only (lockhost runs without --http-allow-writes)");
        else
            m_state->setLocker(item, value, client->address, error);
    } else {
        error = QStringLiteral("unknown message");
    }
    // A reply without "error" tells the page that its set went through.
    if (!error.isEmpty())
        reply.insert(QStringLiteral("error"), error);
    client->socket->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
}

void web_server_t::onStateChanged()
{
    // A client still waiting for its snapshot gets what changes meanwhile in the update after it.
    if (m_clients.empty()) {
        // Nobody to tell: what changed is in the next page's snapshot.
        m_state->dropUpdate();
        return;
    }
    // Changes during the wait join the push already due. Were the interval 200 ms and the last
    // push 50 ms ago, the wait would be 150 ms; after a longer quiet time it is 0 and the push
    // follows at once.
    if (!m_pushTimer.isActive())
        m_pushTimer.start(int(qMax<qint64>(0, kPushInterval - m_sincePush.elapsed())));
}

void web_server_t::push()
{
    m_sincePush.start();
    m_state->requestUpdate();
}

void web_server_t::onUpdate(const QByteArray &update)
{
    if (update.isEmpty())
        return;
    const QString text = QString::fromUtf8(update);
    std::vector<client_t *> slow;
    for (const std::unique_ptr<client_t> &client : m_clients) {
        if (!client->ready)
            continue;
        if (client->socket->bytesToWrite() > kMaxUnsent)
            slow.push_back(client.get());
        else
            client->socket->sendTextMessage(text);
    }
    for (client_t *client : slow)
        drop(client, QStringLiteral("too much unsent"));
}

void web_server_t::pingClients()
{
    // Set aside for the same reason as in push().
    std::vector<client_t *> silent;
    for (const std::unique_ptr<client_t> &client : m_clients) {
        // Checked at each tick of the ping timer, so a client can exceed kPongTimeout by up to one
        // kPingInterval before this notices.
        if (client->sincePong.elapsed() > kPongTimeout)
            silent.push_back(client.get());
        else
            client->socket->ping();
    }
    for (client_t *client : silent)
        drop(client, QStringLiteral("no pong"));
}

void web_server_t::drop(client_t *client, const QString &reason)
{
    // Logged before close(), which may run the disconnected handler and free the client. Callers
    // must not use the pointer afterwards either.
    utility::logs::logRecord(kSource, utility::logs::Info,
                             QStringLiteral("[lockhost] Page client %1 closed: %2").arg(client->address, reason));
    client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
}

} // namespace lockhost
