#ifndef LOCKHOST_MQTT_CHECKER_T_H
#define LOCKHOST_MQTT_CHECKER_T_H

#include <installation_loader_t.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace lockhost {

/** Items whose "mqtt" fields or ids cannot work on a broker as declared. */
struct mqtt_finding_t
{
    Q_GADGET
public:
    enum class kind_t {
        input_names_own_prefix,    // a "status" input under lockhost's own prefix: the item follows itself
        ids_collide_for_discovery, // announced ids that Home Assistant's unique ids reduce to one
        input_without_failsafe,    // a "status" input without "watchdog" and "failsafe": it keeps a value for ever
    };
    Q_ENUM(kind_t)

    /** What is wrong. */
    kind_t kind = kind_t::input_names_own_prefix;
    /** The items: the one with the input, or those that collide, sorted. */
    QStringList items;
    /** The input's topic, or the reduced id they share. */
    QString topic;

    /** The kind as check prints it. */
    static QString kindName(kind_t kind);
    /** One line for people. */
    QByteArray text() const;
    /** One JSON line. */
    QByteArray json() const;
};

/** The broker findings of lockhost check; stateless. */
class mqtt_checker_t
{
public:
    /**
     * Inputs under @p prefix (none when it is empty) and inputs without a
     * fail-safe value, in item order (the first before the second for one
     * item), then each
     * group of @p announced ids (the lockers and held items that discovery
     * announces) that reduce to one unique id, in the order of that id. Ids
     * never collide once escaped for topics: the escape is reversible.
     */
    static QList<mqtt_finding_t> check(const database::installation_t &installation, const QStringList &announced,
                                       const QString &prefix);
};

} // namespace lockhost

#endif
