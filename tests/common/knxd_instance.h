#ifndef TESTS_KNXD_INSTANCE_H
#define TESTS_KNXD_INSTANCE_H

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include "child_process.h"
#include "process_signal.h"

#include <QProcess>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <eibclient.h>

#include <csignal>
#include <memory>
#include <sys/types.h>

// A knxd of the test's own: a Unix socket in a temporary folder and the dummy
// bus, nothing on the network. Stopped by its PID.
class knxd_instance_t
{
public:
    // Taken in a few ms; a machine busy with other builds may hold the start up for seconds.
    static constexpr int kStartWait = 20000;

    knxd_instance_t() = default;
    ~knxd_instance_t() { stop(); }
    knxd_instance_t(const knxd_instance_t &) = delete;
    knxd_instance_t &operator=(const knxd_instance_t &) = delete;

    QString socketPath() const { return m_dir.filePath(QStringLiteral("knx.sock")); }
    QString url() const { return QStringLiteral("local:") + socketPath(); }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }

    // Starts knxd and waits until it takes connections; false with the reason.
    bool start(QString &error)
    {
        stop();
        QFile::remove(socketPath());
        m_process = std::make_unique<QProcess>();
        test::dieWithParent(*m_process);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("knxd"),
                         {QStringLiteral("-e"), QStringLiteral("0.0.1"), QStringLiteral("-E"),
                          QStringLiteral("0.0.2:8"), QStringLiteral("-u"), socketPath(), QStringLiteral("-b"),
                          QStringLiteral("dummy:")});
        if (!m_process->waitForStarted(kStartWait)) {
            error = QStringLiteral("knxd does not start: ") + m_process->errorString();
            return false;
        }
        const QDeadlineTimer deadline(kStartWait);
        while (!deadline.hasExpired()) {
            if (EIBConnection *probe = EIBSocketURL(url().toLocal8Bit().constData())) {
                EIBClose(probe);
                return true;
            }
            if (m_process->state() != QProcess::Running)
                break;
            QThread::msleep(20);
        }
        error = QStringLiteral("knxd takes no connection on ") + socketPath();
        return false;
    }

    // Ends knxd the hard way, as a crash would.
    void kill() { signalAndWait(SIGKILL); }
    void stop() { signalAndWait(SIGTERM); }
    // Holds knxd as a stuck interface would: it reads from none of its clients until resume().
    void pause() { sendSignal(SIGSTOP); }
    void resume() { sendSignal(SIGCONT); }

private:
    void sendSignal(int signal)
    {
        if (m_process && m_process->state() != QProcess::NotRunning)
            ::kill(pid_t(m_process->processId()), signal);
    }
    void signalAndWait(int signal)
    {
        if (!m_process)
            return;
        // A paused knxd takes its end only once it runs again.
        sendSignal(SIGCONT);
        test::signalAndWait(*m_process, signal);
        m_process.reset();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

// A second client of knxd, written plainly on libeibclient, that records what
// it hears (with the time it came) and sends raw APDUs.
class knx_peer_t : public QObject
{
public:
    struct heard
    {
        qint64 ms;
        quint16 source;
        quint16 destination;
        QByteArray apdu;
    };

    explicit knx_peer_t(const QString &url)
    {
        m_clock.start();
        m_eib = EIBSocketURL(url.toLocal8Bit().constData());
        if (!m_eib || EIBOpen_GroupSocket(m_eib, 0) < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(EIB_Poll_FD(m_eib), QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { read(); });
        m_open = true;
    }
    ~knx_peer_t() override
    {
        m_notifier.reset();
        if (m_eib)
            EIBClose(m_eib);
    }

    bool isOpen() const { return m_open; }
    QList<heard> received() const { return m_heard; }
    void clear() { m_heard.clear(); }

    bool send(quint16 destination, const QByteArray &apdu)
    {
        return m_open
            && EIBSendGroup(m_eib, destination, int(apdu.size()), reinterpret_cast<const uint8_t *>(apdu.constData()))
            >= 0;
    }

private:
    void read()
    {
        while (m_open && EIB_Poll_Complete(m_eib) == 1) {
            uint8_t buffer[64];
            eibaddr_t source = 0;
            eibaddr_t destination = 0;
            const int length = EIBGetGroup_Src(m_eib, int(sizeof buffer), buffer, &source, &destination);
            if (length < 0) {
                m_open = false;
                m_notifier->setEnabled(false);
                return;
            }
            m_heard.append(
                {m_clock.elapsed(), source, destination, QByteArray(reinterpret_cast<const char *>(buffer), length)});
        }
    }

    QElapsedTimer m_clock;
    EIBConnection *m_eib = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<heard> m_heard;
    bool m_open = false;
};

// knxd's own "knxtool groupsocketlisten", with the time each line came.
class knx_listener_t
{
public:
    struct line
    {
        qint64 ms;
        QString text;
    };

    explicit knx_listener_t(const QString &url)
    {
        m_clock.start();
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine())
                m_lines.append({m_clock.elapsed(), QString::fromLatin1(m_process.readLine()).trimmed()});
        });
        test::dieWithParent(m_process);
        m_process.start(QStringLiteral("knxtool"), {QStringLiteral("groupsocketlisten"), url});
    }
    ~knx_listener_t() { test::signalAndWait(m_process, SIGTERM); }
    knx_listener_t(const knx_listener_t &) = delete;
    knx_listener_t &operator=(const knx_listener_t &) = delete;

    QList<line> lines() const { return m_lines; }

private:
    QElapsedTimer m_clock;
    QList<line> m_lines;
    // Destroyed first: its destructor still reads what the process wrote, into the list above, when the process
    // outlived the wait in ours.
    QProcess m_process;
};

// Runs one of knxd's own tools to its end; its exit code, or -1.
inline int knxtool(const QStringList &arguments)
{
    QProcess tool;
    test::dieWithParent(tool);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("knxtool"), arguments);
    if (!tool.waitForFinished(10000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

#endif
