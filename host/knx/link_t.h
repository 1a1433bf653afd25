#ifndef KNX_LINK_T_H
#define KNX_LINK_T_H

#include "knx_export.h"
#include "telegram_t.h"

#include "clock_source_t.h"
#include "single_shot_t.h"

#include <QObject>
#include <QString>

#include <memory>

namespace knx {

/**
 * A group socket on knxd through libeibclient, driven by the owner's event loop.
 *
 * The link lives in the thread that owns it; call every function there. It
 * never blocks that thread on knxd, for `local:` and `ip:` alike: libeibclient
 * connects only synchronously, so the connect runs on a thread of its own
 * that nobody waits for, and the link takes the connection back through its
 * event loop; it then opens the group socket asynchronously and reads when a
 * QSocketNotifier reports data. knxd does not echo the link's own telegrams
 * back to it.
 *
 * Connecting, and then opening the group socket, may each take
 * connectTimeout() ms; an attempt that takes longer (a host that drops the
 * connection request, a listener that never answers the open) counts as a
 * failure. A connect the system still waits for goes on meanwhile: the next
 * attempt waits for it rather than starting a second one, so a link has at
 * most one such thread. After a failure or a loss the link tries again, first
 * after kRetryInterval ms, then at intervals doubling up to kMaxRetryInterval;
 * an open group socket starts the series again. Both times run on the link's
 * clock (the real one unless the owner gives another). Closing or destroying the
 * link leaves a connect still under way to its thread, which closes what it
 * gets.
 *
 * Sending never blocks either: a telegram goes to the socket without waiting,
 * and what the socket does not take (a knxd that stopped reading, or one tied
 * to a stuck interface) stays with the link, in order, until a write notifier
 * reports room. isWritable() tells a sender whether knxd has taken all it was
 * given; the send buffer is kept small (kSendBuffer), so that a knxd that
 * stopped reading holds only a few telegrams and the rest waits with the
 * sender. Closing the link never waits for knxd.
 *
 * Creating a link makes the process ignore SIGPIPE: libeibclient writes with
 * plain write(), and a knxd that went away must not end the process.
 */
class KNX_EXPORT link_t : public QObject
{
    Q_OBJECT
public:
    /** Time before the first new attempt after a failure or a loss, in ms. */
    static constexpr int kRetryInterval = 1000;
    /** The longest time between two attempts, in ms. */
    static constexpr int kMaxRetryInterval = 3000;
    /** The socket's send buffer asked for, in bytes (the system doubles it and keeps its own least size). */
    static constexpr int kSendBuffer = 4096;
    /** Time each of connecting and opening the group socket may take, in ms. */
    static constexpr int kConnectTimeout = 5000;

    /**
     * A link to the knxd at @p url: "local:/path/to/socket" or "ip:host[:port]",
     * as knxd's own tools take them. Does not connect yet (see open()).
     */
    explicit link_t(const QString &url, QObject *parent = nullptr);
    /**
     * A link to the knxd at @p url whose connect time-out and retry intervals
     * run on @p clock, which must outlive it. knxd itself still answers in
     * real time.
     */
    link_t(const QString &url, timing::clock_source_t &clock, QObject *parent = nullptr);
    /** Closes the connection and gives up an attempt under way; emits nothing. */
    ~link_t() override;

    /** The URL given at construction. */
    QString url() const { return m_url; }
    /** True while the group socket is open. */
    bool isConnected() const { return m_connected; }
    /** The clock the link times its attempts by. */
    timing::clock_source_t &clock() const { return *m_clock; }

    /** The time connecting, and then opening, may take; kConnectTimeout unless set. */
    int connectTimeout() const { return m_connectTimeout; }
    /**
     * Sets the time connecting, and then opening the group socket, may take,
     * in ms; applies from the next attempt on. For tests that should not wait
     * five seconds.
     */
    void setConnectTimeout(int milliseconds);
    /**
     * Sets the intervals between attempts: @p first after a failure or a loss,
     * doubling up to @p longest (both in ms, @p longest at least @p first);
     * applies from the next failure on. For tests; the defaults are
     * kRetryInterval and kMaxRetryInterval.
     */
    void setRetryIntervals(int first, int longest);

    /**
     * Starts connecting and returns at once; connectedChanged(true) follows on
     * success. A failure logs "[KNX link] Cannot connect to URL: reason" at
     * level 2 and tries again (see the class text), each further failure at
     * level 6, until it works; success logs "[KNX link] Connected to URL" at level 4.
     */
    void open();
    /** Closes the connection and stops retrying; emits connectedChanged(false) if it was connected. */
    void close();

    /**
     * Hands @p telegram to knxd without blocking. False when the link is not
     * connected or the socket failed, with the reason in @p error; a failed
     * socket counts as a lost connection (see connectedChanged). A telegram
     * the socket does not take at once stays with the link and goes out, in
     * order, as soon as knxd reads again; send() still gives true for it.
     */
    bool send(const telegram_t &telegram, QString &error);
    /**
     * True when connected and knxd has taken everything sent so far (nothing
     * stays with the link and the socket has room): the moment a paced
     * sender hands over its next telegram.
     */
    bool isWritable() const;
    /**
     * Emits writable() once, from the event loop, as soon as isWritable()
     * holds (never from within this call). A loss or close() cancels it.
     */
    void awaitWritable();
    /** awaitWritable() was called and writable() has not followed yet. */
    bool awaitingWritable() const { return m_awaitWritable; }

Q_SIGNALS:
    /** A group telegram from the bus (never one this link sent). */
    void received(const knx::telegram_t &telegram);
    /**
     * The group socket opened (true) or was lost (false). A loss logs
     * "[KNX link] Connection to URL lost: reason" at level 2, and the link
     * reconnects as after a failure (see the class text).
     */
    void connectedChanged(bool connected);
    /** isWritable() holds again after awaitWritable(). */
    void writable();

private:
    struct connection;
    struct pending_t;

    void attempt();
    void onConnectDone();
    void onDeadline();
    void onReadable();
    void abandonPending();
    bool flush(QString &error);
    void onWritable();
    void fail(const QString &reason);

    const QString m_url;
    std::unique_ptr<connection> m_connection;
    std::shared_ptr<pending_t> m_pending;
    timing::clock_source_t *m_clock;
    timing::single_shot_t m_retry;
    timing::single_shot_t m_deadline;
    int m_connectTimeout = kConnectTimeout;
    int m_firstRetry = kRetryInterval;
    int m_longestRetry = kMaxRetryInterval;
    int m_nextRetry = kRetryInterval;
    bool m_wanted = false;
    bool m_connected = false;
    bool m_reported = false;
    bool m_awaitWritable = false;
};

} // namespace knx

#endif
