#ifndef DATABASE_CHANGE_CAUSE_T_H
#define DATABASE_CHANGE_CAUSE_T_H

#include "database_export.h"

#include <QString>
#include <QStringList>

namespace database {

/**
 * Why a value of the realtime store is about to change: a writer says so with
 * a scope_t around its write, and whoever watches the store's changes reads
 * current() in a slot connected directly to the change signal.
 *
 * The scopes of a thread nest: the innermost one is the cause. Each thread
 * has its own, so a writer on another thread never lends its cause to this
 * one. Nothing is logged.
 */
struct DATABASE_EXPORT change_cause_t
{
    /** What made the change. */
    enum class kind_t {
        none,         ///< nobody said
        bus_write,    ///< a group value write from the device at source
        bus_response, ///< a group value response from the device at source
        read_answer,  ///< the answer from source to a read at the start of a connection
        failsafe,     ///< the item's watchdog ran out
        engine,       ///< a request of the locker source's run; chain holds the lockers that led to it
        restore,      ///< the locker source restored its lock after another sender's write
        reapply,      ///< the locker source's lock sent again (start of a connection)
        end,          ///< the end behaviour of a held item, after the last lock of source ended
        script,       ///< a set line of the script
        page,         ///< the commissioning page, for the client at source
        mqtt          ///< a message on the MQTT topic source
    };

    /** What made the change. */
    kind_t kind = kind_t::none;
    /** Who: an individual address, a locker, a client address or a topic; empty where the kind says all. */
    QString source;
    /** For engine: the lockers whose requests led to the run, source last. */
    QStringList chain;

    /** The word a kind is named by: "bus-write", "engine", "read-answer", ...; "none" for none. */
    static QString kindName(kind_t kind);
    /** The kind named by a word as kindName() gives it; false for an unknown word. */
    static bool kindFromName(const QString &name, kind_t &kind);

    /**
     * The innermost cause that a scope of the calling thread declares; null
     * when none does. Valid until that scope ends.
     */
    static const change_cause_t *current();

    /** Declares a cause for the writes of the calling thread while it lives (defined below). */
    class scope_t;
};

/** Declares a cause for the writes of the calling thread while it lives. Not copyable. */
class DATABASE_EXPORT change_cause_t::scope_t
{
public:
    /** Makes @p cause the calling thread's current cause until destroyed. */
    explicit scope_t(change_cause_t cause);
    /** The cause declared before this one is current again. */
    ~scope_t();
    scope_t(const scope_t &) = delete;
    scope_t &operator=(const scope_t &) = delete;

private:
    change_cause_t m_cause;
    const change_cause_t *m_outer;
};

} // namespace database

#endif
