#include "lock_dry_run_t.h"

#include <algorithm>

namespace lock_engine {

lock_dry_run_t::lock_dry_run_t(const lock_map_t &on, const lock_map_t &off, lock_runs_t::item_test_t persistent,
                               const QHash<QString, QString> &values)
    : mapOn(on)
    , mapOff(off)
    , inPersistent(std::move(persistent))
    , current(values)
{
    // Reads current at each call, so runs sees the values written during the dry run. The lambda
    // keeps this, so the object must stay at its address.
    runs.setValueSource([this](const QString &id) { return current.value(id); });
}

void lock_dry_run_t::setHoldSettings(const lock_holds_t::settings_t &settings)
{
    runs.configureHolds(settings, mapOn, mapOff);
}

void lock_dry_run_t::setHoldSettings(qint64 at, const lock_holds_t::settings_t &settings)
{
    action_t action;
    action.kind = action_t::kind_t::settings;
    action.settings = settings;
    actions.emplace(at, action);
}

void lock_dry_run_t::otherSender(qint64 at, const QString &item, const QString &value)
{
    actions.emplace(at, action_t{action_t::kind_t::other_sender, item, value, {}, {}, {}, {}});
}

void lock_dry_run_t::reapply(qint64 at)
{
    actions.emplace(at, action_t{action_t::kind_t::reapply, {}, {}, {}, {}, {}, {}});
}

lock_holds_t::state_t lock_dry_run_t::heldState(const QString &idItem) const { return runs.holds().state(idItem); }

void lock_dry_run_t::setStoredForm(stored_form_t form) { storedForm = std::move(form); }

void lock_dry_run_t::restore(const QList<lock_runs_t::run_info_t> &under)
{
    runs.restore(under, 0);
    // inFlight only labels events: a locker leaves it when its run ends or its value changes, so
    // its later requests are not shown as old ones.
    inFlight.clear();
    for (const lock_runs_t::run_info_t &run : under)
        inFlight.insert(run.idLocker);
}

void lock_dry_run_t::change(qint64 at, const QString &item, const QString &value)
{
    actions.emplace(at, action_t{action_t::kind_t::set, item, value, {}, {}, {}, {}});
}

void lock_dry_run_t::rebuild(qint64 at, const lock_map_t &on, const lock_map_t &off,
                             const QHash<QString, QString> &replaced)
{
    actions.emplace(at, action_t{action_t::kind_t::rebuild, {}, {}, on, off, replaced, {}});
}

qint64 lock_dry_run_t::run(const std::function<bool(const event_t &)> &onEvent)
{
    qint64 end = 0;
    // Re-sends would go on for ever: they stop one period after the last scripted action.
    const qint64 lastAction = actions.empty() ? 0 : actions.rbegin()->first;
    for (;;) {
        std::optional<qint64> due = runs.nextDue();
        if (const std::optional<qint64> release = runs.nextReleaseDue(); release && (!due || *release < *due))
            due = release;
        if (const std::optional<qint64> resend = runs.nextResendDue(); resend && (!due || *resend < *due)) {
            qint64 period = 0;
            for (const lock_holds_t::held_item_t &item : runs.holds().settings().held)
                period = std::max(period, item.resend);
            if (*resend <= lastAction + period)
                due = resend;
        }
        // The runs due at a moment go before the changes made then: the engine's
        // timer has fired by the time a change made then is delivered.
        if (due && (actions.empty() || *due <= actions.begin()->first)) {
            if (!settle(*due, end, onEvent))
                return end;
            continue;
        }
        if (actions.empty())
            return end;
        const auto first = actions.begin();
        const qint64 at = first->first;
        const action_t action = first->second;
        actions.erase(first);
        if (action.kind == action_t::kind_t::rebuild) {
            mapOn = action.on;
            mapOff = action.off;
            for (auto it = action.replaced.constBegin(); it != action.replaced.constEnd(); ++it)
                current.insert(it.key(), it.value());
            runs.rebuilt(mapOn, mapOff, at, [this](const QString &id) { return current.value(id); });
        } else if (action.kind == action_t::kind_t::reapply) {
            runs.reapply(at);
        } else if (action.kind == action_t::kind_t::settings) {
            runs.configureHolds(action.settings, mapOn, mapOff, at, true);
        } else {
            const auto held = current.find(action.item);
            const bool fromHost = action.kind == action_t::kind_t::other_sender;
            if (held == current.end() || (held.value() == action.value && !fromHost))
                continue;
            held.value() = action.value;
            // The host's word comes at once, the store's report of the write queued.
            if (fromHost && runs.isHeld(action.item) && !heldWritten(action.item, action.value, at, true, onEvent))
                return end;
            posted.push_back({action.item, action.value});
        }
        if (!settle(at, end, onEvent))
            return end;
    }
}

// Everything due at the moment at, as the engine's event loop handles it: the
// due steps, then each change they posted, in order, each followed by the
// steps it made due.
bool lock_dry_run_t::settle(qint64 at, qint64 &end, const std::function<bool(const event_t &)> &onEvent)
{
    const auto steps = [&] {
        for (;;) {
            const std::optional<lock_runs_t::step_t> step =
                runs.next(at, inPersistent, [this](const QString &id) { return isLocker(id); });
            if (!step)
                return true;
            if (step->kind == lock_runs_t::step_t::kind_t::release) {
                if (!handleChange(step->idLocker, at, true, onEvent))
                    return false;
                continue;
            }
            if (step->kind == lock_runs_t::step_t::kind_t::ended) {
                end = std::max(end, step->at);
                inFlight.remove(step->idLocker);
                continue;
            }
            if (!carryOut(*step, onEvent))
                return false;
        }
    };
    if (!steps())
        return false;
    while (!posted.empty()) {
        const std::pair<QString, QString> change = posted.front();
        posted.pop_front();
        if (isLocker(change.first)) {
            if (!handleChange(change.first, at, false, onEvent))
                return false;
        } else if (runs.isHeld(change.first) && !heldWritten(change.first, change.second, at, false, onEvent)) {
            return false;
        }
        if (!steps())
            return false;
    }
    return true;
}

const QHash<QString, QString> &lock_dry_run_t::values() const { return current; }

int lock_dry_run_t::peakChain() const { return runs.peakChain(); }

bool lock_dry_run_t::isLocker(const QString &id) const { return mapOn.contains(id) || mapOff.contains(id); }

// The engine's handling of a locker change, on the dry run's values.
bool lock_dry_run_t::handleChange(const QString &idLocker, qint64 at, bool outside,
                                  const std::function<bool(const event_t &)> &onEvent)
{
    const QString value = current.value(idLocker);
    const lock_runs_t::reading_t reading = runs.read(idLocker, value, outside, at);
    event_t note;
    note.at = at;
    note.idLocker = idLocker;
    note.value = value;
    if (reading.cancelRelease) {
        note.kind = event_t::kind_t::release_cancelled;
        if (!onEvent(note))
            return false;
    }
    if (reading.notANumber || reading.sameSide || reading.delayRelease) {
        if (reading.cancelRelease && reading.sameSide)
            return true;
        note.kind = reading.notANumber ? event_t::kind_t::not_a_number
            : reading.sameSide         ? event_t::kind_t::same_side
                                       : event_t::kind_t::release_delayed;
        note.releaseAt = reading.releaseAt;
        return onEvent(note);
    }
    const lock_side_t side = reading.side;
    const QList<lock_pair_t> pairs = side == lock_side_t::on ? mapOn.value(idLocker)
        : side == lock_side_t::off                           ? mapOff.value(idLocker)
                                                             : QList<lock_pair_t>();
    const lock_runs_t::change_t changed = runs.change(idLocker, value, side, pairs, at, outside);
    inFlight.remove(idLocker);
    event_t event;
    event.at = at;
    event.idLocker = idLocker;
    event.value = value;
    event.depth = int(std::max<qsizetype>(changed.chain.size(), 1) - 1);
    if (changed.tooManyRestarts) {
        event.kind = event_t::kind_t::too_many_restarts;
        return onEvent(event);
    }
    if (side == lock_side_t::none) {
        event.kind = event_t::kind_t::not_integer;
        return onEvent(event);
    }
    if (pairs.isEmpty()) {
        event.kind = event_t::kind_t::no_pairs;
        return onEvent(event);
    }
    return true;
}

bool lock_dry_run_t::carryOut(const lock_runs_t::step_t &step, const std::function<bool(const event_t &)> &onEvent)
{
    using step_kind = lock_runs_t::step_t::kind_t;
    using kind_t = event_t::kind_t;
    event_t event;
    event.at = step.at;
    event.idLocker = step.idLocker;
    event.idItem = step.idItem;
    event.value = step.value;
    event.inFlight = inFlight.contains(step.idLocker);
    switch (step.kind) {
    case step_kind::missing:
        event.kind = kind_t::missing;
        break;
    case step_kind::cycle:
        event.kind = kind_t::cycle;
        event.chain = step.chain;
        break;
    case step_kind::held:
        event.kind = kind_t::held;
        event.holder = step.holder;
        break;
    case step_kind::request:
    case step_kind::ended:
    case step_kind::release:
        event.kind = kind_t::request;
        break;
    }
    event.depth = step.depth;
    if (!onEvent(event))
        return false;
    if (step.kind != step_kind::request)
        return true;

    // The host sets the item at once; the engine handles the change that comes back.
    const auto held = current.find(step.idItem);
    const QString stored = storedForm ? storedForm(step.idItem, step.value) : step.value;
    event_t after = event;
    after.inFlight = false;
    if (held == current.end()) {
        after.kind = kind_t::not_realtime;
        return onEvent(after);
    }
    if (held.value() == stored) {
        if (!isLocker(step.idItem))
            return true;
        after.kind = kind_t::unchanged;
        return onEvent(after);
    }
    held.value() = stored;
    // The store's report reaches the engine queued, after the steps due now.
    if (runs.isHeld(step.idItem) || isLocker(step.idItem))
        posted.push_back({step.idItem, stored});
    return true;
}

// The engine's handling of a write to a held item, on the dry run's values.
bool lock_dry_run_t::heldWritten(const QString &idItem, const QString &value, qint64 at, bool fromHost,
                                 const std::function<bool(const event_t &)> &onEvent)
{
    const lock_holds_t::foreign_t foreign = runs.heldWritten(idItem, value, at, fromHost);
    if (!foreign.restore && !foreign.gaveUp)
        return true;
    event_t event;
    event.kind = foreign.restore ? event_t::kind_t::restore : event_t::kind_t::gave_up;
    event.at = at;
    event.idLocker = foreign.holder;
    event.idItem = idItem;
    event.value = foreign.restore ? foreign.value : value;
    event.holder = foreign.holder;
    return onEvent(event);
}

} // namespace lock_engine
