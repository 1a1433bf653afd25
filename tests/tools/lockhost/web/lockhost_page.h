#ifndef TESTS_LOCKHOST_PAGE_H
#define TESTS_LOCKHOST_PAGE_H

#include "child_process.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>

// lockhost serving its page on a port the system picks, reading its script from the test.
class lockhost_page_t
{
public:
    lockhost_page_t() = default;
    ~lockhost_page_t() { stop(); }
    lockhost_page_t(const lockhost_page_t &) = delete;
    lockhost_page_t &operator=(const lockhost_page_t &) = delete;

    // Starts lockhost with --json and the arguments and waits for its URL (unless told not to); false when none
    // comes.
    bool start(const QStringList &arguments, int timeout = 30000, bool waitForUrl = true)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += m_process.readAllStandardError(); });
        const rlim_t files = m_fileLimit;
        test::dieWithParent(m_process, [files] {
            if (files == 0)
                return;
            const rlimit limit{files, files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        m_process.start(QStringLiteral(LOCKHOST_PATH),
                        QStringList{QStringLiteral("--no-config"), QStringLiteral("--json"),
                                    QStringLiteral("--log-level"), QStringLiteral("4")}
                            + arguments);
        if (!waitForUrl)
            return m_process.waitForStarted(timeout);
        const QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            for (const QByteArray &line : m_out.split('\n')) {
                const QJsonObject object = QJsonDocument::fromJson(line).object();
                if (object.value(QLatin1String("kind")).toString() == QLatin1String("http")) {
                    m_url = QUrl(object.value(QLatin1String("url")).toString());
                    return true;
                }
            }
            QTest::qWait(5);
        }
        return false;
    }

    // Ends lockhost as a service manager does; its exit code, or -1 when it crashed or had to be killed.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (m_process.waitForFinished(30000))
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        ::kill(pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(5000);
        return -1;
    }

    // The descriptors lockhost may open, as `ulimit -n` sets them; before start().
    void setFileLimit(rlim_t files) { m_fileLimit = files; }

    // A script line on lockhost's standard input.
    void write(const QByteArray &line) { m_process.write(line); }
    QUrl url() const { return m_url; }
    // "127.0.0.1:PORT".
    QByteArray host() const { return m_url.host().toLatin1() + ':' + QByteArray::number(m_url.port()); }
    QByteArray out() const { return m_out; }
    QByteArray err() const { return m_err; }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    int exitCode() const { return m_process.exitCode(); }

    // One request on a connection of its own; the whole answer as it came, empty when none came.
    static QByteArray request(const QUrl &url, const QByteArray &head, const QByteArray &body = {})
    {
        QTcpSocket socket;
        socket.connectToHost(url.host(), quint16(url.port()));
        if (!socket.waitForConnected(10000))
            return QByteArray();
        socket.write(head + "\r\n" + body);
        QByteArray answer;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
            socket.waitForReadyRead(50);
            answer += socket.readAll();
            if (complete(answer))
                break;
        }
        return answer + socket.readAll();
    }

    // The status of an answer: 200, 404, ...; 0 for none.
    static int status(const QByteArray &answer) { return answer.mid(9, 3).toInt(); }

private:
    static bool complete(const QByteArray &answer)
    {
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const qsizetype at = answer.toLower().indexOf("content-length:");
        const qsizetype length =
            at < 0 ? 0 : answer.mid(at + 15, answer.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        return answer.size() >= end + 4 + length;
    }

    QByteArray m_out;
    QByteArray m_err;
    QUrl m_url;
    rlim_t m_fileLimit = 0;
    // Destroyed first: its destructor still reads what the process wrote, into the buffers above, when the
    // process outlived the waits in stop().
    QProcess m_process;
};

#endif
