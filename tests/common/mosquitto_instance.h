#ifndef TESTS_MOSQUITTO_INSTANCE_H
#define TESTS_MOSQUITTO_INSTANCE_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include "child_process.h"
#include "process_signal.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// A mosquitto of the test's own on 127.0.0.1, with no persistence; the test runs in a network namespace of its
// own, so the fixed port meets no other broker. Stopped by its PID.
class mosquitto_instance_t
{
public:
    // Taken in a few ms; a machine busy with other builds may hold the start up for seconds.
    static constexpr int kStartWait = 20000;

    explicit mosquitto_instance_t(int port = 1883) : m_port(port) { }
    // Without persistence the broker keeps nothing an orderly stop would save, and that stop takes some 100 ms.
    ~mosquitto_instance_t() { kill(); }
    mosquitto_instance_t(const mosquitto_instance_t &) = delete;
    mosquitto_instance_t &operator=(const mosquitto_instance_t &) = delete;

    int port() const { return m_port; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Further lines of the configuration (password_file, acl_file, TLS); they hold for the next start().
    void setExtra(const QByteArray &lines) { m_extra = lines; }

    // Starts mosquitto and waits until it takes connections; false with the reason.
    bool start(QString &error)
    {
        stop();
        QFile config(path(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            error = QStringLiteral("cannot write the configuration");
            return false;
        }
        config.write("listener " + QByteArray::number(m_port) + " 127.0.0.1\n");
        config.write(m_extra.contains("password_file") ? "allow_anonymous false\n" : "allow_anonymous true\n");
        // As root mosquitto would switch to its own user, which cannot read the test's private folder.
        config.write("persistence false\nuser " + QByteArray(::getpwuid(::geteuid())->pw_name) + '\n' + m_extra);
        config.close();
        m_process = std::make_unique<QProcess>();
        test::dieWithParent(*m_process);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setStandardOutputFile(path(QStringLiteral("mosquitto.log")), QIODevice::Append);
        m_process->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config.fileName()});
        if (!m_process->waitForStarted(kStartWait)) {
            error = QStringLiteral("mosquitto does not start: ") + m_process->errorString();
            return false;
        }
        const QDeadlineTimer deadline(kStartWait);
        while (!deadline.hasExpired()) {
            if (accepts())
                return true;
            if (m_process->state() != QProcess::Running)
                break;
            QThread::msleep(10);
        }
        QFile log(path(QStringLiteral("mosquitto.log")));
        log.open(QIODevice::ReadOnly);
        error = QStringLiteral("mosquitto takes no connection on port %1: %2")
                    .arg(m_port)
                    .arg(QString::fromLocal8Bit(log.readAll()));
        return false;
    }

    // Ends mosquitto the hard way, as a crash or a lost machine would.
    void kill() { signalAndWait(SIGKILL); }
    void stop() { signalAndWait(SIGTERM); }

private:
    bool accepts() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    void signalAndWait(int signal)
    {
        if (!m_process)
            return;
        test::signalAndWait(*m_process, signal);
        m_process.reset();
    }

    int m_port;
    QByteArray m_extra;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

// mosquitto's own mosquitto_sub on a broker: every message as "r|-" (retained or not), the topic and the payload,
// with the time each came.
class mqtt_listener_t
{
public:
    struct message_t
    {
        qint64 ms;
        bool retained;
        QByteArray topic;
        QByteArray payload;
    };

    mqtt_listener_t(int port, const QString &filter, const QStringList &extra = {})
    {
        m_clock.start();
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                QByteArray line = m_process.readLine();
                line.chop(1);
                const qsizetype first = line.indexOf(' ');
                const qsizetype second = line.indexOf(' ', first + 1);
                if (first < 0 || second < 0)
                    continue;
                m_messages.append({m_clock.elapsed(), line.left(first) == "1", line.mid(first + 1, second - first - 1),
                                   line.mid(second + 1)});
            }
        });
        test::dieWithParent(m_process);
        m_process.start(QStringLiteral("mosquitto_sub"),
                        QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                    QString::number(port), QStringLiteral("-q"), QStringLiteral("1"),
                                    QStringLiteral("-F"), QStringLiteral("%r %t %p"), QStringLiteral("-t"), filter}
                            + extra);
        m_process.waitForStarted(mosquitto_instance_t::kStartWait);
    }
    // SIGKILL: mosquitto_sub's own handler of SIGTERM now and then leaves it hanging (seen for the whole 5 s of
    // the wait under load), and nothing it would still do matters once the listener is gone.
    ~mqtt_listener_t() { test::signalAndWait(m_process, SIGKILL); }
    mqtt_listener_t(const mqtt_listener_t &) = delete;
    mqtt_listener_t &operator=(const mqtt_listener_t &) = delete;

    QList<message_t> messages() const { return m_messages; }
    // The payloads that came on topic, in order.
    QList<QByteArray> payloads(const QByteArray &topic) const
    {
        QList<QByteArray> found;
        for (const message_t &message : m_messages)
            if (message.topic == topic)
                found.append(message.payload);
        return found;
    }
    QByteArray last(const QByteArray &topic) const { return payloads(topic).value(payloads(topic).size() - 1); }
    qint64 elapsed() const { return m_clock.elapsed(); }

private:
    QElapsedTimer m_clock;
    QList<message_t> m_messages;
    // Destroyed first: its destructor still reads what the process wrote, into the list above, when the process
    // outlived the wait in ours.
    QProcess m_process;
};

// mosquitto_pub once; its exit code, or -1.
inline int mqttPublish(int port, const QByteArray &topic, const QByteArray &payload, bool retain = false)
{
    QProcess tool;
    test::dieWithParent(tool);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("-h"),  QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(port), QStringLiteral("-q"),        QStringLiteral("1"),
                          QStringLiteral("-t"),  QString::fromUtf8(topic)};
    // -s reads the payload from standard input; an empty one is -n.
    arguments.append(payload.isEmpty() ? QStringLiteral("-n") : QStringLiteral("-s"));
    if (retain)
        arguments.append(QStringLiteral("-r"));
    tool.start(QStringLiteral("mosquitto_pub"), arguments);
    tool.write(payload);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(10000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

#endif
