#include "run/executor_t.h"

#include "audit/request_causes_t.h"
#include "output_t.h"

#include <logrecord.h>

#include <optional>

namespace lockhost {

executor_t::executor_t(database::database_t *target, output_t *requests, QObject *parent)
    : QObject(parent)
    , database(target)
    , output(requests)
{
}

void executor_t::execute(const QString &idItemLocker, const QString &idItem, const QString &value)
{
    output->request(idItemLocker, idItem, value);
    std::optional<database::change_cause_t::scope_t> cause;
    if (causes)
        cause.emplace(causes->causeOf(idItemLocker, idItem, value));
    if (!database->getRealtime()->setValue(idItem, value))
        utility::logs::logRecord(
            "tools/lockhost/executor_t", utility::logs::Warning,
            QStringLiteral("[lockhost] Item %1 is not in the realtime store; request of %2 not carried out")
                .arg(idItem, idItemLocker));
}

} // namespace lockhost
