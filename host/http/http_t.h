#ifndef HTTP_T_H
#define HTTP_T_H

#include "http_export.h"
#include "httpresponse_t.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

/**
 * A blocking HTTP client bound to one base URL.
 *
 * Each request runs its own network manager and local event loop, so a client
 * works from any thread, with or without a running event loop in the caller;
 * one client must not be used by two threads at once. A request is bounded
 * three ways: a time without progress (timeout()), a total time (timeLimit())
 * and a body size (maxBodySize()); each ends the request with its own error.
 * The client logs nothing: every failure is told by the response.
 */
class HTTP_EXPORT http_t : public QObject
{
    Q_OBJECT
public:
    /** Milliseconds without progress after which a request is aborted, by default. */
    static constexpr int defaultTimeout = 5000;
    /** Milliseconds a whole request may take, by default. */
    static constexpr int defaultTimeLimit = 15000;
    /** Bytes a response body may hold, by default (4 MiB). */
    static constexpr qint64 defaultMaxBodySize = 4 * 1024 * 1024;

    /**
     * Makes a client whose request paths are relative to @p url; a base URL
     * without a trailing slash gets one. The flag is accepted for the host's
     * signature and has no effect. An unusable base URL (not http or https, no
     * host) is not refused here: every request then fails with
     * httpresponse_t::InvalidPath and sends nothing.
     */
    http_t(const QString &url, bool, QObject *parent = nullptr);
    ~http_t() override;

    /**
     * GETs @p path below the base URL and blocks until the answer is complete
     * or a bound is reached. Returns the response; its getError() tells what
     * went wrong, and the same response is kept as lastResponse().
     */
    httpresponse_t get(QString path);
    /**
     * PUTs @p value, as a JSON text of type application/json, at @p path below
     * the base URL; otherwise as get().
     */
    httpresponse_t put(QString path, const QJsonValue &value);

    /** The response of the latest request, also a refused one; a default response before the first. */
    httpresponse_t lastResponse() const;

    /** The base URL as given to the constructor. */
    QString url() const;
    /** Milliseconds without progress after which a request is aborted (httpresponse_t::Timeout). */
    int timeout() const;
    /** Sets timeout(); 0 or less restores defaultTimeout. */
    void setTimeout(int milliseconds);
    /** Milliseconds a whole request may take, however steadily data comes (httpresponse_t::TimeLimit). */
    int timeLimit() const;
    /** Sets timeLimit(); 0 or less restores defaultTimeLimit. */
    void setTimeLimit(int milliseconds);
    /**
     * Bytes a response body may hold (httpresponse_t::BodyTooLarge). A larger
     * declared Content-Length ends the request before the body is read; no
     * more than this and a small read-ahead is ever held in memory.
     */
    qint64 maxBodySize() const;
    /** Sets maxBodySize(); 0 or less restores defaultMaxBodySize. */
    void setMaxBodySize(qint64 bytes);

    /**
     * The URL that @p path names below the base URL, or an empty URL, with the
     * reason in @p errorString when given, for a path that would leave the
     * base URL (an absolute URL, another host, "..", encoded separators or a
     * backslash) or when the base URL is unusable. Sends nothing.
     */
    QUrl resolve(const QString &path, QString *errorString = nullptr) const;

private:
    httpresponse_t send(const QByteArray &verb, const QString &path, const QByteArray &body);
    httpresponse_t classify(const QString &what, int status, const QByteArray &data, int networkError,
                            const QString &networkErrorText, const QString &reasonPhrase) const;
    httpresponse_t remember(const httpresponse_t &response);

    QString baseText;
    QUrl base;
    int timeoutMs = defaultTimeout;
    int timeLimitMs = defaultTimeLimit;
    qint64 maxBody = defaultMaxBodySize;
    httpresponse_t latest;
};

#endif
