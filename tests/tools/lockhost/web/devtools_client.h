#ifndef TESTS_DEVTOOLS_CLIENT_H
#define TESTS_DEVTOOLS_CLIENT_H

#include "child_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebSocket>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

// Debian's chromium, headless, driven over the DevTools protocol on one page.
// Everything the page reports that a test must fail on is kept in faults():
// console errors, uncaught exceptions, log errors (CSP violations among them)
// and requests that leave the page's origin.
class devtools_client_t
{
public:
    devtools_client_t() = default;
    ~devtools_client_t()
    {
        m_socket.close();
        if (m_browser.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_browser.processId()), SIGTERM);
            if (!m_browser.waitForFinished(10000)) {
                ::kill(pid_t(m_browser.processId()), SIGKILL);
                m_browser.waitForFinished(5000);
            }
        }
        // Its helper processes may still write into the profile for a moment after it ended.
        const QDeadlineTimer deadline(5000);
        while (!m_profile.remove() && !deadline.hasExpired())
            QTest::qWait(50);
    }
    devtools_client_t(const devtools_client_t &) = delete;
    devtools_client_t &operator=(const devtools_client_t &) = delete;

    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

    // Starts the browser and attaches to its page; false with the reason.
    bool start(const QString &origin, QString &error, int timeout = 60000)
    {
        m_origin = origin;
        QStringList arguments{QStringLiteral("--headless"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("--remote-debugging-port=0"),
                              QStringLiteral("--user-data-dir=") + m_profile.path(),
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--no-default-browser-check"),
                              QStringLiteral("--disable-background-networking"),
                              QStringLiteral("--disable-component-update"),
                              QStringLiteral("--disable-extensions"),
                              QStringLiteral("--disable-sync"),
                              QStringLiteral("--disable-dev-shm-usage"),
                              QStringLiteral("--window-size=1280,860"),
                              QStringLiteral("about:blank")};
        // Chromium's sandbox refuses root; anyone else keeps it.
        if (::geteuid() == 0)
            arguments.prepend(QStringLiteral("--no-sandbox"));
        m_browser.setProcessChannelMode(QProcess::SeparateChannels);
        m_browser.setStandardOutputFile(QProcess::nullDevice());
        test::dieWithParent(m_browser);
        m_browser.start(program(), arguments);
        if (!m_browser.waitForStarted(timeout)) {
            error = QStringLiteral("chromium does not start: ") + m_browser.errorString();
            return false;
        }
        // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID"
        static const QRegularExpression listening(QStringLiteral("DevTools listening on (ws://\\S+)"));
        QByteArray err;
        QUrl browserUrl;
        const QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired() && !browserUrl.isValid()) {
            m_browser.waitForReadyRead(50);
            err += m_browser.readAllStandardError();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(err));
            if (match.hasMatch())
                browserUrl = QUrl(match.captured(1));
            if (m_browser.state() == QProcess::NotRunning)
                break;
        }
        if (!browserUrl.isValid()) {
            error = QStringLiteral("chromium gives no DevTools address: ") + QString::fromUtf8(err);
            return false;
        }
        if (!open(browserUrl, timeout)) {
            error = QStringLiteral("cannot reach DevTools at ") + browserUrl.toString();
            return false;
        }
        // The page target, attached in flat mode: every later command names its session.
        const QJsonObject targets = call(QStringLiteral("Target.getTargets"));
        QString target;
        for (const QJsonValue &info : targets.value(QLatin1String("targetInfos")).toArray())
            if (info[QLatin1String("type")].toString() == QLatin1String("page"))
                target = info[QLatin1String("targetId")].toString();
        if (target.isEmpty()) {
            error = QStringLiteral("chromium has no page");
            return false;
        }
        m_session = call(QStringLiteral("Target.attachToTarget"),
                         {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}})
                        .value(QLatin1String("sessionId"))
                        .toString();
        for (const char *domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"})
            call(QLatin1String(domain));
        return !m_session.isEmpty();
    }

    // Sends a command and waits for its result; an error result becomes a fault.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, int timeout = 30000)
    {
        const int id = ++m_lastId;
        QJsonObject message{
            {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (!m_session.isEmpty())
            message.insert(QStringLiteral("sessionId"), m_session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        const QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired()) {
            const auto it = m_results.find(id);
            if (it != m_results.end()) {
                const QJsonObject reply = it.value();
                m_results.erase(it);
                if (reply.contains(QLatin1String("error")))
                    m_faults.append(method + QStringLiteral(": ")
                                    + QString::fromUtf8(QJsonDocument(reply.value(QLatin1String("error")).toObject())
                                                            .toJson(QJsonDocument::Compact)));
                return reply.value(QLatin1String("result")).toObject();
            }
            QTest::qWait(2);
        }
        m_faults.append(method + QStringLiteral(": no answer"));
        return QJsonObject();
    }

    // The value of a JavaScript expression in the page.
    QJsonValue evaluate(const QString &expression)
    {
        return call(QStringLiteral("Runtime.evaluate"),
                    {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true}})
            .value(QLatin1String("result"))
            .toObject()
            .value(QLatin1String("value"));
    }

    // Waits until the expression is true in the page; false when it never is.
    bool waitUntil(const QString &expression, int timeout = 30000)
    {
        const QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired()) {
            if (evaluate(expression).toBool())
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    void navigate(const QString &url) { call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}); }

    // A PNG of the page as it is shown.
    QByteArray screenshot()
    {
        return QByteArray::fromBase64(
            call(QStringLiteral("Page.captureScreenshot")).value(QLatin1String("data")).toString().toLatin1());
    }

    const QStringList &faults() const { return m_faults; }

private:
    bool open(const QUrl &url, int timeout)
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
                         [this](const QString &text) { onMessage(text); });
        m_socket.setMaxAllowedIncomingMessageSize(256 * 1024 * 1024);
        m_socket.setMaxAllowedIncomingFrameSize(256 * 1024 * 1024);
        m_socket.open(url);
        const QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired() && m_socket.state() != QAbstractSocket::ConnectedState)
            QTest::qWait(5);
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    void onMessage(const QString &text)
    {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains(QLatin1String("id"))) {
            m_results.insert(message.value(QLatin1String("id")).toInt(), message);
            return;
        }
        const QString method = message.value(QLatin1String("method")).toString();
        const QJsonObject params = message.value(QLatin1String("params")).toObject();
        const auto compact = [](const QJsonObject &object) {
            return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        };
        if (method == QLatin1String("Runtime.exceptionThrown")) {
            m_faults.append(QStringLiteral("uncaught exception: ") + compact(params));
        } else if (method == QLatin1String("Runtime.consoleAPICalled")
                   && params.value(QLatin1String("type")).toString() == QLatin1String("error")) {
            m_faults.append(QStringLiteral("console error: ") + compact(params));
        } else if (method == QLatin1String("Log.entryAdded")
                   && params[QLatin1String("entry")][QLatin1String("level")].toString() == QLatin1String("error")) {
            m_faults.append(QStringLiteral("log error: ") + compact(params));
        } else if (method == QLatin1String("Network.requestWillBeSent")) {
            const QString url = params[QLatin1String("request")][QLatin1String("url")].toString();
            const bool own = url.startsWith(m_origin + QLatin1Char('/'))
                || url.startsWith(QStringLiteral("ws") + m_origin.mid(4) + QLatin1Char('/'))
                || url.startsWith(QLatin1String("blob:") + m_origin);
            if (!own && url != QLatin1String("about:blank"))
                m_faults.append(QStringLiteral("request outside the origin: ") + url);
        }
    }

    QProcess m_browser;
    QTemporaryDir m_profile;
    QWebSocket m_socket;
    QString m_origin;
    QString m_session;
    int m_lastId = 0;
    QHash<int, QJsonObject> m_results;
    QStringList m_faults;
};

#endif
