#include "inspect/inspect_command_t.h"

#include "inspect/checker_t.h"
#include "exit_code_t.h"
#include "inspect/explainer_t.h"
#include "inspect/graph_t.h"
#include "json_writer_t.h"
#include "bus/knx_checker_t.h"
#include "inspect/lock_model_t.h"
#include "mqtt/mqtt_checker_t.h"
#include "mqtt/mqtt_fields_reader_t.h"
#include "output_t.h"
#include "runner_t.h"
#include "text_lines_t.h"

#include <database_t.h>
#include <installation_reader_t.h>
#include <lock_t.h>

#include <functional>
#include <memory>

namespace lockhost {

namespace {

// What check and graph gather before each write.
constexpr qsizetype kOutputBlock = 64 * 1024;

using inspection_t =
    std::function<int(const lock_engine::lock_t &engine, const database::database_t &database, output_t &output)>;

// What check, graph and explain share: the installation in a database (which takes its lists) and an
// engine started on it. refusal may refuse before the engine starts, so that
// its records do not precede the message.
int inspect(const options_t &options, database::installation_t &installation, const inspection_t &inspection,
            const std::function<QString(const database::database_t &database)> &refusal = {})
{
    database::database_t database;
    database.takeInstallation(installation);
    const QString error = refusal ? refusal(database) : QString();
    if (!error.isEmpty()) {
        output_t::printError(QStringLiteral("lockhost: %1").arg(error));
        return exit_code_t::badInput;
    }
    const std::unique_ptr<lock_engine::lock_t> engine = runner_t::engineFor(options, installation, database);
    if (!engine)
        return exit_code_t::badInput;
    engine->start(true);
    output_t output(stdout, options.json);
    return runner_t::finish(output, inspection(*engine, database, output));
}

} // namespace

int inspect_command_t::check(QCoreApplication &, const options_t &options)
{
    database::installation_t installation;
    text_lines_t lines;
    // The keys the load passed over are findings here, not warnings.
    if (!runner_t::readInstallation(options, installation, &lines, false))
        return exit_code_t::badInput;
    const QList<finding_t> keyFindings = checker_t::keys(options.installation, lines, installation.warnings);
    return inspect(options, installation,
                   [&](const lock_engine::lock_t &engine, const database::database_t &database, output_t &output) {
                       const lock_model_t model(engine, database, lock_model_t::items_t::looked_up);
                       // Written in blocks as they are found, not a flush per line nor all at the end: a large
                       // installation can give a million findings.
                       QByteArray block;
                       const auto print = [&output, &block](const QByteArray &text) {
                           block += text;
                           if (block.size() < kOutputBlock)
                               return;
                           output.write(block);
                           block.clear();
                       };
                       qsizetype found = 0;
                       const auto show = [&](const auto &finding) {
                           ++found;
                           print(options.json ? finding.json() : finding.text());
                       };
                       for (const finding_t &finding : keyFindings)
                           show(finding);
                       checker_t::check(model, [&](const finding_t &finding) { show(finding); });
                       // A locker that the broker sets, or that takes another lockhost's status, needs no address.
                       QHash<QString, mqtt_fields_reader_t::field_t> brokerFields;
                       QStringList badBrokerFields;
                       mqtt_fields_reader_t::read(installation, brokerFields, badBrokerFields);
                       knx_checker_t::check(model, database, options.installation, lines, installation.knxOffsets,
                                            [&](const knx_finding_t &finding) {
                                                const auto field = brokerFields.constFind(finding.idLocker);
                                                if (finding.kind == knx_finding_t::kind_t::locker_without_address
                                                    && field != brokerFields.constEnd()
                                                    && (field->set || !field->status.isEmpty()))
                                                    return;
                                                show(finding);
                                            });
                       const QStringList announced = model.lockers()
                           + QStringList(engine.getHoldSettings().held.keyBegin(),
                                         engine.getHoldSettings().held.keyEnd());
                       const QList<mqtt_finding_t> brokerFindings =
                           mqtt_checker_t::check(installation, announced, options.mqttPrefix);
                       for (const mqtt_finding_t &finding : brokerFindings)
                           show(finding);
                       const bool clean = found == 0;
                       // An empty result still prints a line, so that a script tells it from a failure.
                       if (clean)
                           print(options.json ? json_writer_t()
                                                    .text("kind", QStringLiteral("no_findings"))
                                                    .number("elements", model.elements().size())
                                                    .number("lockers", model.lockers().size())
                                                    .line()
                                              : QStringLiteral("no findings: %1 elements, %2 lockers\n")
                                                    .arg(model.elements().size())
                                                    .arg(model.lockers().size())
                                                    .toUtf8());
                       if (!block.isEmpty())
                           output.write(block);
                       return clean ? exit_code_t::success : exit_code_t::findings;
                   });
}

int inspect_command_t::graph(QCoreApplication &, const options_t &options)
{
    database::installation_t installation;
    if (!runner_t::readInstallation(options, installation))
        return exit_code_t::badInput;
    return inspect(options, installation,
                   [](const lock_engine::lock_t &engine, const database::database_t &database, output_t &output) {
                       // Written in blocks as it is made: the text of a large installation is larger than its file.
                       QByteArray block;
                       const lock_model_t model(engine, database, lock_model_t::items_t::looked_up);
                       graph_t::write(model, [&output, &block](const QByteArray &text) {
                           block += text;
                           if (block.size() < kOutputBlock)
                               return;
                           output.write(block);
                           block.clear();
                       });
                       if (!block.isEmpty())
                           output.write(block);
                       return exit_code_t::success;
                   });
}

int inspect_command_t::explain(QCoreApplication &, const options_t &options)
{
    database::installation_t installation;
    if (!runner_t::readInstallation(options, installation))
        return exit_code_t::badInput;
    const QString item = options.arguments.value(0);
    const QString value = options.arguments.value(1);
    return inspect(
        options, installation,
        [&](const lock_engine::lock_t &engine, const database::database_t &database, output_t &output) {
            QString error;
            if (!explainer_t::explainTo(engine, database, item, value, output, error)) {
                output_t::printError(QStringLiteral("lockhost: %1").arg(error));
                return exit_code_t::badInput;
            }
            return exit_code_t::success;
        },
        [&](const database::database_t &database) {
            return explainer_t::realtimeItemError(database, QStringLiteral("explain"), item);
        });
}

} // namespace lockhost
