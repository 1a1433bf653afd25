#ifndef LOCKHOST_EXPLAINER_T_H
#define LOCKHOST_EXPLAINER_T_H

#include <lock_t.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace database {
class database_t;
}

namespace lockhost {

class output_t;

// One thing that would happen after a change, at its expected time.
struct explain_step_t
{
    enum class kind_t {
        request,      // the engine sends locker -> item = value
        skipped,      // the item is not in the persistent store: no request, no pause
        not_realtime, // the request is sent but the realtime store lacks the item
        unchanged,    // a locker already has the value: its lock does not fire again
        not_integer,  // the locker's value is no integer: no requests
        no_pairs,     // the locker has no pairs for this side of its value
        cycle,        // the request would set a locker whose lock is still running: not sent, no pause
        no_locker,    // the changed item is no locker: nothing follows
        same_value,   // the changed item already has the value: nothing follows
        disabled,     // the engine is disabled: nothing follows
        too_long,     // more than maxRequests requests: stop here
        /** An off-map request moves an item that other lockers' running locks hold; the request is still sent. */
        release_overrides_lock,
    };

    kind_t kind = kind_t::request;
    qint64 milliseconds = 0;
    // Nesting: 0 for the requests of the changed item's own lock.
    int depth = 0;
    QString idLocker;
    QString idItem;
    QString value;
    // For a cycle: the lockers running, then the one set again. For
    // release_overrides_lock: the lockers whose locks hold the item.
    QStringList chain;
};

struct explanation_t
{
    QString idItem;
    QString value;
    QString previous;
    QList<explain_step_t> steps;

    int requests() const;
    // When the lock of the changed item would end.
    qint64 duration = 0;

    QByteArray text() const;
    QByteArray json() const;
};

// Foresees the requests that a realtime change would cause, by running the
// engine's trigger over its lock maps on a copy of the realtime values: each
// request is followed by the engine's pause, and a locker that a request
// changes runs its own lock inside that pause, as the host's executor makes it.
// A request for a locker whose lock is running is not sent, as in the engine.
class explainer_t
{
public:
    explainer_t(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off,
                const database::database_t &database);

    // The item must be in the realtime store.
    explanation_t explain(const QString &idItem, const QString &value, bool enabled = true) const;

    // Shared by the explain subcommand and the script command:
    // explains setting idItem to value with the engine's maps and state of the moment and writes the
    // explanation. False, writing nothing, with the reason in error when the realtime store lacks the item.
    static bool explainTo(const lock_engine::lock_t &engine, const database::database_t &database,
                          const QString &idItem, const QString &value, output_t &output, QString &error);

    // Empty when the realtime store holds the item; otherwise "COMMAND: ..."
    // saying which store lacks it.
    static QString realtimeItemError(const database::database_t &database, const QString &command,
                                     const QString &idItem);

    static constexpr int pause = 50;
    // Lockers that toggle each other's lockers several times multiply their requests.
    static constexpr int maxRequests = 100000;

private:
    struct run_t;
    qint64 runLock(run_t &run, const QString &idLocker, qint64 start, int depth) const;
    void noteHeldLocks(run_t &run, const QString &idLocker, const QString &idItem, qint64 at, int depth) const;

    lock_engine::lock_t::lock_map_t on;
    lock_engine::lock_t::lock_map_t off;
    // Per item the lockers whose on map moves it.
    QHash<QString, QStringList> onLockers;
    QSet<QString> persistent;
    QHash<QString, QString> values;
};

} // namespace lockhost

#endif
