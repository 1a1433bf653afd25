#ifndef HTTPRESPONSE_T_H
#define HTTPRESPONSE_T_H

#include "http_export.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

/**
 * The outcome of one request of http_t: an error code, the HTTP status, the
 * body and a one-line reason. A plain value, free to copy between threads.
 */
class HTTP_EXPORT httpresponse_t
{
public:
    /** What ended a request; NoError when an answer below status 400 came complete. */
    enum error_t {
        NoError = 0,
        InvalidPath,       ///< the path would leave the base URL, or the base URL is unusable; nothing was sent
        ConnectionRefused, ///< nothing listens at the base URL
        Timeout,           ///< no progress within http_t::timeout()
        HttpStatusError,   ///< the server answered with status 400 or above
        NetworkError,      ///< any other transport failure
        TimeLimit,         ///< the answer was not complete within http_t::timeLimit()
        BodyTooLarge,      ///< the body, declared or received, exceeds http_t::maxBodySize(); it is dropped
        ConnectionClosed,  ///< the server closed the connection before the answer was complete
    };

    /** A response without error, status or body. */
    httpresponse_t();
    /** A response with the error_t @p failure, the HTTP status, the body and the reason. */
    httpresponse_t(int failure, int httpStatus, const QByteArray &content, const QString &reason);

    /** Non-zero (an error_t) when the request failed. */
    int getError() const;
    /** The body as JSON: an object, an array or a scalar; undefined when the body is not JSON. */
    QJsonValue getData() const;

    /** The HTTP status; 0 when no HTTP answer came. */
    int getStatus() const;
    /** The body as received; empty for TimeLimit and BodyTooLarge. */
    QByteArray getBody() const;
    /** A one-line reason naming the method and URL; empty when there was no error. */
    QString getErrorString() const;

private:
    int error = NoError;
    int status = 0;
    QByteArray body;
    QString errorString;
};

#endif
