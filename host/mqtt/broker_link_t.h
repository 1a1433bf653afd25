#ifndef MQTT_BROKER_LINK_T_H
#define MQTT_BROKER_LINK_T_H

#include "mqtt_export.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace mqtt {

/**
 * A link to an MQTT broker (MQTT 3.1.1, QoS 1, clean session) through
 * libmosquitto.
 *
 * The network work runs on a thread of the link's own: resolving, connecting,
 * the TLS handshake and the socket's reads and writes never block the thread
 * that owns the link. What the broker sends reaches the owner's thread as
 * queued signals; publish() only hands a message to that thread.
 *
 * open() connects; a failure logs "[MQTT link] Cannot connect to URL: reason"
 * at level 2 once, further failures at level 6, and the link tries again
 * every kRetryInterval ms (see setRetryInterval()) until it works, for
 * refusals by the broker and TLS failures too. Success logs "[MQTT link]
 * Connected to URL" at level 4 and subscribes every filter given to
 * subscribe(); a loss logs "[MQTT link] Connection to URL lost: reason" at
 * level 2 and the link reconnects the same way. Messages published while
 * the link is not connected are not kept: an owner that needs them
 * republishes at connectedChanged(true).
 *
 * Lives in the thread that creates it; call every function there. The
 * destructor stops the link's thread (see close()).
 */
class MQTT_EXPORT broker_link_t : public QObject
{
    Q_OBJECT
public:
    /** Where and how to connect. */
    struct settings_t
    {
        /** The broker's host name or address. */
        QString host;
        /** The broker's port. */
        int port = 1883;
        /** TLS 1.2 or later; the broker's certificate and host name are always verified. */
        bool tls = false;
        /** With tls: a file of CA certificates (PEM) to verify against; empty: caPath. */
        QString caFile;
        /** With tls: a folder of hashed CA certificates, used when caFile is empty. */
        QString caPath;
        /** User name and password; none when the user is empty. */
        QString user;
        /** The password, with a user. */
        QString password;
        /** The client id. */
        QString clientId;
        /** The last will, published retained with QoS 1; none when the topic is empty. */
        QByteArray willTopic;
        /** The last will's payload. */
        QByteArray willPayload;
        /** Seconds of the keep-alive. */
        int keepAlive = 10;
    };

    /** Milliseconds between two attempts to connect. */
    static constexpr int kRetryInterval = 1000;
    /** Milliseconds close() waits for the broker to take its last message. */
    static constexpr int kStopWait = 500;
    /** Incoming payloads longer than this many bytes are dropped unread (see oversized()). */
    static constexpr int kMaxPayload = 4096;

    /** A link with @p settings; connects nothing yet. */
    explicit broker_link_t(const settings_t &settings, QObject *parent = nullptr);
    /** Stops the link's thread as close() does, publishing nothing. */
    ~broker_link_t() override;

    /** The broker as "mqtt://host:port" or "mqtts://host:port", for messages. */
    QString url() const;

    /**
     * Makes the wait between two attempts to connect @p milliseconds (at
     * least 1) instead of kRetryInterval, from the next wait on. For tests
     * that should not wait seconds.
     */
    void setRetryInterval(int milliseconds);

    /**
     * Subscribes to @p filter with QoS 1 now, when connected, and at every
     * later connection.
     */
    void subscribe(const QByteArray &filter);

    /**
     * Starts connecting and returns at once. False, starting nothing, when
     * libmosquitto refuses the settings (a CA file or folder it cannot read,
     * for one), with the reason in @p error.
     */
    bool open(QString &error);

    /** Whether the broker accepted the connection and it was not lost since. */
    bool isConnected() const;

    /**
     * Publishes @p payload to @p topic with QoS 1. False, keeping nothing,
     * when the link is not connected or libmosquitto refuses the message.
     */
    bool publish(const QByteArray &topic, const QByteArray &payload, bool retain);

    /**
     * Ends the link: when connected, publishes @p payload retained to
     * @p topic (unless the topic is empty), waits at most kStopWait ms for the
     * broker to take it, and disconnects, so no last will is published. Stops
     * retrying and returns once the link's thread has ended. Emits nothing.
     */
    void close(const QByteArray &topic = QByteArray(), const QByteArray &payload = QByteArray());

Q_SIGNALS:
    /** The broker accepted a connection (true), or it was lost (false). */
    void connectedChanged(bool connected);
    /** A message on a subscribed topic, @p retained when the broker kept it from before. */
    void received(const QByteArray &topic, const QByteArray &payload, bool retained);
    /** A message on @p topic whose payload of @p size bytes exceeded kMaxPayload; it was dropped unread. */
    void oversized(const QByteArray &topic, qsizetype size);

private:
    struct loop_t;

    void deliver();
    // libmosquitto's own lines about a failure, each a record: a warning with the first failure, a trace after.
    void logDetails(const QStringList &details, bool first);

    std::unique_ptr<loop_t> m_loop;
    bool m_connected = false;
    bool m_failedBefore = false;
};

} // namespace mqtt

#endif
