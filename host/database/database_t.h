#ifndef DATABASE_DATABASE_T_H
#define DATABASE_DATABASE_T_H

#include "database_export.h"
#include "installation_loader_t.h"
#include "persistent_t.h"
#include "realtime_t.h"

#include <QObject>
#include <QString>

namespace database {

/**
 * The database service: a persistent store (items and elements) and a
 * realtime store (item values), both in memory. It owns both stores (as
 * QObject children) and must outlive every reader, lock engines among them.
 * The stores may be read and written from any thread. Nothing is logged.
 */
class DATABASE_EXPORT database_t : public QObject
{
    Q_OBJECT
public:
    /** Makes both stores, empty. */
    explicit database_t(QObject *parent = nullptr);
    /** Deletes both stores; no reader may use them any more. */
    ~database_t() override;

    /** The persistent store; owned by the database, never null. */
    persistent::persistent_t *getPersistent() const { return m_persistent; }
    /** The realtime store; owned by the database, never null. */
    realtime::realtime_t *getRealtime() const { return m_realtime; }

    /**
     * Replaces the persistent items and elements and the realtime items, then
     * emits onPersistentChangeDatabase and onRealtimeChangeDatabase (with the
     * counts) on the calling thread. From any thread.
     */
    void loadInstallation(const installation_t &installation);
    /**
     * As loadInstallation(), emptying the lists of @p installation that the
     * stores take (its items with their "knx" fields, and elements) as each store is
     * filled, so that the load does not hold them twice; the lock settings,
     * the "knx" offsets and the warnings stay.
     */
    void takeInstallation(installation_t &installation);
    /**
     * Reads an installation file (see installation_loader_t::load()) and loads it.
     * @return false with a one-line reason naming the file in error when the
     *         file is missing, unreadable or malformed; the stores are then unchanged.
     */
    bool loadInstallationFile(const QString &path, QString &error);

private:
    void announce(qsizetype persistentItems, qsizetype elements, qsizetype realtimeItems);

    persistent::persistent_t *m_persistent;
    realtime::realtime_t *m_realtime;
};

} // namespace database

#endif
