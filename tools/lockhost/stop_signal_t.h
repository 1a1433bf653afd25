#ifndef LOCKHOST_STOP_SIGNAL_T_H
#define LOCKHOST_STOP_SIGNAL_T_H

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace lockhost {

/**
 * Turns SIGINT and SIGTERM into a Qt signal on the event loop of the thread
 * that creates it, through a self-pipe watched by a QSocketNotifier.
 *
 * One instance at a time per process: it installs the handlers when created
 * and restores the default actions when destroyed. If the pipe cannot be made
 * the signals keep their default action and watching() is false.
 */
class stop_signal_t : public QObject
{
    Q_OBJECT
public:
    explicit stop_signal_t(QObject *parent = nullptr);
    ~stop_signal_t() override;

    /** True when the handlers are installed. */
    bool watching() const { return m_notifier != nullptr; }

Q_SIGNALS:
    /** SIGINT or SIGTERM came; @p signal is its number. */
    void stopRequested(int signal);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace lockhost

#endif
