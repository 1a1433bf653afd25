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
    m_persistent->items()->replace(installation.persistentItems, installation.knx);
    m_persistent->elements()->replace(installation.elements);
    m_realtime->items()->replace(installation.realtimeItems);
    Q_EMIT m_persistent->onPersistentChangeDatabase(
        QJsonObject{{QStringLiteral("items"), int(installation.persistentItems.size())},
                    {QStringLiteral("elements"), int(installation.elements.size())}});
    Q_EMIT m_realtime->onRealtimeChangeDatabase(
        QJsonObject{{QStringLiteral("items"), int(installation.realtimeItems.size())}});
}

bool database_t::loadInstallationFile(const QString &path, QString &error)
{
    installation_t installation;
    if (!installation_loader_t::load(path, installation, error))
        return false;
    loadInstallation(installation);
    return true;
}

} // namespace database
