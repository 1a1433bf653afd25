#include "audit/request_causes_t.h"

#include <database_t.h>
#include <lock_t.h>

namespace lockhost {

namespace {

using kind_t = database::change_cause_t::kind_t;

bool isEngineKind(kind_t kind)
{
    return kind == kind_t::engine || kind == kind_t::restore || kind == kind_t::reapply || kind == kind_t::end;
}

} // namespace

request_causes_t::request_causes_t(lock_engine::lock_t *lockEngine, database::database_t *database, QObject *parent)
    : QObject(parent)
    , engine(lockEngine)
{
    // Direct: the cause of the change is only known while its write runs.
    connect(database->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
            &request_causes_t::onChanged, Qt::DirectConnection);
}

void request_causes_t::reapplying()
{
    if (!engine)
        return;
    for (const lock_engine::lock_t::hold_state_t &state : engine->heldStates())
        if (!state.holders.isEmpty())
            reapplies.insert({state.holders.constFirst().idLocker, state.idItem});
}

database::change_cause_t request_causes_t::causeOf(const QString &locker, const QString &item, const QString &)
{
    database::change_cause_t cause{kind_t::engine, locker, {}};
    if (!engine)
        return cause;
    if (reapplies.remove({locker, item})) {
        cause.kind = kind_t::reapply;
        return cause;
    }
    const auto restore = restores.constFind(item);
    if (restore != restores.constEnd() && restore.value() == locker) {
        restores.erase(restore);
        cause.kind = kind_t::restore;
        return cause;
    }
    // A held item that no locker holds any more takes its end behaviour; with a holder left, it is that one's lock.
    if (engine->getHoldSettings().held.contains(item) && engine->heldState(item).holders.isEmpty()) {
        cause.kind = kind_t::end;
        return cause;
    }
    for (const lock_engine::lock_t::run_info_t &run : engine->getRuns()) {
        if (run.idLocker == locker) {
            cause.chain = run.chain;
            break;
        }
    }
    if (cause.chain.isEmpty())
        cause.chain = QStringList{locker};
    return cause;
}

// Another sender's write to an item whose lock is enforced is answered by its holder's restore.
void request_causes_t::onChanged(const QJsonObject &, const QString &id)
{
    const database::change_cause_t *cause = database::change_cause_t::current();
    if (!engine || (cause && isEngineKind(cause->kind)))
        return;
    const lock_engine::lock_t::hold_settings_t settings = engine->getHoldSettings();
    const auto held = settings.held.constFind(id);
    if (held == settings.held.constEnd() || !held->enforced)
        return;
    const lock_engine::lock_t::hold_state_t state = engine->heldState(id);
    if (!state.holders.isEmpty())
        restores.insert(id, state.holders.constFirst().idLocker);
}

} // namespace lockhost
