#ifndef LOCKHOST_RUNNER_T_H
#define LOCKHOST_RUNNER_T_H

#include "options_t.h"

#include <QSet>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace database {
class database_t;
struct installation_t;
} // namespace database
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class output_t;
class text_lines_t;

// Runs lockhost once its command line is parsed: the log service, then the
// subcommand's handler, which the subcommand table names; and the steps the
// handlers share. Each step ends the run early with its exit code.
class runner_t
{
public:
    static int run(QCoreApplication &application, const options_t &options);

    // The installation of --installation; false, with the message printed, when it cannot be read. The keys
    // its load passed over become warnings unless warn is false; lines, when asked for, receives the file's lines.
    static bool readInstallation(const options_t &options, database::installation_t &installation,
                                 text_lines_t *lines = nullptr, bool warn = true);
    // An engine on the loaded database with the items' lock settings, not started; none, with each bad setting
    // printed, when one is bad. Built after the load, so the load's own bulk signals schedule no rebuild.
    static std::unique_ptr<lock_engine::lock_t>
    engineFor(const options_t &options, const database::installation_t &installation, database::database_t &database);
    // The items that elements taking part in locking name as their locker, as the engine's build reads them.
    static QSet<QString> lockersOf(const lock_engine::lock_t &engine);
    // Where the output failed, that is what the exit code tells.
    static int finish(const output_t &output, int code);
};

} // namespace lockhost

#endif
