/*
 * Starts a lock engine on a new database; exits with 0 if it is enabled and idle, else 1.
 */
#include <database_t.h>
#include <lock_t.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    database::database_t db;
    lock_engine::lock_t engine(&db);
    engine.start(true);
    if (!engine.getEnabled() || !engine.isIdle())
        return 1;
    std::puts("consumer: engine started");
    return 0;
}
