#ifndef LOCKHOST_INSPECT_COMMAND_T_H
#define LOCKHOST_INSPECT_COMMAND_T_H

#include "options_t.h"

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// The handlers of the subcommands that look at an installation without running it: each loads the
// installation, starts an engine on it with nothing sent, and returns its exit code.
class inspect_command_t
{
public:
    static int check(QCoreApplication &application, const options_t &options);
    static int graph(QCoreApplication &application, const options_t &options);
    static int explain(QCoreApplication &application, const options_t &options);
};

} // namespace lockhost

#endif
