#ifndef TESTS_LOCKHOST_RUN_H
#define TESTS_LOCKHOST_RUN_H

#include "child_process.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <unistd.h>

// One finished run of the lockhost program.
struct lockhost_run_t
{
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    qint64 elapsed = 0;

    // Where the program's standard output goes; readerGone: a pipe whose reading end is closed.
    enum class stdout_t { captured, full, closed, readerGone };

    QList<QByteArray> outLines() const { return splitLines(out); }
    QByteArray firstErrLine() const { return errLines().value(0); }
    QList<QByteArray> errLines() const { return splitLines(err); }

    static QList<QByteArray> splitLines(const QByteArray &text)
    {
        QList<QByteArray> lines = text.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // Runs the program with the arguments and the input on its standard input.
    // Without configStep it skips the configuration step, and so leaves the
    // configuration service's port alone.
    static lockhost_run_t run(const QStringList &arguments, const QByteArray &input = QByteArray(), int timeout = 30000,
                              bool configStep = false, stdout_t output = stdout_t::captured)
    {
        lockhost_run_t result;
        QProcess process;
        if (output == stdout_t::full)
            process.setStandardOutputFile(QStringLiteral("/dev/full"));
        test::dieWithParent(process, [output] {
            if (output == stdout_t::closed)
                ::close(STDOUT_FILENO);
            int ends[2];
            if (output == stdout_t::readerGone && ::pipe(ends) == 0) {
                ::close(ends[0]);
                ::dup2(ends[1], STDOUT_FILENO);
                ::close(ends[1]);
            }
        });
        QElapsedTimer clock;
        clock.start();
        process.start(QStringLiteral(LOCKHOST_PATH),
                      configStep ? arguments : QStringList{QStringLiteral("--no-config")} + arguments);
        if (!process.waitForStarted(timeout))
            return result;
        process.write(input);
        process.closeWriteChannel();
        result.finished = process.waitForFinished(timeout);
        result.elapsed = clock.elapsed();
        if (!result.finished)
            process.kill();
        process.waitForFinished();
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }
};

#endif
