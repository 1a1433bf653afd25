#ifndef LOCKHOST_AUDIT_WRITER_T_H
#define LOCKHOST_AUDIT_WRITER_T_H

#include "audit/audit_row_t.h"
#include "audit/audit_store_t.h"

#include <QString>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace lockhost {

// The audit thread: owns the store, which only it touches, and takes the caller's rows through a thread relay,
// those of kHandOverInterval ms (or kHandOverRows of them) together. A row reaches the thread at most
// kHandOverInterval ms after it came, and is committed at most kCommitInterval ms after that; the bounds are kept
// at the start, every kPruneInterval ms and after every kPruneRows rows. A full queue never blocks the caller: rows are
// left out and, once there is room again, one row counts them. Create, feed and destroy it on one thread (the main
// one).
class audit_writer_t
{
public:
    static constexpr int kCapacity = 20000;
    static constexpr int kHandOverInterval = 50;
    static constexpr int kHandOverRows = 1000;
    static constexpr int kCommitInterval = 200;
    static constexpr int kPruneInterval = 60000;
    static constexpr int kPruneRows = 10000;

    // capacity: the rows that may wait for the thread.
    explicit audit_writer_t(const audit_store_t::settings_t &settings, int capacity = kCapacity);
    // Writes what is queued and commits it, then ends the thread.
    ~audit_writer_t();
    audit_writer_t(const audit_writer_t &) = delete;
    audit_writer_t &operator=(const audit_writer_t &) = delete;

    // Starts the thread and opens the file there; false with the reason when it cannot be opened.
    bool start(QString &error);
    // Queues the row; drops it when the queue is full or the store stopped.
    void add(audit_row_t row);
    // Rows left out since the last count row.
    qint64 droppedNow() const { return dropped; }
    // The store stopped after a failure: nothing more is written.
    bool stopped() const { return isStopped.load(); }
    // Blocks until every row queued so far is committed; false when the store stopped. For tests and benches.
    bool flush();

private:
    class worker_t;

    bool post(std::function<void(worker_t &)> call);
    void send(audit_row_t row);
    void handOver();
    void sendCount(qint64 ms);

    audit_store_t::settings_t settings;
    int capacity;
    QThread thread;
    std::unique_ptr<worker_t> worker;
    std::atomic<int> pending{0};
    std::atomic<bool> isStopped{false};
    qint64 dropped = 0;
    // The rows not yet handed over, and the timer that hands them over.
    std::vector<audit_row_t> batch;
    QTimer handOverTimer;
    bool started = false;
};

} // namespace lockhost

#endif
