#ifndef LOCKHOST_SCRIPT_COMMAND_T_H
#define LOCKHOST_SCRIPT_COMMAND_T_H

#include "options_t.h"

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// The handler of a run: the server's start-up in its order (runtime options, configuration, translation,
// report, database, engine), then the script, on the bus, the broker and the page as the options ask.
class script_command_t
{
public:
    static int run(QCoreApplication &application, const options_t &options);
};

} // namespace lockhost

#endif
