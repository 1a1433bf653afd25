#ifndef LOCKHOST_REQUEST_CAUSES_T_H
#define LOCKHOST_REQUEST_CAUSES_T_H

#include <change_cause_t.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <utility>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

// Tells why the engine made a request, from what its interface shows when the request comes: the run's chain,
// the held items' states, and what lockhost itself asked of it (a re-apply) or saw (another sender's write to
// an item whose lock is enforced, which the holder restores). Lives in the main thread with the engine.
class request_causes_t : public QObject
{
    Q_OBJECT
public:
    request_causes_t(lock_engine::lock_t *engine, database::database_t *database, QObject *parent = nullptr);

    // The host is about to call the engine's reapplyHeld(): the next request of each effective holder for its
    // held item is a re-apply.
    void reapplying();
    // The cause of the request of locker to set item to value, which the host is about to carry out.
    database::change_cause_t causeOf(const QString &locker, const QString &item, const QString &value);

private:
    void onChanged(const QJsonObject &packet, const QString &id);

    QPointer<lock_engine::lock_t> engine;
    // (holder, item) owed a re-apply; item to the holder owed a restore.
    QSet<std::pair<QString, QString>> reapplies;
    QHash<QString, QString> restores;
};

} // namespace lockhost

#endif
