#ifndef LOCKHOST_EXECUTOR_T_H
#define LOCKHOST_EXECUTOR_T_H

#include <database_t.h>

#include <QObject>
#include <QString>

namespace lockhost {

class output_t;
class request_causes_t;

// Carries out the engine's execution requests as a bus would: the item takes
// the value in the realtime store, so a request may in turn move another locker.
class executor_t : public QObject
{
    Q_OBJECT
public:
    executor_t(database::database_t *database, output_t *output, QObject *parent = nullptr);
    // Each request's change then carries its cause; the causes must outlive the executor.
    void setCauses(request_causes_t *requestCauses) { causes = requestCauses; }

public Q_SLOTS:
    void execute(const QString &idItemLocker, const QString &idItem, const QString &value);

private:
    database::database_t *database;
    output_t *output;
    request_causes_t *causes = nullptr;
};

} // namespace lockhost

#endif
