#ifndef UTILITY_LOGS_CLASSLOGS_H
#define UTILITY_LOGS_CLASSLOGS_H

#include "logs_export.h"

#include <QString>

#include <atomic>
#include <memory>

namespace utility {
namespace logs {

// A smaller number is the graver record; 5 exists for the host's own use.
enum LogLevel : unsigned int {
    System = 0,
    Exception = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Trace = 6,
};

struct LOGS_EXPORT classlogs_config
{
    bool toStderr = true;
    unsigned int levelStderr = 4;
    // Empty: no file.
    QString filePath;
    unsigned int levelFile = 5;
    unsigned int maxFileSizeMB = 25;
    unsigned int maxFiles = 5;
};

// The process-wide log service. log_asynch only queues the record; a writer
// thread formats and writes it. Every queued record is written before the
// process ends, also through exit().
class LOGS_EXPORT classlogs
{
public:
    static classlogs *getInstance() { return s_instance.load(std::memory_order_acquire); }
    // Creates the service, or reconfigures the existing one.
    static classlogs *createInstance(const classlogs_config &config = classlogs_config());
    // Writes every queued record, then removes the service.
    static void destroyInstance();

    virtual ~classlogs();

    virtual void log_asynch(const QString &message, LogLevel level, const QString &function,
                            const QString &file, unsigned int line);

    // Blocks until every record queued before the call has been written.
    virtual void flush();

    // Cheap test a caller may make before it builds an expensive message.
    bool accepts(LogLevel level) const { return level <= m_threshold.load(std::memory_order_relaxed); }

    void setLevels(unsigned int levelStderr, unsigned int levelFile);

protected:
    // For services that handle records themselves (test doubles): no writer thread.
    classlogs();
    // Makes this the process-wide service; null removes it. Returns the one it replaced.
    static classlogs *exchangeInstance(classlogs *service);

private:
    struct writer;
    friend struct writer;
    static void shutdownAtExit();

    static std::atomic<classlogs *> s_instance;
    std::atomic<unsigned int> m_threshold{6};
    std::unique_ptr<writer> m_writer;
};

} // namespace logs
} // namespace utility

#endif
