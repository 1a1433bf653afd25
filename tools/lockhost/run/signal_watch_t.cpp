#include "run/signal_watch_t.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lockhost {

namespace {

// Written by the handler, read on the event loop: the only thing a handler may safely do.
int wakeUp[2] = {-1, -1};

void onSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], &byte, 1);
    errno = saved;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action
    { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP: the terminal or the session gone, which ends a run as SIGTERM does.
    for (const int number : {SIGHUP, SIGINT, SIGTERM})
        ::sigaction(number, &action, nullptr);
}

} // namespace

signal_watch_t::signal_watch_t(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeUp) != 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        wakeUp[0] = wakeUp[1] = -1;
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(wakeUp[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &signal_watch_t::onReadable);
    setHandler(onSignal);
}

signal_watch_t::~signal_watch_t()
{
    if (!notifier)
        return;
    setHandler(SIG_DFL);
    notifier.reset();
    ::close(wakeUp[0]);
    ::close(wakeUp[1]);
    wakeUp[0] = wakeUp[1] = -1;
}

void signal_watch_t::onReadable()
{
    char byte = 0;
    while (::read(wakeUp[0], &byte, 1) == 1) {
        if (first == 0) {
            first = byte;
            Q_EMIT signalled(first);
        }
    }
}

} // namespace lockhost
