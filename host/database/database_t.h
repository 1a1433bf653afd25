#ifndef DATABASE_DATABASE_T_H
#define DATABASE_DATABASE_T_H

#include "database_export.h"
#include "installation_loader_t.h"
#include "persistent_t.h"
#include "realtime_t.h"

#include <QObject>
#include <QString>

namespace database {

// The database service: a persistent store (items and elements) and a realtime
// store (item values), both in memory. It must outlive every reader.
class DATABASE_EXPORT database_t : public QObject
{
    Q_OBJECT
public:
    explicit database_t(QObject *parent = nullptr);
    ~database_t() override;

    persistent::persistent_t *getPersistent() const { return m_persistent; }
    realtime::realtime_t *getRealtime() const { return m_realtime; }

    // Replaces both stores; emits onPersistentChangeDatabase and onRealtimeChangeDatabase.
    void loadInstallation(const installation_t &installation);
    // False with the reason (naming the file) when the file is missing, unreadable or malformed;
    // the stores are then unchanged.
    bool loadInstallationFile(const QString &path, QString &error);

private:
    persistent::persistent_t *m_persistent;
    realtime::realtime_t *m_realtime;
};

} // namespace database

#endif
