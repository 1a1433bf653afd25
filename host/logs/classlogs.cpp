#include "classlogs.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QStringEncoder>

#include <algorithm>
#include <charconv>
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

// A queued record. Its texts lie one after the other in the queue's text store, copied there by
// the caller: the writer then frees nothing that another thread allocated, which under a flood
// made both sides wait on the allocator's locks.
struct entry
{
    spdlog::log_clock::time_point time;
    std::size_t offset;
    qsizetype messageSize;
    qsizetype functionSize;
    qsizetype fileSize;
    unsigned int level;
    unsigned int line;
};

// Records and their texts; the writer swaps the whole of it for an empty one, both keep their capacity.
struct queue_t
{
    std::vector<entry> entries;
    std::vector<QChar> text;

    void swap(queue_t &other) noexcept
    {
        entries.swap(other.entries);
        text.swap(other.text);
    }
};

// What a waiting record takes, counted against the byte bound.
std::size_t bytesOf(qsizetype characters) { return sizeof(entry) + sizeof(QChar) * std::size_t(characters); }

// Buffers for a bound are set aside at once, up to this size; beyond it they grow as needed.
constexpr std::size_t reserveAtMost = std::size_t(64) * 1024 * 1024;

const char *levelName(unsigned int level)
{
    static const char *const names[] = {"SYSTEM", "EXCEPTION", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    return level < std::size(names) ? names[level] : "LEVEL";
}

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// The queue is held for a copy only: a caller that finds it taken spins briefly before it sleeps,
// as sleeping in the kernel for it made four callers slower than one.
void lockBriefly(std::unique_lock<std::mutex> &lock)
{
    for (int i = 0; i < 200; ++i) {
        if (lock.try_lock())
            return;
        cpuRelax();
    }
    lock.lock();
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
            stats.peakRecords = queue.entries.size();
            stats.peakBytes = queuedBytes;
            reserveEntries = 0;
            reserveCharacters = 0;
            if (maxBytes > 0) {
                reserveEntries = std::min(maxBytes, reserveAtMost) / sizeof(entry);
                reserveCharacters = std::min(maxBytes, reserveAtMost) / sizeof(QChar);
            }
            if (maxRecords > 0)
                reserveEntries = reserveEntries > 0 ? std::min(reserveEntries, maxRecords)
                                                    : std::min(maxRecords, reserveAtMost / sizeof(entry));
            reserve(queue);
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
                fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(config.filePath.toStdString(), size,
                                                                                  std::size_t(config.maxFiles));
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
        const std::size_t records = queue.entries.size();
        if (records == 0)
            return true;
        return (maxRecords == 0 || records < maxRecords) && (maxBytes == 0 || queuedBytes + bytes <= maxBytes);
    }

    // Caller holds queueMutex, or owns the queue alone.
    void reserve(queue_t &q) const
    {
        try {
            if (q.entries.capacity() < reserveEntries)
                q.entries.reserve(reserveEntries);
            if (q.text.capacity() < reserveCharacters)
                q.text.reserve(reserveCharacters);
        } catch (const std::bad_alloc &) {
            // The buffers grow as records come instead.
        }
    }

    // Returns false once the writer thread has stopped; the caller then writes itself.
    bool push(const QString &message, unsigned int level, const QString &function, const QString &file,
              unsigned int line, spdlog::log_clock::time_point time)
    {
        const qsizetype characters = message.size() + function.size() + file.size();
        const std::size_t bytes = bytesOf(characters);
        std::unique_lock<std::mutex> lock(queueMutex, std::defer_lock);
        lockBriefly(lock);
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
        const bool wasEmpty = queue.entries.empty();
        try {
            const std::size_t offset = queue.text.size();
            queue.text.insert(queue.text.end(), message.constData(), message.constData() + message.size());
            queue.text.insert(queue.text.end(), function.constData(), function.constData() + function.size());
            queue.text.insert(queue.text.end(), file.constData(), file.constData() + file.size());
            queue.entries.push_back(entry{time, offset, message.size(), function.size(), file.size(), level, line});
        } catch (const std::bad_alloc &) {
            queue.text.resize(queue.entries.empty() ? 0 : textEnd(queue.entries.back()));
            return false;
        }
        ++queued;
        queuedBytes += bytes;
        stats.peakRecords = qMax(stats.peakRecords, queue.entries.size());
        stats.peakBytes = qMax(stats.peakBytes, queuedBytes);
        lock.unlock();
        // The writer only sleeps on an empty queue; waking it for every record costs a syscall each.
        if (wasEmpty)
            wake.notify_one();
        return true;
    }

    static std::size_t textEnd(const entry &e)
    {
        return e.offset + std::size_t(e.messageSize + e.functionSize + e.fileSize);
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
        queue_t batch;
        std::unique_lock<std::mutex> lock(queueMutex);
        reserve(batch);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.entries.empty(); });
            if (queue.entries.empty() && stopping)
                break;
            // What the writer holds no longer waits for it: the callers get the whole bound back.
            batch.swap(queue);
            queuedBytes = 0;
            if (waiting > 0)
                room.notify_all();
            lock.unlock();
            writeBatch(batch);
            lock.lock();
            // Caught up: the flood is over. Before the batch counts as written, so flush() covers the report.
            if (queue.entries.empty() && unreportedWaits > 0)
                reportWaits(lock);
            written += batch.entries.size();
            batch.entries.clear();
            batch.text.clear();
            reserve(batch);
            drained.notify_all();
        }
        if (unreportedWaits > 0)
            reportWaits(lock);
        stopped = true;
        drained.notify_all();
        room.notify_all();
    }

    void writeBatch(const queue_t &batch)
    {
        std::lock_guard<std::mutex> sinks(sinkMutex);
        for (const entry &e : batch.entries) {
            const QChar *text = batch.text.data() + e.offset;
            writeRecord(e.level, QStringView(text, e.messageSize), QStringView(text + e.messageSize, e.functionSize),
                        QStringView(text + e.messageSize + e.functionSize, e.fileSize), e.line, e.time);
        }
        flushSinks();
    }

    // Called on the writer thread with queueMutex held; writes without it.
    void reportWaits(std::unique_lock<std::mutex> &lock)
    {
        const quint64 waits = unreportedWaits;
        unreportedWaits = 0;
        lock.unlock();
        writeDirect(QStringLiteral("log service: producers waited %1 times for the writer").arg(waits),
                    LogLevel::Warning, QStringLiteral("log_asynch"), QStringLiteral("host/logs/classlogs"), __LINE__,
                    spdlog::log_clock::now());
        lock.lock();
    }

    void writeDirect(QStringView message, unsigned int level, QStringView function, QStringView file, unsigned int line,
                     spdlog::log_clock::time_point time)
    {
        std::lock_guard<std::mutex> sinks(sinkMutex);
        writeRecord(level, message, function, file, line, time);
        flushSinks();
    }

    // Caller holds sinkMutex.
    void writeRecord(unsigned int level, QStringView message, QStringView function, QStringView file,
                     unsigned int sourceLine, spdlog::log_clock::time_point time)
    {
        // The line is built in one reused buffer: the message goes in as it is, so placeholders
        // and percent signs that it carries stay untouched.
        lineText.resize(0);
        lineText.append(levelName(level)).append(' ');
        appendUtf8(message);
        lineText.append(" [", 2);
        appendUtf8(function);
        lineText.append(' ');
        appendUtf8(file);
        lineText.append(':');
        char digits[16];
        const std::to_chars_result number = std::to_chars(digits, digits + sizeof(digits), sourceLine);
        lineText.append(digits, qsizetype(number.ptr - digits)).append(']');

        const spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::info,
                                           spdlog::string_view_t(lineText.constData(), std::size_t(lineText.size())));
        try {
            if (stderrSink && toStderr && level <= levelStderr)
                stderrSink->log(msg);
            if (fileSink && level <= levelFile)
                fileSink->log(msg);
            if (sink && level <= levelSink)
                sink(level, lineText);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "log service: write failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "log service: write failed\n");
        }
    }

    // Caller holds sinkMutex.
    void appendUtf8(QStringView text)
    {
        const qsizetype start = lineText.size();
        lineText.resize(start + utf8.requiredSpace(text.size()));
        const char *end = utf8.appendToBuffer(lineText.data() + start, text);
        lineText.resize(qsizetype(end - lineText.constData()));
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
    queue_t queue;
    std::size_t queuedBytes = 0;
    quint64 queued = 0;
    quint64 written = 0;
    bool stopping = false;
    bool stopped = false;
    std::size_t maxRecords = 0;
    std::size_t maxBytes = 0;
    std::size_t reserveEntries = 0;
    std::size_t reserveCharacters = 0;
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
    QByteArray lineText;
    QStringEncoder utf8{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};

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

void classlogs::log_asynch(const QString &message, LogLevel level, const QString &function, const QString &file,
                           unsigned int line)
{
    if (!m_writer || !accepts(level))
        return;
    const spdlog::log_clock::time_point time = spdlog::log_clock::now();
    if (!m_writer->push(message, level, function, file, line, time))
        m_writer->writeDirect(message, level, function, file, line, time);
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
