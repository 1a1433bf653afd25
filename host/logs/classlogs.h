#ifndef UTILITY_LOGS_CLASSLOGS_H
#define UTILITY_LOGS_CLASSLOGS_H

#include "logs_export.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace utility {
namespace logs {

/** Level of a record; a smaller number is the graver record. 5 exists for the host's own use. */
enum LogLevel : unsigned int {
    System = 0,    /**< the system cannot work as configured */
    Exception = 1, /**< an exception was caught */
    Error = 2,     /**< an operation failed */
    Warning = 3,   /**< a warning; the operation goes on */
    Info = 4,      /**< information */
    Debug = 5,     /**< the host's own detail */
    Trace = 6,     /**< detailed trace */
};

/** Where the log service writes, what it keeps, and how much may wait for its writer thread. */
struct LOGS_EXPORT classlogs_config
{
    /** Write records to standard error. */
    bool toStderr = true;
    /** Gravest level still written to standard error (records with a level up to this one). */
    unsigned int levelStderr = 4;
    /** Log file; empty: no file. */
    QString filePath;
    /** Gravest level still written to the file. */
    unsigned int levelFile = 5;
    /** Size at which the file is rotated, in megabytes (at least 1). */
    unsigned int maxFileSizeMB = 25;
    /** Rotated files kept beside the current one. */
    unsigned int maxFiles = 5;

    /**
     * Most records waiting in the queue for the writer; a caller that would pass it waits until the
     * writer takes the queue over. 0: no bound on the number of records.
     */
    std::size_t maxQueuedRecords = 16384;
    /**
     * Most bytes (record and UTF-16 text) waiting in the queue for the writer; 0: no bound on the
     * bytes. The service holds at most two such queues, the one filling and the one being written.
     * A single record larger than the bound is still taken, alone.
     */
    std::size_t maxQueuedBytes = std::size_t(4) * 1024 * 1024;

    /**
     * A destination of the host's own, beside standard error and the file: called on the writer
     * thread (or, after the writer has stopped at exit, on the logging thread) with the level and the
     * formatted line (UTF-8, no newline) of each record up to levelSink. Calls never overlap. It may
     * block; callers then wait once the bound above is reached. It must not log through the service
     * nor throw; an exception is caught and reported on standard error. Empty: none.
     */
    std::function<void(unsigned int level, const QByteArray &line)> sink;
    /** Gravest level still handed to sink. */
    unsigned int levelSink = 6;
};

/** Figures of the queue between the callers and the writer thread. */
struct LOGS_EXPORT classlogs_queue_stats
{
    /** Times a caller waited for room in the queue. */
    quint64 waits = 0;
    /** Most records waiting in the queue at one time. */
    std::size_t peakRecords = 0;
    /** Most bytes waiting in the queue at one time, counted as for classlogs_config::maxQueuedBytes. */
    std::size_t peakBytes = 0;
};

/**
 * The process-wide log service. log_asynch only queues the record; a writer thread formats and
 * writes it. The queue is bounded: a caller that finds it full waits until the writer has made room,
 * so no record is lost and memory stays flat under a flood. Every queued record is written before
 * the process ends, also through exit().
 */
class LOGS_EXPORT classlogs
{
public:
    /**
     * The process-wide service, or null when there is none. Any thread; the pointer stays valid
     * until destroyInstance().
     */
    static classlogs *getInstance() { return s_instance.load(std::memory_order_acquire); }

    /**
     * Creates the service with its writer thread, or reconfigures the existing one: records handed
     * over before the call are first written where they were meant to go, and the queue figures start
     * anew. The service owns itself until destroyInstance(). Any thread. A log file that cannot be
     * opened is reported on standard error ("log service: cannot open log file ...") and the service
     * goes on without it. Returns the service.
     */
    static classlogs *createInstance(const classlogs_config &config = classlogs_config());

    /**
     * Writes every queued record, then removes and deletes the service. Any thread but the writer's;
     * no other thread may use the service any more.
     */
    static void destroyInstance();

    /** Stops the writer thread after it has written every queued record. */
    virtual ~classlogs();

    /**
     * Hands over one record; the texts are copied into the queue. Any thread. A record of a level
     * that no destination keeps (see accepts()) costs one atomic load and compare and never waits.
     * When the queue holds its bound, the caller waits for room, in the order callers arrived, and
     * the wait is counted; once the writer has caught up it logs "log service: producers waited N
     * times for the writer" at level 3. After the writer has stopped at exit, or when the queue
     * cannot grow for want of memory, the record is written on the caller's thread.
     */
    virtual void log_asynch(const QString &message, LogLevel level, const QString &function, const QString &file,
                            unsigned int line);

    /** Blocks until every record handed over before the call has been written. Any thread but the writer's. */
    virtual void flush();

    /** Whether a record of this level would be kept: a cheap test before building an expensive message. Any thread. */
    bool accepts(LogLevel level) const { return level <= m_threshold.load(std::memory_order_relaxed); }

    /** Changes the levels of standard error and the file, after writing what was handed over before. Any thread. */
    void setLevels(unsigned int levelStderr, unsigned int levelFile);

    /** The queue figures since the service was created or last reconfigured; all zero without a writer. Any thread. */
    classlogs_queue_stats queueStats() const;

protected:
    /** For services that handle records themselves (test doubles): no writer thread. */
    classlogs();

    /** Makes service the process-wide one; null removes it. Returns the one it replaced, not deleted. */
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
