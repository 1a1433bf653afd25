#include "inspect/explainer_t.h"

#include "run/command_parser_t.h"
#include "run/hold_report_t.h"
#include "json_writer_t.h"
#include "output_t.h"

#include <database_t.h>
#include <lock_dry_run_t.h>

#include <QMetaEnum>

namespace lockhost {

namespace {

using side_t = lock_engine::lock_t::lock_side_t;
using kind_t = explain_step_t::kind_t;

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
    case kind_t::too_many_restarts:
        return "(" + locker + " restarted by lock requests too often: its lock stops until an outside change)";
    case kind_t::held_back:
        return "(" + item + " is held by " + joined(step.chain, ", ") + ": " + locker + " -> " + item + " = " + value
            + " not sent)";
    case kind_t::not_a_number:
        return "(" + locker + " has the value " + value + ", not a number: its threshold side stays, no requests)";
    case kind_t::same_side:
        return "(" + locker + " has the value " + value + " on the side its threshold had: no requests)";
    case kind_t::release_delayed:
        return "(" + locker + " has the value " + value + ", off: its release is pending until +"
            + QByteArray::number(double(step.releaseAt) / 1000.0, 'f', 3) + "s unless it turns on again)";
    case kind_t::release_cancelled:
        return "(" + locker + " has the value " + value + ", on again: its pending release is cancelled)";
    }
    return QByteArray();
}

kind_t stepKind(lock_engine::lock_dry_run_t::event_t::kind_t kind)
{
    using event_kind = lock_engine::lock_dry_run_t::event_t::kind_t;
    switch (kind) {
    case event_kind::request:
        return kind_t::request;
    case event_kind::missing:
        return kind_t::skipped;
    case event_kind::cycle:
        return kind_t::cycle;
    case event_kind::not_realtime:
        return kind_t::not_realtime;
    case event_kind::unchanged:
        return kind_t::unchanged;
    case event_kind::not_integer:
        return kind_t::not_integer;
    case event_kind::no_pairs:
        return kind_t::no_pairs;
    case event_kind::too_many_restarts:
        return kind_t::too_many_restarts;
    case event_kind::not_a_number:
        return kind_t::not_a_number;
    case event_kind::same_side:
        return kind_t::same_side;
    case event_kind::release_delayed:
        return kind_t::release_delayed;
    case event_kind::release_cancelled:
        return kind_t::release_cancelled;
    // An explanation has no other sender: these two never come.
    case event_kind::held:
    case event_kind::restore:
    case event_kind::gave_up:
        return kind_t::held_back;
    }
    return kind_t::request;
}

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

QString explain_step_t::kindName(kind_t kind)
{
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

int explanation_t::requests() const
{
    int count = 0;
    for (const explain_step_t &step : steps)
        count += step.kind == kind_t::request;
    return count;
}

QByteArray explanation_t::text() const
{
    QByteArray out = "set " + output_t::plainText(idItem) + " = " + output_t::plainText(value) + " (now "
        + output_t::plainText(previous) + ")\n";
    for (const explain_step_t &step : steps)
        out += output_t::offsetText(step.milliseconds) + "  " + QByteArray(2 * qMin(step.depth, kIndentedDepth), ' ')
            + (step.depth > kIndentedDepth ? "[depth " + QByteArray::number(step.depth) + "] " : QByteArray())
            + (step.inFlight ? "[in flight] " : "") + stepText(step) + '\n';
    for (const lock_engine::lock_t::hold_state_t &state : held)
        out += hold_report_t::text(state);
    const int count = requests();
    if (count == 0)
        return out + "no requests\n";
    out += QByteArray::number(count) + (count == 1 ? " request" : " requests") + " in " + QByteArray::number(duration)
        + " ms\n";
    return out;
}

QByteArray explanation_t::json() const
{
    QByteArray out = json_writer_t()
                         .text("kind", QStringLiteral("change"))
                         .text("item", idItem)
                         .text("value", value)
                         .text("previous", previous)
                         .line();
    for (const explain_step_t &step : steps) {
        json_writer_t line;
        line.text("kind", explain_step_t::kindName(step.kind))
            .number("t_ms", step.milliseconds)
            .number("depth", step.depth);
        if (step.inFlight)
            line.flag("in_flight", true);
        if (!step.idLocker.isNull())
            line.text("locker", step.idLocker);
        if (!step.idItem.isNull())
            line.text("item", step.idItem);
        if (!step.value.isNull())
            line.text("value", step.value);
        if (!step.chain.isEmpty())
            line.texts(step.kind == kind_t::release_overrides_lock ? "lockers"
                           : step.kind == kind_t::held_back        ? "holder"
                                                                   : "chain",
                       step.chain);
        if (step.kind == kind_t::release_delayed)
            line.number("release_ms", step.releaseAt);
        out += line.line();
    }
    for (const lock_engine::lock_t::hold_state_t &state : held)
        out += hold_report_t::json(state, duration);
    return out
        + json_writer_t()
              .text("kind", QStringLiteral("end"))
              .number("requests", requests())
              .number("t_ms", duration)
              .line();
}

explainer_t::explainer_t(const lock_engine::lock_t::lock_map_t &mapOn, const lock_engine::lock_t::lock_map_t &mapOff,
                         const database::database_t &database, const lock_engine::lock_t::hold_settings_t &holds)
    : on(mapOn)
    , off(mapOff)
    , holdSettings(holds)
{
    // A locker's pairs come together, so only the last locker of an item can repeat.
    for (auto it = on.constBegin(); it != on.constEnd(); ++it)
        for (const lock_engine::lock_t::lock_pair_t &pair : it.value()) {
            QStringList &lockers = onLockers[pair.first];
            if (lockers.isEmpty() || lockers.constLast() != it.key())
                lockers.append(it.key());
        }
    for (const QString &id : database.getPersistent()->items()->ids())
        persistent.insert(id);
    const auto *items = database.getRealtime()->items();
    for (const QString &id : items->ids())
        if (const auto *item = items->list(id))
            values.insert(id, item->getValue());
}

bool explainer_t::explainTo(const lock_engine::lock_t &engine, const database::database_t &database,
                            const QString &idItem, const QString &value, output_t &output, QString &error)
{
    explanation_t explanation;
    if (!explainNow(engine, database, idItem, value, explanation, error))
        return false;
    output.write(output.isJson() ? explanation.json() : explanation.text());
    return true;
}

bool explainer_t::explainNow(const lock_engine::lock_t &engine, const database::database_t &database,
                             const QString &idItem, const QString &value, explanation_t &explanation, QString &error)
{
    error = realtimeItemError(database, QStringLiteral("explain"), idItem);
    if (!error.isEmpty())
        return false;
    const explainer_t explainer(engine.getLockMapOn(), engine.getLockMapOff(), database, engine.getHoldSettings());
    explanation = explainer.explain(idItem, value, engine.getEnabled(), engine.getRuns());
    return true;
}

QString explainer_t::realtimeItemError(const database::database_t &database, const QString &command,
                                       const QString &idItem)
{
    if (database.getRealtime()->items()->list(idItem))
        return QString();
    if (database.getPersistent()->items()->list(idItem))
        return QStringLiteral("%1: item %2 is in the persistent store only, not in the realtime store")
            .arg(command, command_parser_t::quoted(idItem));
    return QStringLiteral("%1: unknown item %2").arg(command, command_parser_t::quoted(idItem));
}

explanation_t explainer_t::explain(const QString &idItem, const QString &value, bool enabled,
                                   const QList<lock_engine::lock_t::run_info_t> &runs) const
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
    bool locks = false;
    if (result.previous == value) {
        note(kind_t::same_value);
    } else if (!on.contains(idItem) && !off.contains(idItem)) {
        note(kind_t::no_locker);
    } else if (!enabled) {
        note(kind_t::disabled);
        return result;
    } else {
        locks = true;
    }
    if (!locks && runs.isEmpty())
        return result;

    lock_engine::lock_dry_run_t dry(
        on, off, [this](const QString &id) { return persistent.contains(id); }, values);
    dry.setHoldSettings(holdSettings);
    dry.restore(runs);
    if (result.previous != value)
        dry.change(0, idItem, value);
    int requests = 0;
    result.duration = dry.run([&](const lock_engine::lock_dry_run_t::event_t &event) {
        explain_step_t step =
            makeStep(stepKind(event.kind), event.at, event.depth, event.idLocker, event.idItem, event.value);
        step.inFlight = event.inFlight;
        step.releaseAt = event.releaseAt;
        step.chain = event.holder.isEmpty() ? event.chain : QStringList{event.holder};
        if (step.kind == kind_t::request && ++requests > maxRequests) {
            step.kind = kind_t::too_long;
            step.inFlight = false;
            result.steps.append(step);
            return false;
        }
        result.steps.append(step);
        // A held item's release is the engine's own business: it waits for the last lock.
        if (step.kind == kind_t::request && !holdSettings.held.contains(step.idItem)
            && lock_engine::lock_t::sideForValue(dry.values().value(step.idLocker)) == side_t::off)
            noteHeldLocks(result.steps, dry.values(), step);
        return true;
    });
    QStringList moved;
    for (const explain_step_t &step : std::as_const(result.steps))
        if ((step.kind == kind_t::request || step.kind == kind_t::held_back) && holdSettings.held.contains(step.idItem)
            && !moved.contains(step.idItem))
            moved.append(step.idItem);
    for (const QString &id : std::as_const(moved))
        result.held.append(dry.heldState(id));
    return result;
}

void explainer_t::noteHeldLocks(QList<explain_step_t> &steps, const QHash<QString, QString> &now,
                                const explain_step_t &request) const
{
    QStringList holding;
    for (const QString &other : onLockers.value(request.idItem))
        if (other != request.idLocker && lock_engine::lock_t::sideForValue(now.value(other)) == side_t::on)
            holding.append(other);
    if (holding.isEmpty())
        return;
    explain_step_t step = makeStep(kind_t::release_overrides_lock, request.milliseconds, request.depth,
                                   request.idLocker, request.idItem, QString());
    step.chain = holding;
    steps.append(step);
}

} // namespace lockhost
