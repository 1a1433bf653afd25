#include "classlogs.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace utility {
namespace logs {

std::atomic<classlogs *> classlogs::s_instance{nullptr};

namespace {

struct record
{
    QString message;
    unsigned int level;
    QString function;
    QString file;
    unsigned int line;
    spdlog::log_clock::time_point time;
};

const char *levelName(unsigned int level)
{
    static const char *const names[] = {"SYSTEM", "EXCEPTION", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    return level < sizeof(names) / sizeof(names[0]) ? names[level] : "LEVEL";
}

std::mutex &lifecycleMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

struct classlogs::writer
{
    writer() { thread = std::thread([this] { run(); }); }

    ~writer() { stop(); }

    void configure(const classlogs_config &config)
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        levelStderr = config.levelStderr;
        levelFile = config.levelFile;
        toStderr = config.toStderr;
        if (toStderr && !stderrSink) {
            stderrSink = std::make_shared<spdlog::sinks::stderr_sink_st>();
            stderrSink->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        }
        fileSink.reset();
        if (!config.filePath.isEmpty()) {
            try {
                const std::size_t size = std::size_t(qMax(1u, config.maxFileSizeMB)) * 1024 * 1024;
                fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
                    config.filePath.toStdString(), size, std::size_t(config.maxFiles));
                fileSink->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
            } catch (const std::exception &e) {
                std::fprintf(stderr, "log service: cannot open log file %s: %s\n",
                             config.filePath.toLocal8Bit().constData(), e.what());
            }
        }
    }

    // Caller holds sinkMutex.
    unsigned int threshold() const
    {
        unsigned int t = 0;
        bool any = false;
        if (toStderr) {
            t = levelStderr;
            any = true;
        }
        if (fileSink) {
            t = any ? qMax(t, levelFile) : levelFile;
            any = true;
        }
        return any ? t : 0;
    }

    // Returns false once the writer thread has stopped; the caller then writes itself.
    bool push(record &&r)
    {
        bool wasEmpty = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (stopped)
                return false;
            wasEmpty = queue.empty();
            queue.push_back(std::move(r));
            ++queued;
        }
        // The writer only sleeps on an empty queue; waking it for every record costs a syscall each.
        if (wasEmpty)
            wake.notify_one();
        return true;
    }

    void flush()
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        const quint64 target = queued;
        drained.wait(lock, [&] { return written >= target || stopped; });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (stopping)
                return;
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    void run()
    {
        std::vector<record> batch;
        std::unique_lock<std::mutex> lock(queueMutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping)
                break;
            batch.swap(queue);
            lock.unlock();
            {
                std::lock_guard<std::mutex> sinks(sinkMutex);
                for (const record &r : batch)
                    writeRecord(r);
                flushSinks();
            }
            lock.lock();
            written += batch.size();
            batch.clear();
            drained.notify_all();
        }
        stopped = true;
        drained.notify_all();
    }

    void writeDirect(const record &r)
    {
        std::lock_guard<std::mutex> sinks(sinkMutex);
        writeRecord(r);
        flushSinks();
    }

    void writeRecord(const record &r)
    {
        // One arg() pass: a second would fill placeholders that the message itself carries.
        const QByteArray text = QStringLiteral("%1 %2 [%3 %4:%5]")
                                    .arg(QLatin1String(levelName(r.level)), r.message, r.function, r.file,
                                         QString::number(r.line))
                                    .toUtf8();
        const spdlog::details::log_msg msg(r.time, spdlog::source_loc{}, spdlog::string_view_t{},
                                           spdlog::level::info,
                                           spdlog::string_view_t(text.constData(), std::size_t(text.size())));
        try {
            if (stderrSink && toStderr && r.level <= levelStderr)
                stderrSink->log(msg);
            if (fileSink && r.level <= levelFile)
                fileSink->log(msg);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "log service: write failed: %s\n", e.what());
        }
    }

    void flushSinks()
    {
        try {
            if (stderrSink)
                stderrSink->flush();
            if (fileSink)
                fileSink->flush();
        } catch (const std::exception &) {
        }
    }

    std::mutex queueMutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::vector<record> queue;
    quint64 queued = 0;
    quint64 written = 0;
    bool stopping = false;
    bool stopped = false;

    std::mutex sinkMutex;
    bool toStderr = true;
    unsigned int levelStderr = 4;
    unsigned int levelFile = 5;
    std::shared_ptr<spdlog::sinks::stderr_sink_st> stderrSink;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_st> fileSink;

    std::thread thread;
};

classlogs::classlogs() = default;

classlogs::~classlogs()
{
    classlogs *self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

classlogs *classlogs::createInstance(const classlogs_config &config)
{
    std::lock_guard<std::mutex> lock(lifecycleMutex());
    static bool atExitRegistered = false;
    if (!atExitRegistered) {
        std::atexit(&classlogs::shutdownAtExit);
        atExitRegistered = true;
    }
    classlogs *service = s_instance.load();
    if (!service) {
        service = new classlogs;
        service->m_writer = std::make_unique<writer>();
    } else if (service->m_writer) {
        // Records handed over before the change go where they were meant to.
        service->m_writer->flush();
    }
    if (service->m_writer) {
        service->m_writer->configure(config);
        std::lock_guard<std::mutex> sinks(service->m_writer->sinkMutex);
        service->m_threshold.store(service->m_writer->threshold());
    }
    s_instance.store(service, std::memory_order_release);
    return service;
}

void classlogs::destroyInstance()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex());
    classlogs *service = s_instance.exchange(nullptr);
    delete service;
}

classlogs *classlogs::exchangeInstance(classlogs *service)
{
    std::lock_guard<std::mutex> lock(lifecycleMutex());
    return s_instance.exchange(service);
}

void classlogs::shutdownAtExit()
{
    // The service stays reachable: records of later static destructors are written directly.
    std::lock_guard<std::mutex> lock(lifecycleMutex());
    if (classlogs *service = s_instance.load(); service && service->m_writer)
        service->m_writer->stop();
}

void classlogs::log_asynch(const QString &message, LogLevel level, const QString &function,
                           const QString &file, unsigned int line)
{
    if (!m_writer || !accepts(level))
        return;
    record r{message, level, function, file, line, spdlog::log_clock::now()};
    if (!m_writer->push(std::move(r)))
        m_writer->writeDirect(r);
}

void classlogs::flush()
{
    if (m_writer)
        m_writer->flush();
}

void classlogs::setLevels(unsigned int levelStderr, unsigned int levelFile)
{
    if (!m_writer)
        return;
    m_writer->flush();
    std::lock_guard<std::mutex> lock(m_writer->sinkMutex);
    m_writer->levelStderr = levelStderr;
    m_writer->levelFile = levelFile;
    m_threshold.store(m_writer->threshold());
}

} // namespace logs
} // namespace utility
