#include "httpresponse_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

httpresponse_t::httpresponse_t() = default;

httpresponse_t::httpresponse_t(int failure, int httpStatus, const QByteArray &content, const QString &reason)
    : error(failure)
    , status(httpStatus)
    , body(content)
    , errorString(reason)
{
}

int httpresponse_t::getError() const { return error; }

QJsonValue httpresponse_t::getData() const
{
    // QJsonDocument holds only objects and arrays; wrapping the body in an
    // array also reads a scalar document. Exactly one element must come out,
    // so "1,2" or "[1],[2]" stay invalid.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + body + QByteArray("]"), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonArray wrapper = document.array();
    if (wrapper.size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return wrapper.first();
}

int httpresponse_t::getStatus() const { return status; }

QByteArray httpresponse_t::getBody() const { return body; }

QString httpresponse_t::getErrorString() const { return errorString; }
