#ifndef TESTS_LOCKHOST_PROCESS_H
#define TESTS_LOCKHOST_PROCESS_H

#include "child_process.h"
#include "lockhost_run.h"
#include "process_signal.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStringList>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

// lockhost running beside the test, on a knxd or on a peer that never answers: its output gathered as it
// comes, its stop timed. The test's event loop turns while it waits for the end.
class lockhost_process_t
{
public:
    // How long a start, or an end once asked for, may take.
    static constexpr int kWait = 10000;

    // Standard input: a pipe that write() feeds, or /dev/null, as under a service manager.
    enum class input_t { open, closed };

    lockhost_process_t()
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += m_process.readAllStandardError(); });
    }
    ~lockhost_process_t() { test::signalAndWait(m_process, SIGKILL); }
    lockhost_process_t(const lockhost_process_t &) = delete;
    lockhost_process_t &operator=(const lockhost_process_t &) = delete;

    // Starts lockhost without the configuration step, at log level 4, with the arguments. With an output
    // descriptor, standard output goes there instead of into outLines().
    void start(const QStringList &arguments, input_t input = input_t::open, int output = -1)
    {
        test::dieWithParent(m_process, [output] {
            if (output >= 0)
                ::dup2(output, STDOUT_FILENO);
        });
        if (input == input_t::closed)
            m_process.setStandardInputFile(QProcess::nullDevice());
        // ThreadSanitizer waits a second at exit while another thread runs, and a connect that knxd never
        // answered still does: by design, nobody waits for it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString sanitizer = QStringLiteral("TSAN_OPTIONS");
        if (environment.contains(sanitizer))
            environment.insert(sanitizer, environment.value(sanitizer) + QStringLiteral(":atexit_sleep_ms=0"));
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(LOCKHOST_PATH),
                        QStringList{QStringLiteral("--no-config"), QStringLiteral("--log-level"), QStringLiteral("4")}
                            + arguments);
        m_process.waitForStarted(kWait);
    }

    bool connected() const { return m_err.contains("[KNX link] Connected to "); }
    int connections() const { return int(m_err.count("[KNX link] Connected to ")); }
    // The log records (and messages) on standard error that contain text.
    QList<QByteArray> errLines(const QByteArray &text) const
    {
        QList<QByteArray> lines = lockhost_run_t::splitLines(m_err);
        lines.removeIf([&text](const QByteArray &line) { return !line.contains(text); });
        return lines;
    }
    QList<QByteArray> outLines() const { return lockhost_run_t::splitLines(m_out); }
    QByteArray err() const { return m_err; }
    bool running() const { return m_process.state() == QProcess::Running; }
    void write(const QByteArray &input) { m_process.write(input); }
    // Nothing once it ended: its PID is 0 then, and kill(0) would signal the test's whole process group.
    void signal(int number)
    {
        if (m_process.state() != QProcess::NotRunning)
            ::kill(pid_t(m_process.processId()), number);
    }

    // Sends the signal (0: the script command quit) and waits for the end; the time from the request to the
    // end, or -1.
    qint64 stop(int number)
    {
        if (m_process.state() == QProcess::NotRunning)
            return -1;
        QSignalSpy finished(&m_process, &QProcess::finished);
        QElapsedTimer clock;
        clock.start();
        if (number)
            ::kill(pid_t(m_process.processId()), number);
        else
            write("quit\n");
        if (!finished.wait(kWait))
            return -1;
        return clock.elapsed();
    }
    // Waits for the end; the time it took, or -1.
    qint64 waitForEnd()
    {
        QElapsedTimer clock;
        clock.start();
        QSignalSpy finished(&m_process, &QProcess::finished);
        if (m_process.state() != QProcess::NotRunning && !finished.wait(kWait))
            return -1;
        return clock.elapsed();
    }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

private:
    QByteArray m_out;
    QByteArray m_err;
    // Destroyed first: its destructor still reads what the process wrote, into the buffers above, when the
    // process outlived the wait in ours.
    QProcess m_process;
};

#endif
