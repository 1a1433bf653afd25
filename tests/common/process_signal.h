#ifndef TESTS_COMMON_PROCESS_SIGNAL_H
#define TESTS_COMMON_PROCESS_SIGNAL_H

#include <QProcess>

#include <csignal>
#include <sys/types.h>

namespace test {

// Sends signal to a running process by its PID and waits up to 5 s for it to end.
inline void signalAndWait(QProcess &process, int signal)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), signal);
    process.waitForFinished(5000);
}

} // namespace test

#endif
