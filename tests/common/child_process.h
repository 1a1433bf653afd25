#ifndef TESTS_COMMON_CHILD_PROCESS_H
#define TESTS_COMMON_CHILD_PROCESS_H

#include <QProcess>

#include <csignal>
#include <functional>
#include <utility>

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace test {

// Makes the kernel kill the process (SIGKILL) once the thread that starts it ends, so a test that crashes or
// is killed at its time-out takes its servers down with it. Start the process from a thread that outlives it:
// the main thread, for what a test function starts. Sets the process's child modifier; more that the child
// needs before its exec goes in also.
inline void dieWithParent(QProcess &process, std::function<void()> also = {})
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, also = std::move(also)] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the line above sends nothing any more.
        if (::getppid() != parent)
            ::_exit(127);
        if (also)
            also();
    });
}

} // namespace test

#endif
