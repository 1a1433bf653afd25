#include "run/replay_command_t.h"

#include "exit_code_t.h"
#include "input_file_t.h"
#include "output_t.h"
#include "runner_t.h"

#include <bridge_t.h>
#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_dry_run_t.h>
#include <lock_t.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <cmath>

namespace lockhost {

namespace {

constexpr int kShownDifferences = 10;

// Each non-empty line of text as a JSON object, or the reason it is none.
template<typename Each>
void eachObject(const QByteArray &text, QStringList &errors, Each each)
{
    qint64 number = 0;
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        const QByteArray line = text.mid(at, end - at).trimmed();
        at = end + 1;
        ++number;
        if (line.isEmpty())
            continue;
        QJsonParseError syntax{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &syntax);
        if (syntax.error != QJsonParseError::NoError || !document.isObject()) {
            errors.append(QStringLiteral("%1: not a JSON object").arg(number));
            continue;
        }
        each(document.object(), number);
    }
}

bool readTime(const QJsonObject &object, qint64 &ms)
{
    const QJsonValue value = object.value(QLatin1String("t_ms"));
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 0 || number != std::floor(number) || number > 9e15)
        return false;
    ms = qint64(number);
    return true;
}

QString describe(const replay_command_t::line_t &line)
{
    return QStringLiteral("%1 -> %2 = %3 at %4 ms").arg(line.locker, line.item, line.value).arg(line.ms);
}

} // namespace

QList<replay_command_t::line_t> replay_command_t::readTelegrams(const QByteArray &text, QStringList &errors)
{
    QList<line_t> telegrams;
    eachObject(text, errors, [&](const QJsonObject &object, qint64 number) {
        if (!object.contains(QLatin1String("rx")))
            return;
        line_t line;
        line.number = number;
        const QJsonValue address = object.value(QLatin1String("rx"));
        const QJsonValue item = object.value(QLatin1String("item"));
        const QJsonValue value = object.value(QLatin1String("value"));
        if (!readTime(object, line.ms) || !address.isString() || !item.isString() || !value.isString()) {
            errors.append(QStringLiteral("%1: a telegram line needs \"t_ms\" (ms, 0 or more) and the texts \"rx\", "
                                         "\"item\" and \"value\"")
                              .arg(number));
            return;
        }
        line.address = address.toString();
        line.item = item.toString();
        line.value = value.toString();
        telegrams.append(line);
    });
    return telegrams;
}

QList<replay_command_t::line_t> replay_command_t::readRequests(const QByteArray &text, QStringList &errors)
{
    QList<line_t> requests;
    // Requests that waited in the send queue: their second line repeats them.
    QSet<QString> waiting;
    eachObject(text, errors, [&](const QJsonObject &object, qint64 number) {
        if (!object.contains(QLatin1String("locker")))
            return;
        line_t line;
        line.number = number;
        const QJsonValue locker = object.value(QLatin1String("locker"));
        const QJsonValue item = object.value(QLatin1String("item"));
        const QJsonValue value = object.value(QLatin1String("value"));
        if (!readTime(object, line.ms) || !locker.isString() || !item.isString() || !value.isString()) {
            errors.append(QStringLiteral("%1: a request line needs \"t_ms\" (ms, 0 or more) and the texts "
                                         "\"locker\", \"item\" and \"value\"")
                              .arg(number));
            return;
        }
        line.locker = locker.toString();
        line.item = item.toString();
        line.value = value.toString();
        const QString key = line.locker + QChar(0) + line.item + QChar(0) + line.value;
        if (object.value(QLatin1String("queued")).toBool()) {
            waiting.insert(key);
        } else if (waiting.remove(key)) {
            return;
        }
        requests.append(line);
    });
    return requests;
}

QStringList replay_command_t::compare(const QList<line_t> &expected, const QList<line_t> &replayed, qint64 tolerance,
                                      int limit, int &total)
{
    QStringList differences;
    total = 0;
    const qsizetype count = qMax(expected.size(), replayed.size());
    for (qsizetype i = 0; i < count; ++i) {
        QString difference;
        if (i >= expected.size()) {
            difference = QStringLiteral(" after its last line, replay gave %1").arg(describe(replayed.at(i)));
        } else if (i >= replayed.size()) {
            difference = QStringLiteral("%1: expected %2, replay gave nothing more")
                             .arg(expected.at(i).number)
                             .arg(describe(expected.at(i)));
        } else {
            const line_t &want = expected.at(i);
            const line_t &got = replayed.at(i);
            if (want.locker != got.locker || want.item != got.item || want.value != got.value
                || qAbs(want.ms - got.ms) > tolerance)
                difference = QStringLiteral("%1: expected %2, replay gave %3")
                                 .arg(want.number)
                                 .arg(describe(want), describe(got));
        }
        if (difference.isEmpty())
            continue;
        if (++total <= limit)
            differences.append(difference);
    }
    return differences;
}

int replay_command_t::run(QCoreApplication &, const options_t &options)
{
    database::installation_t installation;
    if (!runner_t::readInstallation(options, installation))
        return exit_code_t::badInput;
    const QString tracePath = options.arguments.value(0);
    QByteArray trace;
    QString error;
    if (!input_file_t::read(tracePath, trace, error)) {
        output_t::printError(QStringLiteral("lockhost: replay %1").arg(error));
        return exit_code_t::badInput;
    }
    QByteArray expectation;
    if (!options.expect.isEmpty() && !input_file_t::read(options.expect, expectation, error)) {
        output_t::printError(QStringLiteral("lockhost: replay --expect %1").arg(error));
        return exit_code_t::badInput;
    }
    database::database_t database;
    database.takeInstallation(installation);
    QHash<QString, knx::bridge_t::target_t> targets;
    QList<knx::bridge_t::field_error_t> bad;
    if (!knx::bridge_t::readTargets(database, targets, bad)) {
        for (const knx::bridge_t::field_error_t &field : std::as_const(bad))
            output_t::printError(
                QStringLiteral("lockhost: installation %1: %2").arg(options.installation, field.text()));
        return exit_code_t::badInput;
    }
    const std::unique_ptr<lock_engine::lock_t> engine = runner_t::engineFor(options, installation, database);
    if (!engine)
        return exit_code_t::badInput;
    installation = {};
    engine->start(true);
    const lock_engine::lock_t::lock_map_t on = engine->getLockMapOn();
    const lock_engine::lock_t::lock_map_t off = engine->getLockMapOff();
    const lock_engine::lock_t::hold_settings_t holds = engine->getHoldSettings();

    QStringList traceErrors;
    const QList<line_t> telegrams = readTelegrams(trace, traceErrors);
    trace = {};
    for (const QString &fault : std::as_const(traceErrors))
        output_t::printError(QStringLiteral("%1:%2").arg(tracePath, fault));
    QStringList expectErrors;
    const QList<line_t> expected = readRequests(expectation, expectErrors);
    for (const QString &fault : std::as_const(expectErrors))
        output_t::printError(QStringLiteral("%1:%2").arg(options.expect, fault));

    QHash<QString, QString> values;
    const database::realtime::dbs::rt_items_t *items = database.getRealtime()->items();
    for (const QString &id : items->ids())
        values.insert(id, items->list(id)->getValue());
    const database::persistent::dbs::ps_items_t *persistent = database.getPersistent()->items();
    lock_engine::lock_dry_run_t dry(
        on, off, [persistent](const QString &id) { return persistent->list(id) != nullptr; }, values);
    dry.setHoldSettings(holds);
    QSet<QString> lockers;
    for (auto it = on.cbegin(); it != on.cend(); ++it)
        lockers.insert(it.key());
    for (auto it = off.cbegin(); it != off.cend(); ++it)
        lockers.insert(it.key());
    // The bridge stores a request's value in its type's canonical text, a locker's as its control bit.
    dry.setStoredForm([&targets, &lockers](const QString &item, const QString &value) {
        const auto target = targets.constFind(item);
        if (target == targets.constEnd() || !target->hasGa)
            return value;
        QByteArray data;
        QString text;
        QString fault;
        if (!target->dpt.encode(value, data, fault))
            return value;
        const bool decoded = lockers.contains(item) ? target->dpt.decodeLocker(data, target->dpt.isSmall(), text, fault)
                                                    : target->dpt.decode(data, target->dpt.isSmall(), text, fault);
        return decoded ? text : value;
    });
    qint64 unknown = 0;
    for (const line_t &telegram : telegrams) {
        const auto target = targets.constFind(telegram.item);
        knx::group_address_t address;
        QString fault;
        if (target == targets.constEnd() || !knx::group_address_t::parse(telegram.address, address, fault)
            || !((target->hasGa && target->ga == address) || target->status.contains(address))) {
            ++unknown;
            continue;
        }
        // A device's write to a held item's own address is another sender's.
        if (holds.held.contains(telegram.item) && target->hasGa && target->ga == address)
            dry.otherSender(telegram.ms, telegram.item, telegram.value);
        else
            dry.change(telegram.ms, telegram.item, telegram.value);
    }
    if (unknown > 0)
        output_t::printError(QStringLiteral("lockhost: replay %1: %2 telegram line(s) for an address or item the "
                                            "installation does not know, skipped")
                                 .arg(tracePath)
                                 .arg(unknown));

    output_t output(stdout, options.json);
    QList<line_t> replayed;
    dry.run([&](const lock_engine::lock_dry_run_t::event_t &event) {
        using kind_t = lock_engine::lock_dry_run_t::event_t::kind_t;
        if (event.kind != kind_t::request && event.kind != kind_t::not_realtime)
            return true;
        output.write(options.json ? output_t::requestJson(event.at, event.idLocker, event.idItem, event.value)
                                  : output_t::requestText(event.at, event.idLocker, event.idItem, event.value));
        line_t line;
        line.ms = event.at;
        line.locker = event.idLocker;
        line.item = event.idItem;
        line.value = event.value;
        line.number = replayed.size() + 1;
        replayed.append(line);
        return !output.failed();
    });
    if (!traceErrors.isEmpty() || !expectErrors.isEmpty()) {
        output_t::printError(QStringLiteral("lockhost: replay: %1 line(s) could not be read")
                                 .arg(traceErrors.size() + expectErrors.size()));
        return runner_t::finish(output, exit_code_t::badInput);
    }
    if (options.expect.isEmpty())
        return runner_t::finish(output, exit_code_t::success);
    int total = 0;
    const QStringList differences = compare(expected, replayed, options.tolerance, kShownDifferences, total);
    for (const QString &difference : differences)
        output_t::printError(QStringLiteral("%1:%2").arg(options.expect, difference));
    if (total > 0) {
        output_t::printError(
            QStringLiteral("lockhost: replay: %1 difference(s) from %2").arg(total).arg(options.expect));
        return runner_t::finish(output, exit_code_t::findings);
    }
    return runner_t::finish(output, exit_code_t::success);
}

} // namespace lockhost
