#include "run/script_command_t.h"

#include "audit/audit_recorder_t.h"
#include "audit/audit_writer_t.h"
#include "audit/request_causes_t.h"
#include "run/config_step_t.h"
#include "run/executor_t.h"
#include "exit_code_t.h"
#include "run/hold_report_t.h"
#include "run/reapply_trigger_t.h"
#include "bus/knx_checker_t.h"
#include "bus/knx_service_t.h"
#include "mqtt/mqtt_fields_reader_t.h"
#include "mqtt/mqtt_service_t.h"
#include "output_t.h"
#include "runner_t.h"
#include "run/script_reader_t.h"
#include "run/session_t.h"
#include "run/signal_watch_t.h"
#include "text_lines_t.h"
#include "web/log_tail_t.h"
#include "web/web_service_t.h"

#include "lockhost_build_info.h"

#include <classlogs.h>
#include <database_t.h>
#include <http_read_config_server_t.h>
#include <installation_reader_t.h>
#include <lock_t.h>
#include <logrecord.h>
#include <orvane_option_t.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>

#include <memory>
#include <utility>

namespace lockhost {

namespace {

// configuration.json beside the installation, else the example of the source tree.
QString defaultConfiguration(const QString &installation)
{
    const QString beside = QFileInfo(installation).absoluteDir().filePath(QStringLiteral("configuration.json"));
    if (QFileInfo(beside).isFile())
        return beside;
    return QStringLiteral(LOCKHOST_EXAMPLES_DIR "/configuration.json");
}

constexpr char kSource[] = "tools/lockhost/run/script_command_t";

// Creating the options probes the device through the Android property tool.
// Where the tool is absent, each probe logs an error and a warning that tell
// nothing about the run: below the most verbose level one note stands for them.
void createRuntimeOptions(QCoreApplication &application, unsigned int logLevel)
{
    const bool toolAbsent = QStandardPaths::findExecutable(QStringLiteral("getprop")).isEmpty();
    const bool quietProbes = toolAbsent && logLevel < utility::logs::Trace;
    utility::logs::classlogs *logs = utility::logs::classlogs::getInstance();
    if (quietProbes && logs) {
        logs->setLevels(utility::logs::Exception, utility::logs::Exception);
        web_service_t::logTail().setLevel(utility::logs::Exception);
    }
    utility::orvane_option_t::createInstance(&application, QStringLiteral("linux"), QStringLiteral(LOCKHOST_VERSION),
                                             QJsonObject{{QStringLiteral("liblock"), QStringLiteral(LOCKHOST_VERSION)},
                                                         {QStringLiteral("qt"), QString::fromLatin1(qVersion())}},
                                             QStringLiteral(LOCKHOST_BUILD_BRANCH),
                                             QStringLiteral(LOCKHOST_BUILD_COMMIT), QStringLiteral(LOCKHOST_BUILD_TIME),
                                             nullptr);
    if (quietProbes && logs) {
        logs->setLevels(logLevel, utility::logs::classlogs_config().levelFile);
        web_service_t::logTail().setLevel(logLevel);
    }
    if (toolAbsent)
        utility::logs::logRecord(kSource, utility::logs::Info,
                                 QStringLiteral("[lockhost] No Android property tool (getprop) here: language %1, "
                                                "manufacturer, brand and image version take their defaults "
                                                "(--log-level 6 shows the probes)")
                                     .arg(utility::orvane_option_t::Language()));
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

// One second of the bus's timers in ms (the bridge's start-up wait, rereads, watchdogs and error window, the
// link's connect time-out and retries) and of the broker link's retries, for tests that should not wait seconds;
// 1000 without it. From the environment only, so that no command line or configuration reaches it, and a run that
// has it says so; a bad value stops the run.
constexpr char kTestTimeScale[] = "LOCKHOST_TEST_TIME_SCALE_MS";

bool readTestTimeScale(bool bus, bool broker, int &milliseconds, QString &error)
{
    milliseconds = 1000;
    if (!qEnvironmentVariableIsSet(kTestTimeScale))
        return true;
    const QString text = qEnvironmentVariable(kTestTimeScale);
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 1000) {
        error = QStringLiteral("%1 must be a whole number of ms from 1 to 1000, not '%2'")
                    .arg(QLatin1String(kTestTimeScale), text);
        return false;
    }
    milliseconds = value;
    const QString timers = !broker ? QStringLiteral("the bus's")
        : bus                      ? QStringLiteral("the bus's and the broker link's")
                                   : QStringLiteral("the broker link's");
    utility::logs::logRecord(kSource, utility::logs::Warning,
                             QStringLiteral("[lockhost] %1=%2: a second of %3 timers lasts %2 ms (for tests)")
                                 .arg(QLatin1String(kTestTimeScale))
                                 .arg(value)
                                 .arg(timers));
    return true;
}

// What a stop on the bus leaves behind: the requests that never reached knxd.
void reportUnsent(int unsent)
{
    if (unsent > 0)
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 QStringLiteral("[lockhost] Stopped with %1 %2 not handed to knxd")
                                     .arg(unsent)
                                     .arg(unsent == 1 ? QStringLiteral("request") : QStringLiteral("requests")));
}

// The broker service for --mqtt, with the items' "mqtt" fields; null, with the fault printed, when either is bad.
std::unique_ptr<mqtt_service_t> makeBroker(const options_t &options, const database::installation_t &installation,
                                           database::database_t &database)
{
    QHash<QString, mqtt_fields_reader_t::field_t> fields;
    QStringList errors;
    if (!mqtt_fields_reader_t::read(installation, fields, errors)) {
        for (const QString &error : std::as_const(errors))
            output_t::printError(QStringLiteral("lockhost: installation %1: %2").arg(options.installation, error));
        return nullptr;
    }
    mqtt::broker_link_t::settings_t settings;
    QByteArray prefix;
    QString error;
    if (!mqtt_service_t::settingsFrom(options, utility::orvane_option_t::InstallationId(), settings, prefix, error)) {
        output_t::printError(QStringLiteral("lockhost: %1").arg(error));
        return nullptr;
    }
    auto broker = std::make_unique<mqtt_service_t>(&database, settings, prefix);
    broker->setFields(fields);
    broker->setDiscovery(options.mqttDiscovery);
    return broker;
}

void destroySingletons()
{
    utility::http_read_config_server_t::destroyInstance();
    const auto installed = utility::orvane_option_t::Traslators();
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        utility::orvane_option_t::removeTranslator(it.key(), it.value());
    utility::orvane_option_t::destroyInstance();
}

} // namespace

int script_command_t::run(QCoreApplication &application, const options_t &options)
{
    database::installation_t installation;
    const bool onBus = !options.knx.isEmpty();
    // Off the bus a bad "knx" field harms nothing yet, but it would stop the run on the bus: a warning, placed.
    const bool warnOfKnx = !onBus && options.logLevel >= utility::logs::Warning;
    text_lines_t lines;
    if (!runner_t::readInstallation(options, installation, warnOfKnx ? &lines : nullptr))
        return exit_code_t::badInput;
    script_reader_t reader;
    QString error;
    const bool fromStdin = options.script.isEmpty() || options.script == QLatin1String("-");
    if (!fromStdin && !reader.openFile(options.script, error)) {
        output_t::printError(QStringLiteral("lockhost: script %1").arg(error));
        return exit_code_t::badInput;
    }

    // Declared before the guard, which removes it from the application first.
    QTranslator translator;
    createRuntimeOptions(application, options.logLevel);
    const auto teardown = qScopeGuard(destroySingletons);

    // SIGHUP, SIGINT and SIGTERM end the run through the teardown, which removes the temporary folder.
    // On the bus they are the way a service is told to stop: a success.
    // On a broker and with the page too lockhost runs as a service.
    const bool asService = onBus || !options.mqtt.isEmpty() || !options.http.isEmpty();
    signal_watch_t interrupts;
    // Without the watch a signal would end the run at once, leaving the temporary folder behind.
    if (!interrupts.errorString().isEmpty()) {
        output_t::printError(QStringLiteral("lockhost: cannot watch for signals: %1").arg(interrupts.errorString()));
        return exit_code_t::internal;
    }
    QObject::connect(&interrupts, &signal_watch_t::signalled, &application, [asService](int number) {
        QCoreApplication::exit(asService ? exit_code_t::success : exit_code_t::signalBase + number);
    });
    config_step_t configuration;
    if (!options.noConfig) {
        const QString file = options.config.isEmpty() ? defaultConfiguration(options.installation) : options.config;
        if (!configuration.run(file, error)) {
            // A message that points into the file starts with it, as a compiler's does.
            output_t::printError(error.startsWith(file + QLatin1Char(':')) ? error
                                                                           : QStringLiteral("lockhost: %1").arg(error));
            return exit_code_t::badInput;
        }
    }
    // Caught while the configuration was read, before the event loop runs.
    if (interrupts.caught())
        return asService ? exit_code_t::success : exit_code_t::signalBase + interrupts.caught();
    installTranslation(translator);
    utility::orvane_option_t::getInstance()->print();

    database::database_t database;
    database.takeInstallation(installation);
    if (warnOfKnx) {
        output_t::error_batch_t batch;
        for (const knx_finding_t &field :
             knx_checker_t::badFields(database, options.installation, lines, installation.knxOffsets))
            batch.add(field.warning());
    }
    if (fromStdin)
        reader.openStdin();
    output_t output(stdout, options.json);
    int second = 1000;
    if ((onBus || !options.mqtt.isEmpty()) && !readTestTimeScale(onBus, !options.mqtt.isEmpty(), second, error)) {
        output_t::printError(QStringLiteral("lockhost: %1").arg(error));
        return exit_code_t::badInput;
    }
    std::unique_ptr<knx_service_t> bus;
    if (onBus) {
        bus = std::make_unique<knx_service_t>(&database, &output, options.knx);
        bus->setTimeScale(second);
        bus->setRate(options.knxRate);
        bus->setRereadInterval(options.knxReread);
        bus->setShadow(options.shadow);
        QStringList errors;
        if (!bus->load(errors)) {
            for (const QString &line : std::as_const(errors))
                output_t::printError(QStringLiteral("lockhost: installation %1").arg(line));
            return exit_code_t::badInput;
        }
    }
    const std::unique_ptr<lock_engine::lock_t> engine = runner_t::engineFor(options, installation, database);
    if (!engine)
        return exit_code_t::badInput;
    std::unique_ptr<mqtt_service_t> broker;
    if (!options.mqtt.isEmpty()) {
        broker = makeBroker(options, installation, database);
        if (!broker)
            return exit_code_t::badInput;
        broker->setRetryInterval(int(qint64(mqtt::broker_link_t::kRetryInterval) * second / 1000));
        broker->setWatchdogSecond(second);
    }
    // engineFor() has checked them.
    QHash<QString, reapply_trigger_t::setting_t> triggers;
    {
        QStringList unused;
        reapply_trigger_t::read(installation.lockSettings, database, runner_t::lockersOf(*engine), triggers, unused);
    }
    // The stores and the engine hold what the run needs: the rest would only sit beside them.
    installation = {};
    lines = {};
    // A line for each state that differs from the one shown last; tracked values are not shown. The changes of a
    // turn of the event loop are shown at its end, one line per item: a stack of many lockers that changes again
    // and again within one turn would otherwise be printed whole each time.
    QHash<QString, QByteArray> shownHolds;
    QStringList changedHolds;
    QSet<QString> pendingHolds;
    QTimer holdTurn;
    holdTurn.setSingleShot(true);
    holdTurn.setInterval(0);
    const auto showHolds = [&] {
        const QStringList ids = std::exchange(changedHolds, {});
        pendingHolds.clear();
        for (const QString &id : ids) {
            const lock_engine::lock_t::hold_state_t state = engine->heldState(id);
            QByteArray &shown = shownHolds[id];
            QByteArray text = hold_report_t::text(state);
            if (text == shown)
                continue;
            shown = std::move(text);
            output.write(hold_report_t::json(state, output.elapsed()));
        }
    };
    QObject::connect(&holdTurn, &QTimer::timeout, engine.get(), showHolds);
    if (options.json)
        QObject::connect(engine.get(), &lock_engine::lock_t::holdChanged, engine.get(), [&](const QString &id) {
            if (!pendingHolds.contains(id)) {
                pendingHolds.insert(id);
                changedHolds.append(id);
            }
            if (!holdTurn.isActive())
                holdTurn.start();
        });
    executor_t executor(&database, &output);
    // The audit's thread ends after the engine's last request and before the stores go.
    std::unique_ptr<audit_writer_t> audit;
    std::unique_ptr<request_causes_t> causes;
    std::unique_ptr<audit_recorder_t> recorder;
    if (!options.audit.isEmpty()) {
        audit = std::make_unique<audit_writer_t>(
            audit_store_t::settings_t{options.audit, options.auditDays, qint64(options.auditMaxMb) * 1024 * 1024});
        if (!audit->start(error)) {
            output_t::printError(QStringLiteral("lockhost: --audit %1: %2").arg(options.audit, error));
            return exit_code_t::badInput;
        }
        causes = std::make_unique<request_causes_t>(engine.get(), &database);
        recorder = std::make_unique<audit_recorder_t>(&database, audit.get(), options.shadow);
        executor.setCauses(causes.get());
        if (bus)
            bus->setCauses(causes.get());
    }
    if (!bus)
        QObject::connect(engine.get(), &lock_engine::lock_t::execFromLockFunction, &executor, &executor_t::execute);
    engine->start(true);
    reapply_trigger_t reapply(engine.get(), &database, timing::clock_source_t::real());
    reapply.setSecond(second);
    reapply.setTriggers(triggers);
    if (bus)
        bus->attach(engine.get(), !options.noRead);
    session_t session(engine.get(), &database, &output, &reader);
    QObject::connect(&session, &session_t::finished, &application,
                     [] { QCoreApplication::exit(exit_code_t::success); });
    if (bus) {
        bus->holdRun(&reader, &session);
        // A service told to stop, or whose results have nowhere to go, ends after the telegram in hand.
        session.setSettleAtEnd(false);
        output.watch([] { QCoreApplication::exit(exit_code_t::outputFailed); });
        bus->open();
    }
    if (broker) {
        broker->attach(engine.get(), bus.get());
        if (!broker->open(error)) {
            output_t::printError(QStringLiteral("lockhost: --mqtt %1").arg(error));
            return exit_code_t::badInput;
        }
    }
    std::unique_ptr<web_service_t> web;
    if (!options.http.isEmpty()) {
        web = std::make_unique<web_service_t>(engine.get(), &database, bus.get());
        const int started = web->start(options, output);
        if (started != exit_code_t::success)
            return started;
    }
    // A broker or the page holds the run as the bus does: the end of the input does not end it, only quit,
    // SIGINT or SIGTERM do.
    if (!bus && (broker || web)) {
        QObject::disconnect(&reader, &script_reader_t::finished, &session, nullptr);
        session.setSettleAtEnd(false);
        output.watch([] { QCoreApplication::exit(exit_code_t::outputFailed); });
    }
    session.start();
    const int code = QCoreApplication::exec();
    showHolds();
    if (broker)
        broker->stop();
    if (bus)
        reportUnsent(bus->unsent());
    if (code != exit_code_t::success)
        return code;
    if (session.rejected() > 0) {
        output_t::printError(
            QStringLiteral("lockhost: %1 rejected line(s) in %2").arg(session.rejected()).arg(reader.name()));
        // A service that was told to stop did its work; the lines were reported as they came.
        return runner_t::finish(output, asService ? exit_code_t::success : exit_code_t::rejectedLines);
    }
    return runner_t::finish(output, exit_code_t::success);
}

} // namespace lockhost
