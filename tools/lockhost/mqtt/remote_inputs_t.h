#ifndef LOCKHOST_REMOTE_INPUTS_T_H
#define LOCKHOST_REMOTE_INPUTS_T_H

#include "mqtt/mqtt_fields_reader_t.h"

#include <clock_source_t.h>
#include <single_shot_t.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace lockhost {

/**
 * The watchdogs of the inputs that take their value from another lockhost's
 * status topic ("mqtt": {"status": .., "watchdog": .., "failsafe": ..}).
 *
 * An input is heard while the broker link is up, the other lockhost's
 * connected topic says "2" (there, with its bus) and its last message on the
 * status topic held a value. Otherwise it is silent: a null value or an
 * empty message (the other side does not know the value), the connected
 * topic at "0" or "1", not yet read since the link came up, or the link lost.
 * A silence of "watchdog" seconds sets the input to its fail-safe value, with
 * one level-2 record; with "failsafe_on_disconnect" a lost link or a
 * connected topic at "0" or "1" does so at once. Values that come during the
 * fail-safe are kept, and the newest is taken once the input is heard again.
 *
 * The service tells it what the broker brings; it says which values the
 * items take (valueDue()). Lives in the service's thread; call every function
 * there. Owns nothing but its timers; the clock must outlive it.
 */
class remote_inputs_t : public QObject
{
    Q_OBJECT
public:
    /** Inputs on @p clock; none yet. */
    explicit remote_inputs_t(timing::clock_source_t &clock, QObject *parent = nullptr);
    ~remote_inputs_t() override;

    /** Watches the inputs among @p fields that have a watchdog, each silent from now on. */
    void setFields(const QHash<QString, mqtt_fields_reader_t::field_t> &fields);
    /** Makes one second of the watchdogs last @p milliseconds (at least 1); for tests. 1000 unless set. */
    void setSecond(int milliseconds) { m_second = qMax(1, milliseconds); }

    /** The other lockhosts' connected topics, each once, sorted: to subscribe to. */
    QList<QByteArray> connectedTopics() const;
    /** Whether @p topic is one of connectedTopics(). */
    bool isConnectedTopic(const QByteArray &topic) const { return m_byConnected.contains(topic); }

    /** The broker link came up (true) or was lost (false). */
    void linkChanged(bool connected);
    /** The retained @p payload of @p topic, one of connectedTopics(). */
    void connectedReceived(const QByteArray &topic, const QByteArray &payload);
    /**
     * The status topic of @p item brought @p value. True when the item is to
     * take it now; false for an input in its fail-safe state that is still
     * silent, which keeps the value for when it is heard again.
     */
    bool valueReceived(const QString &item, const QString &value);
    /** The status topic of @p item brought no value (null, or an empty message). */
    void unknownReceived(const QString &item);

Q_SIGNALS:
    /** @p item is to take @p value: its fail-safe value, or the newest value once it is heard again. */
    void valueDue(const QString &item, const QString &value);
    /** The watchdog of @p item ran out (true; before valueDue()), or it was heard again (false). */
    void failsafeChanged(const QString &item, bool failsafe);

private:
    struct input_t;

    void evaluate(const QString &item, input_t &input);
    void runOut(const QString &item);
    QString silenceReason(const input_t &input) const;

    timing::clock_source_t *m_clock;
    int m_second = 1000;
    bool m_linkUp = false;
    bool m_linkLost = false;
    std::map<QString, std::unique_ptr<input_t>> m_inputs;
    QHash<QByteArray, QStringList> m_byConnected;
};

} // namespace lockhost

#endif
