#ifndef LOCKHOST_MQTT_FIELDS_READER_T_H
#define LOCKHOST_MQTT_FIELDS_READER_T_H

#include <installation_loader_t.h>

#include <QHash>
#include <QString>
#include <QStringList>

namespace lockhost {

/**
 * Reads the items' "mqtt" fields: {"set": true} lets the broker's set topic
 * change the item, {"status": "TOPIC"} takes the item's value from another
 * lockhost's retained status topic; with "watchdog" seconds and a "failsafe"
 * value (and "failsafe_on_disconnect") that input counts the other
 * lockhost's silence. Stateless.
 */
class mqtt_fields_reader_t
{
public:
    /** One item's "mqtt" field. */
    struct field_t
    {
        /** PREFIX/set/item/ID may set the item. */
        bool set = false;
        /** The topic the item takes its value from; empty: none. */
        QString status;
        /** Seconds (1 to 86400) of silence after which the input takes its fail-safe value; 0: no watchdog. */
        int watchdog = 0;
        /** The value the input takes when its watchdog runs out; meaningful with a watchdog only. */
        QString failsafe;
        /** The fail-safe value at once when the other lockhost or the broker link is gone. */
        bool failsafeOnDisconnect = false;
        /** The other lockhost's "connected" topic, read from "status" before "/status/item/"; with a watchdog only. */
        QByteArray connected;
    };

    /**
     * Fills fields from the keys the load kept. False with one line per bad
     * field in errors, naming the item, in the order of the item ids; fields
     * then holds the good ones.
     */
    static bool read(const database::installation_t &installation, QHash<QString, field_t> &fields,
                     QStringList &errors);
};

} // namespace lockhost

#endif
