#ifndef LOCK_ENGINE_LOCK_RUNS_T_H
#define LOCK_ENGINE_LOCK_RUNS_T_H

#include "lock_export.h"
#include "lock_holds_t.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace lock_engine {

/** Which map a locker value selects. */
enum class lock_side_t {
    none, ///< the value is no integer: no map
    off,  ///< below 1: the off map
    on    ///< 1 or more: the on map
};

/**
 * The paced runs of the lock engine, on a clock that the caller gives: the
 * engine drives it with the real time, the dry run (lock_dry_run_t) with a
 * simulated one, so both pace, chain, restart and refuse cycles alike.
 *
 * Each locker has at most one run: the list of lock pairs for its latest value,
 * a position in it and the time its next request is due. A change of a locker
 * starts or restarts its run. A change that a request of another run caused
 * (the oldest unmatched request for that locker from the last kCauseWindow ms
 * with an equal value, or one on the same side) chains the two: the new run's
 * chain is the requester's followed by its own locker, and the requester waits
 * until the chained run ends. A request for a locker on the requesting run's
 * chain is a cycle: not sent, no pause. One run's requests are at least kPause
 * apart, whatever other runs do; a run ends kPause after its last request.
 * Items that the settings hold (lock_holds_t) get only their effective lock.
 *
 * Not thread-safe: the engine guards it with its mutex. Times are
 * milliseconds on the caller's clock, never decreasing from call to call.
 */
class LOCK_EXPORT lock_runs_t
{
public:
    /** A lock pair: (id of the item to set, the value to set it to). */
    using lock_pair_t = std::pair<QString, QString>;
    /** A lock map: locker item id to its pairs. */
    using lock_map_t = QMap<QString, QList<lock_pair_t>>;

    /** The least time between two requests of one run, and from a run's last request to its end. */
    static constexpr qint64 kPause = 50;
    /** How long a request may take to come back as the change it caused. */
    static constexpr qint64 kCauseWindow = 1000;
    /** Caused restarts of one locker within kCauseWindow beyond which its run stops as a cycle. */
    static constexpr int kRestartLimit = 10;
    /** The time of a request that was never made. */
    static constexpr qint64 kNever = std::numeric_limits<qint64>::min();

    /** One run as a snapshot shows it. */
    struct run_info_t
    {
        /** The locker whose run it is. */
        QString idLocker;
        /** The locker value of its latest start. */
        QString value;
        /** The side that value selected. */
        lock_side_t side = lock_side_t::none;
        /** The list it works through. */
        QList<lock_pair_t> pairs;
        /** Index of the next pair to handle; pairs.size() once the list is done. */
        qsizetype position = 0;
        /** When its next step is due; meaningless while it waits. */
        qint64 due = 0;
        /** Its last request, or kNever. */
        qint64 lastRequest = kNever;
        /** The lockers whose requests led to it, itself last. */
        QStringList chain;
        /** The locker whose run waits for this one to end; empty when none does. */
        QString waiter;
        /** Pairs sent since the latest start, for a list that a rebuild changed. */
        QList<lock_pair_t> sent;
        /** A rebuild changed the list: pairs already in sent are passed over. */
        bool skipSent = false;
    };

    /** One thing that a run did when it was due. */
    struct step_t
    {
        /** What the run did. */
        enum class kind_t {
            request, ///< send idLocker -> idItem = value
            missing, ///< idItem is not in the persistent store: no request, no pause
            cycle,   ///< idItem is a locker on the chain: not sent, no pause
            held,    ///< idItem is held by holder: not sent, no pause
            ended,   ///< the run of idLocker ended
            release  ///< the release of idLocker takes effect: handle its value as an outside change
        };
        /** What the run did. */
        kind_t kind = kind_t::request;
        /** When it happened. */
        qint64 at = 0;
        /** The locker whose run it is. */
        QString idLocker;
        /** The item of the pair. */
        QString idItem;
        /** The value of the pair. */
        QString value;
        /** For a request, the run's chain; for a cycle, the lockers of the ring, the refused one last. */
        QStringList chain;
        /** Lockers before idLocker on its run's chain. */
        int depth = 0;
        /** For held: the locker whose lock holds the item. */
        QString holder;
        /** For a request: a held item's cyclic re-send of its effective lock. */
        bool resend = false;
    };

    /** What a locker change did to the runs. */
    struct change_t
    {
        /** The change was one that a request of a run caused. */
        bool caused = false;
        /** The locker restarted by caused changes more than kRestartLimit times: its run stopped. */
        bool tooManyRestarts = false;
        /** The chain of the locker's run after the change. */
        QStringList chain;
    };

    /** The side that a locker value selects: a decimal integer below 1 or from 1, or none. */
    static lock_side_t sideForValue(const QString &value);

    /** How a locker's new value is to be handled, read before change(). */
    struct reading_t
    {
        /** The side it selects: through the locker's threshold, if it has one. */
        lock_side_t side = lock_side_t::none;
        /** A threshold locker's value is no number: it changes nothing. */
        bool notANumber = false;
        /** The locker stays on the side it is known to be on (or a release stays pending): no run. */
        bool sameSide = false;
        /** The locker turned off: its release takes effect after its delay, at releaseAt. No run. */
        bool delayRelease = false;
        /** The locker turned on again before its release took effect: the release is dropped. */
        bool cancelRelease = false;
        /** For delayRelease, when the release takes effect. */
        qint64 releaseAt = 0;
    };
    /**
     * Reads value for idLocker at now, before change(): through its threshold
     * and its release delay, starting or dropping the pending release.
     * outside (a host's apply) acts on the current side, whatever side it was
     * on; while a release is pending that side is on.
     */
    reading_t read(const QString &idLocker, const QString &value, bool outside, qint64 now);
    /**
     * When the earliest pending release takes effect (a release step of
     * next()), or the earliest paced restore is due; none without either.
     */
    std::optional<qint64> nextReleaseDue() const;
    /** When the earliest re-send of a held item's lock is due (see lock_holds_t::held_item_t::resend); none without. */
    std::optional<qint64> nextResendDue() const;

    /** Tells whether the persistent store holds an item. */
    using item_test_t = std::function<bool(const QString &idItem)>;

    lock_runs_t();
    ~lock_runs_t();
    lock_runs_t(const lock_runs_t &) = delete;
    lock_runs_t &operator=(const lock_runs_t &) = delete;

    /**
     * A change of the locker idLocker to value, handled at now. pairs is the
     * list for that value's side; empty (also for a value that is no integer)
     * ends the list of a running lock, which then ends kPause after its last
     * request. With outside true the change is taken as no request's doing.
     * A hand-over it makes goes first in the new effective locker's run;
     * with send false it is dropped.
     */
    change_t change(const QString &idLocker, const QString &value, lock_side_t side, const QList<lock_pair_t> &pairs,
                    qint64 now, bool outside = false, bool send = true);
    /**
     * The next step due at or before now: a release whose time has come
     * first (the locker is then off), else, of the runs whose time has come,
     * the one whose locker has the highest priority (lock_holds_t's, the
     * default for a locker without one), then the earliest due, then the first
     * to become due; none when nothing is due. A request
     * step counts as sent at now. exists tells whether the persistent store
     * holds an item, isLocker whether it is a locker: only requests for
     * lockers are kept to match the changes they cause. ready, when given,
     * may hold back the run that is next (see nextLocker()): then nothing is
     * due until it says otherwise.
     */
    std::optional<step_t> next(qint64 now, const item_test_t &exists, const item_test_t &isLocker,
                               const item_test_t &ready = {});
    /**
     * The request that next() gave for idLocker went out only at the time at
     * (a host's log took a while): its run's next request is due kPause after.
     */
    void sentAt(const QString &idLocker, qint64 at);
    /** The locker whose run next() looks at first; null without a run that does not wait. */
    const QString *nextLocker() const;
    /** The earliest due time of a run that does not wait; none without such a run. */
    std::optional<qint64> nextDue() const;
    /** When the oldest kept request may be forgotten (at a call of next()); none without one. */
    std::optional<qint64> nextExpiry() const;
    /** Gives a locker's current value. */
    using value_source_t = std::function<QString(const QString &idLocker)>;

    /**
     * The maps were rebuilt at now: each run takes the list for the side of
     * its locker's current value from them. A run keeps its position when that
     * list is unchanged, otherwise it goes on with the pairs of the new list
     * not yet sent; a run whose locker is no key any more ends. mapsChanged
     * false tells that the maps are those of the last call. Every change of
     * a held item's effective lock is carried out (see lock_holds_t::rebuilt()),
     * unless send is false.
     */
    void rebuilt(const lock_map_t &on, const lock_map_t &off, qint64 now, const value_source_t &valueOf,
                 bool mapsChanged = true, bool send = true);
    /** Stops every run and forgets every request. */
    void clear();

    /** Gives the realtime values that held items compare with; without one every value reads empty. */
    void setValueSource(value_source_t source);
    /**
     * Replaces the hold settings and recomputes every held item's state from
     * the maps at now; with send, each change of an effective lock is carried
     * out as after a rebuild.
     */
    void configureHolds(const lock_holds_t::settings_t &settings, const lock_map_t &on, const lock_map_t &off,
                        qint64 now = 0, bool send = false);
    /**
     * Recomputes the held items' states from the maps and the values, as after
     * a rebuild; with markDrifted, held items whose value is not their lock's
     * are marked overridden. Sends nothing.
     */
    void recomputeHolds(const lock_map_t &on, const lock_map_t &off, bool markDrifted, bool mapsChanged = true);
    /** The item is held. */
    bool isHeld(const QString &idItem) const { return holdState.isHeld(idItem); }
    /** The lock states; take their changes and records from here. */
    lock_holds_t &holds() { return holdState; }
    /** The lock states. */
    const lock_holds_t &holds() const { return holdState; }
    /**
     * The held item idItem took value at now: another sender's write when
     * fromHost (the host says so), or when it is no kept request's echo. An
     * enforced lock schedules its restore in the holding locker's run.
     */
    lock_holds_t::foreign_t heldWritten(const QString &idItem, const QString &value, qint64 now, bool fromHost);
    /** Sends every held item's effective lock again, one run per effective locker. */
    void reapply(qint64 now);
    /** No run is running or waiting, and no release or paced restore is pending. */
    bool isEmpty() const;
    /** The longest chain since construction. */
    int peakChain() const;

    /** Every run, with its times relative to now; due times in the past read as 0. */
    QList<run_info_t> snapshot(qint64 now) const;
    /** Replaces the runs with a snapshot, its times taken as relative to now. */
    void restore(const QList<run_info_t> &runs, qint64 now);

private:
    struct run_t;
    struct sent_t;
    using queue_key_t = std::pair<qint64, quint64>;
    // Highest priority first, then by due time and the order of becoming due.
    using ready_key_t = std::tuple<int, qint64, quint64>;

    const sent_t *matchCause(const QString &idLocker, const QString &value, lock_side_t side, qint64 now);
    bool countCausedRestart(const QString &idLocker, qint64 now);
    run_t &runOf(const QString &idLocker, qint64 now);
    void schedule(run_t &run, qint64 due);
    void unschedule(run_t &run);
    void waitFor(run_t &chained, run_t *waiter);
    void release(run_t &chained, qint64 now);
    void end(run_t &run, qint64 now);
    void record(const run_t &run, const lock_pair_t &pair, qint64 now);
    void forget(qint64 now);
    void insertFirst(const QString &idLocker, const QList<lock_pair_t> &pairs, qint64 now, bool resend = false);
    void insertOwed(qint64 now);
    void recompute(const lock_map_t &on, const lock_map_t &off, bool mapsChanged);
    QString valueOf(const QString &id) const;

    std::unordered_map<QString, std::unique_ptr<run_t>> runs;
    std::map<queue_key_t, run_t *> queue;
    std::map<ready_key_t, run_t *> dueNow;
    quint64 order = 0;
    // Requests sent to lockers, per locker oldest first, and all in the order sent.
    QHash<QString, QList<sent_t>> sentTo;
    std::deque<std::pair<qint64, QString>> sentOrder;
    // Caused restarts per locker within the window, and the lockers stopped for too many: the chain
    // that stopped each (an outside change of any of them lets it go) and its last counted restart.
    QHash<QString, QList<qint64>> causedRestarts;
    struct stop_t
    {
        QStringList chain;
        qint64 lastCounted = 0;
    };
    QHash<QString, stop_t> stoppedAsCycle;
    int longestChain = 0;
    lock_holds_t holdState;
    value_source_t values;
    // Another sender's writes to held items, to tell the host's word from the store's report of one write.
    struct foreign_seen_t
    {
        QString value;
        qint64 at = 0;
        bool fromHost = false;
    };
    QHash<QString, QList<foreign_seen_t>> foreignSeen;
    // The last request of each locker whose run ended, for a restore's pause.
    QHash<QString, qint64> lastRequests;
};

} // namespace lock_engine

#endif
