#ifndef LOCKHOST_REAPPLY_TRIGGER_T_H
#define LOCKHOST_REAPPLY_TRIGGER_T_H

#include <clock_source_t.h>
#include <single_shot_t.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

/**
 * Sends the locks again when an item that is no locker takes a value, as a
 * power supply's status object does when bus power returns: an item's
 * "reapply_on": V, with "reapply_delay" seconds (kDefaultDelay without one).
 * Its change to V, once the delay has passed, does what a reconnect to knxd
 * does: each locker on its on side runs its lock (lock_t::applyLock()), then
 * the held items get their effective lock (lock_t::reapplyHeld()). Changes to
 * V while one waits start no other, so the re-applies of an item come at
 * most once per delay.
 *
 * Lives in the engine's thread; call every function there. Owns neither the
 * engine, the database nor the clock, and all three must outlive it.
 */
class reapply_trigger_t : public QObject
{
    Q_OBJECT
public:
    /** One item's trigger. */
    struct setting_t
    {
        /** The value whose arrival re-applies, as the item's canonical text. */
        QString value;
        /** Seconds from the change to the re-apply. */
        int delay = 0;
    };

    /** Seconds from the change to the re-apply without "reapply_delay": devices restart after bus power returns. */
    static constexpr int kDefaultDelay = 5;

    /**
     * Reads "reapply_on" and "reapply_delay" from @p settings (the keys the
     * load kept, by item id). A value is kept as the canonical text of the
     * item's datapoint type where its "knx" field in @p database names one.
     * False with one line per bad key in @p errors, naming the item, in the
     * order of the item ids (a key of a locker among @p lockers, a value of
     * the wrong kind or type, a delay that is no whole number of seconds from
     * 1 to 86400, a delay without a value); @p triggers then holds the good ones.
     */
    static bool read(const QHash<QString, QJsonObject> &settings, const database::database_t &database,
                     const QSet<QString> &lockers, QHash<QString, setting_t> &triggers, QStringList &errors);

    /** A trigger on @p engine for the items of @p database, timed on @p clock; none set yet. */
    reapply_trigger_t(lock_engine::lock_t *engine, database::database_t *database, timing::clock_source_t &clock,
                      QObject *parent = nullptr);
    ~reapply_trigger_t() override;

    /** Watches @p triggers from now on, dropping the re-applies that wait. */
    void setTriggers(const QHash<QString, setting_t> &triggers);
    /** Makes one second of the delays last @p milliseconds (at least 1); for tests. 1000 unless set. */
    void setSecond(int milliseconds) { m_second = qMax(1, milliseconds); }

Q_SIGNALS:
    /** The change of @p item to its value re-applied the locks (after the engine was told). */
    void reapplied(const QString &item);

private:
    struct pending_t;

    void onChange(const QString &item);
    void reapply(const QString &item);

    lock_engine::lock_t *m_engine;
    database::database_t *m_database;
    timing::clock_source_t *m_clock;
    int m_second = 1000;
    std::map<QString, std::unique_ptr<pending_t>> m_triggers;
};

} // namespace lockhost

#endif
