#include "lock_runs_t.h"

#include <algorithm>

namespace lock_engine {

struct lock_runs_t::run_t
{
    run_info_t info;
    // Tells a run that ended from a later one of the same locker.
    quint64 serial = 0;
    run_t *waiter = nullptr;
    // The runs it started and waits for; it is due again once none is left.
    QList<run_t *> chained;
    bool queued = false;
    // In dueNow rather than queue: its time has come, it waits for its turn.
    bool due = false;
    queue_key_t key;
    ready_key_t readyKey;
    // The first locker of its chain changed soon after a request for it that the change did not match.
    bool suspect = false;
    // info.sent as a set: a rebuild under a long run passes over what it sent in one look each.
    QSet<lock_pair_t> sentSet;
    // Pairs put first by a cyclic re-send and not yet sent; any other placing of a pair unmarks it.
    QSet<lock_pair_t> resends;
};

struct lock_runs_t::sent_t
{
    QString idLocker;
    quint64 serial = 0;
    QString value;
    QStringList chain;
    qint64 at = 0;
    bool matched = false;
    bool suspect = false;
};

namespace {

// Text that is no decimal integer has no side; "0" and "-3" are off, "1" and "7" are on.
lock_side_t sideOf(const QString &value)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (!ok)
        return lock_side_t::none;
    return number < 1 ? lock_side_t::off : lock_side_t::on;
}

} // namespace

// The default source answers with an empty string, so values can be called before
// setValueSource().
lock_runs_t::lock_runs_t() : values([](const QString &) { return QString(); }) { }

lock_runs_t::~lock_runs_t() = default;

lock_side_t lock_runs_t::sideForValue(const QString &value) { return sideOf(value); }

lock_runs_t::reading_t lock_runs_t::read(const QString &idLocker, const QString &value, bool outside, qint64 now)
{
    reading_t reading;
    bool number = true;
    reading.side = holdState.readingSide(idLocker, value, &number);
    const bool threshold = holdState.hasThreshold(idLocker);
    if (threshold && !number) {
        reading.notANumber = true;
        return reading;
    }
    const std::optional<lock_side_t> known = holdState.knownSide(idLocker);
    if (const qint64 delay = holdState.releaseDelay(idLocker); delay > 0) {
        if (holdState.releaseDue(idLocker)) {
            if (reading.side == lock_side_t::on) {
                holdState.cancelRelease(idLocker);
                reading.cancelRelease = true;
                reading.sameSide = !outside;
                return reading;
            }
            if (reading.side == lock_side_t::off) {
                // Still on until the delay runs out: an apply sends the on side's lock.
                reading.side = lock_side_t::on;
                reading.sameSide = !outside;
                return reading;
            }
        } else if (known == lock_side_t::on && reading.side == lock_side_t::off) {
            reading.delayRelease = true;
            reading.releaseAt = now + delay;
            holdState.startRelease(idLocker, reading.releaseAt);
            return reading;
        }
    }
    // A measured value moves within its side all the time: only a new side, or a host's explicit apply, acts.
    reading.sameSide = threshold && !outside && known == reading.side;
    return reading;
}

std::optional<qint64> lock_runs_t::nextResendDue() const
{
    const auto resend = holdState.nextResend();
    if (!resend)
        return std::nullopt;
    return resend->second;
}

std::optional<qint64> lock_runs_t::nextReleaseDue() const
{
    const auto release = holdState.nextRelease();
    const auto paced = holdState.nextPacedRestore();
    if (release && paced)
        return std::min(release->second, paced->second);
    if (release)
        return release->second;
    if (paced)
        return paced->second;
    return std::nullopt;
}

lock_runs_t::change_t lock_runs_t::change(const QString &idLocker, const QString &value, lock_side_t side,
                                          const QList<lock_pair_t> &pairs, qint64 now, bool outside, bool send)
{
    change_t result;
    const sent_t *cause = outside ? nullptr : matchCause(idLocker, value, side, now);
    result.caused = cause != nullptr;
    // Noted after the match: a request's value is read from the side before.
    holdState.noteSide(idLocker, side);
    const auto found = runs.find(idLocker);
    run_t *current = found == runs.end() ? nullptr : found->second.get();
    QStringList chain = cause ? cause->chain : QStringList();
    chain.append(idLocker);
    result.chain = chain;
    bool suspect = false;
    if (cause) {
        suspect = cause->suspect;
        const auto stopped = stoppedAsCycle.find(idLocker);
        if (stopped != stoppedAsCycle.end() && stopped->lastCounted < now - kCauseWindow)
            stoppedAsCycle.erase(stopped);
        // Only a chain that a rewriting host may have closed can be a cycle that the chains miss.
        if (suspect && countCausedRestart(idLocker, now)) {
            const auto already = stoppedAsCycle.find(idLocker);
            if (already == stoppedAsCycle.end()) {
                stoppedAsCycle.insert(idLocker, {chain, now});
                result.tooManyRestarts = true;
            } else {
                already->lastCounted = now;
            }
        }
    } else {
        // Sent to the locker lately, and not what it became: a host may have rewritten it.
        suspect = !outside && sentTo.contains(idLocker);
        causedRestarts.remove(idLocker);
        stoppedAsCycle.removeIf([&idLocker](const QHash<QString, stop_t>::iterator &it) {
            return it.key() == idLocker || it->chain.contains(idLocker);
        });
    }
    const bool stopped = stoppedAsCycle.contains(idLocker);

    // The hold stacks follow the locker's value, also when its run stops.
    const QList<lock_pair_t> extras =
        holdState.lockerChanged(idLocker, side, pairs, [this](const QString &id) { return valueOf(id); });
    QList<lock_pair_t> list;
    if (stopped) {
        // A held item's lock still goes out: the stacks must stay what the bus shows.
        for (const lock_pair_t &pair : pairs)
            if (holdState.isHeld(pair.first))
                list.append(pair);
        list += extras;
    } else {
        list = extras.isEmpty() ? pairs : pairs + extras;
    }
    const auto owedSends = [&] {
        if (send)
            insertOwed(now);
        else
            holdState.dropOwedSends();
    };
    if (list.isEmpty()) {
        // The running list ends; the run still keeps its pause after its last request.
        if (current) {
            current->info.value = value;
            current->info.side = side;
            current->info.pairs.clear();
            current->info.position = 0;
            current->resends.clear();
        }
        owedSends();
        return result;
    }

    run_t &run = current ? *current : runOf(idLocker, now);
    run_info_t &info = run.info;
    info.value = value;
    info.side = side;
    info.pairs = list;
    info.position = 0;
    info.sent.clear();
    run.sentSet.clear();
    run.resends.clear();
    info.skipSent = false;
    run.suspect = suspect;

    run_t *requester = nullptr;
    if (cause && !stopped) {
        const auto by = runs.find(cause->idLocker);
        if (by != runs.end() && by->second->serial == cause->serial && by->second.get() != &run)
            requester = by->second.get();
    }
    info.chain = chain;
    if (run.waiter != requester) {
        release(run, now);
        if (requester)
            waitFor(run, requester);
    }
    longestChain = std::max(longestChain, int(info.chain.size()));

    const qint64 due = info.lastRequest == kNever ? now : std::max(now, info.lastRequest + kPause);
    if (run.chained.isEmpty())
        schedule(run, due);
    else
        info.due = due;
    owedSends();
    return result;
}

std::optional<lock_runs_t::step_t> lock_runs_t::next(qint64 now, const item_test_t &exists, const item_test_t &isLocker,
                                                     const item_test_t &ready)
{
    forget(now);
    // Paced restores whose time has come go next in their holder's run, as an immediate one does.
    while (const auto paced = holdState.nextPacedRestore()) {
        if (paced->second > now)
            break;
        if (const auto restore = holdState.takePacedRestore(paced->first, now))
            insertFirst(restore->first, {{paced->first, restore->second}}, now);
    }
    if (const auto release = holdState.nextRelease(); release && release->second <= now) {
        holdState.takeRelease(release->first);
        step_t step;
        step.kind = step_t::kind_t::release;
        step.at = now;
        step.idLocker = release->first;
        return step;
    }
    // Runs whose time has come take turns by their locker's priority: a protective lock does not wait behind a
    // burst of lower ones. On a clock that stands while they run, these are the runs due at this very moment.
    while (!queue.empty() && queue.begin()->first.first <= now) {
        run_t &run = *queue.begin()->second;
        queue.erase(queue.begin());
        run.due = true;
        run.readyKey = {-holdState.priorityOf(run.info.idLocker), run.key.first, run.key.second};
        dueNow.emplace(run.readyKey, &run);
    }
    while (!dueNow.empty()) {
        run_t &run = *dueNow.begin()->second;
        run_info_t &info = run.info;
        if (ready && !ready(info.idLocker))
            return std::nullopt;
        step_t step;
        step.at = now;
        step.idLocker = info.idLocker;
        step.depth = int(std::max<qsizetype>(info.chain.size(), 1) - 1);
        while (info.position < info.pairs.size()) {
            const lock_pair_t &pair = info.pairs.at(info.position++);
            if (info.skipSent && run.sentSet.contains(pair))
                continue;
            step.idItem = pair.first;
            step.value = pair.second;
            step.resend = run.resends.remove(pair);
            // Neither costs a pause: the run stays due and goes on at the next call.
            if (!exists(pair.first)) {
                step.kind = step_t::kind_t::missing;
                return step;
            }
            const qsizetype ring = info.chain.indexOf(pair.first);
            if (ring >= 0) {
                step.kind = step_t::kind_t::cycle;
                step.chain = info.chain.mid(ring);
                step.chain.append(pair.first);
                return step;
            }
            using resolved_t = lock_holds_t::resolution_t::kind_t;
            const std::optional<lock_holds_t::resolution_t> resolved =
                holdState.isEmpty() ? std::nullopt : holdState.resolve(info.idLocker, info.side, pair, now, values);
            if (resolved && resolved->kind == resolved_t::drop)
                continue;
            if (resolved && resolved->kind == resolved_t::held) {
                step.kind = step_t::kind_t::held;
                step.holder = resolved->holder;
                return step;
            }
            if (resolved)
                step.value = resolved->value;
            step.kind = step_t::kind_t::request;
            step.chain = info.chain;
            info.lastRequest = now;
            info.sent.append(pair);
            if (info.skipSent)
                run.sentSet.insert(pair);
            // A held item keeps its own requests to tell their echoes from other senders; a
            // request that changes nothing causes nothing.
            if (!resolved && isLocker(pair.first) && values(pair.first) != step.value)
                record(run, pair, now);
            schedule(run, now + kPause);
            return step;
        }
        if (info.lastRequest != kNever && info.lastRequest + kPause > now) {
            schedule(run, info.lastRequest + kPause);
            continue;
        }
        step.kind = step_t::kind_t::ended;
        end(run, now);
        return step;
    }
    // A re-send is due after every other step due now, whatever the priority.
    if (const auto resend = holdState.nextResend(); resend && resend->second <= now) {
        if (const auto effective = holdState.takeResend(resend->first))
            insertFirst(effective->first, {{resend->first, effective->second}}, now, true);
        return next(now, exists, isLocker, ready);
    }
    return std::nullopt;
}

// Moves the last request forward to at, so that the pause counts from there. A run that has sent
// nothing, or an at that is not later, changes nothing.
void lock_runs_t::sentAt(const QString &idLocker, qint64 at)
{
    const auto found = runs.find(idLocker);
    if (found == runs.end())
        return;
    run_t &run = *found->second;
    if (run.info.lastRequest == kNever || run.info.lastRequest >= at)
        return;
    run.info.lastRequest = at;
    if (run.queued && run.info.due < at + kPause)
        schedule(run, at + kPause);
    else if (!run.queued && run.chained.isEmpty())
        run.info.due = std::max(run.info.due, at + kPause);
}

const QString *lock_runs_t::nextLocker() const
{
    if (!dueNow.empty())
        return &dueNow.begin()->second->info.idLocker;
    if (queue.empty())
        return nullptr;
    return &queue.begin()->second->info.idLocker;
}

std::optional<qint64> lock_runs_t::nextDue() const
{
    if (!dueNow.empty())
        return dueNow.begin()->second->info.due;
    if (queue.empty())
        return std::nullopt;
    return queue.begin()->first.first;
}

// The extra 1 is needed because forget() keeps a request exactly kCauseWindow old: one sent at t
// goes at t + kCauseWindow + 1.
std::optional<qint64> lock_runs_t::nextExpiry() const
{
    if (sentOrder.empty())
        return std::nullopt;
    return sentOrder.front().first + kCauseWindow + 1;
}

void lock_runs_t::rebuilt(const lock_map_t &on, const lock_map_t &off, qint64 now, const value_source_t &valueOf,
                          bool mapsChanged, bool send)
{
    QList<run_t *> gone;
    for (const auto &[id, run] : runs) {
        const auto inOn = on.constFind(id);
        const auto inOff = off.constFind(id);
        if (inOn == on.cend() && inOff == off.cend()) {
            gone.append(run.get());
            continue;
        }
        run_info_t &info = run->info;
        // A reload may have replaced the locker's value without a change of its own.
        const QString value = valueOf(id);
        if (value != info.value) {
            info.value = value;
            info.side = holdState.lockerSide(id, value);
            holdState.noteSide(id, info.side);
        }
        QList<lock_pair_t> list;
        if (info.side == lock_side_t::on && inOn != on.cend())
            list = inOn.value();
        else if (info.side == lock_side_t::off && inOff != off.cend())
            list = inOff.value();
        list += holdState.owedExtras(id, list);
        if (list == info.pairs)
            continue;
        info.pairs = list;
        info.position = 0;
        run->resends.clear();
        if (!info.skipSent)
            run->sentSet = QSet<lock_pair_t>(info.sent.cbegin(), info.sent.cend());
        info.skipSent = true;
    }
    for (run_t *run : std::as_const(gone))
        end(*run, now);
    recompute(on, off, mapsChanged);
    if (send)
        insertOwed(now);
    else
        holdState.dropOwedSends();
}

void lock_runs_t::clear()
{
    queue.clear();
    dueNow.clear();
    runs.clear();
    sentTo.clear();
    sentOrder.clear();
    causedRestarts.clear();
    stoppedAsCycle.clear();
    holdState.dropOwed();
    holdState.dropReleases();
    foreignSeen.clear();
    lastRequests.clear();
    holdState.dropOwed();
}

void lock_runs_t::setValueSource(value_source_t source)
{
    // An empty function is ignored, so values stays callable.
    if (source)
        values = std::move(source);
}

void lock_runs_t::configureHolds(const lock_holds_t::settings_t &settings, const lock_map_t &on, const lock_map_t &off,
                                 qint64 now, bool send)
{
    holdState.configure(settings);
    recompute(on, off, true);
    if (send)
        insertOwed(now);
    else
        holdState.dropOwedSends();
}

void lock_runs_t::insertOwed(qint64 now)
{
    const QList<std::pair<QString, lock_pair_t>> owed = holdState.takeOwed();
    // One insertion per run, in the order owed.
    QStringList lockers;
    QHash<QString, QList<lock_pair_t>> byLocker;
    for (const auto &[idLocker, pair] : owed) {
        if (!byLocker.contains(idLocker))
            lockers.append(idLocker);
        byLocker[idLocker].append(pair);
    }
    for (const QString &idLocker : std::as_const(lockers))
        insertFirst(idLocker, byLocker.value(idLocker), now);
}

void lock_runs_t::recomputeHolds(const lock_map_t &on, const lock_map_t &off, bool markDrifted, bool mapsChanged)
{
    recompute(on, off, mapsChanged);
    holdState.dropOwedSends();
    if (markDrifted)
        holdState.markDrifted([this](const QString &id) { return valueOf(id); });
}

void lock_runs_t::recompute(const lock_map_t &on, const lock_map_t &off, bool mapsChanged)
{
    const value_source_t current = [this](const QString &id) { return valueOf(id); };
    // A measured locker's side is read from its value at start and after each rebuild, from the side known.
    const auto noteSides = [&](const QStringList &ids) {
        for (const QString &id : ids)
            if (on.contains(id) || off.contains(id))
                holdState.noteSide(id, holdState.lockerSide(id, current(id)));
    };
    noteSides(holdState.settings().thresholds.keys());
    noteSides(holdState.settings().releaseDelays.keys());
    if (!holdState.isConfigured())
        return;
    const auto listOf = [](const lock_map_t &map) {
        return [&map](const QString &id) -> const QList<lock_pair_t> * {
            const auto found = map.constFind(id);
            return found == map.cend() ? nullptr : &found.value();
        };
    };
    holdState.rebuilt([&](const QString &id) { return on.contains(id) || off.contains(id); }, listOf(on), listOf(off),
                      on.keys(), current, mapsChanged);
}

lock_holds_t::foreign_t lock_runs_t::heldWritten(const QString &idItem, const QString &value, qint64 now, bool fromHost)
{
    // The host's word and the store's report of the same write count once.
    const auto seen = foreignSeen.find(idItem);
    if (seen != foreignSeen.end()) {
        seen->removeIf([now](const foreign_seen_t &s) { return s.at < now - kCauseWindow; });
        const auto same = std::find_if(seen->begin(), seen->end(), [&](const foreign_seen_t &s) {
            return s.value == value && s.fromHost != fromHost;
        });
        const bool counted = same != seen->end();
        if (counted)
            seen->erase(same);
        if (seen->isEmpty())
            foreignSeen.erase(seen);
        if (counted)
            return {};
    }
    if (!fromHost && holdState.echo(idItem, value, now, kCauseWindow))
        return {};
    foreignSeen[idItem].append({value, now, fromHost});
    const lock_holds_t::foreign_t foreign =
        holdState.foreignWrite(idItem, value, now, [this](const QString &idLocker, const lock_pair_t &pair) {
            const auto found = runs.find(idLocker);
            if (found == runs.end())
                return false;
            const run_info_t &info = found->second->info;
            return std::find(info.pairs.cbegin() + info.position, info.pairs.cend(), pair) != info.pairs.cend();
        });
    if (foreign.restore)
        insertFirst(foreign.holder, {{idItem, foreign.value}}, now);
    return foreign;
}

void lock_runs_t::reapply(qint64 now)
{
    const auto runsToStart = holdState.reapply();
    for (const auto &[idLocker, pairs] : runsToStart)
        insertFirst(idLocker, pairs, now);
}

bool lock_runs_t::isEmpty() const { return runs.empty() && !holdState.nextRelease() && !holdState.nextPacedRestore(); }

int lock_runs_t::peakChain() const { return longestChain; }

QList<lock_runs_t::run_info_t> lock_runs_t::snapshot(qint64 now) const
{
    QList<run_info_t> result;
    result.reserve(qsizetype(runs.size()));
    const auto add = [&](const run_t &run) {
        run_info_t info = run.info;
        info.due = std::max<qint64>(0, info.due - now);
        if (info.lastRequest != kNever)
            info.lastRequest -= now;
        info.waiter = run.waiter ? run.waiter->info.idLocker : QString();
        result.append(info);
    };
    for (const auto &[key, run] : dueNow)
        add(*run);
    for (const auto &[key, run] : queue)
        add(*run);
    for (const auto &[id, run] : runs)
        if (!run->queued)
            add(*run);
    return result;
}

void lock_runs_t::restore(const QList<run_info_t> &snapshot, qint64 now)
{
    clear();
    for (const run_info_t &info : snapshot) {
        run_t &run = runOf(info.idLocker, now);
        run.info = info;
        if (info.skipSent)
            run.sentSet = QSet<lock_pair_t>(info.sent.cbegin(), info.sent.cend());
        run.info.due = info.due + now;
        if (info.lastRequest != kNever)
            run.info.lastRequest = info.lastRequest + now;
        longestChain = std::max(longestChain, int(info.chain.size()));
    }
    for (const run_info_t &info : snapshot) {
        if (info.waiter.isEmpty())
            continue;
        const auto waiter = runs.find(info.waiter);
        if (waiter != runs.end() && info.waiter != info.idLocker)
            waitFor(*runs.at(info.idLocker), waiter->second.get());
    }
    for (const run_info_t &info : snapshot) {
        run_t &run = *runs.at(info.idLocker);
        if (run.chained.isEmpty())
            schedule(run, run.info.due);
    }
}

const lock_runs_t::sent_t *lock_runs_t::matchCause(const QString &idLocker, const QString &value, lock_side_t side,
                                                   qint64 now)
{
    forget(now);
    const auto found = sentTo.find(idLocker);
    if (found == sentTo.end())
        return nullptr;
    for (sent_t &sent : *found) {
        if (sent.matched)
            continue;
        bool number = true;
        if (sent.value == value
            || (side != lock_side_t::none && holdState.lockerSide(idLocker, sent.value, &number) == side && number)) {
            sent.matched = true;
            return &sent;
        }
    }
    return nullptr;
}

// Counts this restart along with those in the last kCauseWindow, and is true from the first one
// beyond kRestartLimit.
bool lock_runs_t::countCausedRestart(const QString &idLocker, qint64 now)
{
    QList<qint64> &times = causedRestarts[idLocker];
    while (!times.isEmpty() && times.first() < now - kCauseWindow)
        times.removeFirst();
    times.append(now);
    return times.size() > kRestartLimit;
}

// A new run is not queued yet; the caller has to schedule it or it never gets a turn.
lock_runs_t::run_t &lock_runs_t::runOf(const QString &idLocker, qint64 now)
{
    std::unique_ptr<run_t> &slot = runs[idLocker];
    if (!slot) {
        slot = std::make_unique<run_t>();
        slot->serial = ++order;
        slot->info.idLocker = idLocker;
        slot->info.due = now;
    }
    return *slot;
}

// The old entry goes first, as a run may be queued once only. The growing order number makes keys
// unique and serves runs with equal due times in the order they were scheduled.
void lock_runs_t::schedule(run_t &run, qint64 due)
{
    unschedule(run);
    run.info.due = due;
    run.key = {due, ++order};
    queue.emplace(run.key, &run);
    run.queued = true;
}

void lock_runs_t::unschedule(run_t &run)
{
    if (!run.queued)
        return;
    if (run.due)
        dueNow.erase(run.readyKey);
    else
        queue.erase(run.key);
    run.queued = false;
    run.due = false;
}

// The chained run must have no waiter at this point, or the former one would keep it in its list.
void lock_runs_t::waitFor(run_t &chained, run_t *waiter)
{
    chained.waiter = waiter;
    waiter->chained.append(&chained);
    unschedule(*waiter);
}

void lock_runs_t::release(run_t &chained, qint64 now)
{
    run_t *waiter = chained.waiter;
    if (!waiter)
        return;
    chained.waiter = nullptr;
    waiter->chained.removeOne(&chained);
    if (!waiter->chained.isEmpty())
        return;
    // Never in the past: the chained run may have ended long after its last request.
    qint64 due = std::max(waiter->info.due, now);
    if (chained.info.lastRequest != kNever)
        due = std::max(due, chained.info.lastRequest + kPause);
    schedule(*waiter, due);
}

// Pairs that must not wait for a run's list (restores, hand-overs, ends): a
// running run sends them next, at its own pace, and drops the same pairs
// further on; a run that waits for a chained one sends them when it goes on.
// Without a run they make one of their own, with a chain of its locker alone.
void lock_runs_t::insertFirst(const QString &idLocker, const QList<lock_pair_t> &pairs, qint64 now, bool resend)
{
    const auto found = runs.find(idLocker);
    if (found != runs.end()) {
        for (const lock_pair_t &pair : pairs) {
            if (resend)
                found->second->resends.insert(pair);
            else
                found->second->resends.remove(pair);
        }
        run_info_t &info = found->second->info;
        for (qsizetype i = info.pairs.size() - 1; i >= info.position; --i)
            if (pairs.contains(info.pairs.at(i)))
                info.pairs.removeAt(i);
        for (qsizetype i = 0; i < pairs.size(); ++i) {
            info.pairs.insert(info.position + i, pairs.at(i));
            if (info.sent.removeAll(pairs.at(i)) > 0)
                found->second->sentSet.remove(pairs.at(i));
        }
        return;
    }
    run_t &run = runOf(idLocker, now);
    run_info_t &info = run.info;
    info.value = valueOf(idLocker);
    info.side = lock_side_t::on;
    info.pairs = pairs;
    info.chain = QStringList{idLocker};
    if (resend)
        run.resends = QSet<lock_pair_t>(pairs.cbegin(), pairs.cend());
    const qint64 last = lastRequests.value(idLocker, kNever);
    schedule(run, last == kNever ? now : std::max(now, last + kPause));
}

QString lock_runs_t::valueOf(const QString &id) const { return values(id); }

void lock_runs_t::end(run_t &run, qint64 now)
{
    if (run.info.lastRequest != kNever)
        lastRequests.insert(run.info.idLocker, run.info.lastRequest);
    release(run, now);
    // These runs carry on alone; without this they would point to a destroyed run.
    for (run_t *chained : std::as_const(run.chained))
        chained->waiter = nullptr;
    unschedule(run);
    // Has to come last, since it destroys run.
    runs.erase(run.info.idLocker);
}

void lock_runs_t::record(const run_t &run, const lock_pair_t &pair, qint64 now)
{
    forget(now);
    sentTo[pair.first].append({run.info.idLocker, run.serial, pair.second, run.info.chain, now, false, run.suspect});
    sentOrder.emplace_back(now, pair.first);
}

void lock_runs_t::forget(qint64 now)
{
    while (!sentOrder.empty() && sentOrder.front().first < now - kCauseWindow) {
        const auto found = sentTo.find(sentOrder.front().second);
        if (found != sentTo.end()) {
            // The first entry is the right one: with x sent at 10, y at 20 and x at 30, the oldest
            // in sentOrder is also the first in the list of x.
            found->removeFirst();
            if (found->isEmpty())
                sentTo.erase(found);
        }
        sentOrder.pop_front();
    }
}

} // namespace lock_engine
