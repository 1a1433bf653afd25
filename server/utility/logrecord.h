#ifndef UTILITY_LOGRECORD_H
#define UTILITY_LOGRECORD_H

#include <classlogs.h>

#include <QString>

namespace utility {
namespace detail {

// Hands one record to the host's log service, fetched at the call; nothing
// happens without one. The defaults capture the caller's function and line.
inline void logRecord(const char *source, unsigned int level, const QString &message,
                      const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    if (logs::classlogs *service = logs::classlogs::getInstance())
        service->log_asynch(message, logs::LogLevel(level), QString::fromLatin1(function), QString::fromLatin1(source),
                            line);
}

} // namespace detail
} // namespace utility

#endif
