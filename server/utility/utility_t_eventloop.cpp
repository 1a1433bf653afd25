#include "logrecord.h"
#include "utility_t.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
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
    // The timer only wakes the dispatcher at the deadline; any other event wakes it sooner.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    for (qint64 left = milliseconds; left > 0; left = milliseconds - clock.elapsed()) {
        if (!wake.isActive())
            wake.start(int(qMin<qint64>(left, std::numeric_limits<int>::max())));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

} // namespace

void utility_t::aSleep(int seconds)
{
    detail::logRecord(kSource, 6, QStringLiteral("Wait %1 sec....").arg(seconds));
    waitProcessingEvents(qint64(seconds) * 1000);
}

void utility_t::amSleep(int milliseconds)
{
    detail::logRecord(kSource, 6, QStringLiteral("Wait %1 millisec....").arg(milliseconds));
    waitProcessingEvents(milliseconds);
}

bool utility_t::HaveEventLoop(QThread *thread)
{
    const bool have = thread->eventDispatcher() != nullptr;
    detail::logRecord(kSource, 2, have ? QStringLiteral("Have event loop") : QStringLiteral("Not have event loop"));
    return have;
}

} // namespace utility
