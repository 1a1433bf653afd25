#ifndef KNX_SEND_QUEUE_T_H
#define KNX_SEND_QUEUE_T_H

#include "group_address_t.h"
#include "knx_export.h"
#include "telegram_t.h"

#include "clock_source_t.h"
#include "single_shot_t.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace knx {

class link_t;

/**
 * The one way onto the bus: every telegram the host sends waits here until the
 * link is up and the pace allows it.
 *
 * Pace: at most rate() telegrams per second, spaced evenly and driven by a
 * single-shot timer on the queue's clock (the real one unless the owner gives
 * another); nothing sleeps. A TP1
 * line runs at 9,600 bit/s: a short group telegram (9 octets of 13 bit times
 * each, the quiet time before it and the acknowledgement after it) holds the
 * line for about 20 ms, so a line carries at best some 50 such telegrams a
 * second, and fewer of the longer ones (a 4-byte float takes about 26 ms).
 * kDefaultRate (20 a second, one every 50 ms) leaves more than half of the line
 * to the other devices and to repetitions, and equals the pace of one lock run,
 * which it therefore never holds back. A telegram may leave up to kSlack
 * microseconds before its time, so that timer jitter does not make an already
 * paced run wait; the schedule itself does not drift. Reads also keep
 * kReadGap ms from each other, whatever the rate.
 *
 * Order: entries to held addresses first (setHeld()), then reads and answers,
 * then the other writes, these by the priority of the locker that requested
 * them (higher first, so that a protective lock never waits behind lower
 * ones); oldest first within each. There is one entry per address for values
 * (writes and answers) and one for reads: a newer value replaces the queued
 * one in place, keeping its age (an answer never replaces a queued write,
 * which carries the same value and reaches readers too), and the write it
 * replaced is reported through replaced(); a second read of an address is the
 * queued one.
 *
 * Re-sends (a value sent again only to repeat it, see enqueue()) go behind
 * every other write, held ones included, oldest first. A re-send never
 * replaces a queued value that is no re-send: it is superseded and nothing is
 * queued; a newer write that is no re-send drops a queued re-send (reported
 * through replaced()) and takes a place of its own as a new entry.
 *
 * knxd not reading: the queue hands a telegram to the link only once
 * link_t::isWritable() holds, and waits for link_t::writable() otherwise, so
 * what knxd has not taken stays here, where values replace each other and
 * reads merge, and the pace goes on from the moment knxd reads again.
 *
 * Link down: reads and answers are dropped (they are asked again on the next
 * connection) and refused until it is back; writes are kept. Kept writes stay
 * back after the reconnect until the owner has done its start-up on the new
 * connection and calls releaseKept(); a newer value for the same address
 * replaces a kept one and goes out in its place without waiting.
 *
 * Bounded: with kCapacity entries queued a new one pushes out the oldest entry
 * to an address that is not held (the oldest held one only when every entry is
 * held), reported through dropped().
 *
 * Records: the queue logs one Trace record per telegram it hands to knxd,
 * "[KNX link] Wrote GroupValueWrite to 2/0/1 at 1234.567 ms", stamped with the
 * reading of its clock that the pace counts from (ms, to the microsecond); the
 * other records are its owner's.
 *
 * Lives in the thread that owns it (the link's); call every function there. It
 * does not own the link, which must outlive it.
 */
class KNX_EXPORT send_queue_t : public QObject
{
    Q_OBJECT
public:
    /** Telegrams a second unless setRate() says otherwise (see the class text). */
    static constexpr int kDefaultRate = 20;
    /** Highest rate setRate() takes. */
    static constexpr int kMaxRate = 1000;
    /** Entries the queue holds at most. */
    static constexpr int kCapacity = 10000;
    /** Least time between two reads, in ms. */
    static constexpr int kReadGap = 50;
    /** How early a telegram may leave, in microseconds. */
    static constexpr qint64 kSlack = 2000;
    /** A request's priority when its sender gives none: the lock engine's default for a locker. */
    static constexpr int kDefaultPriority = 100;

    /** One telegram waiting, as the signals and entries() show it. */
    struct entry_t
    {
        /** What goes to knxd. */
        telegram_t telegram;
        /** The item the telegram is for, as the owner named it; for records and lines. */
        QString item;
        /** It waited for a reconnect: the link was down when it came or went down while it waited. */
        bool kept = false;
        /** The priority of the locker that requested it (0 to 255); orders the writes that are not held. */
        int priority = kDefaultPriority;
        /** It repeats a value only to repeat it: it goes behind every other write. */
        bool resend = false;
    };

    /** What enqueue() did with a telegram. */
    enum class accepted_t {
        written,   ///< handed to knxd at once; written() does not follow
        waiting,   ///< queued for the pace; written() follows
        kept,      ///< queued until the link is back and releaseKept(); written() follows
        refused,   ///< a read or an answer while the link is down: nothing queued
        superseded ///< a re-send to an address with a newer value queued: nothing queued
    };

    /** A queue in front of @p link (not owned), paced at kDefaultRate on the real clock. */
    explicit send_queue_t(link_t *link, QObject *parent = nullptr);
    /**
     * A queue in front of @p link (not owned), paced at kDefaultRate on
     * @p clock, which must outlive it. Every time the queue keeps (the pace,
     * the read gap, the slack) is read from and timed on @p clock.
     */
    send_queue_t(link_t *link, timing::clock_source_t &clock, QObject *parent = nullptr);
    ~send_queue_t() override;

    /** Sets the rate, 1 to kMaxRate telegrams a second (clamped), from the next telegram on. */
    void setRate(int telegramsPerSecond);
    /** Telegrams a second. */
    int rate() const { return m_rate; }

    /** The clock the queue paces by, for an owner that schedules on the same time. */
    timing::clock_source_t &clock() const { return *m_clock; }

    /**
     * Values for @p addresses go before everything else from now on, also those
     * already queued. An empty set holds nothing.
     */
    void setHeld(const QSet<group_address_t> &addresses);
    /** The addresses setHeld() gave. */
    QSet<group_address_t> held() const { return m_held; }

    /**
     * Queues @p telegram for @p item, requested by a locker of @p priority, and
     * writes it at once when the link is writable, nothing is before it and
     * the pace allows. A value replaces the queued value to the same address
     * in place (also a kept one, which then no longer waits for
     * releaseKept()), taking the new priority and emitting replaced() for a
     * write it replaces; a read of an address already queued for a read
     * changes nothing. Emits dropped() for an entry that a full queue pushes
     * out. A write with @p resend set is a re-send (see the class text).
     */
    accepted_t enqueue(const telegram_t &telegram, const QString &item, int priority = kDefaultPriority,
                       bool resend = false);

    /** Lets the kept writes go, paced, after what is queued before them. */
    void releaseKept();
    /** Removes the kept writes to @p addresses; what it removed, oldest first. */
    QList<entry_t> dropKept(const QSet<group_address_t> &addresses);

    /** Entries queued, of every kind. */
    qsizetype size() const { return qsizetype(m_entries.size()); }
    /** Writes queued: those waiting for the pace and those kept. */
    qsizetype writes() const;
    /** Every entry, in the order they go out (kept ones last until released). */
    QList<entry_t> entries() const;

Q_SIGNALS:
    /** A queued telegram was handed to knxd. */
    void written(const knx::send_queue_t::entry_t &entry);
    /** A full queue pushed out @p entry to take a new one. */
    void dropped(const knx::send_queue_t::entry_t &entry);
    /** A newer value for the same address took the place of @p entry, a write that will not go out. */
    void replaced(const knx::send_queue_t::entry_t &entry);

private:
    enum lane_t { heldLane, serviceLane, writeLane, resendLane, keptLane };
    struct record_t
    {
        entry_t entry;
        lane_t lane = writeLane;
    };
    struct order_t
    {
        int lane;
        // Lower first: minus the priority among the writes, 0 elsewhere.
        int rank;
        quint64 sequence;
        bool operator<(const order_t &other) const
        {
            return std::tie(lane, rank, sequence) < std::tie(other.lane, other.rank, other.sequence);
        }
    };

    void onConnectedChanged(bool connected);
    void pump();
    bool sendHead(qint64 now);
    void arm(qint64 microseconds);
    bool isRead(const order_t &order) const;
    static order_t orderOf(quint64 sequence, const record_t &record);
    lane_t laneFor(const entry_t &entry) const;
    void insert(quint64 sequence, record_t record);
    void remove(std::map<quint64, record_t>::iterator it);
    void makeRoom();
    qint64 now() const { return m_clock->nowMicroseconds(); }
    static quint32 slotKey(const telegram_t &telegram);

    link_t *m_link;
    timing::clock_source_t *m_clock;
    timing::single_shot_t m_timer;
    int m_rate = kDefaultRate;
    qint64 m_interval = 1000000 / kDefaultRate;
    QSet<group_address_t> m_held;
    // By age (the sequence of first acceptance), by sending order, and by address and kind.
    std::map<quint64, record_t> m_entries;
    std::set<order_t> m_order;
    QHash<quint32, quint64> m_index;
    quint64 m_sequence = 0;
    // Earliest time of the next telegram and of the next read, in microseconds on m_clock.
    qint64 m_next = 0;
    qint64 m_nextRead = 0;
    bool m_pumping = false;
    // The entry that enqueue() is writing: no written() for it.
    quint64 m_quiet = 0;
    bool m_quietWritten = false;
};

} // namespace knx

Q_DECLARE_METATYPE(knx::send_queue_t::entry_t)

#endif
