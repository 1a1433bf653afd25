#ifndef TESTS_LOCKHOST_PROCESS_H
#define TESTS_LOCKHOST_PROCESS_H

#include "lockhost_run.h"
#include "process_signal.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace test {

constexpr int kProcessWait = 10000;

// Keeps the event loop turning until the condition holds, so socket data is read as soon as it comes.
template<typename condition_t>
bool waitFor(condition_t condition, int timeout = kProcessWait)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout)
            return false;
        QTest::qWait(1);
    }
    return true;
}

// lockhost running as a service (on a bus, on a broker), its output gathered as it comes.
class lockhost_process_t
{
public:
    lockhost_process_t() = default;
    ~lockhost_process_t() { test::signalAndWait(m_process, SIGKILL); }
    lockhost_process_t(const lockhost_process_t &) = delete;
    lockhost_process_t &operator=(const lockhost_process_t &) = delete;

    // With closedInput, standard input is /dev/null, as under a service manager.
    void start(const QStringList &arguments, bool closedInput)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += m_process.readAllStandardError(); });
        if (closedInput)
            m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(LOCKHOST_PATH),
                        QStringList{QStringLiteral("--no-config"), QStringLiteral("--log-level"), QStringLiteral("4")}
                            + arguments);
    }

    bool connected() const { return m_err.contains("[KNX link] Connected to "); }
    // The log records (and messages) on standard error that contain text.
    QList<QByteArray> errLines(const QByteArray &text) const
    {
        QList<QByteArray> lines = lockhost_run_t::splitLines(m_err);
        lines.removeIf([&text](const QByteArray &line) { return !line.contains(text); });
        return lines;
    }
    int connections() const { return int(m_err.count("[KNX link] Connected to ")); }
    QList<QByteArray> outLines() const { return lockhost_run_t::splitLines(m_out); }
    QByteArray err() const { return m_err; }
    void write(const QByteArray &input) { m_process.write(input); }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool running() const { return m_process.state() == QProcess::Running; }
    bool waitForFinished() { return m_process.waitForFinished(kProcessWait); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

} // namespace test

#endif
