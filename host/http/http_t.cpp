/*
 * Sends one blocking request at a time below a fixed base URL and turns its outcome into a
 * response value. get() and put() both go through send(), which has resolve() check the path, runs
 * a network manager and event loop local to the call, and gathers the body until the reply
 * finishes or a bound aborts it. The total time and body size bounds are reported by send()
 * itself; other results go to classify(). Each outcome, a refused path included, passes through
 * remember(), so lastResponse() matches what the caller got.
 */
#include "http_t.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

namespace {

// QJsonDocument writes only objects and arrays: write the value as the one
// element of an array and cut the brackets off.
QByteArray toJsonText(const QJsonValue &value)
{
    // The string abc is written as ["abc"] and leaves as "abc", quotes included.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

constexpr qint64 kReadAhead = 64 * 1024;

bool usableBase(const QUrl &base)
{
    return base.isValid() && !base.host().isEmpty()
        && (base.scheme() == QLatin1String("http") || base.scheme() == QLatin1String("https"));
}

} // namespace

http_t::http_t(const QString &url, bool, QObject *parent)
    : QObject(parent)
    , baseText(url)
    , base(QUrl(url, QUrl::StrictMode))
{
    if (usableBase(base) && !base.path().endsWith(QLatin1Char('/')))
        base.setPath(base.path() + QLatin1Char('/'));
}

http_t::~http_t() = default;

httpresponse_t http_t::get(QString path) { return send(QByteArrayLiteral("GET"), path, QByteArray()); }

httpresponse_t http_t::put(QString path, const QJsonValue &value)
{
    return send(QByteArrayLiteral("PUT"), path, toJsonText(value));
}

QString http_t::url() const { return baseText; }

int http_t::timeout() const { return timeoutMs; }

void http_t::setTimeout(int milliseconds) { timeoutMs = milliseconds > 0 ? milliseconds : defaultTimeout; }

QUrl http_t::resolve(const QString &path, QString *errorString) const
{
    // The empty URL returned here is what send() recognises as a refusal.
    const auto refuse = [&](const QString &reason) {
        if (errorString)
            *errorString = reason;
        return QUrl();
    };
    if (!usableBase(base))
        return refuse(QStringLiteral("Invalid base URL \"%1\"").arg(baseText));
    // A slash is not among the scheme characters, so "a/b:c" passes while "a:b" is refused.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    if (scheme.match(path).hasMatch())
        return refuse(QStringLiteral("Path \"%1\" is an absolute URL").arg(path));
    if (path.startsWith(QLatin1String("//")))
        return refuse(QStringLiteral("Path \"%1\" names another host").arg(path));
    if (path.contains(QLatin1Char('\\')))
        return refuse(QStringLiteral("Path \"%1\" holds a backslash").arg(path));

    // The fragment is cut off before the query is looked for, because a '?' behind '#' belongs to
    // the fragment: "a#b?c" has the path "a" and no query.
    const qsizetype fragmentAt = path.indexOf(QLatin1Char('#'));
    const QString beforeFragment = fragmentAt < 0 ? path : path.left(fragmentAt);
    const qsizetype queryAt = beforeFragment.indexOf(QLatin1Char('?'));
    QString pathPart = queryAt < 0 ? beforeFragment : beforeFragment.left(queryAt);
    // One leading slash means the base folder, not the root of the host: "/x" is the same as "x".
    if (pathPart.startsWith(QLatin1Char('/')))
        pathPart.remove(0, 1);

    QStringList segments = pathPart.split(QLatin1Char('/'));
    for (QString &segment : segments) {
        // The decoded text serves only for testing, apart from dot segments: "a%2Fb" is refused,
        // and "%2e%2e" is put back as ".." so that the resolution below treats it as a step up.
        const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
        if (decoded.contains(QLatin1Char('/')) || decoded.contains(QLatin1Char('\\')))
            return refuse(QStringLiteral("Path \"%1\" holds an encoded separator").arg(path));
        // A stray '%' elsewhere makes QUrl take every '%' as it is, an encoded dot segment too.
        if (decoded == QLatin1String(".") || decoded == QLatin1String(".."))
            segment = decoded;
    }

    // Behind "./" a colon in the first segment is not taken for a scheme.
    QUrl relative;
    relative.setPath(QStringLiteral("./") + segments.join(QLatin1Char('/')), QUrl::TolerantMode);
    if (queryAt >= 0)
        relative.setQuery(beforeFragment.mid(queryAt + 1), QUrl::TolerantMode);
    // resolved() removes the dot segments. In a folder that no accepted path can name (an encoded separator)
    // a ".." above the path's start shows, where in the base it could stop at the root or climb back in by name.
    QUrl fence = base;
    // "a/../b" resolves to "/%2F/b" and stays inside; "../b" resolves to "/b" and is refused. Both
    // sides are compared fully encoded, so that "%2F" is not mistaken for a slash.
    fence.setPath(QStringLiteral("/%2F/"), QUrl::TolerantMode);
    if (!fence.resolved(relative).path(QUrl::FullyEncoded).startsWith(fence.path(QUrl::FullyEncoded)))
        return refuse(QStringLiteral("Path \"%1\" leaves the base URL").arg(path));
    const QUrl target = base.resolved(relative);
    if (!target.isValid() || target.scheme() != base.scheme() || target.host() != base.host()
        || target.port() != base.port() || !target.path().startsWith(base.resolved(QUrl(QStringLiteral("./"))).path()))
        return refuse(QStringLiteral("Path \"%1\" does not make a URL under the base URL").arg(path));
    return target;
}

httpresponse_t http_t::send(const QByteArray &verb, const QString &path, const QByteArray &body)
{
    QString reason;
    const QUrl target = resolve(path, &reason);
    if (target.isEmpty())
        return remember(httpresponse_t(httpresponse_t::InvalidPath, 0, QByteArray(), reason));

    QNetworkAccessManager manager;
    // Only the configured service is ever asked: no proxy, no redirect to elsewhere.
    manager.setProxy(QNetworkProxy::NoProxy);
    // A 302 therefore comes back as an ordinary answer with its status and without an error.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(target);
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    QNetworkReply *reply = nullptr;
    if (verb == "GET") {
        reply = manager.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = manager.sendCustomRequest(request, verb, body);
    }
    // Qt reads ahead no more than this, so an endless body cannot fill the memory.
    reply->setReadBufferSize(kReadAhead);

    QByteArray data;
    bool tooLarge = false;
    bool overTime = false;
    // Asks for one byte more than may still be held, which tells a full body from one too large:
    // with a limit of 10 and 8 bytes held it asks for 3, and an 11th byte ends the request. The
    // flag is set before abort(), since abort() can emit signals that lead back here.
    const auto takeBody = [&] {
        if (tooLarge || !reply->isOpen())
            return;
        data += reply->read(maxBody - data.size() + 1);
        if (data.size() > maxBody) {
            tooLarge = true;
            reply->abort();
        }
    };
    // Catches a declared length early; a body sent without one is measured by takeBody().
    connect(reply, &QNetworkReply::metaDataChanged, this, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBody) {
            tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QIODevice::readyRead, this, takeBody);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // The transfer time-out starts again with progress, so a service that trickles data could go
    // on without end; this timer is not restarted. The flag sets this abort apart from the
    // transfer time-out, which also cancels the reply.
    connect(&limit, &QTimer::timeout, this, [&] {
        overTime = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit finished() again, and the loop would wait
    // for a quit that never comes.
    if (!reply->isFinished()) {
        limit.start(timeLimitMs);
        // Only user input is held back: timers and queued calls of this thread still run while the
        // caller is blocked.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        limit.stop();
    }
    // Takes what arrived after the last readyRead. This can still set tooLarge, so it has to
    // precede the tests below.
    takeBody();

    // Without an HTTP answer the attribute is missing and toInt() gives 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QString networkErrorText = reply->errorString();
    const QString reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // Ends the connections whose lambdas refer to locals of this call; everything needed from the
    // reply has been copied out above.
    delete reply;

    const QString what = QString::fromLatin1(verb) + QLatin1Char(' ') + target.toString();
    // Both flags are tested before classify(), which would see only a cancelled reply and report a
    // Timeout.
    if (overTime)
        return remember(
            httpresponse_t(httpresponse_t::TimeLimit, status, QByteArray(),
                           QStringLiteral("%1: no complete answer within %2 ms").arg(what).arg(timeLimitMs)));
    if (tooLarge)
        return remember(httpresponse_t(httpresponse_t::BodyTooLarge, status, QByteArray(),
                                       QStringLiteral("%1: the body is larger than %2 bytes").arg(what).arg(maxBody)));
    return remember(classify(what, status, data, networkError, networkErrorText, reasonPhrase));
}

httpresponse_t http_t::remember(const httpresponse_t &response)
{
    latest = response;
    return response;
}

httpresponse_t http_t::lastResponse() const { return latest; }

qint64 http_t::maxBodySize() const { return maxBody; }

void http_t::setMaxBodySize(qint64 bytes) { maxBody = bytes > 0 ? bytes : defaultMaxBodySize; }

int http_t::timeLimit() const { return timeLimitMs; }

void http_t::setTimeLimit(int milliseconds) { timeLimitMs = milliseconds > 0 ? milliseconds : defaultTimeLimit; }

// The status is tested first because Qt reports an error for statuses such as 404 too, and the
// switch would then hide the HTTP status behind a general network error. The body is kept, as it
// may explain the refusal; trimmed() removes the blank left by an empty reason phrase.
httpresponse_t http_t::classify(const QString &what, int status, const QByteArray &data, int networkError,
                                const QString &networkErrorText, const QString &reasonPhrase) const
{
    if (status >= 400)
        return httpresponse_t(
            httpresponse_t::HttpStatusError, status, data,
            QStringLiteral("%1: HTTP status %2 %3").arg(what).arg(status).arg(reasonPhrase).trimmed());
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::NoError:
        return httpresponse_t(httpresponse_t::NoError, status, data, QString());
    case QNetworkReply::ConnectionRefusedError:
        return httpresponse_t(httpresponse_t::ConnectionRefused, status, data,
                              QStringLiteral("%1: connection refused").arg(what));
    // Whatever part of the body had arrived stays in the response, so a caller has to look at
    // getError() before using the data.
    case QNetworkReply::RemoteHostClosedError:
        return httpresponse_t(
            httpresponse_t::ConnectionClosed, status, data,
            QStringLiteral("%1: the service closed the connection before the answer was complete").arg(what));
    case QNetworkReply::OperationCanceledError: // the transfer time-out aborts the reply
    case QNetworkReply::TimeoutError:
        return httpresponse_t(httpresponse_t::Timeout, status, data,
                              QStringLiteral("%1: no answer within %2 ms").arg(what).arg(timeoutMs));
    default:
        return httpresponse_t(httpresponse_t::NetworkError, status, data,
                              QStringLiteral("%1: %2").arg(what, networkErrorText));
    }
}
