#include "runner_t.h"

#include "exit_code_t.h"
#include "run/hold_settings_reader_t.h"
#include "run/reapply_trigger_t.h"
#include "input_file_t.h"
#include "output_t.h"
#include "subcommand_t.h"
#include "text_lines_t.h"
#include "web/log_tail_t.h"
#include "web/web_service_t.h"

#include <classlogs.h>
#include <database_t.h>
#include <installation_loader_t.h>
#include <installation_reader_t.h>
#include <lock_t.h>
#include <logrecord.h>

#include <QCoreApplication>
#include <QJsonParseError>
#include <QScopeGuard>

namespace lockhost {

namespace {

// The message names the file, and for malformed JSON the line and column; lines, when asked for, receives
// the file's lines. The text is handed back as it is read, so that the text and the installation are not
// held whole at once; a text the one-pass reader declines is read again for the document path's verdict.
bool loadInstallation(const QString &path, database::installation_t &installation, text_lines_t *lines, QString &error)
{
    const auto readText = [&](QByteArray &content) {
        if (!input_file_t::read(path, content, error)) {
            error = QStringLiteral("lockhost: installation %1").arg(error);
            return false;
        }
        if (lines)
            *lines = text_lines_t(content);
        return true;
    };
    QByteArray content;
    if (!readText(content))
        return false;
    if (database::installation_reader_t::consume(std::move(content), installation))
        return true;
    if (!readText(content))
        return false;
    QJsonParseError syntax{};
    if (!database::installation_loader_t::parse(content, installation, error, syntax)) {
        error = syntax.error != QJsonParseError::NoError
            ? input_file_t::jsonError(path, content, syntax)
            : QStringLiteral("lockhost: installation %1: %2").arg(path, error);
        return false;
    }
    return true;
}

// The keys the load passed over, as warnings; check lists them as findings instead.
void warnAboutKeys(const options_t &options, const text_lines_t &lines, const database::installation_t &installation)
{
    output_t::error_batch_t batch;
    for (const database::installation_warning_t &warning : installation.warnings)
        batch.add(input_file_t::position(options.installation, lines, warning.offset)
                  + QStringLiteral("warning: %1: %2").arg(warning.path, warning.message));
}

} // namespace

int runner_t::run(QCoreApplication &application, const options_t &options)
{
    utility::logs::classlogs_config logConfig;
    logConfig.toStderr = true;
    logConfig.levelStderr = options.logLevel;
    // The page shows the newest records, as standard error does.
    if (!options.http.isEmpty()) {
        logConfig.levelSink = options.logLevel;
        logConfig.sink = [](unsigned int level, const QByteArray &line) {
            web_service_t::logTail().append(level, line);
        };
    }
    utility::logs::classlogs::createInstance(logConfig);
    const auto closeLog = qScopeGuard([] {
        if (utility::logs::classlogs *logs = utility::logs::classlogs::getInstance())
            logs->flush();
        utility::logs::classlogs::destroyInstance();
    });
    const subcommand_t &command = options.command ? *options.command : subcommand_t::scriptRun();
    return command.run(application, options);
}

QSet<QString> runner_t::lockersOf(const lock_engine::lock_t &engine)
{
    QSet<QString> lockers;
    for (const lock_engine::lock_t::element_lock_t &element : engine.describeElements())
        if (element.takesPart && element.hasLocker)
            lockers.insert(element.idLocker);
    return lockers;
}

int runner_t::finish(const output_t &output, int code) { return output.failed() ? exit_code_t::outputFailed : code; }

bool runner_t::readInstallation(const options_t &options, database::installation_t &installation, text_lines_t *lines,
                                bool warn)
{
    QString error;
    // Warnings are known only once the text is gone; the lines are taken before, in case.
    const bool mayWarn = warn && options.logLevel >= utility::logs::Warning;
    text_lines_t read;
    if (!loadInstallation(options.installation, installation, lines || mayWarn ? &read : nullptr, error)) {
        output_t::printError(error);
        return false;
    }
    if (mayWarn && !installation.warnings.isEmpty())
        warnAboutKeys(options, read, installation);
    if (lines)
        *lines = std::move(read);
    return true;
}

std::unique_ptr<lock_engine::lock_t> runner_t::engineFor(const options_t &options,
                                                         const database::installation_t &installation,
                                                         database::database_t &database)
{
    lock_engine::lock_t::hold_settings_t holds;
    QStringList errors;
    hold_settings_reader_t::read(installation, holds, errors);
    auto engine = std::make_unique<lock_engine::lock_t>(&database);
    QHash<QString, reapply_trigger_t::setting_t> triggers;
    reapply_trigger_t::read(installation.lockSettings, database, lockersOf(*engine), triggers, errors);
    if (!errors.isEmpty()) {
        for (const QString &error : std::as_const(errors))
            output_t::printError(QStringLiteral("lockhost: installation %1: %2").arg(options.installation, error));
        return nullptr;
    }
    // Restores of locks that never give way take at most a quarter of the bus's send rate.
    holds.restoreInterval = (4000 + options.knxRate - 1) / options.knxRate;
    engine->setHoldSettings(holds);
    return engine;
}

} // namespace lockhost
