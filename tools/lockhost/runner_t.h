#ifndef LOCKHOST_RUNNER_T_H
#define LOCKHOST_RUNNER_T_H

#include "options_t.h"

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// Runs lockhost once its command line is parsed: the log service, then the
// subcommand's handler, which the subcommand table names. Each step ends the
// run early with its exit code.
class runner_t
{
public:
    static int run(QCoreApplication &application, const options_t &options);

    // The subcommands' handlers; each returns its exit code.
    static int check(QCoreApplication &application, const options_t &options);
    static int graph(QCoreApplication &application, const options_t &options);
    static int explain(QCoreApplication &application, const options_t &options);
    // Reads the installation and the export itself: it writes a new installation, nothing runs.
    static int importEts(QCoreApplication &application, const options_t &options);
    // The server's start-up in its order (runtime options, configuration,
    // translation, report, database, engine), then the script.
    static int script(QCoreApplication &application, const options_t &options);
};

} // namespace lockhost

#endif
