#ifndef LOCKHOST_REPLAY_COMMAND_T_H
#define LOCKHOST_REPLAY_COMMAND_T_H

#include "options_t.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// lockhost replay TRACE: the telegrams a run heard (its --json "rx" lines), fed to the engine's runs on a
// simulated clock at their recorded times; prints the requests as a run does and, with --expect, compares them
// with the request lines of another run.
class replay_command_t
{
public:
    // A telegram line of a trace, or a request line of an expectation.
    struct line_t
    {
        qint64 ms = 0;
        QString address;
        QString locker;
        QString item;
        QString value;
        // Its line in its file, from 1.
        qint64 number = 0;
    };

    static int run(QCoreApplication &application, const options_t &options);

    // The "rx" lines of a trace; other JSON objects (a run's request lines, say) are passed over. Each line that
    // is no JSON object, or a telegram line without "t_ms", "rx", "item" or "value", is one "LINE: reason" in
    // errors.
    static QList<line_t> readTelegrams(const QByteArray &text, QStringList &errors);
    // The request lines ("locker", "item", "value", "t_ms") of a run's --json output, each request once: the
    // line a waiting request prints when it is written again is passed over.
    static QList<line_t> readRequests(const QByteArray &text, QStringList &errors);
    // The differences in order, in locker, item, value and time (beyond tolerance ms); at most limit of them, and
    // the count of all in total.
    static QStringList compare(const QList<line_t> &expected, const QList<line_t> &replayed, qint64 tolerance,
                               int limit, int &total);
};

} // namespace lockhost

#endif
