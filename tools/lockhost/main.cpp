#include "checker_t.h"
#include "command_parser_t.h"
#include "config_step_t.h"
#include "executor_t.h"
#include "explainer_t.h"
#include "graph_t.h"
#include "knx_checker_t.h"
#include "knx_service_t.h"
#include "lock_model_t.h"
#include "options_t.h"
#include "output_t.h"
#include "script_reader_t.h"
#include "session_t.h"

#include "lockhost_build_info.h"

#include <classlogs.h>
#include <database_t.h>
#include <http_read_config_server_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>
#include <orvane_option_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTranslator>

#include <cstdio>
#include <exception>
#include <memory>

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
    // After the records logged before it.
    if (utility::logs::classlogs *logs = utility::logs::classlogs::getInstance())
        logs->flush();
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// check, graph and explain: one look at the maps that the engine builds, no event loop.
int inspect(const lockhost::options_t &options, const database::installation_t &installation)
{
    database::database_t database;
    database.loadInstallation(installation);
    using mode_t = lockhost::options_t::mode_t;
    if (options.mode == mode_t::explain && !database.getRealtime()->items()->list(options.item)) {
        printError(QStringLiteral("lockhost: explain: unknown item %1").arg(lockhost::command_parser_t::quoted(options.item)));
        return 2;
    }
    lock_engine::lock_t engine(&database);
    engine.start(true);
    lockhost::output_t output(stdout, options.json);
    switch (options.mode) {
    case mode_t::check: {
        const lockhost::lock_model_t model(engine, database);
        bool truncated = false;
        const QList<lockhost::finding_t> findings = lockhost::checker_t::check(model, &truncated);
        QList<lockhost::knx_finding_t> knxFindings;
        QString knxError;
        if (!lockhost::knx_checker_t::check(model, database, knxFindings, knxError)) {
            printError(QStringLiteral("lockhost: installation %1").arg(knxError));
            return 2;
        }
        for (const lockhost::finding_t &finding : findings)
            output.write(options.json ? finding.json() : finding.text());
        for (const lockhost::knx_finding_t &finding : std::as_const(knxFindings))
            output.write(options.json ? finding.json() : finding.text());
        if (truncated)
            printError(QStringLiteral("lockhost: check: the cycle search stopped after %1 steps; more cycles may exist")
                           .arg(lockhost::lock_model_t::maxSteps));
        if (findings.isEmpty() && knxFindings.isEmpty() && !options.json)
            output.write(QStringLiteral("no findings: %1 elements, %2 lockers\n")
                             .arg(model.elements().size())
                             .arg(model.lockers().size())
                             .toUtf8());
        return findings.isEmpty() && knxFindings.isEmpty() && !truncated ? 0 : 1;
    }
    case mode_t::graph:
        output.write(lockhost::graph_t::dot(lockhost::lock_model_t(engine, database)));
        return 0;
    case mode_t::explain: {
        const lockhost::explainer_t explainer(engine.getLockMapOn(), engine.getLockMapOff(), database);
        const lockhost::explanation_t explanation = explainer.explain(options.item, options.value);
        output.write(options.json ? explanation.json() : explanation.text());
        return 0;
    }
    case mode_t::run:
        break;
    }
    return 0;
}

int runEngine(QCoreApplication &application, const lockhost::options_t &options,
              const database::installation_t &installation, lockhost::script_reader_t &reader)
{
    database::database_t database;
    database.loadInstallation(installation);
    if (options.script.isEmpty())
        reader.openStdin();
    lockhost::output_t output(stdout, options.json);
    std::unique_ptr<lockhost::knx_service_t> knx;
    if (!options.knx.isEmpty()) {
        knx = std::make_unique<lockhost::knx_service_t>(&database, &output, options.knx);
        QString error;
        if (!knx->load(error)) {
            printError(QStringLiteral("lockhost: installation %1").arg(error));
            return 2;
        }
    }
    // Built after the load, so the load's own bulk signals schedule no rebuild.
    lock_engine::lock_t engine(&database);
    lockhost::executor_t executor(&database, &output);
    if (!knx)
        QObject::connect(&engine, &lock_engine::lock_t::execFromLockFunction, &executor, &lockhost::executor_t::execute);
    engine.start(true);
    if (knx)
        knx->attach(&engine, !options.noRead);
    lockhost::session_t session(&engine, &database, &output, &reader);
    QObject::connect(&session, &lockhost::session_t::finished, &application, [] { QCoreApplication::exit(0); });
    if (knx) {
        knx->holdRun(&reader, &session);
        knx->open();
    }
    session.start();
    return QCoreApplication::exec();
}

// configuration.json beside the installation, else the example of the source tree.
QString defaultConfiguration(const QString &installation)
{
    const QString beside = QFileInfo(installation).absoluteDir().filePath(QStringLiteral("configuration.json"));
    if (QFileInfo(beside).isFile())
        return beside;
    return QStringLiteral(LOCKHOST_EXAMPLES_DIR "/configuration.json");
}

// A translation of lockhost's own messages for the device's language, when
// one is compiled in; none is installed otherwise.
bool installTranslation(QTranslator &translator)
{
    const QString language = utility::orvane_option_t::Language();
    if (!translator.load(QStringLiteral(":/i18n/lockhost_") + language))
        return false;
    return utility::orvane_option_t::installTranslator(&translator, language, QStringLiteral("lockhost"));
}

void destroySingletons()
{
    utility::http_read_config_server_t::destroyInstance();
    const auto installed = utility::orvane_option_t::Traslators();
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        utility::orvane_option_t::removeTranslator(it.key(), it.value());
    utility::orvane_option_t::destroyInstance();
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
        // The inputs first, so that a bad file is refused before anything starts.
        database::installation_t installation;
        lockhost::script_reader_t reader;
        QString error;
        if (!database::installation_loader_t::load(options.installation, installation, error)) {
            printError(QStringLiteral("lockhost: installation %1").arg(error));
            code = 2;
        } else if (options.mode != lockhost::options_t::mode_t::run) {
            code = inspect(options, installation);
        } else if (!options.script.isEmpty() && !reader.openFile(options.script, error)) {
            printError(QStringLiteral("lockhost: script %1").arg(error));
            code = 2;
        } else {
            utility::orvane_option_t::createInstance(
                &application, QStringLiteral("linux"), QStringLiteral(LOCKHOST_VERSION),
                QJsonObject{{QStringLiteral("liblock"), QStringLiteral(LOCKHOST_VERSION)},
                            {QStringLiteral("qt"), QString::fromLatin1(qVersion())}},
                QStringLiteral(LOCKHOST_BUILD_BRANCH), QStringLiteral(LOCKHOST_BUILD_COMMIT),
                QStringLiteral(LOCKHOST_BUILD_TIME), nullptr);

            lockhost::config_step_t configuration;
            QTranslator translator;
            if (!options.noConfig
                && !configuration.run(options.config.isEmpty() ? defaultConfiguration(options.installation)
                                                               : options.config,
                                      error)) {
                printError(QStringLiteral("lockhost: %1").arg(error));
                code = 2;
            } else {
                installTranslation(translator);
                utility::orvane_option_t::getInstance()->print();
                code = runEngine(application, options, installation, reader);
            }
            destroySingletons();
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
