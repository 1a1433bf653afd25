#ifndef LOCK_ENGINE_LOCK_DRY_RUN_T_H
#define LOCK_ENGINE_LOCK_DRY_RUN_T_H

#include "lock_export.h"
#include "lock_runs_t.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>

namespace lock_engine {

/**
 * The engine's runs on a simulated clock, with a host that carries every
 * request out at once: what a set of timed changes would make the engine send,
 * and when, without a database, a timer or a signal. It drives the same
 * lock_runs_t as the engine, so the pacing, the chains, the cycle rule and the
 * restarts are the engine's own; only the store is a copy of values.
 *
 * Times are milliseconds from the start of the dry run. Not thread-safe.
 */
class LOCK_EXPORT lock_dry_run_t
{
public:
    /** A lock pair: (id of the item to set, the value to set it to). */
    using lock_pair_t = lock_runs_t::lock_pair_t;
    /** A lock map: locker item id to its pairs. */
    using lock_map_t = lock_runs_t::lock_map_t;

    /** One thing that happened. */
    struct event_t
    {
        /** What happened. */
        enum class kind_t {
            request,           ///< idLocker -> idItem = value was sent
            missing,           ///< idItem is not in the persistent store: no request, no pause
            cycle,             ///< idItem is a locker on the chain: not sent, no pause
            not_realtime,      ///< the request was sent, but the realtime store lacks idItem
            unchanged,         ///< the locker idItem already had the value: no change, no run
            not_integer,       ///< the locker idLocker changed to a value that is no integer
            no_pairs,          ///< the locker idLocker has no pairs for the side of its value
            too_many_restarts, ///< idLocker restarted by lock requests too often: its run stops
            held,              ///< idItem is held by holder: the request of idLocker was not sent
            restore,           ///< another sender set the held idItem to value: holder restores its lock
            gave_up,           ///< another sender set the held idItem too often: it stays overridden
            not_a_number,      ///< the threshold locker idLocker changed to a value that is no number: nothing changes
            same_side,         ///< the threshold locker idLocker changed within its side: no run
            release_delayed,   ///< idLocker turned off: its release takes effect at releaseAt unless it turns on
            release_cancelled  ///< idLocker turned on again before its release: nothing is sent for it
        };
        /** What happened. */
        kind_t kind = kind_t::request;
        /** When it happened. */
        qint64 at = 0;
        /** The locker whose run or change it is. */
        QString idLocker;
        /** The item of the request; empty for a locker change. */
        QString idItem;
        /** The value requested, or the locker's value. */
        QString value;
        /** For a cycle: the ring, the refused locker last. */
        QStringList chain;
        /** Lockers before this one on its chain: 0 for a lock that an outside change started. */
        int depth = 0;
        /** A request of a run that was already under way when the dry run began. */
        bool inFlight = false;
        /** For held, restore and gave_up: the locker whose lock holds the item. */
        QString holder;
        /** For release_delayed: when the release takes effect. */
        qint64 releaseAt = 0;
    };

    /**
     * @param on, off the lock maps
     * @param persistent whether the persistent store holds an item
     * @param values the realtime store's values; items it lacks are not carried out
     */
    lock_dry_run_t(const lock_map_t &on, const lock_map_t &off, lock_runs_t::item_test_t persistent,
                   const QHash<QString, QString> &values);

    /** Gives the text a host stores for a value it is asked to set on an item. */
    using stored_form_t = std::function<QString(const QString &idItem, const QString &value)>;

    /** Lets the host store values in its own form (a bus link, say, in its datapoint's); by default as given. */
    void setStoredForm(stored_form_t form);
    /** Holds items as the settings say (see lock_t::setHoldSettings()), from time 0. */
    void setHoldSettings(const lock_holds_t::settings_t &settings);
    /** At the time at, the host gives new hold settings (lock_t::setHoldSettings() on a running engine). */
    void setHoldSettings(qint64 at, const lock_holds_t::settings_t &settings);
    /** At the time at, another sender sets item to value, and the host says so (lock_t::otherSenderWrote()). */
    void otherSender(qint64 at, const QString &item, const QString &value);
    /** At the time at, the host asks for every held lock again (lock_t::reapplyHeld()). */
    void reapply(qint64 at);
    /** The lock state of a held item so far. */
    lock_holds_t::state_t heldState(const QString &idItem) const;
    /** Starts from runs under way (as lock_t::getRuns() gives them), at time 0. */
    void restore(const QList<lock_runs_t::run_info_t> &runs);
    /** At the time at, something outside sets item to value (nothing when it has the value already). */
    void change(qint64 at, const QString &item, const QString &value);
    /**
     * At the time at, the maps are rebuilt as on and off, after a reload that
     * replaced the values in replaced without a change of each.
     */
    void rebuild(qint64 at, const lock_map_t &on, const lock_map_t &off, const QHash<QString, QString> &replaced = {});
    /**
     * Runs until no run and no timed action is left, or until onEvent returns
     * false. Returns the time at which the last run ended.
     */
    qint64 run(const std::function<bool(const event_t &)> &onEvent);

    /** The values as the host has set them so far. */
    const QHash<QString, QString> &values() const;
    /** The longest chain so far. */
    int peakChain() const;

private:
    struct action_t
    {
        enum class kind_t { set, other_sender, rebuild, reapply, settings };
        kind_t kind = kind_t::set;
        QString item;
        QString value;
        lock_map_t on;
        lock_map_t off;
        QHash<QString, QString> replaced;
        lock_holds_t::settings_t settings;
    };

    bool isLocker(const QString &id) const;
    bool handleChange(const QString &idLocker, qint64 at, bool outside,
                      const std::function<bool(const event_t &)> &onEvent);
    bool carryOut(const lock_runs_t::step_t &step, const std::function<bool(const event_t &)> &onEvent);
    bool heldWritten(const QString &idItem, const QString &value, qint64 at, bool fromHost,
                     const std::function<bool(const event_t &)> &onEvent);
    bool settle(qint64 at, qint64 &end, const std::function<bool(const event_t &)> &onEvent);

    lock_map_t mapOn;
    lock_map_t mapOff;
    lock_runs_t::item_test_t inPersistent;
    stored_form_t storedForm;
    QHash<QString, QString> current;
    lock_runs_t runs;
    // Timed actions by time, then in the order given.
    std::multimap<qint64, action_t> actions;
    // Changes of the store that the engine has yet to handle, in order: (item, value written).
    std::deque<std::pair<QString, QString>> posted;
    // Lockers whose run was under way at the start and has not been restarted since.
    QSet<QString> inFlight;
};

} // namespace lock_engine

#endif
