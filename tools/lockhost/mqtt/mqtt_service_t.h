#ifndef LOCKHOST_MQTT_SERVICE_T_H
#define LOCKHOST_MQTT_SERVICE_T_H

#include "json_writer_t.h"
#include "mqtt/mqtt_fields_reader_t.h"
#include "mqtt/remote_inputs_t.h"

#include <broker_link_t.h>
#include <datapoint_t.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class knx_service_t;
struct options_t;

/**
 * lockhost on an MQTT broker: the items' and lockers' states as retained
 * messages under a prefix, sets and gets from the broker, and items that take
 * their value from another lockhost's status topic.
 *
 * Topics (ids percent-encoded, see mqtt::topic_t):
 * - PREFIX/connected: "0" (last will, and on stop()), "1" (the broker only),
 *   "2" (broker and bus, or no bus); retained.
 * - PREFIX/status/item/ID: {"val":..,"ts":..,"lc":..} and, for a held item,
 *   "held"; retained; an empty message once the item is gone. An item on
 *   the bus is {"val":null} until the bus has answered or written it (or a
 *   request or its watchdog set it) since the start.
 * - PREFIX/status/locker/ID: {"val":..,"active":..,"priority":..,"stale":..}.
 * - PREFIX/set/item/ID: sets an item marked "mqtt": {"set": true}.
 * - PREFIX/get/item/ID, PREFIX/get/all: republish.
 *
 * A refused message logs "[MQTT] Refused TOPIC: reason" at level 3, at most
 * once per topic in kRefusalWindow ms; the window's end logs how many more
 * were refused. Lives in the main thread; call every function there. Owns its
 * broker link; the database, the engine and the bus must outlive it.
 */
class mqtt_service_t : public QObject
{
    Q_OBJECT
public:
    /** Milliseconds within which one refusal per topic is logged. */
    static constexpr int kRefusalWindow = 10000;
    /** Sets taken in one second at most. */
    static constexpr int kSetsPerSecond = 100;
    /** Milliseconds between two get/all that are answered. */
    static constexpr int kGetAllInterval = 10000;

    /** A service on the broker of @p link with topics under @p prefix; connects nothing yet. */
    mqtt_service_t(database::database_t *database, const mqtt::broker_link_t::settings_t &link,
                   const QByteArray &prefix, QObject *parent = nullptr);
    /** Stops as stop() does, unless stop() was called. */
    ~mqtt_service_t() override;

    /**
     * The link settings and prefix from the command line: the URL, the CA, the
     * credentials file (which must be readable by its owner only) and the
     * prefix, else "lockhost/" and @p installationId. False with a one-line
     * reason in @p error.
     */
    static bool settingsFrom(const options_t &options, const QString &installationId,
                             mqtt::broker_link_t::settings_t &link, QByteArray &prefix, QString &error);
    /** The client id for @p prefix: "lockhost-" and the prefix, other characters than [A-Za-z0-9_-] as "_". */
    static QString clientId(const QByteArray &prefix);

    /**
     * Announces the lockers and held items to Home Assistant: a retained
     * binary_sensor config under homeassistant/ for each, published again
     * when homeassistant/status turns "online". Call before attach().
     */
    void setDiscovery(bool announce) { discovery = announce; }

    /**
     * Makes the broker link's wait between two attempts to connect
     * @p milliseconds instead of mqtt::broker_link_t::kRetryInterval (see
     * mqtt::broker_link_t::setRetryInterval()). For tests only.
     */
    void setRetryInterval(int milliseconds);

    /** Makes one second of the inputs' watchdogs last @p milliseconds (see remote_inputs_t); for tests only. */
    void setWatchdogSecond(int milliseconds) { remote.setSecond(milliseconds); }

    /** Takes the items' "mqtt" fields (see mqtt_fields_reader_t). */
    void setFields(const QHash<QString, mqtt_fields_reader_t::field_t> &fields);

    /**
     * Follows @p engine's items, lockers and held states, and @p bus's
     * connection and watchdogs (null: no bus). Call after the engine started.
     */
    void attach(lock_engine::lock_t *engine, knx_service_t *bus);

    /** Starts connecting (see mqtt::broker_link_t::open()); false with the reason in @p error. */
    bool open(QString &error);

    /** Publishes "0" to PREFIX/connected and disconnects, within some 500 ms; once only. */
    void stop();

    /** The status payload of @p item now, as PREFIX/status/item/ID carries it. */
    QByteArray itemPayload(const QString &item) const;
    /** The status payload of @p locker now, as PREFIX/status/locker/ID carries it. */
    QByteArray lockerPayload(const QString &locker) const;
    /** The discovery config of @p item, a locker when @p locker is true and a held item otherwise. */
    QByteArray discoveryPayload(const QString &item, bool locker) const;
    /** Where the discovery config of @p item goes. */
    QByteArray discoveryTopic(const QString &item, bool locker) const;

private:
    struct item_t
    {
        qint64 ts = 0;
        qint64 lc = 0;
    };
    struct refusal_t
    {
        qint64 until = 0;
        int more = 0;
    };

    void onConnected(bool connected);
    void onReceived(const QByteArray &topic, const QByteArray &payload, bool retained);
    void onItemChanged(const QString &item);
    void onItemsReplaced();
    void onFailsafe(const QString &item, bool failsafe);
    void busTold(const QString &item);
    void publishConnected();
    void publishItem(const QString &item);
    void publishAll(bool withConnected = true);
    void announce();
    void withdraw(const QString &item);
    void retain(const QByteArray &topic, const QByteArray &payload);
    void handleSet(const QByteArray &topic, const QByteArray &level, const QByteArray &payload, bool retained);
    void handleGet(const QByteArray &topic, const QByteArray &level);
    // The item a topic's last level names; false, refusing the message, when it names none.
    bool knownItem(const QByteArray &topic, const QByteArray &level, QString &item);
    void handleInput(const QString &item, const QByteArray &payload);
    void refuse(const QByteArray &topic, const QString &reason);
    void flushRefusals();
    bool readValue(const QString &item, const QByteArray &payload, QString &value, QString &error) const;
    QByteArray topic(const char *kind, const QString &id) const;
    void scalar(json_writer_t &writer, const QString &item, const QString &value) const;

    database::database_t *database;
    mqtt::broker_link_t link;
    QByteArray prefix;
    lock_engine::lock_t *engine = nullptr;
    knx_service_t *bus = nullptr;
    QHash<QString, mqtt_fields_reader_t::field_t> fields;
    QHash<QString, knx::datapoint_t> types;
    QSet<QString> lockers;
    QSet<QString> stale;
    // Items on the bus that the bus has not told since the start: published as null.
    QSet<QString> untold;
    remote_inputs_t remote{timing::clock_source_t::real()};
    QHash<QString, item_t> items;
    // Each input topic and the items it sets.
    QHash<QByteArray, QStringList> inputs;
    // The newest payload of every retained topic, published again at each connection.
    QHash<QByteArray, QByteArray> retained;
    QHash<QByteArray, refusal_t> refusals;
    QTimer refusalTimer;
    QElapsedTimer clock;
    qint64 setWindowStart = -1000;
    int setsInWindow = 0;
    qint64 lastGetAll = -kGetAllInterval;
    bool discovery = false;
    // The connection is new: its state goes out whatever was published before.
    bool connectedDue = false;
    // The retained sets told on this connection.
    QSet<QByteArray> retainedSets;
};

} // namespace lockhost

#endif
