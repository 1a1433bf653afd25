#ifndef HTTPRESPONSE_T_H
#define HTTPRESPONSE_T_H

#include "http_export.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The outcome of one request of http_t.
class HTTP_EXPORT httpresponse_t
{
public:
    enum error_t {
        NoError = 0,
        InvalidPath,        // the path would leave the base URL, or the base URL is unusable; nothing was sent
        ConnectionRefused,
        Timeout,
        HttpStatusError,    // the server answered with status 400 or above
        NetworkError,       // any other transport failure
    };

    httpresponse_t();
    httpresponse_t(int error, int status, const QByteArray &body, const QString &errorString);

    // Non-zero (an error_t) when the request failed.
    int getError() const;
    // The body as JSON: an object, an array or a scalar; undefined when the body is not JSON.
    QJsonValue getData() const;

    int getStatus() const;          // 0 when no HTTP answer came
    QByteArray getBody() const;
    QString getErrorString() const; // empty when there was no error

private:
    int error = NoError;
    int status = 0;
    QByteArray body;
    QString errorString;
};

#endif
