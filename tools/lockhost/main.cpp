#include "exit_code_t.h"
#include "options_t.h"
#include "output_t.h"
#include "runner_t.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A closed standard stream would let the next opened file or event descriptor
// take its number, and the script reader would then read from that. Results
// written to a closed standard output count as not written.
void reserveStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            if (fd == STDOUT_FILENO)
                lockhost::output_t::setStandardOutputClosed();
            const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

int run(int argc, char **argv)
{
    // A reader of the results that went away makes the next write fail (exit 4) instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    reserveStandardStreams();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lockhost"));

    lockhost::options_t options;
    QString message;
    const lockhost::options_t::outcome_t outcome =
        lockhost::options_t::parse(QCoreApplication::arguments(), options, message);
    switch (outcome) {
    case lockhost::options_t::outcome_t::help:
    case lockhost::options_t::outcome_t::version: {
        lockhost::output_t output(stdout, false);
        if (outcome == lockhost::options_t::outcome_t::help)
            output.endQuietlyOnClosedPipe();
        output.write(message.toUtf8());
        return output.failed() ? lockhost::exit_code_t::outputFailed : lockhost::exit_code_t::success;
    }
    case lockhost::options_t::outcome_t::error:
        lockhost::output_t::printError(message);
        return lockhost::exit_code_t::badInput;
    case lockhost::options_t::outcome_t::run:
        break;
    }
    return lockhost::runner_t::run(application, options);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("lockhost: internal failure: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lockhost: internal failure: %s\n", e.what());
    } catch (...) {
        std::fputs("lockhost: internal failure\n", stderr);
    }
    return lockhost::exit_code_t::internal;
}
