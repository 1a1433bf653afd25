#ifndef LOCKHOST_LOG_TAIL_T_H
#define LOCKHOST_LOG_TAIL_T_H

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>

namespace lockhost {

/**
 * The newest records of the log at the level standard error shows, for the
 * commissioning page, each with its time: the
 * log service's sink appends on its writer thread, the page takes them on its
 * own. Keeps the newest kKept records; thread-safe.
 */
class log_tail_t
{
public:
    static constexpr qsizetype kKept = 50;

    struct record_t
    {
        unsigned int level;
        QByteArray line;
        // Milliseconds since the epoch, when the record reached the tail.
        qint64 time = 0;
    };

    /** Drops the records above @p level from now on, as standard error does while its level is lowered. */
    void setLevel(unsigned int level) { m_level.store(level, std::memory_order_release); }
    /** Keeps one record at or below the level set; called by the log service's sink on any thread. */
    void append(unsigned int level, const QByteArray &line);
    /** The records appended since the last call, oldest first (at most kKept). */
    QList<record_t> takeNew();
    /** The records kept, oldest first. */
    QList<record_t> all() const;
    /** A number that changes with every record appended. */
    quint64 serial() const { return m_serial.load(std::memory_order_acquire); }

private:
    mutable QMutex m_mutex;
    QList<record_t> m_records;
    qsizetype m_new = 0;
    std::atomic<quint64> m_serial{0};
    std::atomic<unsigned int> m_level{~0u};
};

} // namespace lockhost

#endif
