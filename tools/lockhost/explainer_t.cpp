#include "explainer_t.h"

#include "command_parser_t.h"
#include "output_t.h"

#include <database_t.h>

namespace lockhost {

namespace {

using side_t = lock_engine::lock_t::lock_side_t;
using kind_t = explain_step_t::kind_t;

QByteArray kindName(kind_t kind)
{
    switch (kind) {
    case kind_t::request:
        return "request";
    case kind_t::skipped:
        return "skipped";
    case kind_t::not_realtime:
        return "not_realtime";
    case kind_t::unchanged:
        return "unchanged";
    case kind_t::not_integer:
        return "not_integer";
    case kind_t::no_pairs:
        return "no_pairs";
    case kind_t::cycle:
        return "cycle";
    case kind_t::no_locker:
        return "no_locker";
    case kind_t::same_value:
        return "same_value";
    case kind_t::disabled:
        return "disabled";
    case kind_t::too_long:
        return "too_long";
    case kind_t::release_overrides_lock:
        return "release_overrides_lock";
    }
    return QByteArray();
}

QByteArray seconds(qint64 milliseconds)
{
    return '+' + QByteArray::number(double(milliseconds) / 1000.0, 'f', 3) + 's';
}

// The texts go through plainText one by one; the separator is written as it is.
QByteArray joined(const QStringList &texts, const char *separator)
{
    QByteArrayList parts;
    for (const QString &text : texts)
        parts.append(output_t::plainText(text));
    return parts.join(separator);
}

QByteArray stepText(const explain_step_t &step)
{
    const QByteArray locker = output_t::plainText(step.idLocker);
    const QByteArray item = output_t::plainText(step.idItem);
    const QByteArray value = output_t::plainText(step.value);
    switch (step.kind) {
    case kind_t::request:
        return locker + " -> " + item + " = " + value;
    case kind_t::skipped:
        return "(" + locker + " -> " + item + " = " + value
            + " skipped: the item is not in the persistent store; no request, no pause)";
    case kind_t::not_realtime:
        return "(" + item + " is not in the realtime store: the request is not carried out)";
    case kind_t::unchanged:
        return "(" + item + " already has the value " + value + ": its lock does not fire)";
    case kind_t::not_integer:
        return "(" + locker + " has the value " + value + ", not an integer: no requests)";
    case kind_t::no_pairs:
        return "(" + locker + " has no lock pairs for the value " + value + ")";
    case kind_t::cycle:
        return "(lock cycle " + joined(step.chain, " -> ") + ": " + item + " is still running its lock; " + locker
            + " -> " + item + " = " + value + " not sent)";
    case kind_t::no_locker:
        return "(" + item + " is no locker: nothing follows)";
    case kind_t::same_value:
        return "(" + item + " already has the value " + value + ": nothing follows)";
    case kind_t::disabled:
        return QByteArray("(the engine is disabled: nothing follows)");
    case kind_t::too_long:
        return "(more than " + QByteArray::number(explainer_t::maxRequests) + " requests; stopped here)";
    case kind_t::release_overrides_lock:
        return "(" + locker + " releases " + item + " while the lock of " + joined(step.chain, ", ")
            + " still holds it)";
    }
    return QByteArray();
}

// Leaves chain and inFlight alone; the caller sets them where they apply.
explain_step_t makeStep(kind_t kind, qint64 at, int depth, const QString &locker, const QString &item,
                        const QString &value)
{
    explain_step_t step;
    step.kind = kind;
    step.milliseconds = at;
    step.depth = depth;
    step.idLocker = locker;
    step.idItem = item;
    step.value = value;
    return step;
}

} // namespace

struct explainer_t::run_t
{
    QHash<QString, QString> values;
    QStringList running;
    QList<explain_step_t> steps;
    bool stopped = false;
    int requests = 0;
};

int explanation_t::requests() const
{
    int count = 0;
    // A request turned into too_long is not counted, so an explanation that was cut off reports
    // exactly maxRequests.
    for (const explain_step_t &step : steps)
        count += step.kind == kind_t::request;
    return count;
}

QByteArray explanation_t::text() const
{
    QByteArray out = "set " + output_t::plainText(idItem) + " = " + output_t::plainText(value) + " (now "
        + output_t::plainText(previous) + ")\n";
    for (const explain_step_t &step : steps)
        out += seconds(step.milliseconds) + "  " + QByteArray(2 * step.depth, ' ') + stepText(step) + '\n';
    const int count = requests();
    if (count == 0)
        return out + "no requests\n";
    out += QByteArray::number(count) + (count == 1 ? " request" : " requests") + " in " + QByteArray::number(duration)
        + " ms\n";
    return out;
}

QByteArray explanation_t::json() const
{
    QByteArray out = "{\"kind\":\"change\",\"item\":" + output_t::jsonString(idItem)
        + ",\"value\":" + output_t::jsonString(value) + ",\"previous\":" + output_t::jsonString(previous) + "}\n";
    for (const explain_step_t &step : steps) {
        out += "{\"kind\":\"" + kindName(step.kind) + "\",\"t_ms\":" + QByteArray::number(step.milliseconds)
            + ",\"depth\":" + QByteArray::number(step.depth);
        if (!step.idLocker.isNull())
            out += ",\"locker\":" + output_t::jsonString(step.idLocker);
        if (!step.idItem.isNull())
            out += ",\"item\":" + output_t::jsonString(step.idItem);
        if (!step.value.isNull())
            out += ",\"value\":" + output_t::jsonString(step.value);
        if (!step.chain.isEmpty()) {
            out += step.kind == kind_t::release_overrides_lock ? ",\"lockers\":[" : ",\"chain\":[";
            for (qsizetype i = 0; i < step.chain.size(); ++i)
                out += (i ? "," : "") + output_t::jsonString(step.chain.at(i));
            out += ']';
        }
        out += "}\n";
    }
    return out + "{\"kind\":\"end\",\"requests\":" + QByteArray::number(requests())
        + ",\"t_ms\":" + QByteArray::number(duration) + "}\n";
}

explainer_t::explainer_t(const lock_engine::lock_t::lock_map_t &mapOn, const lock_engine::lock_t::lock_map_t &mapOff,
                         const database::database_t &database)
    : on(mapOn)
    , off(mapOff)
{
    for (auto it = on.constBegin(); it != on.constEnd(); ++it)
        for (const lock_engine::lock_t::lock_pair_t &pair : it.value())
            if (!onLockers[pair.first].contains(it.key()))
                onLockers[pair.first].append(it.key());
    for (const QString &id : database.getPersistent()->items()->ids())
        persistent.insert(id);
    const auto items = database.getRealtime()->items()->getObjects();
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        values.insert(it.key(), it.value()->getValue());
}

bool explainer_t::explainTo(const lock_engine::lock_t &engine, const database::database_t &database,
                            const QString &idItem, const QString &value, output_t &output, QString &error)
{
    error = realtimeItemError(database, QStringLiteral("explain"), idItem);
    if (!error.isEmpty())
        return false;
    const explainer_t explainer(engine.getLockMapOn(), engine.getLockMapOff(), database);
    const explanation_t explanation = explainer.explain(idItem, value, engine.getEnabled());
    output.write(output.isJson() ? explanation.json() : explanation.text());
    return true;
}

QString explainer_t::realtimeItemError(const database::database_t &database, const QString &command,
                                       const QString &idItem)
{
    // The realtime store is asked first, as a change can start only there. An item known to the
    // persistent store alone gets its own message, so it is not taken for a misspelt id.
    if (database.getRealtime()->items()->list(idItem))
        return QString();
    if (database.getPersistent()->items()->list(idItem))
        return QStringLiteral("%1: item %2 is in the persistent store only, not in the realtime store")
            .arg(command, command_parser_t::quoted(idItem));
    return QStringLiteral("%1: unknown item %2").arg(command, command_parser_t::quoted(idItem));
}

explanation_t explainer_t::explain(const QString &idItem, const QString &value, bool enabled) const
{
    explanation_t result;
    result.idItem = idItem;
    result.value = value;
    result.previous = values.value(idItem);
    const auto note = [&](kind_t kind) {
        explain_step_t step;
        step.kind = kind;
        step.idItem = idItem;
        step.value = value;
        result.steps.append(step);
    };
    if (result.previous == value) {
        note(kind_t::same_value);
        return result;
    }
    if (!on.contains(idItem) && !off.contains(idItem)) {
        note(kind_t::no_locker);
        return result;
    }
    if (!enabled) {
        note(kind_t::disabled);
        return result;
    }
    run_t run;
    run.values = values;
    run.values.insert(idItem, value);
    result.duration = runLock(run, idItem, 0, 0);
    result.steps = run.steps;
    return result;
}

void explainer_t::noteHeldLocks(run_t &run, const QString &idLocker, const QString &idItem, qint64 at, int depth) const
{
    QStringList holding;
    for (const QString &other : onLockers.value(idItem))
        if (other != idLocker && lock_engine::lock_t::sideForValue(run.values.value(other)) == side_t::on)
            holding.append(other);
    if (holding.isEmpty())
        return;
    explain_step_t step = makeStep(kind_t::release_overrides_lock, at, depth, idLocker, idItem, QString());
    step.chain = holding;
    run.steps.append(step);
}

qint64 explainer_t::runLock(run_t &run, const QString &idLocker, qint64 start, int depth) const
{
    const auto add = [&](kind_t kind, qint64 at, const QString &item, const QString &value) {
        run.steps.append(makeStep(kind, at, depth, idLocker, item, value));
        return &run.steps.last();
    };
    const QString lockerValue = run.values.value(idLocker);
    const side_t side = lock_engine::lock_t::sideForValue(lockerValue);
    if (side == side_t::none) {
        add(kind_t::not_integer, start, QString(), lockerValue);
        return start;
    }
    const QList<lock_engine::lock_t::lock_pair_t> pairs =
        side == side_t::off ? off.value(idLocker) : on.value(idLocker);
    if (pairs.isEmpty()) {
        add(kind_t::no_pairs, start, QString(), lockerValue);
        return start;
    }
    run.running.append(idLocker);
    qint64 now = start;
    for (const lock_engine::lock_t::lock_pair_t &pair : pairs) {
        if (!persistent.contains(pair.first)) {
            add(kind_t::skipped, now, pair.first, pair.second);
            continue;
        }
        if (run.running.contains(pair.first)) {
            explain_step_t *cycle = add(kind_t::cycle, now, pair.first, pair.second);
            cycle->chain = run.running.mid(run.running.indexOf(pair.first));
            cycle->chain.append(pair.first);
            continue;
        }
        if (++run.requests > maxRequests) {
            add(kind_t::too_long, now, pair.first, pair.second);
            run.stopped = true;
            break;
        }
        add(kind_t::request, now, pair.first, pair.second);
        if (side == side_t::off)
            noteHeldLocks(run, idLocker, pair.first, now, depth);
        qint64 next = now + pause;
        const auto current = run.values.constFind(pair.first);
        if (current == run.values.constEnd()) {
            add(kind_t::not_realtime, now, pair.first, pair.second);
        } else if (on.contains(pair.first) || off.contains(pair.first)) {
            if (current.value() == pair.second) {
                add(kind_t::unchanged, now, pair.first, pair.second);
            } else {
                run.values.insert(pair.first, pair.second);
                next = qMax(next, runLock(run, pair.first, now, depth + 1));
            }
        } else {
            run.values.insert(pair.first, pair.second);
        }
        now = next;
        if (run.stopped)
            break;
    }
    run.running.removeLast();
    return now;
}

} // namespace lockhost
