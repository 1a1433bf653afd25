#ifndef HTTP_T_H
#define HTTP_T_H

#include "http_export.h"
#include "httpresponse_t.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

// A blocking HTTP client bound to one base URL. Each call runs its own
// network manager and local event loop, so it works from any thread, with or
// without a running event loop in the caller.
class HTTP_EXPORT http_t : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultTimeout = 5000;

    // The flag is accepted for the host's signature and has no effect.
    http_t(const QString &url, bool, QObject *parent = nullptr);
    ~http_t() override;

    httpresponse_t get(QString path);
    httpresponse_t put(QString path, const QJsonValue &value);

    QString url() const;
    // Milliseconds without progress after which a request is aborted.
    int timeout() const;
    void setTimeout(int milliseconds);

    // The URL that a path names, or an empty URL (with the reason in
    // errorString) when the path would leave the base URL.
    QUrl resolve(const QString &path, QString *errorString = nullptr) const;

private:
    httpresponse_t send(const QByteArray &verb, const QString &path, const QByteArray &body);

    QString baseText;
    QUrl base;
    int timeoutMs = defaultTimeout;
};

#endif
