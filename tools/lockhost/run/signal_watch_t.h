#ifndef LOCKHOST_SIGNAL_WATCH_T_H
#define LOCKHOST_SIGNAL_WATCH_T_H

#include <QObject>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

namespace lockhost {

// Turns SIGHUP, SIGINT and SIGTERM into a signal on the event loop for as long as it
// lives, so that the run ends through its normal teardown (and removes its
// temporary folder) instead of dying at once. One at a time.
class signal_watch_t : public QObject
{
    Q_OBJECT
public:
    explicit signal_watch_t(QObject *parent = nullptr);
    ~signal_watch_t() override;

    // Empty when the signals are watched, else why not (no descriptor left for the wake-up, say).
    QString errorString() const { return failure; }
    // The number of the first signal caught, or 0.
    int caught() const { return first; }

Q_SIGNALS:
    void signalled(int number);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> notifier;
    int first = 0;
    QString failure;
};

} // namespace lockhost

#endif
