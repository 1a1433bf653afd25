#ifndef LOCKHOST_KNX_SERVICE_T_H
#define LOCKHOST_KNX_SERVICE_T_H

#include <bridge_t.h>
#include <link_t.h>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class output_t;
class request_causes_t;
class script_reader_t;
class session_t;

/**
 * lockhost on a live bus: the engine's requests go to knxd as group telegrams,
 * and telegrams from knxd set the items' realtime values.
 *
 * Each request prints one line when it is handed to knxd at once; one that has
 * to wait prints a line when it is accepted (queued) and one when it is
 * written (or dropped). When a connection's reads are settled, each locker
 * that the bus confirmed on its on side runs its on list once (see
 * applyDueLocks()).
 *
 * Owns the link to knxd and the bridge between it and @p database. Lives in
 * the main thread; call every function there. It owns neither the database
 * nor the output, and both must outlive it.
 */
class knx_service_t : public QObject
{
    Q_OBJECT
public:
    /** A service for the knxd at @p url ("local:/path" or "ip:host[:port]"); connects nothing yet. */
    knx_service_t(database::database_t *database, output_t *output, const QString &url, QObject *parent = nullptr);
    ~knx_service_t() override;

    /**
     * Reads the items' "knx" fields. False when any is bad, with the bridge's
     * line naming the item for each bad one, in item order, in @p errors; logs
     * nothing.
     */
    bool load(QStringList &errors);

    /**
     * Carries out the engine's requests through the bridge, printing each
     * request line, and asks for the values of the engine's lockers at each
     * connection unless @p readLockers is false. Call after the engine started,
     * so its maps are built.
     */
    void attach(lock_engine::lock_t *engine, bool readLockers);

    /**
     * Makes the run outlast the end of the script or of standard input: it
     * ends with the script's `quit` (through @p session), or when the host
     * ends the event loop (lockhost does on SIGINT and SIGTERM).
     */
    void holdRun(script_reader_t *reader, session_t *session);

    /** Each request's change then carries its cause (see request_causes_t); @p causes must outlive the service. */
    void setCauses(request_causes_t *causes) { m_causes = causes; }

    /**
     * Shadow mode: hears the bus and puts nothing on it (see
     * knx::bridge_t::setListenOnly()), reads no locker at a connection, and
     * prints each script, page or MQTT set as a line of its own (see
     * shadowSetLine()). Call before attach().
     */
    void setShadow(bool shadow);
    /** Whether the service runs in shadow mode. */
    bool shadow() const { return m_bridge.listenOnly(); }

    /** Sets the send queue's rate in telegrams a second (see knx::send_queue_t::setRate()). */
    void setRate(int telegramsPerSecond);
    /** Sets the seconds between reads of a locker that does not answer; 0: read once (see knx::bridge_t). */
    void setRereadInterval(int seconds);
    /**
     * Makes one second of the bus's timers last @p milliseconds (1 to 1000):
     * the bridge's start-up wait, its rereads and watchdog seconds, the
     * window of its error records, the link's connect time-out and retry
     * intervals. For tests only; 1000
     * unless set.
     */
    void setTimeScale(int milliseconds);

    /** Starts connecting to knxd and returns at once (see knx::link_t::open()). */
    void open();

    /** Requests not yet handed to knxd: waiting for their turn in the send queue, or kept until knxd is back. */
    int unsent() const { return m_bridge.unsent(); }

    /** Whether knxd's group socket is open. */
    bool isConnected() const { return m_link.isConnected(); }
    /** The link to knxd, for those who watch its telegrams and its state. */
    const knx::link_t &link() const { return m_link; }
    /** The bridge, for those who watch the values it applies. */
    const knx::bridge_t &bridge() const { return m_bridge; }

    /**
     * Carries out one request of @p locker: @p item to @p value, and prints its
     * line; in the send queue it waits by the locker's priority (its "priority"
     * in the engine's hold settings, 100 without one); a cyclic re-send (see
     * lock_engine::lock_t::isResend()) waits behind every other write.
     */
    void execute(const QString &locker, const QString &item, const QString &value);

    /**
     * The locks due at the start of a connection, or at a locker's later first
     * answer: each of @p lockers, confirmed by the bus without a change, that
     * is on its on side (an integer of 1 or more) runs its on list once. The
     * requests kept meanwhile for the items those lists set are dropped, the
     * other kept requests go out first. Off lists never run here. Does
     * nothing but release the kept requests before attach().
     */
    void applyDueLocks(const QStringList &lockers);

    /**
     * The request line: the plain line with the address and what became of
     * it. JSON adds "sent", then "queued", "kept" and "dropped" where true,
     * and a "reason" unless sent.
     */
    static QByteArray requestLine(bool json, qint64 milliseconds, const QString &locker, const QString &item,
                                  const QString &value, const knx::bridge_t::outcome_t &outcome);
    /**
     * The line of a set in shadow mode: who set @p item to @p value (the
     * script, the page and its client, MQTT and its topic). JSON: "t_ms",
     * "set", "value", "by", "shadow": true.
     */
    static QByteArray shadowSetLine(bool json, qint64 milliseconds, const QString &by, const QString &item,
                                    const QString &value);
    /** The line for a telegram that set @p item to @p value. */
    static QByteArray receivedLine(bool json, qint64 milliseconds, const knx::telegram_t &telegram, const QString &item,
                                   const QString &value);

Q_SIGNALS:
    /** knxd's group socket opened (true) or was lost (false); see knx::link_t::connectedChanged(). */
    void connectedChanged(bool connected);
    /** An item's watchdog ran out, or it was heard again; see knx::bridge_t::failsafeChanged(). */
    void failsafeChanged(const QString &item, bool failsafe);
    /** A request for @p item = @p value was handed to knxd as a write to @p ga. */
    void requestSent(const QString &item, const QString &value, const QString &ga);

private:
    struct request_t
    {
        QString locker;
        QString value;
    };

    void onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value);
    void onRequestWritten(const QString &item, bool kept);
    void onRequestDropped(const QString &item, const QString &reason);
    void writeLater(const QString &item, const knx::bridge_t::outcome_t &outcome);
    void onStoreChanged(const QJsonObject &packet, const QString &id);

    database::database_t *m_database;
    output_t *m_output;
    knx::link_t m_link;
    knx::bridge_t m_bridge;
    lock_engine::lock_t *m_engine = nullptr;
    request_causes_t *m_causes = nullptr;
    int m_second = 1000;
    int m_rereadSeconds = knx::bridge_t::kRereadInterval;
    // The latest waiting request per item, for its second line.
    QHash<QString, request_t> m_waiting;
};

} // namespace lockhost

#endif
