/*
 * Passes SIGINT and SIGTERM through a pipe, one byte per signal, so that stopRequested() is
 * emitted from the event loop and not from inside the handler.
 */
#include "stop_signal_t.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace lockhost {

namespace {

// Written by the handler, so only what is async-signal-safe.
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void setAction(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

stop_signal_t::stop_signal_t(QObject *parent)
    : QObject(parent)
{
    // An open pipe belongs to another instance; this one then has no notifier, and its destructor
    // leaves that pipe and the handlers alone.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &stop_signal_t::onReadable);
    setAction(onSignal);
}

stop_signal_t::~stop_signal_t()
{
    if (!m_notifier)
        return;
    // Default actions return before the pipe closes, so no handler writes to a closed descriptor.
    setAction(SIG_DFL);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void stop_signal_t::onReadable()
{
    unsigned char byte = 0;
    // Reads until the non-blocking pipe is empty; a repeated signal is emitted again.
    while (::read(g_pipe[0], &byte, 1) == 1)
        Q_EMIT stopRequested(int(byte));
}

} // namespace lockhost
