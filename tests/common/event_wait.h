#ifndef TESTS_EVENT_WAIT_H
#define TESTS_EVENT_WAIT_H

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

// Turns the event loop until done() holds or the timeout (ms) passes; whether it holds. Without the 10 ms
// sleeps of QTRY_* and qWait, which hold back the timers and socket reads of this thread and so would skew
// the gaps that pace tests measure.
template<typename Done>
bool waitFor(Done done, int timeout = 10000)
{
    const QDeadlineTimer deadline(timeout);
    QTimer tick;
    tick.start(5);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

#endif
