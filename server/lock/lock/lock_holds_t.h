#ifndef LOCK_ENGINE_LOCK_HOLDS_T_H
#define LOCK_ENGINE_LOCK_HOLDS_T_H

#include "lock_export.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace lock_engine {

enum class lock_side_t;

/**
 * Which lockers hold which items. Without settings nothing is held and the
 * engine sends each lock once, as it always has.
 *
 * A held item keeps the set of its active lockers: those whose value is on
 * the on side and whose on list has a pair for it, each with its lock value,
 * priority and order of activation. The effective lock is the one of the
 * highest priority, and among equal priorities the latest activated. Only the
 * effective lock is sent; a locker that ends leaves the item to the next one,
 * and when the last one ends the item's end behaviour runs once.
 *
 * lock_runs_t consults it when a run changes and when a pair is due, so the
 * engine and the dry run hold alike. Not thread-safe.
 */
class LOCK_EXPORT lock_holds_t
{
public:
    /** A lock pair: (id of the item to set, the value to set it to). */
    using lock_pair_t = std::pair<QString, QString>;

    /** What a held item is set to when its last lock ends. */
    enum class end_t {
        off_map,  ///< the ending locker's off-map value for it, if it has one
        none,     ///< nothing
        previous, ///< the value just before the first lock began
        tracked,  ///< the newest value another sender wrote during the lock, else previous
        value     ///< a fixed value
    };

    /** How one item is held. */
    struct held_item_t
    {
        /** What happens when the last lock ends. */
        end_t end = end_t::off_map;
        /** The value for end_t::value. */
        QString value;
        /** Another sender's write is answered by the lock's value. */
        bool enforced = false;
        /**
         * For an enforced item, the writes within kRestoreWindow after which
         * the lock gives way (the item stays overridden until its next lock);
         * 0 never gives way: every write is answered, the first
         * kStrictBurst at once, then at most one restore per kStrictPace.
         */
        int yieldAfter = 5;
        /** Ms after the item's last request for its lock at which the effective lock is sent again; 0 never. */
        qint64 resend = 0;
    };

    /**
     * Limits with hysteresis that turn a measured locker value into a side.
     * Rising (wind): on at or above on, off below off. Falling (frost): on at
     * or below on, off above off. Between the limits the side stays what it
     * was, and counts as on while no side is known. valid() refuses limits
     * whose bands overlap.
     */
    struct threshold_t
    {
        /** True: on at or above on; false: on at or below on. */
        bool rising = true;
        /** The limit of the on side. */
        double on = 0;
        /** The limit of the off side. */
        double off = 0;
        /** The bands do not overlap: for a rising threshold off is at most on, for a falling one at least on. */
        bool valid() const { return rising ? off <= on : off >= on; }
        /** Equal limits and direction. */
        bool operator==(const threshold_t &other) const
        {
            return rising == other.rising && on == other.on && off == other.off;
        }
    };

    /** The settings that an installation gives. */
    struct settings_t
    {
        /** Priority of a locker, 0 to 255; kDefaultPriority when not given. */
        QHash<QString, int> priorities;
        /** The lockers whose values are measured: their sides come from these limits. */
        QHash<QString, threshold_t> thresholds;
        /** Per locker, the ms its value must stay off before its off side takes effect. */
        QHash<QString, qint64> releaseDelays;
        /** The least ms between two restores of never-yielding items, whatever the item; 0 for none. */
        qint64 restoreInterval = 0;
        /** The held items. */
        QHash<QString, held_item_t> held;
    };

    /** One active locker of a held item. */
    struct holder_t
    {
        /** The locker. */
        QString idLocker;
        /** The value its on list sets the item to. */
        QString value;
        /** Its priority. */
        int priority = 0;
        /** Its order of activation: later ones are greater. */
        quint64 activation = 0;
        /** When its release takes effect, on the engine's clock in ms; kNoRelease while none is pending. */
        qint64 releaseAt = kNoRelease;
    };

    /** The lock state of one held item. */
    struct state_t
    {
        /** The item. */
        QString idItem;
        /** Its active lockers, the effective one first, then by falling precedence. */
        QList<holder_t> holders;
        /** Another sender's write was not undone, or could not be: the next lock is sent whatever the value. */
        bool overridden = false;
        /** The value before the first lock began; empty when unknown. */
        QString previous;
        /** The newest value another sender wrote during the lock; empty when none. */
        QString tracked;
    };

    /** What becomes of a due pair for a held item. */
    struct resolution_t
    {
        /** What to do. */
        enum class kind_t {
            send, ///< send value
            held, ///< not sent: holder holds the item
            drop  ///< not sent, nothing to say
        };
        /** What to do. */
        kind_t kind = kind_t::send;
        /** The value to send. */
        QString value;
        /** The effective locker, for held. */
        QString holder;
    };

    /** What another sender's write to a held item calls for. */
    struct foreign_t
    {
        /** The item is held by an active locker. */
        bool held = false;
        /** Answer with a request of value from holder's run. */
        bool restore = false;
        /** The restores ran out: the item is now overridden (log it once). */
        bool gaveUp = false;
        /** The lock never gives way: the restore goes out now (restore) or when its pace allows. */
        bool strict = false;
        /** For gaveUp: the writes within kRestoreWindow after which the lock gave way. */
        int yieldAfter = 0;
        /** The effective locker. */
        QString holder;
        /** Its lock value. */
        QString value;
    };

    /** A log record for the engine to write: (level, text without the engine's prefix). */
    using record_t = std::pair<int, QString>;
    /** Gives an item's current value. */
    using value_source_t = std::function<QString(const QString &idItem)>;

    /** No release pending (holder_t::releaseAt). */
    static constexpr qint64 kNoRelease = -1;
    /** A locker's priority when the settings give none. */
    static constexpr int kDefaultPriority = 100;
    /** Restores of one item within kRestoreWindow beyond which the lock gives way. */
    static constexpr int kRestoreLimit = 5;
    /** The window of kRestoreLimit, in ms. */
    static constexpr qint64 kRestoreWindow = 10000;
    /** Restores of a never-yielding item that go out at once, before the pace sets in. */
    static constexpr int kStrictBurst = 3;
    /** The least ms between two paced restores of one never-yielding item. */
    static constexpr qint64 kStrictPace = 1000;

    /** Replaces the settings; call rebuilt() next. */
    void configure(const settings_t &settings);
    /** The settings given last. */
    const settings_t &settings() const { return configured; }
    /** A locker's priority: the settings', kDefaultPriority when they give none. */
    int priorityOf(const QString &idLocker) const;
    /** The locker's side comes from a threshold. */
    bool hasThreshold(const QString &idLocker) const { return configured.thresholds.contains(idLocker); }
    /**
     * The side that value gives the locker: through its threshold from the
     * side it is known to be on, else as lock_runs_t::sideForValue(). For a
     * threshold locker a text that is no number gives the known side (none
     * when none is known) and sets isNumber false.
     */
    lock_side_t lockerSide(const QString &idLocker, const QString &value, bool *isNumber = nullptr) const;
    /**
     * The side value reads as, before any release delay: as lockerSide(),
     * but a value between a threshold's limits keeps the side the locker is
     * going to (off while its release is pending).
     */
    lock_side_t readingSide(const QString &idLocker, const QString &value, bool *isNumber = nullptr) const;
    /** The locker's release delay in ms; 0 without one. */
    qint64 releaseDelay(const QString &idLocker) const { return configured.releaseDelays.value(idLocker); }
    /** When the locker's pending release takes effect; none while none is pending. */
    std::optional<qint64> releaseDue(const QString &idLocker) const;
    /** The locker's off side takes effect at due, unless it turns on before. */
    void startRelease(const QString &idLocker, qint64 due);
    /** The locker turned on again: its pending release is dropped. */
    void cancelRelease(const QString &idLocker);
    /** The earliest pending release, as (locker, due); none without one. */
    std::optional<std::pair<QString, qint64>> nextRelease() const;
    /** The pending release of idLocker takes effect: it is on its off side from now on. */
    void takeRelease(const QString &idLocker);
    /** Every pending release is dropped. */
    void dropReleases();
    /** The earliest paced restore, as (item, due); none without one. */
    std::optional<std::pair<QString, qint64>> nextPacedRestore() const;
    /**
     * The paced restore of idItem is due at now: its effective lock as
     * (locker, value), none when no enforced lock holds it any more.
     */
    std::optional<std::pair<QString, QString>> takePacedRestore(const QString &idItem, qint64 now);
    /** The earliest re-send, as (item, due); none without one. */
    std::optional<std::pair<QString, qint64>> nextResend() const;
    /** The re-send of idItem is due: its effective lock as (locker, value), none once no lock holds it. */
    std::optional<std::pair<QString, QString>> takeResend(const QString &idItem);
    /**
     * When the earliest record counting another sender's writes to a
     * never-yielding item is due (the end of its kRestoreWindow); none
     * without one.
     */
    std::optional<qint64> nextCountRecord() const;
    /**
     * Writes the count records due at @p now: each window with writes after
     * its first gets one record at its end, and the next window starts there;
     * a window without any ends quietly, and the next write is recorded at
     * once.
     */
    void writeCountRecords(qint64 now);
    /** The items whose re-send is scheduled. */
    QStringList resends() const { return resendDue.keys(); }
    /** The items whose restore waits for its pace. */
    QStringList pacedRestores() const { return pacedDue.keys(); }
    /** The pending releases: locker to the time its release takes effect. */
    const QHash<QString, qint64> &pendingReleases() const { return releases; }
    /** The side a threshold locker is known to be on; none for another locker or before its first reading. */
    std::optional<lock_side_t> knownSide(const QString &idLocker) const;
    /** A threshold locker is now on side (none is ignored); other lockers keep no side. */
    void noteSide(const QString &idLocker, lock_side_t side);
    /** Settings hold an item, or an item is still held from earlier ones. */
    bool isConfigured() const { return !configured.held.isEmpty() || !items.isEmpty(); }
    /** The runs were stopped: the releases and ends they owed are dropped. */
    void dropOwed();
    /**
     * The pairs owed to other runs since the last call, as (locker, pair):
     * a hand-over's value for the new effective locker's run, or an end
     * (empty value) for the run named by the locker whose lock ended. They go
     * first in those runs.
     */
    QList<std::pair<QString, lock_pair_t>> takeOwed();
    /** Drops what takeOwed() would give, and the ends among it: nothing is to be sent. */
    void dropOwedSends();
    /** True when any item is held. */
    bool isEmpty() const { return items.isEmpty(); }
    /** The item is held (it has settings and is no locker). */
    bool isHeld(const QString &idItem) const { return items.contains(idItem); }

    /**
     * The locker changed to a value of side; pairs is its list for that side.
     * Returns the pairs to append to its run: releases and ends owed for held
     * items that the off list lacks.
     */
    QList<lock_pair_t> lockerChanged(const QString &idLocker, lock_side_t side, const QList<lock_pair_t> &pairs,
                                     const value_source_t &valueOf);
    /** The pairs for the releases and ends that the run of idLocker owes and its list pairs lacks. */
    QList<lock_pair_t> owedExtras(const QString &idLocker, const QList<lock_pair_t> &pairs) const;
    /**
     * The run of idLocker, on side, has pair due at now: what becomes of it,
     * none for an item that is not held. A value to send counts as sent.
     */
    std::optional<resolution_t> resolve(const QString &idLocker, lock_side_t side, const lock_pair_t &pair, qint64 now,
                                        const value_source_t &valueOf);
    /**
     * The held item took value at now: true when that is the echo of a request
     * sent for it within the last window ms (the oldest with the same text, or
     * for an integer the same side); each request echoes once.
     */
    bool echo(const QString &idItem, const QString &value, qint64 now, qint64 window);

    /**
     * Recomputes every state from the lockers' values: lockers newly active
     * count as activated in ascending id order, the others keep theirs.
     * isLocker tells the lockers, on and off give each locker's lists. Every
     * change of an item's effective lock is owed (takeOwed()): the new lock's
     * value from its locker's run, or the end from a run named by the last
     * locker. With
     * mapsChanged false the maps are those of the last call: unless the
     * settings or a locker's value changed since, the states stand as they are.
     */
    void rebuilt(const std::function<bool(const QString &)> &isLocker,
                 const std::function<const QList<lock_pair_t> *(const QString &)> &on,
                 const std::function<const QList<lock_pair_t> *(const QString &)> &off, const QStringList &lockers,
                 const value_source_t &valueOf, bool mapsChanged = true);
    /** After rebuilt() on enabling: held items whose value is not the effective one are marked overridden. */
    void markDrifted(const value_source_t &valueOf);
    /** Tells whether the run of a locker still has a pair to send. */
    using pending_test_t = std::function<bool(const QString &idLocker, const lock_pair_t &pair)>;
    /** Another sender wrote value to the held item at now; a restore still pending is not asked for again. */
    foreign_t foreignWrite(const QString &idItem, const QString &value, qint64 now, const pending_test_t &pending);
    /** Per effective locker, the pairs of the items it holds; marks them so they are sent whatever the value. */
    QList<std::pair<QString, QList<lock_pair_t>>> reapply();

    /** The state of a held item; empty holders for one that no locker holds or that is not held. */
    state_t state(const QString &idItem) const;
    /** The held items, by id. */
    QStringList heldItems() const;
    /** Whether changes are kept for takeChanged(); they are not after construction. */
    void setKeepChanges(bool keep) { keepChanges = keep; }
    /** The items whose state changed since the last call (see setKeepChanges()). */
    QStringList takeChanged();
    /** The records since the last call. */
    QList<record_t> takeRecords();

private:
    struct debt_t
    {
        bool end = false;
        bool hasOffPair = false;
        QString offValue;
    };
    struct item_t
    {
        held_item_t settings;
        QList<holder_t> holders;
        QString previous;
        QString tracked;
        bool overridden = false;
        bool gaveUp = false;
        // Sent whatever the value, once: a re-apply.
        bool forced = false;
        // Requests sent for the item and not yet echoed, oldest first: (time, value).
        // Mostly one at a time: kept in place, without a heap block per item.
        QVarLengthArray<std::pair<qint64, QString>, 2> requests;
        // The locker whose run owes the end behaviour.
        QString endOwer;
        QList<qint64> restores;
        // Never-yielding enforcement: the last restore (sent or reserved) and the restores since the item was last
        // quiet.
        qint64 lastRestore = 0;
        int streak = 0;
        // Beyond a few holders, each one's place (priority, activation) by locker: many lockers of one item
        // then cost no search each.
        QHash<QString, std::pair<int, quint64>> places;
    };

    static const holder_t *effective(const item_t &item);
    resolution_t resolveItem(item_t &item, const QString &idLocker, lock_side_t side, const lock_pair_t &pair);
    static void newLock(item_t &item);
    foreign_t &strictWrite(item_t &item, const QString &idItem, const QString &value, qint64 now,
                           const pending_test_t &pending, foreign_t &result);
    void followEffective(const QHash<QString, holder_t> &before,
                         const std::function<const QList<lock_pair_t> *(const QString &)> &off);
    void activate(item_t &item, const QString &idItem, const QString &idLocker, const QString &value, int priority,
                  QStringList &held, const value_source_t &valueOf);
    std::optional<QString> endValue(item_t &item, const QString &idItem, const debt_t &debt);
    void changed(const QString &idItem);

    settings_t configured;
    // The sides of the threshold and delayed lockers, across rebuilds: between the limits a value keeps it.
    QHash<QString, lock_side_t> thresholdSides;
    // Paced restores of never-yielding items: item to due time, and by due time; the last restore of any.
    QHash<QString, qint64> pacedDue;
    std::set<std::pair<qint64, QString>> pacedOrder;
    qint64 lastAnyRestore = 0;
    bool anyRestore = false;
    // Re-sends of held items: item to due time, and by due time.
    QHash<QString, qint64> resendDue;
    std::set<std::pair<qint64, QString>> resendOrder;
    // Pending releases: locker to due time, and by due time.
    QHash<QString, qint64> releases;
    std::set<std::pair<qint64, QString>> releaseOrder;
    // What the last rebuild read: the settings are new, the lockers' values, the held lockers.
    bool settingsChanged = true;
    QHash<QString, QString> lockerValues;
    QStringList heldLockers;
    QHash<QString, item_t> items;
    // Per locker: the held items its run owes a release or an end.
    QHash<QString, QHash<QString, debt_t>> debts;
    // Per locker: the held items it is an active locker of, each once.
    QHash<QString, QStringList> heldBy;
    quint64 activations = 0;
    QList<std::pair<QString, lock_pair_t>> owedSends;
    bool keepChanges = false;
    QStringList changedItems;
    QSet<QString> changedSet;
    QList<record_t> records;
    // Never-yielding enforcement's record windows, apart from the items so that a rebuild loses no count: per
    // item its window's start and the writes since, and by the window's end.
    struct count_t
    {
        qint64 start = 0;
        int writes = 0;
        QString value;
        QString holder;
        QString lock;
    };
    QHash<QString, count_t> counts;
    std::set<std::pair<qint64, QString>> countOrder;
    void closeCountWindow(const QString &idItem);
};

} // namespace lock_engine

#endif
