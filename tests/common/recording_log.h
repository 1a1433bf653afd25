#ifndef TESTS_RECORDING_LOG_H
#define TESTS_RECORDING_LOG_H

#include <classlogs.h>

#include <QList>
#include <QMutex>
#include <QString>

// Takes the place of the log service for one test and keeps every record, so a
// test can check exact texts, levels, functions, files and lines.
class recording_log_t : public utility::logs::classlogs
{
public:
    struct record
    {
        QString message;
        unsigned int level;
        QString function;
        QString file;
        unsigned int line;
    };

    recording_log_t() { m_previous = exchangeInstance(this); }
    ~recording_log_t() override { exchangeInstance(m_previous); }

    void log_asynch(const QString &message, utility::logs::LogLevel level, const QString &function, const QString &file,
                    unsigned int line) override
    {
        QMutexLocker lock(&m_mutex);
        m_records.append({message, unsigned(level), function, file, line});
    }

    void flush() override { }

    QList<record> records() const
    {
        QMutexLocker lock(&m_mutex);
        return m_records;
    }

    // Records of one level, or all when level is negative.
    QStringList messages(int level = -1) const
    {
        QStringList result;
        for (const record &r : records())
            if (level < 0 || int(r.level) == level)
                result.append(r.message);
        return result;
    }

    int count(const QString &message, int level = -1) const
    {
        int n = 0;
        for (const record &r : records())
            if (r.message == message && (level < 0 || int(r.level) == level))
                ++n;
        return n;
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_records.clear();
    }

private:
    mutable QMutex m_mutex;
    QList<record> m_records;
    utility::logs::classlogs *m_previous = nullptr;
};

#endif
