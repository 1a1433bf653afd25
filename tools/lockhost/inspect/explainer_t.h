#ifndef LOCKHOST_EXPLAINER_T_H
#define LOCKHOST_EXPLAINER_T_H

#include <lock_t.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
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
    Q_GADGET
public:
    enum class kind_t {
        request,      // the engine sends locker -> item = value
        skipped,      // the item is not in the persistent store: no request, no pause
        not_realtime, // the request is sent but the realtime store lacks the item
        unchanged,    // a locker already has the value: its lock does not fire again
        not_integer,  // the locker's value is no integer: no requests
        no_pairs,     // the locker has no pairs for this side of its value
        cycle,        // the request would set a locker on its own chain: not sent, no pause
        no_locker,    // the changed item is no locker: nothing follows
        same_value,   // the changed item already has the value: nothing follows
        disabled,     // the engine is disabled: nothing follows
        too_long,     // more than maxRequests requests: stop here
        /** An off-map request moves an item that other lockers' running locks hold; the request is still sent. */
        release_overrides_lock,
        /** A locker restarted by lock requests too often: its lock stops until an outside change. */
        too_many_restarts,
        /** The item is held by another lock (or already by this one): the request is not sent. */
        held_back,
        /** A measured locker's value is no number: its side stays, nothing follows. */
        not_a_number,
        /** A measured locker's value stays on the side its threshold had: nothing follows. */
        same_side,
        /** The locker turned off: its release waits for its delay, and nothing follows before. */
        release_delayed,
        /** The locker turned on again before its release: nothing is sent for it. */
        release_cancelled,
    };
    Q_ENUM(kind_t)

    kind_t kind = kind_t::request;
    qint64 milliseconds = 0;
    // Lockers before this one on its chain: 0 for the requests of the changed item's own lock.
    int depth = 0;
    // A request of a lock that was already running when the explanation began.
    bool inFlight = false;
    QString idLocker;
    QString idItem;
    QString value;
    // For a cycle: the lockers running, then the one set again. For
    // release_overrides_lock: the lockers whose locks hold the item. For
    // held: the locker whose lock holds it.
    QStringList chain;
    // For release_delayed: when the release takes effect, in ms from the change explained.
    qint64 releaseAt = 0;

    /** The kind as the JSON lines give it, e.g. "release_overrides_lock". */
    static QString kindName(kind_t kind);
};

struct explanation_t
{
    // The depth up to which the text indents its steps; deeper steps keep that indentation and say their depth,
    // so that a chain thousands deep gives lines of a bounded width.
    static constexpr int kIndentedDepth = 16;

    QString idItem;
    QString value;
    QString previous;
    QList<explain_step_t> steps;
    // The held items that the explanation moves, as they end up.
    QList<lock_engine::lock_t::hold_state_t> held;

    int requests() const;
    // When the lock of the changed item would end.
    qint64 duration = 0;

    QByteArray text() const;
    QByteArray json() const;
};

// Foresees the requests that a realtime change would cause: the engine's runs
// on a simulated clock (lock_dry_run_t) over its lock maps and a copy of the
// realtime values, with a host that carries each request out at once, as the
// host's executor does. Runs already under way are given and go on beside it.
class explainer_t
{
public:
    explainer_t(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off,
                const database::database_t &database, const lock_engine::lock_t::hold_settings_t &holds = {});

    // The item must be in the realtime store. runs: the engine's runs under way (lock_t::getRuns()).
    explanation_t explain(const QString &idItem, const QString &value, bool enabled = true,
                          const QList<lock_engine::lock_t::run_info_t> &runs = {}) const;

    // Shared by the explain subcommand and the script command:
    // explains setting idItem to value with the engine's maps and state of the moment and writes the
    // explanation. False, writing nothing, with the reason in error when the realtime store lacks the item.
    static bool explainTo(const lock_engine::lock_t &engine, const database::database_t &database,
                          const QString &idItem, const QString &value, output_t &output, QString &error);
    // The explanation that explainTo() writes; false, with the reason in error, when the realtime store lacks
    // the item.
    static bool explainNow(const lock_engine::lock_t &engine, const database::database_t &database,
                           const QString &idItem, const QString &value, explanation_t &explanation, QString &error);

    // Empty when the realtime store holds the item; otherwise "COMMAND: ..."
    // saying which store lacks it.
    static QString realtimeItemError(const database::database_t &database, const QString &command,
                                     const QString &idItem);

    // Lockers that toggle each other's lockers several times multiply their requests.
    static constexpr int maxRequests = 100000;

private:
    void noteHeldLocks(QList<explain_step_t> &steps, const QHash<QString, QString> &now,
                       const explain_step_t &request) const;

    lock_engine::lock_t::lock_map_t on;
    lock_engine::lock_t::lock_map_t off;
    // Per item the lockers whose on map moves it.
    QHash<QString, QStringList> onLockers;
    QSet<QString> persistent;
    QHash<QString, QString> values;
    lock_engine::lock_t::hold_settings_t holdSettings;
};

} // namespace lockhost

#endif
