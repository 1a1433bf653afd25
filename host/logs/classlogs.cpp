#include "classlogs.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// What a waiting record holds, counted against the byte bound; shared text counts in full.
std::size_t bytesOf(const record &r)
{
    return sizeof(record) + sizeof(QChar) * std::size_t(r.message.size() + r.function.size() + r.file.size());
}

// Room is given back to waiting callers after this many written records, not only after a whole
// batch, so callers and the writer overlap under a flood.
constexpr std::size_t releaseEvery = 256;

const char *levelName(unsigned int level)
{
    static const char *const names[] = {"SYSTEM", "EXCEPTION", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    return level < std::size(names) ? names[level] : "LEVEL";
}

std::mutex &lifecycleMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

struct classlogs::writer
{
    writer()
    {
        thread = std::thread([this] { run(); });
        writerId = thread.get_id();
    }

    ~writer() { stop(); }

    void configure(const classlogs_config &config)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            maxRecords = config.maxQueuedRecords;
            maxBytes = config.maxQueuedBytes;
            stats = classlogs_queue_stats{};
            stats.peakRecords = pendingRecords;
            stats.peakBytes = pendingBytes;
        }
        room.notify_all();

        std::lock_guard<std::mutex> lock(sinkMutex);
        levelStderr = config.levelStderr;
        levelFile = config.levelFile;
        toStderr = config.toStderr;
        sink = config.sink;
        levelSink = config.levelSink;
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
        const auto include = [&](unsigned int level) {
            t = any ? qMax(t, level) : level;
            any = true;
        };
        if (toStderr)
            include(levelStderr);
        if (fileSink)
            include(levelFile);
        if (sink)
            include(levelSink);
        return t;
    }

    // Caller holds queueMutex. An empty queue takes any record, so one larger than the bound passes alone.
    bool fits(std::size_t bytes) const
    {
        if (pendingRecords == 0)
            return true;
        return (maxRecords == 0 || pendingRecords < maxRecords) && (maxBytes == 0 || pendingBytes + bytes <= maxBytes);
    }

    // Returns false once the writer thread has stopped; the caller then writes itself.
    bool push(record &&r)
    {
        const std::size_t bytes = bytesOf(r);
        std::unique_lock<std::mutex> lock(queueMutex);
        if (stopped)
            return false;
        // The sink logging from the writer thread must not wait for itself.
        if ((waiting > 0 || !fits(bytes)) && std::this_thread::get_id() != writerId) {
            // Tickets keep arrival order, so a newcomer cannot overtake a caller that already waits.
            const quint64 ticket = nextTicket++;
            ++waiting;
            ++stats.waits;
            ++unreportedWaits;
            room.wait(lock, [&] { return stopped || (ticket == servedTicket && fits(bytes)); });
            --waiting;
            ++servedTicket;
            if (waiting > 0)
                room.notify_all();
            if (stopped)
                return false;
        }
        const bool wasEmpty = queue.empty();
        queue.push_back(std::move(r));
        ++queued;
        ++pendingRecords;
        pendingBytes += bytes;
        stats.peakRecords = qMax(stats.peakRecords, pendingRecords);
        stats.peakBytes = qMax(stats.peakBytes, pendingBytes);
        lock.unlock();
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

    classlogs_queue_stats queueStats()
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        return stats;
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
            writeBatch(batch);
            lock.lock();
            // Caught up: the flood is over. Before the batch counts as written, so flush() covers the report.
            if (queue.empty() && unreportedWaits > 0)
                reportWaits(lock);
            written += batch.size();
            batch.clear();
            drained.notify_all();
        }
        if (unreportedWaits > 0)
            reportWaits(lock);
        stopped = true;
        drained.notify_all();
        room.notify_all();
    }

    // Each record is destroyed once written and its room given back, so what waits never exceeds the bound.
    void writeBatch(std::vector<record> &batch)
    {
        for (std::size_t begin = 0; begin < batch.size(); begin += releaseEvery) {
            const std::size_t end = std::min(batch.size(), begin + releaseEvery);
            std::size_t bytes = 0;
            {
                std::lock_guard<std::mutex> sinks(sinkMutex);
                for (std::size_t i = begin; i < end; ++i) {
                    const record r = std::move(batch[i]);
                    bytes += bytesOf(r);
                    writeRecord(r);
                }
                if (end == batch.size())
                    flushSinks();
            }
            std::lock_guard<std::mutex> lock(queueMutex);
            pendingRecords -= end - begin;
            pendingBytes -= bytes;
            if (waiting > 0)
                room.notify_all();
        }
    }

    // Called on the writer thread with queueMutex held; writes without it.
    void reportWaits(std::unique_lock<std::mutex> &lock)
    {
        const quint64 waits = unreportedWaits;
        unreportedWaits = 0;
        lock.unlock();
        writeDirect(record{QStringLiteral("log service: producers waited %1 times for the writer").arg(waits),
                           LogLevel::Warning, QStringLiteral("log_asynch"), QStringLiteral("host/logs/classlogs"),
                           __LINE__, spdlog::log_clock::now()});
        lock.lock();
    }

    void writeDirect(const record &r)
    {
        std::lock_guard<std::mutex> sinks(sinkMutex);
        writeRecord(r);
        flushSinks();
    }

    // Caller holds sinkMutex.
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
            if (sink && r.level <= levelSink)
                sink(r.level, text);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "log service: write failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "log service: write failed\n");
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
    std::condition_variable room;
    std::vector<record> queue;
    quint64 queued = 0;
    quint64 written = 0;
    bool stopping = false;
    bool stopped = false;
    // Handed over and not yet written, the queue and the batch in hand together.
    std::size_t pendingRecords = 0;
    std::size_t pendingBytes = 0;
    std::size_t maxRecords = 0;
    std::size_t maxBytes = 0;
    std::size_t waiting = 0;
    quint64 nextTicket = 0;
    quint64 servedTicket = 0;
    quint64 unreportedWaits = 0;
    classlogs_queue_stats stats;

    std::mutex sinkMutex;
    bool toStderr = true;
    unsigned int levelStderr = 4;
    unsigned int levelFile = 5;
    unsigned int levelSink = 6;
    std::shared_ptr<spdlog::sinks::stderr_sink_st> stderrSink;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_st> fileSink;
    std::function<void(unsigned int, const QByteArray &)> sink;

    std::thread thread;
    std::thread::id writerId;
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

classlogs_queue_stats classlogs::queueStats() const
{
    return m_writer ? m_writer->queueStats() : classlogs_queue_stats{};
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
