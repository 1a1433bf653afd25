#ifndef LOCKHOST_OUTPUT_T_H
#define LOCKHOST_OUTPUT_T_H

#include "json_writer_t.h"

#include <lock_t.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

namespace lockhost {

// Writes the program's results to one stream, a line at a time and flushed,
// either as JSON lines or as text for people.
class output_t
{
public:
    output_t(std::FILE *stream, bool json);
    ~output_t();
    output_t(const output_t &) = delete;
    output_t &operator=(const output_t &) = delete;

    // Starts the clock of the request lines; later calls change nothing.
    void startClock();
    qint64 elapsed() const;

    void request(const QString &locker, const QString &item, const QString &value);
    void maps(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off);

    bool isJson() const { return json; }
    // Writes the text as it is. The first failure is reported on standard
    // error; later writes are dropped.
    void write(const QByteArray &text);
    // Whether some text could not be written.
    bool failed() const { return writeFailed; }
    // From now on a pipe whose reader went away ends the writing without a
    // word and is no failure: a reader of --help may stop after the first line.
    void endQuietlyOnClosedPipe() { closedPipeEnds = true; }
    // From now on the first failure calls onFailure: a failed write, or a stream that a check every
    // interval ms finds closed (a pipe whose reader went away, a terminal hung up) even when nothing
    // is written. It is reported as a failed write is. Needs the event loop of this thread.
    void watch(std::function<void()> onFailure, int interval = kCheckInterval);
    // Checks the stream as watch() does, at once; false when it failed.
    bool check();
    static constexpr int kCheckInterval = 1000;

    // Called at start when standard output was closed: writing to it fails.
    static void setStandardOutputClosed();

    // Writes one message line to standard error, after the log records written before it.
    static void printError(const QString &text);

    // Message lines for standard error, as printError() writes them, written
    // in blocks: a large file's many warnings cost a write per block, not a
    // log flush and two writes per line. Writes what is left when destroyed.
    class error_batch_t
    {
    public:
        error_batch_t() = default;
        ~error_batch_t();
        error_batch_t(const error_batch_t &) = delete;
        error_batch_t &operator=(const error_batch_t &) = delete;

        void add(const QString &text);

    private:
        void write();

        QByteArray m_bytes;
        bool m_started = false;
    };

    static QByteArray jsonString(const QString &text);
    // Text for people: control characters escaped, so every record stays on its line.
    static QByteArray plainText(const QString &text);
    // The members of a request line, for lines that add their own.
    static json_writer_t requestObject(qint64 milliseconds, const QString &locker, const QString &item,
                                       const QString &value);
    static QByteArray requestJson(qint64 milliseconds, const QString &locker, const QString &item,
                                  const QString &value);
    static QByteArray mapsJson(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off);
    // A time after the start as the text lines show it: "+1.250s".
    static QByteArray offsetText(qint64 milliseconds);
    static QByteArray requestText(qint64 milliseconds, const QString &locker, const QString &item,
                                  const QString &value);
    static QByteArray mapsText(const lock_engine::lock_t::lock_map_t &on, const lock_engine::lock_t::lock_map_t &off);

private:
    void fail(const QString &reason);

    std::FILE *stream;
    bool json;
    QElapsedTimer clock;
    bool writeFailed = false;
    bool closedPipeEnds = false;
    bool readerGone = false;
    std::function<void()> failureHandler;
    std::unique_ptr<QTimer> checkTimer;
};

} // namespace lockhost

#endif
