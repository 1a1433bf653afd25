#include "lock_holds_t.h"

#include "lock_runs_t.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>

namespace lock_engine {

namespace {

// Highest priority first; among equal ones the latest activated.
bool precedes(const lock_holds_t::holder_t &a, const lock_holds_t::holder_t &b)
{
    if (a.priority != b.priority)
        return a.priority > b.priority;
    // activate() numbers activations upwards, so no two holders tie and the unstable std::sort
    // gives one fixed order: priority 5 with activation 3 goes before 5 with 2, and both before 4
    // with 9.
    return a.activation > b.activation;
}

void sortHolders(QList<lock_holds_t::holder_t> &holders) { std::sort(holders.begin(), holders.end(), precedes); }

// Up to this many holders a look along the list is cheaper than an index.
constexpr qsizetype kIndexFrom = 8;

using places_t = QHash<QString, std::pair<int, quint64>>;

void reindex(const QList<lock_holds_t::holder_t> &holders, places_t &places)
{
    places.clear();
    if (holders.size() <= kIndexFrom)
        return;
    places.reserve(holders.size());
    for (const lock_holds_t::holder_t &h : holders)
        places.insert(h.idLocker, {h.priority, h.activation});
}

// The holder of idLocker in the sorted list, or end.
QList<lock_holds_t::holder_t>::iterator findHolder(QList<lock_holds_t::holder_t> &holders, const places_t &places,
                                                   const QString &idLocker)
{
    if (holders.size() <= kIndexFrom || places.isEmpty())
        return std::find_if(holders.begin(), holders.end(),
                            [&](const lock_holds_t::holder_t &h) { return h.idLocker == idLocker; });
    const auto place = places.constFind(idLocker);
    if (place == places.cend())
        return holders.end();
    lock_holds_t::holder_t key;
    key.priority = place->first;
    key.activation = place->second;
    const auto at = std::lower_bound(holders.begin(), holders.end(), key, precedes);
    return at != holders.end() && at->idLocker == idLocker ? at : holders.end();
}

void removeHolder(QList<lock_holds_t::holder_t> &holders, places_t &places, const QString &idLocker)
{
    const auto at = findHolder(holders, places, idLocker);
    if (at == holders.end())
        return;
    holders.erase(at);
    if (holders.size() <= kIndexFrom)
        places.clear();
    else
        places.remove(idLocker);
}

const lock_holds_t::lock_pair_t *pairFor(const QList<lock_holds_t::lock_pair_t> &pairs, const QString &idItem)
{
    const auto found = std::find_if(pairs.cbegin(), pairs.cend(),
                                    [&](const lock_holds_t::lock_pair_t &p) { return p.first == idItem; });
    return found == pairs.cend() ? nullptr : &*found;
}

} // namespace

void lock_holds_t::configure(const settings_t &settings)
{
    // A side read through other limits, or none, is no side of the new ones.
    thresholdSides.removeIf([&settings, this](const QHash<QString, lock_side_t>::iterator &it) {
        const auto now = settings.thresholds.constFind(it.key());
        const auto before = configured.thresholds.constFind(it.key());
        if ((now == settings.thresholds.cend()) != (before == configured.thresholds.cend()))
            return true;
        if (now != settings.thresholds.cend())
            return !(*now == *before);
        return !settings.releaseDelays.contains(it.key());
    });
    for (auto it = releases.cbegin(); it != releases.cend();) {
        const QString id = it.key();
        ++it;
        if (!settings.releaseDelays.contains(id))
            cancelRelease(id);
    }
    configured = settings;
    settingsChanged = true;
}

lock_side_t lock_holds_t::lockerSide(const QString &idLocker, const QString &value, bool *isNumber) const
{
    // Until its release takes effect the locker stays on, whatever its value.
    if (releases.contains(idLocker)) {
        if (isNumber)
            readingSide(idLocker, value, isNumber);
        return lock_side_t::on;
    }
    return readingSide(idLocker, value, isNumber);
}

lock_side_t lock_holds_t::readingSide(const QString &idLocker, const QString &value, bool *isNumber) const
{
    if (isNumber)
        *isNumber = true;
    const auto limits = configured.thresholds.constFind(idLocker);
    if (limits == configured.thresholds.cend())
        return lock_runs_t::sideForValue(value);
    if (releases.contains(idLocker)) {
        bool number = false;
        const double reading = value.toDouble(&number);
        if (isNumber)
            *isNumber = number && std::isfinite(reading);
        if (!number || !std::isfinite(reading))
            return lock_side_t::on;
        if (limits->rising ? reading >= limits->on : reading <= limits->on)
            return lock_side_t::on;
        return lock_side_t::off;
    }
    const auto known = thresholdSides.constFind(idLocker);
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number)) {
        if (isNumber)
            *isNumber = false;
        return known == thresholdSides.cend() ? lock_side_t::none : *known;
    }
    if (limits->rising ? number >= limits->on : number <= limits->on)
        return lock_side_t::on;
    if (limits->rising ? number < limits->off : number > limits->off)
        return lock_side_t::off;
    // Between the limits: unchanged, and protective while nothing is known.
    return known == thresholdSides.cend() ? lock_side_t::on : *known;
}

std::optional<lock_side_t> lock_holds_t::knownSide(const QString &idLocker) const
{
    const auto known = thresholdSides.constFind(idLocker);
    if (known == thresholdSides.cend())
        return std::nullopt;
    return *known;
}

void lock_holds_t::noteSide(const QString &idLocker, lock_side_t side)
{
    if (side != lock_side_t::none
        && (configured.thresholds.contains(idLocker) || configured.releaseDelays.contains(idLocker)))
        thresholdSides.insert(idLocker, side);
}

std::optional<qint64> lock_holds_t::releaseDue(const QString &idLocker) const
{
    const auto found = releases.constFind(idLocker);
    if (found == releases.cend())
        return std::nullopt;
    return *found;
}

void lock_holds_t::startRelease(const QString &idLocker, qint64 due)
{
    cancelRelease(idLocker);
    releases.insert(idLocker, due);
    releaseOrder.insert({due, idLocker});
    for (const QString &idItem : heldBy.value(idLocker))
        changed(idItem);
}

void lock_holds_t::cancelRelease(const QString &idLocker)
{
    const auto found = releases.find(idLocker);
    if (found == releases.end())
        return;
    releaseOrder.erase({*found, idLocker});
    releases.erase(found);
    for (const QString &idItem : heldBy.value(idLocker))
        changed(idItem);
}

std::optional<std::pair<QString, qint64>> lock_holds_t::nextRelease() const
{
    if (releaseOrder.empty())
        return std::nullopt;
    return std::make_pair(releaseOrder.begin()->second, releaseOrder.begin()->first);
}

void lock_holds_t::takeRelease(const QString &idLocker)
{
    cancelRelease(idLocker);
    if (configured.releaseDelays.contains(idLocker) || configured.thresholds.contains(idLocker))
        thresholdSides.insert(idLocker, lock_side_t::off);
}

void lock_holds_t::dropReleases()
{
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        for (const QString &idItem : heldBy.value(it.key()))
            changed(idItem);
    releases.clear();
    releaseOrder.clear();
}

void lock_holds_t::dropOwed()
{
    pacedDue.clear();
    pacedOrder.clear();
    resendDue.clear();
    resendOrder.clear();
    debts.clear();
    owedSends.clear();
    for (item_t &item : items)
        item.endOwer.clear();
}

QList<std::pair<QString, lock_holds_t::lock_pair_t>> lock_holds_t::takeOwed() { return std::exchange(owedSends, {}); }

void lock_holds_t::dropOwedSends()
{
    for (const auto &[idLocker, pair] : std::as_const(owedSends)) {
        const auto debt = debts.find(idLocker);
        if (debt == debts.end() || !debt->contains(pair.first))
            continue;
        debt->remove(pair.first);
        if (debt->isEmpty())
            debts.erase(debt);
        const auto item = items.find(pair.first);
        if (item != items.end() && item->endOwer == idLocker)
            item->endOwer.clear();
    }
    owedSends.clear();
}

void lock_holds_t::newLock(item_t &item)
{
    // A new lock is enforced again, whatever the one before gave up on.
    item.gaveUp = false;
    item.restores.clear();
    item.streak = 0;
}

QList<lock_holds_t::lock_pair_t> lock_holds_t::lockerChanged(const QString &idLocker, lock_side_t side,
                                                             const QList<lock_pair_t> &pairs,
                                                             const value_source_t &valueOf)
{
    // The states follow the lockers' values, as a rebuild would read them; one that is no integer leaves the
    // states as they were, which a rebuild would not.
    if (side == lock_side_t::none)
        lockerValues.remove(idLocker);
    else if (lockerValues.contains(idLocker))
        lockerValues.insert(idLocker, valueOf(idLocker));
    if (items.isEmpty() || side == lock_side_t::none)
        return {};
    if (side == lock_side_t::on) {
        // Activated first: an end still owed keeps the value from before the lock.
        const int priority = priorityOf(idLocker);
        QStringList &held = heldBy[idLocker];
        held.reserve(held.size() + pairs.size());
        for (const lock_pair_t &pair : pairs) {
            const auto item = items.find(pair.first);
            if (item != items.end())
                activate(*item, pair.first, idLocker, pair.second, priority, held, valueOf);
        }
        if (held.isEmpty())
            heldBy.remove(idLocker);
        // A run that restarts before it sends a release or an end drops it.
        const auto owed = debts.constFind(idLocker);
        if (owed != debts.cend()) {
            for (auto it = owed->cbegin(); it != owed->cend(); ++it) {
                const auto item = items.find(it.key());
                if (item != items.end() && item->endOwer == idLocker)
                    item->endOwer.clear();
            }
            debts.remove(idLocker);
        }
        return {};
    }

    const QStringList held = heldBy.take(idLocker);
    for (const QString &id : held) {
        const auto item = items.find(id);
        if (item == items.end())
            continue;
        const bool wasEffective = !item->holders.isEmpty() && item->holders.first().idLocker == idLocker;
        removeHolder(item->holders, item->places, idLocker);
        changed(id);
        if (!item->holders.isEmpty()) {
            // Handed over: the new effective lock sends its value from its own run.
            if (wasEffective) {
                newLock(*item);
                owedSends.append({item->holders.first().idLocker, {id, item->holders.first().value}});
            }
            continue;
        }
        debt_t debt;
        if (const lock_pair_t *off = pairFor(pairs, id)) {
            debt.hasOffPair = true;
            debt.offValue = off->second;
        }
        debt.end = true;
        item->endOwer = idLocker;
        debts[idLocker].insert(id, debt);
    }
    return owedExtras(idLocker, pairs);
}

QList<lock_holds_t::lock_pair_t> lock_holds_t::owedExtras(const QString &idLocker,
                                                          const QList<lock_pair_t> &pairs) const
{
    QList<lock_pair_t> extras;
    const auto owed = debts.constFind(idLocker);
    if (owed == debts.cend())
        return extras;
    // These items have no off pair but still need a step to settle their debt. resolveItem()
    // ignores the value of such a pair, and sorting gives a fixed order that the hash does not.
    QStringList ids = owed->keys();
    std::sort(ids.begin(), ids.end());
    for (const QString &id : std::as_const(ids))
        if (!pairFor(pairs, id))
            extras.append({id, QString()});
    return extras;
}

std::optional<lock_holds_t::resolution_t> lock_holds_t::resolve(const QString &idLocker, lock_side_t side,
                                                                const lock_pair_t &pair, qint64 now,
                                                                const value_source_t &valueOf)
{
    const auto item = items.find(pair.first);
    if (item == items.end())
        return std::nullopt;
    const resolution_t resolved = resolveItem(*item, idLocker, side, pair);
    if (resolved.kind == resolution_t::kind_t::send) {
        if (item->overridden || item->forced) {
            item->overridden = false;
            item->forced = false;
            changed(pair.first);
        }
        // A request that changes nothing brings no echo to wait for.
        if (resolved.value != valueOf(pair.first))
            item->requests.append({now, resolved.value});
        // The next re-send counts from the last request for the lock.
        if (item->settings.resend > 0 && effective(*item)) {
            const auto due = resendDue.find(pair.first);
            if (due != resendDue.end())
                resendOrder.erase({*due, pair.first});
            resendDue.insert(pair.first, now + item->settings.resend);
            resendOrder.insert({now + item->settings.resend, pair.first});
        }
        // The pace of restores counts from what went out, which a run's pause may have held back.
        if (item->settings.enforced && item->settings.yieldAfter <= 0 && item->streak > 0) {
            item->lastRestore = std::max(item->lastRestore, now);
            if (configured.restoreInterval > 0)
                lastAnyRestore = std::max(lastAnyRestore, now);
        }
    }
    return resolved;
}

bool lock_holds_t::echo(const QString &idItem, const QString &value, qint64 now, qint64 window)
{
    const auto item = items.find(idItem);
    if (item == items.end())
        return false;
    auto &requests = item->requests;
    // Drops everything before the first request still in the window, which relies on times that do
    // not go back. At now 10000 with window 2000, a request from 7999 goes and one from 8000
    // stays.
    const auto stale = std::find_if(requests.cbegin(), requests.cend(),
                                    [&](const std::pair<qint64, QString> &r) { return r.first >= now - window; });
    requests.erase(requests.cbegin(), stale);
    // The side is read only when a text differs: most echoes are the very text.
    std::optional<lock_side_t> side;
    const auto match = std::find_if(requests.cbegin(), requests.cend(), [&](const std::pair<qint64, QString> &r) {
        if (r.second == value)
            return true;
        if (!side)
            side = lock_runs_t::sideForValue(value);
        return *side != lock_side_t::none && lock_runs_t::sideForValue(r.second) == *side;
    });
    if (match == requests.cend())
        return false;
    // A request accounts for one write only: a second write of the same value needs a second
    // request to count as an echo.
    requests.erase(match);
    return true;
}

lock_holds_t::resolution_t lock_holds_t::resolveItem(item_t &item, const QString &idLocker, lock_side_t side,
                                                     const lock_pair_t &pair)
{
    using kind_t = resolution_t::kind_t;
    const holder_t *first = effective(item);
    const auto owed = debts.find(idLocker);
    if (owed != debts.end() && owed->contains(pair.first)) {
        const debt_t debt = owed->take(pair.first);
        if (owed->isEmpty())
            debts.erase(owed);
        if (first)
            return {kind_t::held, {}, first->idLocker};
        // Another sender's newer command, or a later end, took its place.
        if (!debt.end || item.endOwer != idLocker)
            return {kind_t::drop, {}, {}};
        item.endOwer.clear();
        const std::optional<QString> value = endValue(item, pair.first, debt);
        item.previous.clear();
        item.tracked.clear();
        item.overridden = false;
        item.gaveUp = false;
        item.restores.clear();
        changed(pair.first);
        if (!value)
            return {kind_t::drop, {}, {}};
        return {kind_t::send, *value, {}};
    }
    if (side == lock_side_t::on) {
        if (!first)
            return {kind_t::send, pair.second, {}};
        if (first->idLocker != idLocker)
            return {kind_t::held, {}, first->idLocker};
        // Sent as a plain lock is, whatever the store holds: it may be stale.
        return {kind_t::send, first->value, {}};
    }
    return first ? resolution_t{kind_t::held, {}, first->idLocker} : resolution_t{kind_t::send, pair.second, {}};
}

void lock_holds_t::rebuilt(const std::function<bool(const QString &)> &isLocker,
                           const std::function<const QList<lock_pair_t> *(const QString &)> &on,
                           const std::function<const QList<lock_pair_t> *(const QString &)> &off,
                           const QStringList &lockers, const value_source_t &valueOf, bool mapsChanged)
{
    const auto noteHeldLockers = [this] {
        for (const QString &id : std::as_const(heldLockers))
            records.append({3, QStringLiteral("Held item %1 is a locker: it is not held").arg(id)});
    };
    if (!mapsChanged && !settingsChanged && lockers.size() == lockerValues.size()
        && std::all_of(lockers.cbegin(), lockers.cend(), [&](const QString &id) {
               const auto known = lockerValues.constFind(id);
               return known != lockerValues.cend() && *known == valueOf(id);
           })) {
        noteHeldLockers();
        return;
    }
    settingsChanged = false;
    // The effective lock of each item before, to carry out every change of it.
    QHash<QString, holder_t> effectiveBefore;
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        if (const holder_t *first = effective(*it))
            effectiveBefore.insert(it.key(), *first);
    lockerValues.clear();
    for (const QString &id : lockers)
        lockerValues.insert(id, valueOf(id));
    heldLockers.clear();
    for (auto it = configured.held.cbegin(); it != configured.held.cend(); ++it) {
        if (isLocker(it.key())) {
            heldLockers.append(it.key());
            continue;
        }
        items[it.key()].settings = it.value();
    }
    std::sort(heldLockers.begin(), heldLockers.end());
    noteHeldLockers();
    items.removeIf([&](const QHash<QString, item_t>::iterator &it) {
        const bool gone = !configured.held.contains(it.key()) || isLocker(it.key());
        if (gone)
            changed(it.key());
        return gone;
    });
    heldBy.clear();
    if (items.isEmpty()) {
        debts.clear();
        return;
    }
    const auto carryOut = qScopeGuard([&] { followEffective(effectiveBefore, off); });

    // Active lockers per held item, in ascending locker id order.
    QHash<QString, QList<lock_pair_t>> wanted;
    QStringList sorted = lockers;
    std::sort(sorted.begin(), sorted.end());
    for (const QString &idLocker : std::as_const(sorted)) {
        const lock_side_t side = lockerSide(idLocker, valueOf(idLocker));
        noteSide(idLocker, side);
        if (side != lock_side_t::on)
            continue;
        const QList<lock_pair_t> *list = on(idLocker);
        if (!list)
            continue;
        for (const lock_pair_t &pair : *list) {
            if (!items.contains(pair.first))
                continue;
            // A locker's pairs come together: only the last entry can be its own.
            QList<lock_pair_t> &entries = wanted[pair.first];
            if (entries.isEmpty() || entries.constLast().first != idLocker)
                entries.append({idLocker, pair.second});
        }
    }
    for (auto item = items.begin(); item != items.end(); ++item) {
        const QList<lock_pair_t> active = wanted.value(item.key());
        // Looked up by locker: one item may have thousands.
        QHash<QString, QString> activeValues;
        activeValues.reserve(active.size());
        for (const lock_pair_t &pair : active)
            activeValues.insert(pair.first, pair.second);
        const qsizetype before = item->holders.size();
        item->holders.removeIf([&](const holder_t &h) { return !activeValues.contains(h.idLocker); });
        bool touched = item->holders.size() != before;
        QSet<QString> holding;
        holding.reserve(item->holders.size());
        for (holder_t &holder : item->holders) {
            const QString value = activeValues.value(holder.idLocker);
            const int priority = priorityOf(holder.idLocker);
            touched = touched || value != holder.value || priority != holder.priority;
            holder.value = value;
            holder.priority = priority;
            holding.insert(holder.idLocker);
        }
        sortHolders(item->holders);
        reindex(item->holders, item->places);
        for (const holder_t &holder : std::as_const(item->holders))
            heldBy[holder.idLocker].append(item.key());
        for (const lock_pair_t &pair : active)
            if (!holding.contains(pair.first))
                activate(*item, item.key(), pair.first, pair.second, priorityOf(pair.first), heldBy[pair.first],
                         valueOf);
        if (touched)
            changed(item.key());
    }
}

void lock_holds_t::followEffective(const QHash<QString, holder_t> &before,
                                   const std::function<const QList<lock_pair_t> *(const QString &)> &off)
{
    QStringList ids = items.keys();
    std::sort(ids.begin(), ids.end());
    for (const QString &id : std::as_const(ids)) {
        item_t &item = items[id];
        const holder_t *now = effective(item);
        const auto was = before.constFind(id);
        if (now) {
            if (was != before.cend() && was->idLocker == now->idLocker && was->value == now->value)
                continue;
            newLock(item);
            owedSends.append({now->idLocker, {id, now->value}});
            continue;
        }
        if (was == before.cend() || !item.endOwer.isEmpty())
            continue;
        // The last lock went without a change of its locker: its end runs from a run of its name.
        debt_t debt;
        debt.end = true;
        if (const QList<lock_pair_t> *list = off(was->idLocker)) {
            if (const lock_pair_t *pair = pairFor(*list, id)) {
                debt.hasOffPair = true;
                debt.offValue = pair->second;
            }
        }
        item.endOwer = was->idLocker;
        debts[was->idLocker].insert(id, debt);
        owedSends.append({was->idLocker, {id, QString()}});
    }
}

void lock_holds_t::markDrifted(const value_source_t &valueOf)
{
    for (auto item = items.begin(); item != items.end(); ++item) {
        const holder_t *first = effective(*item);
        // Marks items whose value differs from their lock without a write having been seen here.
        // Nothing is sent, but the mark makes the effective locker's next step send its value.
        if (!first || item->overridden || first->value == valueOf(item.key()))
            continue;
        item->overridden = true;
        changed(item.key());
    }
}

lock_holds_t::foreign_t lock_holds_t::foreignWrite(const QString &idItem, const QString &value, qint64 now,
                                                   const pending_test_t &pending)
{
    foreign_t result;
    const auto item = items.find(idItem);
    if (item == items.end())
        return result;
    const holder_t *first = effective(*item);
    if (!first) {
        // The newer command stands: the end still owed for the item is dropped.
        if (!item->endOwer.isEmpty()) {
            item->endOwer.clear();
            item->previous.clear();
            item->tracked = value;
            changed(idItem);
        }
        return result;
    }
    result.held = true;
    result.holder = first->idLocker;
    result.value = first->value;
    if (item->tracked != value) {
        item->tracked = value;
        changed(idItem);
    }
    if (value == first->value)
        return result;
    if (item->settings.enforced && item->settings.yieldAfter <= 0)
        return strictWrite(*item, idItem, value, now, pending, result);
    if (!item->settings.enforced || item->gaveUp) {
        if (!item->overridden) {
            item->overridden = true;
            changed(idItem);
        }
        return result;
    }
    if (pending(first->idLocker, {idItem, first->value}))
        return result;
    item->restores.removeIf([now](qint64 at) { return at <= now - kRestoreWindow; });
    if (item->restores.size() >= item->settings.yieldAfter) {
        item->gaveUp = true;
        item->overridden = true;
        result.gaveUp = true;
        result.yieldAfter = item->settings.yieldAfter;
        changed(idItem);
        return result;
    }
    item->restores.append(now);
    result.restore = true;
    return result;
}

lock_holds_t::foreign_t &lock_holds_t::strictWrite(item_t &item, const QString &idItem, const QString &value,
                                                   qint64 now, const pending_test_t &pending, foreign_t &result)
{
    result.strict = true;
    const holder_t *first = effective(item);
    // Counted, not each logged: a sender writing every millisecond would fill the log. The first write of a
    // quiet item is recorded at once, the others at the end of each window (see writeCountRecords()).
    writeCountRecords(now);
    const auto open = counts.find(idItem);
    if (open == counts.end()) {
        records.append({2,
                        QStringLiteral("Held item %1 set by another sender 1 times in 0 ms, last to %2: %3 "
                                       "restores %4")
                            .arg(idItem, value, first->idLocker, first->value)});
        counts.insert(idItem, count_t{now, 0, {}, {}, {}});
        countOrder.insert({now + kRestoreWindow, idItem});
    } else {
        ++open->writes;
        open->value = value;
        open->holder = first->idLocker;
        open->lock = first->value;
    }
    if (pacedDue.contains(idItem) || pending(first->idLocker, {idItem, first->value}))
        return result;
    if (item.streak > 0 && now - item.lastRestore >= kRestoreWindow)
        item.streak = 0;
    qint64 due = item.streak < kStrictBurst ? now : std::max(now, item.lastRestore + kStrictPace);
    if (configured.restoreInterval > 0 && anyRestore)
        due = std::max(due, lastAnyRestore + configured.restoreInterval);
    // The slot is taken now, so that the pace holds for what comes meanwhile.
    item.lastRestore = due;
    ++item.streak;
    lastAnyRestore = due;
    anyRestore = true;
    if (due <= now) {
        result.restore = true;
        return result;
    }
    pacedDue.insert(idItem, due);
    pacedOrder.insert({due, idItem});
    return result;
}

std::optional<qint64> lock_holds_t::nextCountRecord() const
{
    if (countOrder.empty())
        return std::nullopt;
    return countOrder.begin()->first;
}

void lock_holds_t::writeCountRecords(qint64 now)
{
    while (!countOrder.empty() && countOrder.begin()->first <= now) {
        // Taken out first: the window's entry holds the id that closing it erases, and an entry whose count
        // is gone must not stay due for ever.
        const QString idItem = countOrder.begin()->second;
        countOrder.erase(countOrder.begin());
        closeCountWindow(idItem);
    }
}

void lock_holds_t::closeCountWindow(const QString &idItem)
{
    const auto count = counts.find(idItem);
    if (count == counts.end())
        return;
    const qint64 end = count->start + kRestoreWindow;
    countOrder.erase({end, idItem});
    if (count->writes == 0) {
        counts.erase(count);
        return;
    }
    records.append({2,
                    QStringLiteral("Held item %1 set by another sender %2 times in %3 ms, last to %4: %5 "
                                   "restores %6")
                        .arg(idItem)
                        .arg(count->writes)
                        .arg(kRestoreWindow)
                        .arg(count->value, count->holder, count->lock)});
    *count = count_t{end, 0, {}, {}, {}};
    countOrder.insert({end + kRestoreWindow, idItem});
}

std::optional<std::pair<QString, qint64>> lock_holds_t::nextResend() const
{
    if (resendOrder.empty())
        return std::nullopt;
    return std::make_pair(resendOrder.begin()->second, resendOrder.begin()->first);
}

std::optional<std::pair<QString, QString>> lock_holds_t::takeResend(const QString &idItem)
{
    const auto found = resendDue.find(idItem);
    if (found == resendDue.end())
        return std::nullopt;
    resendOrder.erase({*found, idItem});
    resendDue.erase(found);
    const auto item = items.find(idItem);
    if (item == items.end())
        return std::nullopt;
    const holder_t *first = effective(*item);
    if (!first)
        return std::nullopt;
    // Sent whatever the item's value: the actuator may have missed the last one.
    item->forced = true;
    return std::make_pair(first->idLocker, first->value);
}

std::optional<std::pair<QString, qint64>> lock_holds_t::nextPacedRestore() const
{
    if (pacedOrder.empty())
        return std::nullopt;
    return std::make_pair(pacedOrder.begin()->second, pacedOrder.begin()->first);
}

std::optional<std::pair<QString, QString>> lock_holds_t::takePacedRestore(const QString &idItem, qint64 now)
{
    Q_UNUSED(now);
    const auto found = pacedDue.find(idItem);
    if (found == pacedDue.end())
        return std::nullopt;
    pacedOrder.erase({*found, idItem});
    pacedDue.erase(found);
    const auto item = items.constFind(idItem);
    if (item == items.cend() || !item->settings.enforced)
        return std::nullopt;
    const holder_t *first = effective(*item);
    if (!first)
        return std::nullopt;
    return std::make_pair(first->idLocker, first->value);
}

QList<std::pair<QString, QList<lock_holds_t::lock_pair_t>>> lock_holds_t::reapply()
{
    QList<std::pair<QString, QList<lock_pair_t>>> result;
    QStringList ids = items.keys();
    std::sort(ids.begin(), ids.end());
    for (const QString &id : std::as_const(ids)) {
        item_t &item = items[id];
        const holder_t *first = effective(item);
        if (!first)
            continue;
        // forced makes resolveItem() send even if the item already shows the value. Items are
        // grouped by effective locker: with a and c under L2 and b under L1, the result is L2 with
        // a, c, then L1 with b.
        item.forced = true;
        item.gaveUp = false;
        const auto run =
            std::find_if(result.begin(), result.end(),
                         [&](const std::pair<QString, QList<lock_pair_t>> &r) { return r.first == first->idLocker; });
        if (run == result.end())
            result.append({first->idLocker, {{id, first->value}}});
        else
            run->second.append({id, first->value});
    }
    return result;
}

lock_holds_t::state_t lock_holds_t::state(const QString &idItem) const
{
    state_t result;
    result.idItem = idItem;
    const auto item = items.constFind(idItem);
    if (item == items.cend())
        return result;
    result.holders = item->holders;
    for (holder_t &holder : result.holders)
        holder.releaseAt = releases.value(holder.idLocker, kNoRelease);
    result.overridden = item->overridden;
    result.previous = item->previous;
    result.tracked = item->tracked;
    return result;
}

QStringList lock_holds_t::heldItems() const
{
    QStringList ids = items.keys();
    std::sort(ids.begin(), ids.end());
    return ids;
}

QStringList lock_holds_t::takeChanged()
{
    // The set and the list must be emptied together, or an item left in the set would not be
    // listed again.
    changedSet.clear();
    return std::exchange(changedItems, {});
}

QList<lock_holds_t::record_t> lock_holds_t::takeRecords() { return std::exchange(records, {}); }

int lock_holds_t::priorityOf(const QString &idLocker) const
{
    return configured.priorities.value(idLocker, kDefaultPriority);
}

const lock_holds_t::holder_t *lock_holds_t::effective(const item_t &item)
{
    // Relies on the list being sorted. The pointer is valid only until holders is changed.
    return item.holders.isEmpty() ? nullptr : &item.holders.first();
}

void lock_holds_t::activate(item_t &item, const QString &idItem, const QString &idLocker, const QString &value,
                            int priority, QStringList &held, const value_source_t &valueOf)
{
    const auto holder = findHolder(item.holders, item.places, idLocker);
    if (holder != item.holders.end()) {
        // A change that stays on the on side keeps its activation.
        if (holder->value != value) {
            holder->value = value;
            changed(idItem);
        }
        return;
    }
    if (item.holders.isEmpty()) {
        // An end still owed means the item still shows the lock, not what came before it.
        if (item.endOwer.isEmpty()) {
            item.previous = valueOf(idItem);
            item.tracked.clear();
            item.restores.clear();
            item.gaveUp = false;
        }
        item.endOwer.clear();
    }
    // The latest activation goes before every holder of its priority or a lower one.
    const auto at = std::partition_point(item.holders.cbegin(), item.holders.cend(),
                                         [priority](const holder_t &h) { return h.priority > priority; });
    if (at == item.holders.cbegin())
        newLock(item);
    item.holders.insert(at, {idLocker, value, priority, ++activations});
    if (item.holders.size() > kIndexFrom) {
        if (item.places.isEmpty())
            reindex(item.holders, item.places);
        else
            item.places.insert(idLocker, {priority, activations});
    }
    held.append(idItem);
    changed(idItem);
}

std::optional<QString> lock_holds_t::endValue(item_t &item, const QString &idItem, const debt_t &debt)
{
    const auto offMap = [&]() -> std::optional<QString> {
        if (debt.hasOffPair)
            return debt.offValue;
        return std::nullopt;
    };
    // An empty previous counts as unknown. The fallback is recorded, and without an off pair it
    // still gives no value, so nothing is sent.
    const auto unknown = [&] {
        records.append({3,
                        QStringLiteral("Held item %1: its value before the lock is unknown, its off-map value is "
                                       "taken")
                            .arg(idItem)});
        return offMap();
    };
    switch (item.settings.end) {
    case end_t::off_map:
        return offMap();
    case end_t::none:
        return std::nullopt;
    case end_t::previous:
        return item.previous.isEmpty() ? unknown() : std::optional<QString>(item.previous);
    case end_t::tracked:
        // If the item was "0" before the lock and another sender wrote "7" during it, it ends at
        // "7"; without such a write it ends at "0".
        if (!item.tracked.isEmpty())
            return item.tracked;
        return item.previous.isEmpty() ? unknown() : std::optional<QString>(item.previous);
    case end_t::value:
        return item.settings.value;
    }
    return std::nullopt;
}

void lock_holds_t::changed(const QString &idItem)
{
    // The set keeps out duplicates and the list keeps the order of first change. Without
    // keepChanges nothing is collected.
    if (!keepChanges || changedSet.contains(idItem))
        return;
    changedSet.insert(idItem);
    changedItems.append(idItem);
}

} // namespace lock_engine
