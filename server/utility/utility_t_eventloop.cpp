#include <logrecord.h>
#include "utility_t.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <thread>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";

void waitProcessingEvents(qint64 milliseconds)
{
    if (milliseconds <= 0)
        return;
    QElapsedTimer clock;
    clock.start();
    if (!QThread::currentThread()->eventDispatcher()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    // A local event loop sleeps in the dispatcher and wakes for every event of
    // the thread; the timer ends it at the deadline.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (qint64 left = milliseconds; left > 0; left = milliseconds - clock.elapsed()) {
        deadline.start(int(qMin<qint64>(left, std::numeric_limits<int>::max())));
        if (loop.exec() != 0) {
            // The application is quitting, and a loop started now would end at
            // once: poll for the rest of the time.
            while (clock.elapsed() < milliseconds)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return;
        }
    }
}

} // namespace

void utility_t::aSleep(int seconds)
{
    logs::logRecord(kSource, logs::Trace, QStringLiteral("Wait %1 sec....").arg(seconds));
    waitProcessingEvents(qint64(seconds) * 1000);
}

void utility_t::amSleep(int milliseconds)
{
    logs::logRecord(kSource, logs::Trace, QStringLiteral("Wait %1 millisec....").arg(milliseconds));
    waitProcessingEvents(milliseconds);
}

bool utility_t::HaveEventLoop(QThread *thread)
{
    const bool have = thread->eventDispatcher() != nullptr;
    logs::logRecord(kSource, logs::Error,
                    have ? QStringLiteral("Have event loop") : QStringLiteral("Not have event loop"));
    return have;
}

} // namespace utility
