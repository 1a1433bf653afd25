#ifndef KNX_BRIDGE_T_H
#define KNX_BRIDGE_T_H

#include "datapoint_t.h"
#include "group_address_t.h"
#include "knx_export.h"
#include "send_queue_t.h"
#include "telegram_t.h"

#include <clock_source_t.h>
#include <single_shot_t.h>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

namespace database {
class database_t;
}

namespace knx {

class link_t;

/**
 * Joins the database service's items to the bus through a link_t.
 *
 * From the items' "knx" fields it knows each item's group address "ga", its
 * "status" addresses and its datapoint type. Group value writes and responses
 * to any of an item's addresses set its realtime value; requests for an item
 * are written to its "ga". Everything the bridge puts on the bus goes through
 * its send queue (send_queue_t): paced, one entry per address, kept while knxd
 * is away.
 *
 * Each connection starts with a GroupValueRead of every read item (see
 * setReadItems()). The connection's start-up is settled when every read item
 * has answered, or kAnswerWait ms after the last read went out: confirmed()
 * then names the items whose value the bus told without changing it, the
 * requests kept meanwhile go out, and items that did not answer are read again
 * every rereadInterval() seconds until they do. (Tests shorten the wait with
 * setAnswerWait() and the interval with setRereadIntervalMilliseconds().)
 *
 * An item with a "watchdog" must hear a telegram from another device within
 * that many seconds; else it takes its "failsafe" value. The silence counts
 * from the last telegram across reconnects, the time the link is down
 * included, but no watchdog runs out while the link is down or its start-up
 * is not settled: one whose period has passed by then runs out at once.
 * (Tests shorten the watchdog's second with setWatchdogSecond().)
 * An item with "read": true answers GroupValueReads on its "ga".
 *
 * Error records (a telegram that cannot be decoded, a request that cannot be
 * encoded, a full queue) come at most once per kFloodWindow ms for the same
 * address, followed by one record that counts those left out. (Tests shorten
 * the window with setFloodWindow().)
 *
 * Every time the bridge keeps (the start-up's wait, rereads, watchdogs, the
 * error records' window) is on the clock it is given, the process's real clock
 * unless told otherwise; its send queue runs on the same clock.
 *
 * The bridge lives in the thread that owns it (the link's); call every
 * function there. It owns its send queue, but neither the database, the link
 * nor the clock, and all three must outlive it.
 */
class KNX_EXPORT bridge_t : public QObject
{
    Q_OBJECT
public:
    /** Where an item meets the bus. */
    struct target_t
    {
        /** The item has a "ga": requests for it reach the bus. */
        bool hasGa = false;
        /** Where requests are written; meaningful with hasGa only. */
        group_address_t ga;
        /** Further addresses whose telegrams update the item. */
        QList<group_address_t> status;
        /** The item's datapoint type. */
        datapoint_t dpt;
        /**
         * Seconds (1 to 86400) within which a telegram from another device must
         * be heard on the item's addresses; 0 when the item has no watchdog.
         */
        int watchdog = 0;
        /**
         * The value the item takes when its watchdog runs out, as the canonical
         * text of its type; meaningful with a watchdog only.
         */
        QString failsafe;
        /** lockhost answers GroupValueReads on the "ga" with the item's value; needs hasGa. */
        bool read = false;
    };

    /** A bad "knx" field. */
    struct field_error_t
    {
        /** The item whose field it is. */
        QString item;
        /** What is wrong, one line not naming the item (as readTarget() gives it). */
        QString reason;

        /** The line that names the item: item "ID": "knx" REASON. */
        QString text() const;
    };

    /** What became of one request (see execute(), requestWritten() and requestDropped()). */
    struct outcome_t
    {
        /** The item has a "knx" field. */
        bool mapped = false;
        /** The GroupValueWrite was handed to knxd. */
        bool sent = false;
        /** It waits in the send queue, for its turn or for knxd. */
        bool queued = false;
        /** It waits, or waited, for knxd to be back. */
        bool kept = false;
        /** It waited in the queue and will not go out. */
        bool dropped = false;
        /** Not put on the bus, as the bridge only listens (see setListenOnly()); the store took the value. */
        bool shadow = false;
        /** The "ga" as "main/middle/sub", empty without one. */
        QString ga;
        /** Why it was not sent (yet), empty when sent. */
        QString reason;
    };

    /** Milliseconds the start-up of a connection waits for answers after its last read; see setAnswerWait(). */
    static constexpr int kAnswerWait = 2000;
    /** Seconds between two reads of an item that does not answer, unless setRereadInterval() says otherwise. */
    static constexpr int kRereadInterval = 30;
    /** Milliseconds within which the same error record for the same address is logged once. */
    static constexpr int kFloodWindow = 1000;

    /**
     * A bridge between @p database and @p link (which may be null: nothing is
     * then sent and every request is kept). Loads nothing yet (see load()).
     */
    bridge_t(database::database_t *database, link_t *link, QObject *parent = nullptr);
    /** As above, with every timer of the bridge and of its send queue on @p clock, which must outlive it. */
    bridge_t(database::database_t *database, link_t *link, timing::clock_source_t &clock, QObject *parent = nullptr);
    ~bridge_t() override;

    /**
     * Reads the "knx" field of every persistent item. False when any is bad,
     * with one line per bad field naming the item (see field_error_t::text()),
     * in item order, in @p errors; the bridge then keeps what it had. Logs
     * nothing.
     */
    bool load(QStringList &errors);
    /** As load(QStringList &), with the first bad field's line only in @p error. */
    bool load(QString &error);

    /**
     * Reads @p knx, an item's "knx" field, into @p target. False on the first
     * problem (an unknown key, a bad group address, datapoint type, watchdog,
     * fail-safe value or read flag, no address at all), with a one-line reason
     * not naming the item in @p error. For checks that need no bridge.
     */
    static bool readTarget(const QJsonObject &knx, target_t &target, QString &error);

    /**
     * Reads the "knx" field of every persistent item of @p database, in item
     * order: each good one into @p targets, each bad one (as readTarget(), or
     * an item without a realtime value) into @p errors. True when none is bad.
     * Stateless: for checks that need no bridge; logs nothing.
     */
    static bool readTargets(const database::database_t &database, QHash<QString, target_t> &targets,
                            QList<field_error_t> &errors);
    /**
     * Takes a good target as it is read: the item's place in the store's
     * order (as ps_items_t::ids() gives it), its id and its target.
     */
    using target_sink_t = std::function<void(qsizetype index, const QString &id, const target_t &target)>;
    /**
     * As readTargets() above, each good target handed to @p good as it is
     * read and none of them kept, for checks of large installations.
     */
    static bool readTargets(const database::database_t &database, const target_sink_t &good,
                            QList<field_error_t> &errors);
    /**
     * The target of @p item, read from its "knx" field in @p database as
     * readTargets() reads it. False for an item the store lacks, one without
     * a "knx" field, and one whose field readTargets() gives as bad.
     */
    static bool readTarget(const database::database_t &database, const QString &item, target_t &target);
    /** The bad "knx" fields of @p database, as readTargets() gives them, without keeping the good ones. */
    static QList<field_error_t> fieldErrors(const database::database_t &database);

    /** The target of @p item; false for an item without "knx". */
    bool target(const QString &item, target_t &target) const;

    /**
     * Items whose values are asked for with a GroupValueRead to their "ga" (or
     * first "status" address) each time the link connects, one read per
     * address, at least send_queue_t::kReadGap ms apart, before the requests
     * kept meanwhile go out. Items without "knx" and items with "read": true
     * (which only this host drives) are skipped.
     */
    void setReadItems(const QList<QString> &items);
    /**
     * The items that are lockers: their telegrams are decoded with
     * datapoint_t::decodeLocker() (a DPT 2.x value gives its control bit).
     */
    void setLockers(const QList<QString> &items);
    /** Sets the seconds between two reads of an item that has not answered; 0 reads it once only. */
    void setRereadInterval(int seconds) { m_rereadMilliseconds = qint64(qMax(0, seconds)) * 1000; }
    /** Seconds between two reads of an item that has not answered (rounded down); kRereadInterval unless set. */
    int rereadInterval() const { return int(m_rereadMilliseconds / 1000); }
    /**
     * Sets the milliseconds between two reads of an item that has not
     * answered; 0 reads it once only. For tests that should not wait seconds.
     */
    void setRereadIntervalMilliseconds(int milliseconds) { m_rereadMilliseconds = qMax(0, milliseconds); }
    /** Milliseconds between two reads of an item that has not answered. */
    qint64 rereadIntervalMilliseconds() const { return m_rereadMilliseconds; }
    /**
     * Sets the milliseconds the start-up of a connection waits for answers
     * after its last read (0 or more); applies from the next connection on.
     * For tests that should not wait kAnswerWait.
     */
    void setAnswerWait(int milliseconds) { m_answerWait = qMax(0, milliseconds); }
    /** Milliseconds the start-up waits for answers after its last read; kAnswerWait unless set. */
    int answerWait() const { return m_answerWait; }
    /**
     * Sets how long one second of an item's "watchdog" lasts, in ms (at least
     * 1); applies from the next start of each watchdog on. The field itself
     * stays in whole seconds, and so do the records that name its time. For
     * tests that should not wait seconds.
     */
    void setWatchdogSecond(int milliseconds) { m_watchdogSecond = qMax(1, milliseconds); }
    /** Milliseconds one second of a "watchdog" lasts; 1000 unless set. */
    int watchdogSecond() const { return m_watchdogSecond; }
    /**
     * Sets the milliseconds (at least 1) within which the same error record
     * for the same address is logged once; applies to records from now on.
     * The records still speak of a second. For tests that should not wait one.
     */
    void setFloodWindow(int milliseconds) { m_floodWindow = qMax(1, milliseconds); }
    /** Milliseconds within which the same error record is logged once; kFloodWindow unless set. */
    int floodWindow() const { return m_floodWindow; }
    /**
     * Requests for @p items go first in the send queue from now on (see
     * send_queue_t::setHeld()); items without a "ga" are skipped.
     */
    void setHeldItems(const QSet<QString> &items);

    /**
     * With true the bridge puts nothing on the bus: a request sets the
     * realtime store only (its outcome says shadow), reads are neither sent
     * nor answered. Telegrams heard still set the items. For a host that runs
     * beside the installation's own logic.
     */
    void setListenOnly(bool listenOnly) { m_listenOnly = listenOnly; }
    /** Whether the bridge only listens; false unless set. */
    bool listenOnly() const { return m_listenOnly; }

    /** The send queue, for its rate and for what waits in it. */
    send_queue_t &sendQueue() { return m_queue; }
    /** The send queue, read-only. */
    const send_queue_t &sendQueue() const { return m_queue; }
    /** Requests not yet handed to knxd: waiting for their turn, or kept until knxd is back. */
    int unsent() const { return int(m_queue.writes()); }

    /**
     * Ends the connection's start-up: drops the kept requests for @p sentAnew
     * (items whose request is about to be made again), each reported through
     * requestDropped(), and lets the other kept requests go. A slot of
     * confirmed() calls it before it makes those requests; otherwise the
     * bridge lets every kept request go once confirmed() returns.
     */
    void releaseKept(const QSet<QString> &sentAnew = {});

    /**
     * Carries out the request to set @p item to @p value, made by a locker of
     * @p priority (which orders the waiting requests, see send_queue_t). An
     * item without "knx" or without "ga" is set in the realtime store only.
     * Otherwise the value is encoded with the item's type and queued for its
     * "ga" (replacing a request for the same address that still waits, which
     * is reported through requestDropped() with the reason "replaced by a
     * newer value"), and the realtime value is set to the value's canonical
     * text at once, since knxd gives no echo. A request that waits is later
     * reported through requestWritten() or requestDropped(). A value the type
     * cannot encode is logged at level 2; nothing is sent and the store is
     * left alone. With @p resend the request only repeats the item's value: it
     * waits behind every other write, and is dropped (outcome_t::dropped, not
     * queued, the store left alone) when a newer value for the address already
     * waits (see send_queue_t).
     */
    outcome_t execute(const QString &item, const QString &value, int priority = send_queue_t::kDefaultPriority,
                      bool resend = false);

    /** The requests not yet handed to knxd, in the order they go out. */
    QList<telegram_t> pending() const;

Q_SIGNALS:
    /** A telegram from the bus set @p item to @p value (the store emits its own change only if it changed). */
    void applied(const knx::telegram_t &telegram, const QString &item, const QString &value);
    /**
     * The bus told the values of @p items, read items, on this connection
     * without changing them: once when the connection's start-up is settled
     * (see the class text), then once for each item that answers later.
     */
    void confirmed(const QStringList &items);
    /**
     * The latest request for @p item, which waited in the send queue, was
     * handed to knxd; @p kept when it waited for a reconnect.
     */
    void requestWritten(const QString &item, bool kept);
    /** The latest request for @p item, which waited in the send queue, will not go out, for @p reason. */
    void requestDropped(const QString &item, const QString &reason);
    /**
     * The watchdog of @p item ran out (true; emitted before the item takes
     * its fail-safe value), or the item was heard again after that (false).
     */
    void failsafeChanged(const QString &item, bool failsafe);

private:
    struct watchdog_t;
    struct flood_t
    {
        qint64 until = 0;
        int suppressed = 0;
        QString message;
        // Windows that end together report in the order they began.
        quint64 sequence = 0;
    };

    void onReceived(const knx::telegram_t &telegram);
    void onConnectedChanged(bool connected);
    void onWritten(const send_queue_t::entry_t &entry);
    void onDropped(const send_queue_t::entry_t &entry);
    void answerRead(const telegram_t &read, const QList<QString> &items);
    void noteAnswer(const QString &item, bool changed);
    void readAwaited();
    bool enqueueRead(const QString &item, QSet<group_address_t> &asked);
    void settle();
    void buildWatchdogs();
    qint64 remaining(const watchdog_t &watchdog) const;
    void startWatchdog(watchdog_t &watchdog);
    void resumeWatchdogs();
    void heard(const QString &item);
    void onWatchdog(const QString &item);
    QString lockerValue(const QString &item, const target_t &target, const QString &value) const;
    void logLimited(const QString &key, const QString &message, const char *function = __builtin_FUNCTION(),
                    unsigned int line = __builtin_LINE());
    void flushFloods();

    database::database_t *m_database;
    link_t *m_link;
    timing::clock_source_t *m_clock;
    send_queue_t m_queue;
    QMap<QString, target_t> m_targets;
    QHash<group_address_t, QList<QString>> m_byAddress;
    QList<QString> m_readItems;
    QSet<QString> m_lockers;
    qint64 m_rereadMilliseconds = qint64(kRereadInterval) * 1000;
    int m_answerWait = kAnswerWait;
    int m_watchdogSecond = 1000;
    int m_floodWindow = kFloodWindow;
    bool m_listenOnly = false;
    // The start-up of the current connection.
    bool m_settled = false;
    QSet<QString> m_awaited;
    QStringList m_confirmed;
    QSet<QString> m_changed;
    QSet<group_address_t> m_readsWaiting;
    timing::single_shot_t m_answerTimer;
    timing::single_shot_t m_rereadTimer;
    std::map<QString, std::unique_ptr<watchdog_t>> m_watchdogs;
    QHash<QString, flood_t> m_floods;
    quint64 m_floodSequence = 0;
    timing::single_shot_t m_floodTimer;
};

} // namespace knx

#endif
