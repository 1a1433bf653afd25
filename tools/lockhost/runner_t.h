#ifndef LOCKHOST_RUNNER_T_H
#define LOCKHOST_RUNNER_T_H

#include "options_t.h"

#include <QList>

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace database {
struct installation_t;
}

namespace lockhost {

class script_reader_t;
struct finding_t;

// Runs lockhost once its command line is parsed: the log service and the
// inputs, then the subcommand. Each step ends the run early with its exit code.
class runner_t
{
public:
    static int run(QCoreApplication &application, const options_t &options);

private:
    static int check(const options_t &options, const database::installation_t &installation,
                     const QList<finding_t> &keyFindings);
    static int graph(const options_t &options, const database::installation_t &installation);
    static int explain(const options_t &options, const database::installation_t &installation);
    // Reads the installation and the export itself: it writes a new installation, nothing runs.
    static int importEts(const options_t &options);
    // The server's start-up in its order (runtime options, configuration,
    // translation, report, database, engine), then the script.
    static int script(QCoreApplication &application, const options_t &options,
                      const database::installation_t &installation);
};

} // namespace lockhost

#endif
