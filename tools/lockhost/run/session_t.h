#ifndef LOCKHOST_SESSION_T_H
#define LOCKHOST_SESSION_T_H

#include "run/command_parser_t.h"

#include <QObject>
#include <QQueue>
#include <QTimer>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class output_t;
class script_reader_t;

// Runs the script's commands one after another on the event loop and ends once
// the input is over and the engine has settled.
class session_t : public QObject
{
    Q_OBJECT
public:
    session_t(lock_engine::lock_t *engine, database::database_t *database, output_t *output, script_reader_t *reader,
              QObject *parent = nullptr);

    void start();
    // Whether the end waits until the engine settled, so that the requests of the last lines are carried
    // out (the default). A service that is told to stop does not wait: a locker that flaps would hold it.
    void setSettleAtEnd(bool settle) { settleAtEnd = settle; }
    // Script lines rejected so far, blank and comment lines aside.
    qint64 rejected() const { return rejectedLines; }
    // What a set line does: the realtime change, and another sender's write to a held item. False, changing
    // nothing, for an id the realtime store lacks.
    static bool setItem(lock_engine::lock_t *engine, database::database_t *database, const QString &item,
                        const QString &value);

Q_SIGNALS:
    void finished();

private:
    struct line_t
    {
        QByteArray text;
        qint64 number;
        bool tooLong;
    };

    void onLine(const QByteArray &text, qint64 number, bool tooLong);
    void onInputEnd();
    void schedule();
    void step();
    void run(const line_t &line);
    void showHeld(qint64 number, const QString &idItem);
    void report(qint64 number, const QString &message);
    void checkIdle();

    lock_engine::lock_t *engine;
    database::database_t *database;
    output_t *output;
    script_reader_t *reader;
    QQueue<line_t> queue;
    QTimer waitTimer;
    bool stepScheduled = false;
    bool inputEnded = false;
    bool ending = false;
    bool readerPaused = false;
    bool idleOnce = false;
    bool settleAtEnd = true;
    qint64 rejectedLines = 0;
};

} // namespace lockhost

#endif
