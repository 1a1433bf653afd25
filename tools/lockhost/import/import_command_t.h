#ifndef LOCKHOST_IMPORT_COMMAND_T_H
#define LOCKHOST_IMPORT_COMMAND_T_H

#include "options_t.h"

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// The handler of import: it reads the installation and the export itself and writes a new installation;
// nothing runs.
class import_command_t
{
public:
    static int run(QCoreApplication &application, const options_t &options);
};

} // namespace lockhost

#endif
