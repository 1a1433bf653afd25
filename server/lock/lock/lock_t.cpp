#include "lock_t.h"

#include <logrecord.h>
#include <ps_elements_t.h>
#include <ps_items_t.h>
#include <rt_items_t.h>

#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QVarLengthArray>

#include <algorithm>
#include <iterator>
#include <map>

namespace lock_engine {

namespace {

constexpr char kSource[] = "server/lock/lock/lock_t";
// The longest stretch of steps before the pump lets the event loop run.
constexpr qint64 kSliceMicroseconds = 5000;
// The records of a lock run name the handler, also when a helper writes them.
constexpr char kTriggerFunction[] = "onRealtimeChangeItem";

const auto kConnection = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);

struct signal_pair_t
{
    bool realtime;
    const char *signal;
    const char *slot;
};

// Connected and disconnected in this order.
const signal_pair_t kSignals[] = {
    {true, SIGNAL(onRealtimeChangeItem(const QJsonObject &, const QString &)),
     SLOT(onRealtimeChangeItem(const QJsonObject &, const QString &))},
    {true, SIGNAL(onRealtimeChangeItems(const QJsonObject &)), SLOT(onRealtimeChangeItems(const QJsonObject &))},
    {true, SIGNAL(onRealtimeChangeDatabase(const QJsonObject &)), SLOT(onRealtimeChangeDatabase(const QJsonObject &))},
    {false, SIGNAL(onPersistentChangeDatabase(const QJsonObject &)), SLOT(onPersistentChangeDatabase(QJsonObject))},
    {false, SIGNAL(onPersistentChangeElements(const QJsonObject &)),
     SLOT(onPersistentChangeElements(const QJsonObject &))},
    {false, SIGNAL(onPersistentChangeElement(const QJsonObject &, const QString &)),
     SLOT(onPersistentChangeElement(const QJsonObject &, const QString &))},
};

using element_data = database::persistent::dbs::ps_object_element_t::data;

enum class walk_t { not_taking_part, no_locker, locker };

// The text a value holds, or null when it holds something else.
const QString *textIn(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<QString>())
        return nullptr;
    return static_cast<const QString *>(value.constData());
}

QString textOf(const QVariant &value)
{
    // Most values hold a text already: share it instead of converting.
    if (const QString *text = textIn(value))
        return *text;
    return value.toString();
}

// Equal texts, compared inline: QString's operator== goes through the general
// ordering, and the build compares every key of both maps. Keys and ids are
// short, so a plain loop beats a call.
inline bool sameChars(const QChar *x, const QChar *y, qsizetype size)
{
    if (x == y)
        return true;
    for (qsizetype i = 0; i < size; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

inline bool sameKey(const QString &a, const QString &b)
{
    return a.size() == b.size() && sameChars(a.constData(), b.constData(), a.size());
}

inline bool isLockerKey(const QString &key)
{
    static constexpr char16_t locker[] = u"lock_ui";
    constexpr qsizetype size = std::size(locker) - 1;
    return key.size() == size && sameChars(key.constData(), reinterpret_cast<const QChar *>(locker), size);
}

// The build's rules for one element, kept in one place for the build and the
// descriptions: flag 64 takes part, flag 128 chooses the on map, "lock_ui"
// names the locker, and each lock_ui key that the function map also has gives
// a pair, in key order. Both maps are sorted, so one merged pass finds the
// pairs and the locker; the pairs wait, as pointers, until the locker is known.
template<typename Locker, typename Pair, typename Missing>
walk_t walkElement(const element_data &content, Locker onLocker, Pair onPair, Missing onMissing)
{
    if ((content.flags & lock_t::kFlagLock) != lock_t::kFlagLock)
        return walk_t::not_taking_part;
    struct step
    {
        const QString *key;
        const QVariant *item; // null: the function map lacks the key
        const QVariant *value;
    };
    QVarLengthArray<step, 16> steps;
    const QVariant *locker = nullptr;
    const auto &functions = content.function_map;
    const auto &lockValues = content.lock_ui_map;
    auto function = functions.constBegin();
    const auto end = functions.constEnd();
    const auto passed = [&locker](const auto &it) {
        if (!locker && isLockerKey(it.key()))
            locker = &it.value();
    };
    for (auto it = lockValues.constBegin(); it != lockValues.constEnd(); ++it) {
        // Equality first: it is the usual case, and cheaper than ordering.
        while (function != end && !sameKey(function.key(), it.key()) && function.key() < it.key()) {
            passed(function);
            ++function;
        }
        if (function != end && sameKey(function.key(), it.key())) {
            passed(function);
            steps.append({&it.key(), &function.value(), &it.value()});
            ++function;
        } else {
            steps.append({&it.key(), nullptr, nullptr});
        }
    }
    for (; !locker && function != end; ++function)
        passed(function);
    if (!locker)
        return walk_t::no_locker;
    onLocker(*locker, (content.flags & lock_t::kFlagOnMap) == lock_t::kFlagOnMap);
    for (const step &s : std::as_const(steps)) {
        if (s.item)
            onPair(*s.item, *s.value);
        else
            onMissing(*s.key);
    }
    return walk_t::locker;
}

} // namespace

lock_t::lock_t(database_t *_database, QObject *parent) : lock_t(_database, timing::clock_source_t::real(), parent) { }

lock_t::lock_t(database_t *_database, timing::clock_source_t &_clock, QObject *parent)
    : QObject(parent)
    , enabled(false)
    , logPrefix(QStringLiteral("[Lock engine] "))
    , database(_database)
    , clock(&_clock)
    , wakeTimer(_clock, this)
{
    mutex = std::make_unique<std::recursive_mutex>();
    QObject::connect(&wakeTimer, &timing::single_shot_t::timeout, this, &lock_t::pump);
    lockRuns.setValueSource([this](const QString &id) { return valueOf(id); });
    lockRuns.holds().setKeepChanges(true);
    if (!database)
        log(utility::logs::System, logPrefix + QStringLiteral(" Database is null"));
    init_database_event(true);
    reloadTimer.reset(new utility::timer_debounce_t<>(this, kReloadInterval, [this]() {
        log(utility::logs::Info, logPrefix + QStringLiteral("Reload lock engine ..."));
        updateMap();
    }));
}

lock_t::~lock_t()
{
    init_database_event(false);
    mutex.reset();
    lockMapOn.clear();
    lockMapOff.clear();
    reloadTimer.reset();
}

void lock_t::log(utility::logs::LogLevel level, const QString &text, const char *function, unsigned int line) const
{
    utility::logs::logRecord(kSource, level, text, function, line);
}

void lock_t::init_database_event(bool connect)
{
    if (!database) {
        log(utility::logs::Error, logPrefix + QStringLiteral(" Database is null"));
        return;
    }
    QObject *realtime = database->getRealtime();
    QObject *persistent = database->getPersistent();
    for (const signal_pair_t &pair : kSignals) {
        QObject *source = pair.realtime ? realtime : persistent;
        if (connect)
            QObject::connect(source, pair.signal, this, pair.slot, kConnection);
        else
            QObject::disconnect(source, pair.signal, this, pair.slot);
    }
}

void lock_t::start(bool _init)
{
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        lockRuns.clear();
        pauseEnds.clear();
        missedLockers.clear();
    }
    wakeTimer.stop();
    if (_init) {
        const QPointer<lock_t> alive(this);
        updateMap();
        // A slot of holdChanged may have deleted the engine.
        if (!alive)
            return;
    } else {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        lockMapOn.clear();
        lockMapOff.clear();
    }
    enabled = _init;
}

void lock_t::setEnabled(bool on)
{
    const bool was = enabled.exchange(on);
    QStringList missed;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (!on) {
            lockRuns.clear();
            pauseEnds.clear();
        } else if (!was)
            missed.swap(missedLockers);
    }
    if (!on) {
        wakeTimer.stop();
        return;
    }
    if (!was) {
        // Writes that came while disabled were not undone: the locks stand as they are.
        {
            const std::lock_guard<std::recursive_mutex> lock(*mutex);
            lockRuns.recomputeHolds(lockMapOn, lockMapOff, true);
        }
        if (!reportHolds())
            return;
    }
    const database::persistent::dbs::ps_items_t *psItems = database ? database->getPersistent()->items() : nullptr;
    for (const QString &id : std::as_const(missed)) {
        const database::persistent::dbs::ps_object_item_t *item = psItems ? psItems->list(id) : nullptr;
        log(utility::logs::Info,
            logPrefix + QStringLiteral("Locker ") + (item ? item->getName() : QString()) + QStringLiteral(" (") + id
                + QStringLiteral(") changed while the lock function was disabled: its lock was not applied"));
    }
}

bool lock_t::getEnabled() const { return enabled; }

lock_t::element_lock_t lock_t::describeElement(const QString &idElement) const
{
    element_lock_t result;
    result.idElement = idElement;
    const database::persistent::dbs::ps_object_element_t *element =
        database ? database->getPersistent()->elements()->list(idElement) : nullptr;
    if (!element)
        return result;
    // One snapshot: the maps read one by one could come from two versions of an element replaced meanwhile.
    const element_data content = element->getData();
    const walk_t walked = walkElement(
        content,
        [&result](const QVariant &idLocker, bool onMap) {
            result.idLocker = textOf(idLocker);
            result.onMap = onMap;
        },
        [&result](const QVariant &item, const QVariant &value) {
            result.pairs.append({textOf(item), textOf(value)});
        },
        [&result](const QString &key) { result.keysWithoutFunction.append(key); });
    result.takesPart = walked != walk_t::not_taking_part;
    result.hasLocker = walked == walk_t::locker;
    if (walked == walk_t::no_locker)
        result.onMap = (content.flags & lock_t::kFlagOnMap) == lock_t::kFlagOnMap;
    return result;
}

QList<lock_t::element_lock_t> lock_t::describeElements() const
{
    QList<element_lock_t> result;
    if (!database)
        return result;
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    database->getPersistent()->elements()->getElements(byType, ids);
    result.reserve(ids.size());
    for (const QString &id : std::as_const(ids))
        result.append(describeElement(id));
    return result;
}

lock_t::lock_side_t lock_t::sideForValue(const QString &value) { return lock_runs_t::sideForValue(value); }

QStringList lock_t::pacedRestores() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    QStringList copy;
    for (const QString &id : lockRuns.holds().pacedRestores())
        copy.append(QString(id.constData(), id.size()));
    return copy;
}

QHash<QString, qint64> lock_t::pendingReleases() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    QHash<QString, qint64> copy;
    const QHash<QString, qint64> &releases = lockRuns.holds().pendingReleases();
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        copy.insert(QString(it.key().constData(), it.key().size()), it.value());
    return copy;
}

lock_t::lock_side_t lock_t::lockerSide(const QString &idLocker) const
{
    const QString value = valueOf(idLocker);
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockRuns.holds().lockerSide(idLocker, value);
}

QList<lock_t::lock_pair_t> lock_t::getLockMapValue(QString idElement, QString &idLocker)
{
    const element_lock_t element = describeElement(idElement);
    idLocker = element.idLocker;
    return getLockMapValue(element);
}

QList<lock_t::lock_pair_t> lock_t::getLockMapValue(const element_lock_t &element) const
{
    if (element.takesPart && !element.hasLocker)
        log(utility::logs::Trace, logPrefix + QStringLiteral(" Not found locker in function_map::lock_ui"));
    return element.pairs;
}

namespace {

// Writes a rebuild over the previous one. Pairs whose texts are already in
// place are left alone, so the rebuild of a mostly unchanged installation
// copies no strings; finish() cuts every list to what this rebuild wrote and
// drops the lockers it did not write. A map that a reader still shares is
// emptied first, since writing into it would copy it whole; a list that a
// reader shares is copied by Qt on the first write.
class map_writer_t
{
public:
    using pair_list = QList<lock_engine::lock_t::lock_pair_t>;

    explicit map_writer_t(lock_engine::lock_t::lock_map_t &target) : map(target)
    {
        if (!map.isDetached()) {
            modified = !map.isEmpty();
            map.clear();
        }
        counts.reserve(map.size());
    }

    // Whether the map differs from the one before the rebuild; set once finished.
    bool changed() const { return modified; }

    // The locker of the pairs that follow; its key is made with the first pair.
    void select(const QVariant &locker) { pendingLocker = &locker; }

    void append(const QVariant &item, const QVariant &value)
    {
        if (pendingLocker) {
            open(*pendingLocker);
            pendingLocker = nullptr;
        }
        const QString *itemText = textIn(item);
        const QString *valueText = textIn(value);
        qsizetype &at = *written;
        if (at < list->size()) {
            const lock_engine::lock_t::lock_pair_t &held = list->at(at);
            if (itemText && valueText && sameData(held.first, *itemText) && sameData(held.second, *valueText)) {
                ++at;
                return;
            }
            // From the first pair that differs the list is filled anew: the
            // texts let go in one run cost less than one by one between reads.
            list->resize(at);
        }
        modified = true;
        list->append({itemText ? *itemText : item.toString(), valueText ? *valueText : value.toString()});
        ++at;
    }

    void finish()
    {
        map.removeIf([this](const lock_engine::lock_t::lock_map_t::iterator &it) {
            const auto found = counts.constFind(&it.value());
            if (found == counts.cend()) {
                modified = true;
                return true;
            }
            if (it->size() > *found) {
                modified = true;
                it->resize(*found);
            }
            return false;
        });
    }

private:
    // The same characters in the same place: an unchanged element hands over
    // the texts the previous rebuild already holds.
    static bool sameData(const QString &held, const QString &text)
    {
        return held.constData() == text.constData() && held.size() == text.size();
    }

    void open(const QVariant &locker)
    {
        // Compared in place: a copy of the text would cost two atomic counts.
        const QString *text = textIn(locker);
        const QString converted = text ? QString() : locker.toString();
        const QString &id = text ? *text : converted;
        if (list && sameKey(idLocker, id))
            return;
        list = &map[id];
        idLocker = id;
        // Taken anew after each insertion, which may move the others.
        written = &counts[list];
    }

    lock_engine::lock_t::lock_map_t &map;
    bool modified = false;
    const QVariant *pendingLocker = nullptr;
    QString idLocker;
    pair_list *list = nullptr;
    qsizetype *written = nullptr;
    // Pairs written per list in this rebuild; the map's nodes do not move.
    QHash<const pair_list *, qsizetype> counts;
};

} // namespace

void lock_t::updateMap()
{
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        const bool changed = buildMaps();
        const database::realtime::dbs::rt_items_t *rtItems = database ? database->getRealtime()->items() : nullptr;
        lockRuns.rebuilt(
            lockMapOn, lockMapOff, now(),
            [rtItems](const QString &id) {
                const database::realtime::dbs::rt_object_item_t *item = rtItems ? rtItems->list(id) : nullptr;
                return item ? item->getValue() : QString();
            },
            changed, enabled);
    }
    // What the new holds owe goes out, and a run that ended frees the one
    // waiting for it; inside a request's slot the running pump takes both.
    pump();
}

bool lock_t::buildMaps()
{
    map_writer_t on(lockMapOn);
    map_writer_t off(lockMapOff);
    const auto finished = [&on, &off] {
        on.finish();
        off.finish();
        return on.changed() || off.changed();
    };
    if (!database)
        return finished();
    const database::persistent::dbs::ps_elements_t *elements = database->getPersistent()->elements();
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    elements->getElements(byType, ids);

    for (const QString &id : std::as_const(ids)) {
        const database::persistent::dbs::ps_object_element_t *element = elements->list(id);
        if (!element)
            continue;
        const element_data content = element->getData();
        map_writer_t *writer = nullptr;
        const walk_t walked = walkElement(
            content,
            [&](const QVariant &locker, bool onMap) {
                writer = onMap ? &on : &off;
                writer->select(locker);
            },
            [&](const QVariant &item, const QVariant &value) { writer->append(item, value); }, [](const QString &) {});
        if (walked == walk_t::no_locker)
            log(utility::logs::Trace, logPrefix + QStringLiteral(" Not found locker in function_map::lock_ui"),
                "getLockMapValue");
    }
    return finished();
}

namespace {

// Copies for readers on other threads share no list or map with the engine.
// Qt writes a container in place once a relaxed look at its count finds no
// other owner, so a reader that has just let its copy go would have its last
// reads unordered with the engine's next rebuild or clear.
template<typename T>
QList<T> unshared(const QList<T> &list)
{
    return QList<T>(list.cbegin(), list.cend());
}

lock_t::lock_map_t unshared(const lock_t::lock_map_t &map)
{
    std::map<QString, QList<lock_t::lock_pair_t>> copy;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        copy.emplace_hint(copy.end(), it.key(), unshared(it.value()));
    return lock_t::lock_map_t(std::move(copy));
}

} // namespace

lock_t::lock_map_t lock_t::getLockMapOn() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return unshared(lockMapOn);
}

lock_t::lock_map_t lock_t::getLockMapOff() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return unshared(lockMapOff);
}

bool lock_t::isIdle() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockRuns.isEmpty() && !reloadTimer->isPending();
}

int lock_t::peakHandlerDepth() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockRuns.peakChain();
}

QList<lock_t::run_info_t> lock_t::getRuns() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    QList<run_info_t> runs = lockRuns.snapshot(now());
    for (run_info_t &run : runs) {
        run.pairs = unshared(run.pairs);
        run.sent = unshared(run.sent);
        run.chain = unshared(run.chain);
    }
    return runs;
}

void lock_t::onRealtimeChangeItem(const QJsonObject &_packet, const QString &_key)
{
    // A held item's write is told by the value it brought, which a later one may have replaced meanwhile.
    const QJsonValue value = _packet.value(QLatin1String("value"));
    handleChange(_key, false, value.isString() ? std::optional<QString>(value.toString()) : std::nullopt);
}

void lock_t::applyLock(const QString &idLocker) { handleChange(idLocker, true); }

qint64 lock_t::now() const { return clock->now(); }

int lock_t::lockerPriority(const QString &idLocker) const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockRuns.holds().priorityOf(idLocker);
}

bool lock_t::isLocker(const QString &id) const { return lockMapOn.contains(id) || lockMapOff.contains(id); }

void lock_t::noteDisabledChange(const QString &idLocker)
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    if (isLocker(idLocker) && !missedLockers.contains(idLocker))
        missedLockers.append(idLocker);
}

void lock_t::handleChange(const QString &idLocker, bool outside, const std::optional<QString> &written)
{
    if (!enabled) {
        log(utility::logs::Trace, logPrefix + QStringLiteral("Lock function disable"), kTriggerFunction);
        noteDisabledChange(idLocker);
        return;
    }
    bool held = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (!isLocker(idLocker)) {
            held = lockRuns.isHeld(idLocker);
            if (!held)
                return;
        }
    }
    if (held) {
        handleHeldWrite(idLocker, written ? *written : valueOf(idLocker), false);
        return;
    }
    const database::persistent::dbs::ps_object_item_t *psLocker = database->getPersistent()->items()->list(idLocker);
    const database::realtime::dbs::rt_object_item_t *rtLocker = database->getRealtime()->items()->list(idLocker);
    const QString name = psLocker ? psLocker->getName() : QString();
    const QString value = rtLocker ? rtLocker->getValue() : QString();

    lock_runs_t::reading_t reading;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        reading = lockRuns.read(idLocker, value, outside, now());
    }
    if (reading.delayRelease) {
        log(utility::logs::Info,
            logPrefix + QStringLiteral("Locker ") + name + QStringLiteral(" (") + idLocker + QStringLiteral(") off at ")
                + value + QStringLiteral(": released in ") + QString::number(double(reading.releaseAt - now()) / 1000.0)
                + QStringLiteral(" s unless it turns on again"),
            kTriggerFunction);
        pump();
        return;
    }
    if (reading.cancelRelease)
        log(utility::logs::Info,
            logPrefix + QStringLiteral("Locker ") + name + QStringLiteral(" (") + idLocker + QStringLiteral(") on at ")
                + value + QStringLiteral(" again: its release is cancelled"),
            kTriggerFunction);
    if (reading.notANumber) {
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Value item locker ") + name + QStringLiteral("(") + idLocker
                + QStringLiteral(") is not a number: its threshold side stays"),
            kTriggerFunction);
        return;
    }
    if (reading.sameSide) {
        log(utility::logs::Trace,
            logPrefix + QStringLiteral("Locker ") + name + QStringLiteral(" (") + idLocker
                + QStringLiteral(") stays on its side at ") + value,
            kTriggerFunction);
        pump();
        return;
    }
    const lock_side_t side = reading.side;
    QList<lock_pair_t> pairs;
    if (side == lock_side_t::none) {
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Value item locker ") + name + QStringLiteral("(") + idLocker
                + QStringLiteral(") is not a integer ... error conversion... "),
            kTriggerFunction);
    } else {
        log(utility::logs::Info, logPrefix + QStringLiteral(" Locker trigger with value: ") + value, kTriggerFunction);
        {
            const std::lock_guard<std::recursive_mutex> lock(*mutex);
            pairs = side == lock_side_t::off ? lockMapOff.value(idLocker) : lockMapOn.value(idLocker);
        }
        if (pairs.isEmpty())
            log(utility::logs::Warning,
                logPrefix + QStringLiteral("item locker ") + name + QStringLiteral(" (") + idLocker
                    + QStringLiteral(") not have command last item value associated ... "),
                kTriggerFunction);
    }
    lock_runs_t::change_t changed;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        changed = lockRuns.change(idLocker, value, side, pairs, now(), outside, enabled);
    }
    if (changed.tooManyRestarts)
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Lock cycle: ") + idLocker
                + QStringLiteral(" restarted by lock requests more than ") + QString::number(lock_runs_t::kRestartLimit)
                + QStringLiteral(" times in ") + QString::number(lock_runs_t::kCauseWindow)
                + QStringLiteral(" ms, its lock stops until an outside change"),
            kTriggerFunction);
    pump();
}

void lock_t::handleHeldWrite(const QString &idItem, const QString &value, bool fromHost)
{
    lock_holds_t::foreign_t foreign;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        foreign = lockRuns.heldWritten(idItem, value, now(), fromHost);
    }
    // A lock that never gives way writes one record per window, through the holds.
    if (foreign.restore && !foreign.strict)
        log(utility::logs::Warning,
            logPrefix + QStringLiteral("Held item ") + idItem + QStringLiteral(" set to ") + value
                + QStringLiteral(" by another sender: ") + foreign.holder + QStringLiteral(" restores ")
                + foreign.value,
            kTriggerFunction);
    if (foreign.gaveUp)
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Held item ") + idItem + QStringLiteral(" set by another sender more than ")
                + QString::number(foreign.yieldAfter) + QStringLiteral(" times in ")
                + QString::number(lock_holds_t::kRestoreWindow)
                + QStringLiteral(" ms: it stays overridden until its next lock"),
            kTriggerFunction);
    pump();
}

void lock_t::otherSenderWrote(const QString &idItem, const QString &value)
{
    if (!enabled)
        return;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (!lockRuns.isHeld(idItem))
            return;
    }
    handleHeldWrite(idItem, value, true);
}

void lock_t::reapplyHeld()
{
    if (!enabled)
        return;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        lockRuns.reapply(now());
    }
    pump();
}

void lock_t::setHoldSettings(const hold_settings_t &settings)
{
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        lockRuns.configureHolds(settings, lockMapOn, lockMapOff, now(), enabled);
    }
    pump();
}

lock_t::hold_settings_t lock_t::getHoldSettings() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockRuns.holds().settings();
}

lock_t::hold_state_t lock_t::heldState(const QString &idItem) const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    hold_state_t state = lockRuns.holds().state(idItem);
    state.holders = unshared(state.holders);
    return state;
}

QList<lock_t::hold_state_t> lock_t::heldStates() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    QList<hold_state_t> states;
    const QStringList ids = lockRuns.holds().heldItems();
    states.reserve(ids.size());
    for (const QString &id : ids) {
        states.append(lockRuns.holds().state(id));
        states.last().holders = unshared(states.last().holders);
    }
    return states;
}

QString lock_t::valueOf(const QString &id) const
{
    const database::realtime::dbs::rt_object_item_t *item =
        database ? database->getRealtime()->items()->list(id) : nullptr;
    return item ? item->getValue() : QString();
}

// Writes what the holds recorded and tells of the states that changed; false
// when a slot connected to the signal deleted the engine.
bool lock_t::reportHolds()
{
    QStringList changed;
    QList<lock_holds_t::record_t> records;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        changed = lockRuns.holds().takeChanged();
        records = lockRuns.holds().takeRecords();
    }
    for (const lock_holds_t::record_t &record : std::as_const(records))
        log(utility::logs::LogLevel(record.first), logPrefix + record.second, kTriggerFunction);
    const QPointer<lock_t> alive(this);
    for (const QString &id : std::as_const(changed)) {
        Q_EMIT holdChanged(id);
        if (!alive)
            return false;
    }
    return true;
}

// Carries out every step that is due, then sleeps until the next one. Each
// step is taken under the mutex and carried out without it.
void lock_t::pump()
{
    if (pumping)
        return;
    pumping = true;
    const QPointer<lock_t> alive(this);
    {
        // A window's count is written at its end, also when no write follows it.
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        lockRuns.holds().writeCountRecords(clock->now());
    }
    if (!reportHolds())
        return;
    const database::persistent::dbs::ps_items_t *psItems = database ? database->getPersistent()->items() : nullptr;
    const lock_runs_t::item_test_t exists = [psItems](const QString &id) { return psItems && psItems->list(id); };
    const lock_runs_t::item_test_t locker = [this](const QString &id) { return isLocker(id); };
    qint64 nowUs = 0;
    // A run's pause counts from its emission to the microsecond: the
    // millisecond readings alone would let it be up to one short.
    const lock_runs_t::item_test_t ready = [this, &nowUs](const QString &id) {
        const auto found = pauseEnds.constFind(id);
        return found == pauseEnds.cend() || *found <= nowUs;
    };
    const qint64 sliceStart = clock->nowMicroseconds();
    for (;;) {
        std::optional<lock_runs_t::step_t> step;
        {
            const std::lock_guard<std::recursive_mutex> lock(*mutex);
            nowUs = clock->nowMicroseconds();
            // Back to the event loop now and then, so that the changes it holds
            // are read: a protective lock's among them goes first.
            if (nowUs - sliceStart >= kSliceMicroseconds) {
                pumping = false;
                wakeTimer.startMicroseconds(0);
                return;
            }
            if (enabled)
                step = lockRuns.next(nowUs / 1000, exists, locker, ready);
            if (step && step->kind == lock_runs_t::step_t::kind_t::ended)
                pauseEnds.remove(step->idLocker);
        }
        if (!step)
            break;
        if (!carryOut(*step) || !alive || !reportHolds())
            return;
    }
    pumping = false;
    arm();
}

// False when the engine is gone: a directly connected slot deleted it.
bool lock_t::carryOut(const lock_runs_t::step_t &step)
{
    using kind_t = lock_runs_t::step_t::kind_t;
    switch (step.kind) {
    case kind_t::missing:
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Item ") + step.idItem + QStringLiteral(" not found in persistent database"),
            kTriggerFunction);
        return true;
    case kind_t::cycle:
        // Setting a locker on its own chain would start the chain over, without end.
        log(utility::logs::Error,
            logPrefix + QStringLiteral("Lock cycle: ") + step.chain.join(QStringLiteral(" -> "))
                + QStringLiteral(", request of ") + step.idItem + QStringLiteral(" not sent"),
            kTriggerFunction);
        return true;
    case kind_t::held:
        log(utility::logs::Info,
            logPrefix + QStringLiteral("Item ") + step.idItem + QStringLiteral(" held by ") + step.holder
                + QStringLiteral(": request of ") + step.idLocker + QStringLiteral(" not sent"),
            kTriggerFunction);
        return true;
    case kind_t::ended:
        return true;
    case kind_t::release: {
        // The delay ran out: the locker's value now counts, as an outside change does.
        const QPointer<lock_t> alive(this);
        handleChange(step.idLocker, true);
        return !alive.isNull();
    }
    case kind_t::request:
        break;
    }
    const database::persistent::dbs::ps_object_item_t *item = database->getPersistent()->items()->list(step.idItem);
    log(utility::logs::Info,
        logPrefix + QStringLiteral(" set item: ") + (item ? item->getName() : QString()) + QStringLiteral(" (")
            + step.idItem + QStringLiteral(") value: ") + step.value,
        kTriggerFunction);
    {
        // The pause counts from the emission, not from when the step was taken
        // (a log may take a while): in whole milliseconds for the runs, as the
        // dry run counts, and to the microsecond for the wake-up.
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        const qint64 us = clock->nowMicroseconds();
        lockRuns.sentAt(step.idLocker, us / 1000);
        pauseEnds.insert(step.idLocker, us + kRequestPause * 1000);
    }
    const QPointer<lock_t> alive(this);
    // A slot may run a nested pump whose own requests must not read as re-sends.
    const bool outer = emittingResend;
    emittingResend = step.resend;
    Q_EMIT execFromLockFunction(step.idLocker, step.idItem, step.value);
    if (!alive)
        return false;
    emittingResend = outer;
    return true;
}

void lock_t::arm()
{
    std::optional<qint64> due;
    qint64 dueUs = 0;
    {
        const std::lock_guard<std::recursive_mutex> lock(*mutex);
        due = lockRuns.nextDue();
        if (due) {
            dueUs = *due * 1000;
            if (const QString *first = lockRuns.nextLocker())
                dueUs = std::max(dueUs, pauseEnds.value(*first, dueUs));
        }
        if (const std::optional<qint64> release = lockRuns.nextReleaseDue();
            release && (!due || *release * 1000 < dueUs)) {
            due = release;
            dueUs = *release * 1000;
        }
        if (const std::optional<qint64> resend = lockRuns.nextResendDue(); resend && (!due || *resend * 1000 < dueUs)) {
            due = resend;
            dueUs = *resend * 1000;
        }
        if (const std::optional<qint64> count = lockRuns.holds().nextCountRecord();
            count && (!due || *count * 1000 < dueUs)) {
            due = count;
            dueUs = *count * 1000;
        }
        // Kept requests are let go in time, also once every run has ended; a
        // little late, so that one wake-up lets go of a whole burst.
        std::optional<qint64> expiry = lockRuns.nextExpiry();
        if (expiry)
            *expiry += 100;
        if (expiry && (!due || *expiry * 1000 < dueUs)) {
            due = expiry;
            dueUs = *expiry * 1000;
        }
    }
    if (!due) {
        wakeTimer.stop();
        return;
    }
    // Armed for the due millisecond itself, which now() then reads.
    wakeTimer.startMicroseconds(std::max<qint64>(0, dueUs - clock->nowMicroseconds()));
}

void lock_t::scheduleReload(const QString &message, const char *function, unsigned int line)
{
    if (!enabled) {
        log(utility::logs::Trace, logPrefix + QStringLiteral("Lock function disable"), function, line);
        return;
    }
    log(utility::logs::Trace, logPrefix + message, function, line);
    reloadTimer->trigger();
}

void lock_t::onRealtimeChangeDatabase(const QJsonObject &)
{
    scheduleReload(QStringLiteral(" - Local persistent items updated -"));
}

void lock_t::onRealtimeChangeItems(const QJsonObject &_packet)
{
    Q_UNUSED(_packet);
    scheduleReload(QStringLiteral(" - Local persistent items updated -"));
}

void lock_t::onPersistentChangeDatabase(QJsonObject _packet)
{
    Q_UNUSED(_packet);
    scheduleReload(QStringLiteral(" - Local persistent database updated -"));
}

void lock_t::onPersistentChangeElements(const QJsonObject &_packet)
{
    Q_UNUSED(_packet);
    scheduleReload(QStringLiteral(" - Local persistent elements updated -"));
}

void lock_t::onPersistentChangeElement(const QJsonObject &_packet, const QString &_key)
{
    Q_UNUSED(_packet);
    Q_UNUSED(_key);
    scheduleReload(QStringLiteral(" - Local persistent elements updated -"));
}

} // namespace lock_engine
