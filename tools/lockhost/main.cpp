#include "executor_t.h"
#include "options_t.h"
#include "output_t.h"
#include "script_reader_t.h"
#include "session_t.h"

#include <classlogs.h>
#include <database_t.h>
#include <lock_t.h>

#include <QCoreApplication>

#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A closed standard stream would let the next opened file or event descriptor
// take its number, and the script reader would then read from that.
void reserveStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

void printError(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int run(int argc, char **argv)
{
    reserveStandardStreams();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lockhost"));

    lockhost::options_t options;
    QString message;
    switch (lockhost::options_t::parse(QCoreApplication::arguments(), options, message)) {
    case lockhost::options_t::outcome_t::help:
        std::fputs(message.toLocal8Bit().constData(), stdout);
        return 0;
    case lockhost::options_t::outcome_t::error:
        printError(message);
        return 2;
    case lockhost::options_t::outcome_t::run:
        break;
    }

    utility::logs::classlogs_config logConfig;
    logConfig.toStderr = true;
    logConfig.levelStderr = options.logLevel;
    utility::logs::classlogs::createInstance(logConfig);

    int code = 0;
    {
        database::database_t database;
        lockhost::script_reader_t reader;
        QString error;
        if (!database.loadInstallationFile(options.installation, error)) {
            printError(QStringLiteral("lockhost: installation %1").arg(error));
            code = 2;
        } else if (!options.script.isEmpty() && !reader.openFile(options.script, error)) {
            printError(QStringLiteral("lockhost: script %1").arg(error));
            code = 2;
        } else {
            if (options.script.isEmpty())
                reader.openStdin();
            lockhost::output_t output(stdout, options.json);
            // Built after the load, so the load's own bulk signals schedule no rebuild.
            lock_engine::lock_t engine(&database);
            lockhost::executor_t executor(&database, &output);
            QObject::connect(&engine, &lock_engine::lock_t::execFromLockFunction, &executor,
                             &lockhost::executor_t::execute);
            engine.start(true);
            lockhost::session_t session(&engine, &database, &output, &reader);
            QObject::connect(&session, &lockhost::session_t::finished, &application, [] { QCoreApplication::exit(0); });
            session.start();
            code = QCoreApplication::exec();
        }
    }

    if (utility::logs::classlogs *logs = utility::logs::classlogs::getInstance())
        logs->flush();
    utility::logs::classlogs::destroyInstance();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lockhost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "lockhost: unexpected failure\n");
    }
    return 1;
}
