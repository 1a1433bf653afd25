#ifndef LOCK_ENGINE_LOCK_T_H
#define LOCK_ENGINE_LOCK_T_H

#include "lock_export.h"
#include "lock_runs_t.h"
#include "timer_debounce_t.h"

#include <classlogs.h>
#include <clock_source_t.h>
#include <database_t.h>
#include <single_shot_t.h>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lock_engine {

// The meta-object spells the constructor's parameter "database_t*".
using database::database_t;

/**
 * The lock engine: turns value changes of locker items into execution
 * requests for the items they govern, and keeps its lock maps in step with the
 * database.
 *
 * An element that carries flag 64 and names a locker item under the key
 * "lock_ui" of its function map contributes one pair (item id, value) per key
 * that its lock_ui map shares with its function map; flag 128 files the pairs
 * in the on map (read for locker values of 1 or more), otherwise in the off
 * map (values below 1). When a locker's realtime value changes, the engine
 * starts or restarts that locker's run, which emits execFromLockFunction()
 * once per pair of the map the value picks, 50 ms apart (lock_runs_t). Runs
 * are driven by one precise timer on the engine's thread: no handler waits,
 * so unrelated lockers never delay each other. Of the runs whose time has
 * come the one of the highest locker priority goes first, and after 5 ms of
 * requests the engine lets the event loop run, so that a change coming during
 * a burst is read at once. Every time is read from one millisecond clock; on
 * a clock where requests take no time the engine sends what lock_dry_run_t
 * does, in the same milliseconds. Bulk changes of either store rebuild the
 * maps once per burst, 1 s after its last change.
 *
 * The engine lives in the thread that owns it: the store signals reach it
 * queued, and its slots run there one after another. It does not own the
 * database, which must outlive it. The request of a run that a host carries
 * out by setting the realtime store is recognised as the cause of the change
 * that comes back, which chains the two runs. Log records go to the host's log
 * service (skipped when there is none), begin with "[Lock engine] " and name
 * the source `server/lock/lock/lock_t`. Nothing is thrown. An engine may be
 * destroyed at any time, also from a slot connected to its signal.
 */
class LOCK_EXPORT lock_t : public QObject
{
    Q_OBJECT
public:
    /** A lock pair: (id of the item to set, the value to set it to), both as text. */
    using lock_pair_t = lock_runs_t::lock_pair_t;
    /** A lock map: locker item id to its pairs, element by element in the build's order. */
    using lock_map_t = lock_runs_t::lock_map_t;

    /** Element flag: the element takes part in locking. */
    static constexpr quint32 kFlagLock = 64;
    /** Element flag: its pairs go to the on map, read for locker values of 1 or more. */
    static constexpr quint32 kFlagOnMap = 128;
    /** Milliseconds from the last store report of a burst to the rebuild. */
    static constexpr int kReloadInterval = 1000;
    /** Milliseconds between two requests of one locker's run. */
    static constexpr qint64 kRequestPause = lock_runs_t::kPause;

    /** What the map build reads from one element and what it keeps of it. */
    struct element_lock_t
    {
        /** The element's id. */
        QString idElement;
        /** The element carries flag 64 and so takes part in locking. */
        bool takesPart = false;
        /** The element carries flag 128: its pairs go to the on map. */
        bool onMap = false;
        /** The function map has the key "lock_ui". */
        bool hasLocker = false;
        /** The text of the "lock_ui" entry; empty without a locker. */
        QString idLocker;
        /** The element's lock pairs in ascending function-key order; empty unless it takes part and has a locker. */
        QList<lock_pair_t> pairs;
        /** lock_ui map keys that the function map lacks: the build skips them silently. */
        QStringList keysWithoutFunction;
    };

    /** Which map a locker value selects. */
    using lock_side_t = lock_engine::lock_side_t;
    /** A run as getRuns() shows it. */
    using run_info_t = lock_runs_t::run_info_t;
    /** Which items are held and how, and the lockers' priorities. */
    using hold_settings_t = lock_holds_t::settings_t;
    /** A held item's lock state, as heldState() shows it. */
    using hold_state_t = lock_holds_t::state_t;

    /**
     * Makes a disabled engine with empty maps and connects it, queued and
     * unique, to the six change signals of the database's stores. Call on the
     * thread that is to own the engine. Also invokable through the meta-object
     * (QMetaObject::newInstance), with or without parent.
     * @param _database the database service; not owned, must outlive the
     *        engine. Null logs " Database is null" at level 0 and then at level 2,
     *        and the engine receives no store signals.
     */
    Q_INVOKABLE explicit lock_t(database_t *_database, QObject *parent = nullptr);
    /**
     * Makes the engine as lock_t(database_t *, QObject *) does, on @p _clock
     * instead of the real one: the pause between requests, the cause and
     * restore windows and every due time are read from it, and the timer that
     * wakes the runs is armed on it. Only the rebuild's debounce keeps to the
     * real clock. A simulated clock lets a test step through the runs at their
     * exact times; the engine must then live in the thread that advances it.
     * @param _database as for the other constructor.
     * @param _clock the time the engine schedules by; not owned, must outlive
     *        the engine.
     */
    lock_t(database_t *_database, timing::clock_source_t &_clock, QObject *parent = nullptr);
    /** Disconnects from the stores first, so no store signal reaches a freed engine. */
    ~lock_t() override;

    /**
     * Sets the enabled flag: the maps and the connections stay as they are.
     * A disabled engine logs "Lock function disable" at level 6 for every
     * change it is told of and does nothing else; disabling stops every run
     * before its next request. Enabling sends nothing by itself: it logs at
     * level 4 each locker that changed meanwhile, whose lock was not applied.
     * Call on the engine's thread.
     */
    void setEnabled(bool enabled);
    /** The enabled flag; false after construction. Call on the engine's thread. */
    bool getEnabled() const;
    /**
     * Sets the rebuild's debounce interval (kReloadInterval after construction)
     * from the next report on; for tests that should not wait a second. Call
     * on the engine's thread.
     */
    void setReloadInterval(int milliseconds) { reloadTimer->setInterval(milliseconds); }

    /**
     * Connects (true) or disconnects (false) the engine and the stores' six
     * change signals; a second connection is a no-op. Without a database it
     * logs " Database is null" at level 2 and does nothing. Call on the
     * engine's thread.
     */
    void init_database_event(bool connect);
    /**
     * Rebuilds both lock maps from the persistent store's elements, holding the
     * engine mutex for the whole run. An element with flag 64 but no locker logs
     * " Not found locker in function_map::lock_ui" at level 6. Call on the
     * engine's thread; it may run inside a locker handler's pause.
     */
    void updateMap();
    /**
     * The lock pairs of one element, as the build takes them.
     * @param idLocker set to the element's locker id; empty when it has none.
     * @return the pairs; empty for an unknown element, one without flag 64 or
     *         without a locker (the last logged as in updateMap()).
     */
    QList<lock_pair_t> getLockMapValue(QString idElement, QString &idLocker);

    /**
     * A copy of the on map (locker values of 1 or more) that shares no list
     * with the engine, so it may be kept and dropped on any thread. From any
     * thread; takes the engine mutex for the copy.
     */
    lock_map_t getLockMapOn() const;
    /** A copy of the off map (locker values below 1), as getLockMapOn(). From any thread; takes the engine mutex. */
    lock_map_t getLockMapOff() const;
    /** True when no run is running or waiting and no rebuild is scheduled. From any thread. */
    bool isIdle() const;
    /**
     * The longest chain of runs since construction: a lock, the locks of the
     * lockers its requests changed, and so on. Bounded by the number of
     * distinct lockers, since a request for a locker on its own chain is
     * refused. From any thread.
     */
    int peakHandlerDepth() const;

    /**
     * The build's view of one element, read from the database in one snapshot
     * without logging or locking. From any thread.
     * @return only idElement set for an unknown element or without a database.
     */
    element_lock_t describeElement(const QString &idElement) const;
    /** Every element, in the order the build visits them; empty without a database. From any thread. */
    QList<element_lock_t> describeElements() const;
    /** The map that a locker value selects, as the locker handler picks it (a decimal integer, or none). */
    static lock_side_t sideForValue(const QString &value);
    /**
     * The side of idLocker's current value as the engine reads it: through
     * its threshold (see hold_settings_t::thresholds) from the side it is
     * known to be on, else as sideForValue(). From any thread; takes the
     * engine mutex.
     */
    lock_side_t lockerSide(const QString &idLocker) const;
    /**
     * The lockers that turned off and wait for their release delay (see
     * hold_settings_t::releaseDelays), each with the time on the engine's
     * clock, in ms, at which its off side takes effect. Until then each stays
     * on in every hold stack and in re-applies. From any thread; takes the
     * engine mutex.
     */
    QHash<QString, qint64> pendingReleases() const;
    /**
     * The held items whose restore waits for its pace: an enforced lock that
     * never gives way (yieldAfter 0) answers the first writes at once, then
     * at most one per second per item, and all items' restores no closer
     * together than the settings' restoreInterval. From any thread; takes the
     * engine mutex.
     */
    QStringList pacedRestores() const;

    /**
     * A copy of every run, running or waiting, with its times in milliseconds
     * relative to the moment of the call (due times in the past read as 0).
     * From any thread; takes the engine mutex.
     */
    QList<run_info_t> getRuns() const;

    /**
     * Sets which items are held and the lockers' priorities; without it (or
     * with empty settings) nothing is held and each lock is sent once. A host
     * calls it before start(true) and after each reload; the states are
     * recomputed at once from the lockers' values. On an enabled engine every
     * item whose effective lock this changes gets the new lock (from its
     * locker's run) or its end; a disabled one sends nothing. Call on the
     * engine's thread.
     */
    void setHoldSettings(const hold_settings_t &settings);
    /** The settings given last; empty after construction. Call on the engine's thread. */
    hold_settings_t getHoldSettings() const;
    /**
     * The priority of idLocker's requests: its held-lock priority from the
     * settings, lock_holds_t::kDefaultPriority (100) when they give none. Runs
     * due at one moment take turns by it, and a host's send queue may order
     * waiting requests by it. From any thread; takes the engine mutex.
     */
    int lockerPriority(const QString &idLocker) const;
    /**
     * The host tells that another sender (a device on the bus, a user) wrote
     * value to idItem. For a held item it is recorded as the tracked value and,
     * where the lock is enforced, answered by the holding lock's value next in
     * its run; while the end of the last lock is owed, it drops that end. The
     * store's report of the same write is not counted again. Without this call
     * a write to a held item that no request of the engine explains counts as
     * another sender's. Does nothing while the engine is disabled. Call on the
     * engine's thread.
     */
    void otherSenderWrote(const QString &idItem, const QString &value);
    /**
     * Sends every held item's effective lock again, whatever the item's
     * value, next in one run per effective locker, without any end behaviour;
     * items that no locker holds are left alone. A host calls it after reading
     * the lockers at start and after each reconnect to the bus. Call on the
     * engine's thread.
     */
    void reapplyHeld();
    /** The lock state of idItem; no holders for an item that is not held or not locked. From any thread. */
    hold_state_t heldState(const QString &idItem) const;
    /** The states of every held item, by item id. From any thread; takes the engine mutex. */
    QList<hold_state_t> heldStates() const;
    /**
     * Whether the request being emitted through execFromLockFunction() is a
     * held item's cyclic re-send of its effective lock (see
     * lock_holds_t::held_item_t::resend), so that a host can send it behind its other
     * writes. Valid only in a directly connected slot during that emission;
     * false at any other time. Call on the engine's thread.
     */
    bool isResend() const { return emittingResend; }

Q_SIGNALS:
    /**
     * A request to set the item idItem to value, caused by a change of the
     * locker item idItemLocker. Emitted on the engine's thread without the
     * engine mutex, one per pair of the selected map, 50 ms apart; the host
     * connects to it and carries the request out. A directly connected slot may
     * delete, disable or restart the engine. Nothing is expected back.
     */
    void execFromLockFunction(const QString &idItemLocker, const QString &idItem, const QString &value);
    /** The lock state of the held item idItem changed (see heldState()). Emitted on the engine's thread. */
    void holdChanged(const QString &idItem);

private Q_SLOTS:
    void onRealtimeChangeDatabase(const QJsonObject &);
    void onRealtimeChangeItems(const QJsonObject &_packet);
    void onRealtimeChangeItem(const QJsonObject &_packet, const QString &_key);
    void onPersistentChangeDatabase(QJsonObject _packet);
    void onPersistentChangeElements(const QJsonObject &_packet);
    void onPersistentChangeElement(const QJsonObject &_packet, const QString &_key);

public Q_SLOTS:
    /**
     * With true, rebuilds both maps (updateMap()) and then enables the engine;
     * with false, empties both maps and disables it. May be called again at any
     * time. Call on the engine's thread; takes no lock beyond the rebuild's.
     */
    void start(bool _init);

public:
    /**
     * Runs the lock of idLocker for its current realtime value as if it had
     * changed, also when its run already holds that value: a host calls it
     * after reading a locker's value from the bus. The change is taken as an
     * outside one. Does nothing for an item that is no locker, and what a
     * change does while the engine is disabled. Call on the engine's thread
     * (or queued, through the meta-object).
     */
    Q_INVOKABLE void applyLock(const QString &idLocker);

private:
    QList<lock_pair_t> getLockMapValue(const element_lock_t &element) const;
    bool buildMaps();
    void handleChange(const QString &idLocker, bool outside, const std::optional<QString> &written = std::nullopt);
    void handleHeldWrite(const QString &idItem, const QString &value, bool fromHost);
    bool reportHolds();
    QString valueOf(const QString &id) const;
    void noteDisabledChange(const QString &idLocker);
    bool carryOut(const lock_runs_t::step_t &step);
    void pump();
    void arm();
    qint64 now() const;
    bool isLocker(const QString &id) const;
    void scheduleReload(const QString &message, const char *function = __builtin_FUNCTION(),
                        unsigned int line = __builtin_LINE());
    void log(utility::logs::LogLevel level, const QString &text, const char *function = __builtin_FUNCTION(),
             unsigned int line = __builtin_LINE()) const;

    std::atomic<bool> enabled;
    QString logPrefix;
    // A standard mutex so that ThreadSanitizer sees the readers on other threads.
    std::unique_ptr<std::recursive_mutex> mutex;
    database_t *database;
    QScopedPointer<utility::timer_debounce_t<>> reloadTimer;
    lock_map_t lockMapOff;
    lock_map_t lockMapOn;
    lock_runs_t lockRuns;
    timing::clock_source_t *clock;
    // Wakes the engine when the earliest run is due; a child, so it moves with the engine to another thread.
    timing::single_shot_t wakeTimer;
    // A request's slot may make changes that call back in; the running pump takes them.
    bool pumping = false;
    // Per locker, the microsecond its pause after the last emission ends.
    QHash<QString, qint64> pauseEnds;
    // Lockers that changed while disabled, in the order they first did.
    QStringList missedLockers;
    // The request being emitted is a re-send; see isResend().
    bool emittingResend = false;
};

} // namespace lock_engine

#endif
