#ifndef LOGS_LOGRECORD_H
#define LOGS_LOGRECORD_H

#include "classlogs.h"

#include <QString>

namespace utility {
namespace logs {

// Hands one record to the host's log service, fetched at the call; nothing
// happens without one. The defaults capture the caller's function and line.
// Used by the server's library, the host libraries and lockhost alike.
inline void logRecord(const char *source, LogLevel level, const QString &message,
                      const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    if (classlogs *service = classlogs::getInstance())
        service->log_asynch(message, level, QString::fromLatin1(function), QString::fromLatin1(source), line);
}

} // namespace logs
} // namespace utility

#endif
