/*
 * Fills the persistent and realtime stores from an installation and then announces the new counts
 * through their signals. loadInstallationFile() parses a file and passes the result to
 * loadInstallation(), while takeInstallation() empties the source lists as it goes.
 */
#include "database_t.h"

namespace database {

database_t::database_t(QObject *parent)
    : QObject(parent)
    , m_persistent(new persistent::persistent_t(this))
    , m_realtime(new realtime::realtime_t(this))
{
}

database_t::~database_t() = default;

void database_t::loadInstallation(const installation_t &installation)
{
    m_persistent->items()->replace(installation.persistentItems);
    m_persistent->elements()->replace(installation.elements);
    m_realtime->items()->replace(installation.realtimeItems);
    announce(installation.persistentItems.size(), installation.elements.size(), installation.realtimeItems.size());
}

void database_t::takeInstallation(installation_t &installation)
{
    // The counts are taken first, because the lists are empty by the time announce() needs them.
    const qsizetype persistentItems = installation.persistentItems.size();
    const qsizetype elements = installation.elements.size();
    const qsizetype realtimeItems = installation.realtimeItems.size();
    m_persistent->items()->replace(std::move(installation.persistentItems));
    // Emptied right after its store is filled and before the next one is, which keeps the peak
    // memory down.
    installation.persistentItems = {};
    m_persistent->elements()->replace(installation.elements);
    installation.elements = {};
    m_realtime->items()->replace(installation.realtimeItems);
    installation.realtimeItems = {};
    announce(persistentItems, elements, realtimeItems);
}

// Called once the three lists are replaced, so a directly connected receiver finds the new
// contents in both stores.
void database_t::announce(qsizetype persistentItems, qsizetype elements, qsizetype realtimeItems)
{
    Q_EMIT m_persistent->onPersistentChangeDatabase(
        QJsonObject{{QStringLiteral("items"), int(persistentItems)}, {QStringLiteral("elements"), int(elements)}});
    Q_EMIT m_realtime->onRealtimeChangeDatabase(QJsonObject{{QStringLiteral("items"), int(realtimeItems)}});
}

bool database_t::loadInstallationFile(const QString &path, QString &error)
{
    // Parsed into a local first, so a failed load returns before either store is touched.
    installation_t installation;
    if (!installation_loader_t::load(path, installation, error))
        return false;
    loadInstallation(installation);
    return true;
}

} // namespace database
