#ifndef LOCKHOST_EXECUTOR_T_H
#define LOCKHOST_EXECUTOR_T_H

#include <database_t.h>

#include <QObject>
#include <QString>

namespace lockhost {

class output_t;

// Carries out the engine's execution requests as a bus would: the item takes
// the value in the realtime store, so a request may in turn move another locker.
class executor_t : public QObject
{
    Q_OBJECT
public:
    executor_t(database::database_t *database, output_t *output, QObject *parent = nullptr);

public Q_SLOTS:
    void execute(const QString &idItemLocker, const QString &idItem, const QString &value);

private:
    database::database_t *database;
    output_t *output;
};

} // namespace lockhost

#endif
