#ifndef KNX_LINK_T_H
#define KNX_LINK_T_H

#include "knx_export.h"
#include "telegram_t.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace knx {

/**
 * A group socket on knxd through libeibclient, driven by the owner's event loop.
 *
 * The link lives in the thread that owns it; call every function there. It
 * never blocks that thread on knxd: it reads when a QSocketNotifier reports
 * data, and opens the group socket asynchronously. Connecting to an `ip:` URL
 * of a host that does not answer may still wait for the system's connect()
 * timeout. knxd does not echo the link's own telegrams back to it.
 *
 * Creating a link makes the process ignore SIGPIPE: libeibclient writes with
 * plain write(), and a knxd that went away must not end the process.
 */
class KNX_EXPORT link_t : public QObject
{
    Q_OBJECT
public:
    /** Time between two connection attempts after a failure or a loss, in ms. */
    static constexpr int kRetryInterval = 1000;

    /**
     * A link to the knxd at @p url: "local:/path/to/socket" or "ip:host[:port]",
     * as knxd's own tools take them. Does not connect yet (see open()).
     */
    explicit link_t(const QString &url, QObject *parent = nullptr);
    /** Closes the connection; emits nothing. */
    ~link_t() override;

    /** The URL given at construction. */
    QString url() const { return m_url; }
    /** True while the group socket is open. */
    bool isConnected() const { return m_connected; }

    /**
     * Starts connecting and returns at once; connectedChanged(true) follows on
     * success. A failure logs "[KNX link] Cannot connect to URL: reason" at
     * level 2 and tries again every kRetryInterval ms (each further failure at
     * level 6) until it works; success logs "[KNX link] Connected to URL" at level 4.
     */
    void open();
    /** Closes the connection and stops retrying; emits connectedChanged(false) if it was connected. */
    void close();

    /**
     * Sends @p telegram to its destination. False when the link is not
     * connected or knxd cannot be written to, with the reason in @p error; a
     * failed write counts as a lost connection (see connectedChanged).
     */
    bool send(const telegram_t &telegram, QString &error);

Q_SIGNALS:
    /** A group telegram from the bus (never one this link sent). */
    void received(const knx::telegram_t &telegram);
    /**
     * The group socket opened (true) or was lost (false). A loss logs
     * "[KNX link] Connection to URL lost: reason" at level 2, and the link
     * reconnects every kRetryInterval ms.
     */
    void connectedChanged(bool connected);

private:
    struct connection;

    void attempt();
    void onReadable();
    void fail(const QString &reason);

    const QString m_url;
    std::unique_ptr<connection> m_connection;
    QTimer m_retry;
    bool m_wanted = false;
    bool m_connected = false;
    bool m_reported = false;
};

} // namespace knx

#endif
