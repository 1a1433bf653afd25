#include "audit/audit_writer_t.h"

#include <logrecord.h>
#include <thread_relay_t.h>

#include <QDateTime>
#include <QTimer>

#include <future>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/audit/audit_writer_t";

} // namespace

// Lives in the audit thread; everything but its construction and destruction runs there.
class audit_writer_t::worker_t : public QObject
{
public:
    worker_t(const audit_store_t::settings_t &settings, std::atomic<bool> &stoppedFlag)
        : relay(this)
        , given(settings)
        , stopped(stoppedFlag)
    {
    }

    bool open(QString &error)
    {
        store = std::make_unique<audit_store_t>(given);
        if (!store->open(error)) {
            store.reset();
            return false;
        }
        commitTimer = std::make_unique<QTimer>();
        commitTimer->setSingleShot(true);
        commitTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(commitTimer.get(), &QTimer::timeout, this, [this] { commit(); });
        pruneTimer = std::make_unique<QTimer>();
        QObject::connect(pruneTimer.get(), &QTimer::timeout, this, [this] { prune(); });
        pruneTimer->start(kPruneInterval);
        prune();
        return true;
    }

    void add(const audit_row_t &row)
    {
        if (!store || !store->add(row)) {
            noteStop();
            return;
        }
        if (!commitTimer->isActive())
            commitTimer->start(kCommitInterval);
    }

    bool commit()
    {
        if (!store)
            return false;
        if (commitTimer)
            commitTimer->stop();
        const bool done = store->commit();
        if (done && store->addedSincePrune() >= kPruneRows)
            prune();
        noteStop();
        return done && !store->stopped();
    }

    void finish()
    {
        if (store)
            commit();
        commitTimer.reset();
        pruneTimer.reset();
        store.reset();
    }

    utility::detail::thread_relay_t relay;

private:
    void prune()
    {
        if (store && store->commit())
            store->prune();
        noteStop();
    }

    void noteStop()
    {
        if (!store || store->stopped())
            stopped.store(true);
    }

    audit_store_t::settings_t given;
    std::atomic<bool> &stopped;
    std::unique_ptr<audit_store_t> store;
    std::unique_ptr<QTimer> commitTimer;
    std::unique_ptr<QTimer> pruneTimer;
};

audit_writer_t::audit_writer_t(const audit_store_t::settings_t &given, int rows)
    : settings(given)
    , capacity(qMax(1, rows))
    , worker(std::make_unique<worker_t>(given, isStopped))
{
    thread.setObjectName(QStringLiteral("lockhost audit"));
    handOverTimer.setSingleShot(true);
    handOverTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&handOverTimer, &QTimer::timeout, &handOverTimer, [this] { handOver(); });
    worker->moveToThread(&thread);
}

audit_writer_t::~audit_writer_t()
{
    if (started) {
        if (dropped > 0 && !isStopped.load())
            sendCount(QDateTime::currentMSecsSinceEpoch());
        handOver();
        // The thread's end is awaited through a standard primitive too: ThreadSanitizer does not see QThread::wait().
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> done = finished->get_future();
        post([finished](worker_t &w) {
            w.finish();
            QThread::currentThread()->quit();
            finished->set_value();
        });
        done.wait();
        thread.wait();
    }
    worker.reset();
}

bool audit_writer_t::post(std::function<void(worker_t &)> call)
{
    worker_t *target = worker.get();
    return target->relay.post([target, call = std::move(call)] { call(*target); });
}

bool audit_writer_t::start(QString &error)
{
    thread.start();
    started = true;
    auto opened = std::make_shared<std::promise<QString>>();
    std::future<QString> result = opened->get_future();
    post([opened](worker_t &w) {
        QString reason;
        opened->set_value(w.open(reason) ? QString() : (reason.isEmpty() ? QStringLiteral("cannot open") : reason));
    });
    error = result.get();
    if (!error.isEmpty()) {
        isStopped.store(true);
        return false;
    }
    return true;
}

void audit_writer_t::add(audit_row_t row)
{
    if (!started || isStopped.load())
        return;
    // The slot is taken before the row goes, so a full queue is never overrun.
    if (pending.fetch_add(1) >= capacity) {
        pending.fetch_sub(1);
        if (dropped++ == 0)
            utility::logs::logRecord(kSource, utility::logs::Warning,
                                     QStringLiteral("[lockhost] Audit queue full (%1 changes): changes are left "
                                                    "out until the audit catches up")
                                         .arg(capacity));
        return;
    }
    if (dropped > 0)
        sendCount(row.ms);
    send(std::move(row));
}

// Rows travel together: one hand-over and one wake-up of the thread for many, at 1,000 changes a second as for ten.
void audit_writer_t::send(audit_row_t row)
{
    batch.push_back(std::move(row));
    if (batch.size() >= std::size_t(kHandOverRows))
        handOver();
    else if (!handOverTimer.isActive())
        handOverTimer.start(kHandOverInterval);
}

void audit_writer_t::handOver()
{
    handOverTimer.stop();
    if (batch.empty())
        return;
    std::vector<audit_row_t> rows;
    // The next batch is most likely the size of this one: room for it at once rather than growing row by row.
    rows.reserve(batch.size());
    rows.swap(batch);
    post([this, rows = std::move(rows)](worker_t &w) {
        for (const audit_row_t &row : rows)
            w.add(row);
        pending.fetch_sub(int(rows.size()));
    });
}

// One row beyond the capacity, so the count is never itself left out.
void audit_writer_t::sendCount(qint64 ms)
{
    audit_row_t count;
    count.ms = ms;
    count.cause = QLatin1String(audit_row_t::kDropped);
    count.after = QString::number(dropped);
    dropped = 0;
    pending.fetch_add(1);
    send(std::move(count));
}

bool audit_writer_t::flush()
{
    if (!started)
        return false;
    handOver();
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    post([done](worker_t &w) { done->set_value(w.commit()); });
    return result.get();
}

} // namespace lockhost
