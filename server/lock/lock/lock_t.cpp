#include "lock_t.h"

#include "logrecord.h"
#include "utility_t.h"

#include <ps_elements_t.h>
#include <ps_items_t.h>
#include <rt_items_t.h>

#include <QCoreApplication>
#include <QEvent>
#include <QScopeGuard>

#include <algorithm>

namespace lock_engine {

namespace {

constexpr char kSource[] = "server/lock/lock/lock_t";
constexpr int kFlagLock = 64;
constexpr int kFlagOnMap = 128;
constexpr int kReloadInterval = 1000;
constexpr int kRequestPause = 50;
// The records of a lock run name the handler, also when a helper writes them.
constexpr char kTriggerFunction[] = "onRealtimeChangeItem";

const auto kConnection = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);

struct signal_pair
{
    bool realtime;
    const char *signal;
    const char *slot;
};

// Connected and disconnected in this order.
const signal_pair kSignals[] = {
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

// A deletion put off while handlers ran, posted once the last one has ended.
// Not a second deleteLater(): Qt delivers that one only at the loop level it
// was posted from, and one posted at a handler's end was seen never to arrive
// for an engine that kept receiving changes.
const QEvent::Type kDeleteWhenIdle = QEvent::Type(QEvent::registerEventType());

// Counts a running locker handler for isIdle(), also across nested runs, and
// hands a deletion deferred during the handlers back to the event loop.
struct handler_scope
{
    handler_scope(int &counter, int &peak, const bool &deferredDelete, QObject *owner)
        : count(counter)
        , deleteWhenIdle(deferredDelete)
        , engine(owner)
    {
        peak = std::max(peak, ++count);
    }
    ~handler_scope()
    {
        if (--count == 0 && deleteWhenIdle)
            QCoreApplication::postEvent(engine, new QEvent(kDeleteWhenIdle));
    }
    int &count;
    const bool &deleteWhenIdle;
    QObject *engine;
};

using element_data = database::persistent::dbs::ps_object_element_t::data;

enum class walk_t { not_taking_part, no_locker, locker };

QString textOf(const QVariant &value)
{
    // Most values hold a text already: share it instead of converting.
    if (value.metaType() == QMetaType::fromType<QString>())
        return *static_cast<const QString *>(value.constData());
    return value.toString();
}

// The build's rules for one element, kept in one place for the build and the
// descriptions: flag 64 takes part, flag 128 chooses the on map, "lock_ui"
// names the locker, and each lock_ui key that the function map also has gives
// a pair, in key order. Both maps are sorted, so one merged pass finds them.
template<typename Locker, typename Pair, typename Missing>
walk_t walkElement(const element_data &content, Locker onLocker, Pair onPair, Missing onMissing)
{
    if ((content.flags & kFlagLock) != kFlagLock)
        return walk_t::not_taking_part;
    const QMap<QString, QVariant> &functions = content.function_map;
    const auto locker = functions.constFind(QStringLiteral("lock_ui"));
    if (locker == functions.constEnd())
        return walk_t::no_locker;
    onLocker(locker.value(), (content.flags & kFlagOnMap) == kFlagOnMap);
    auto function = functions.constBegin();
    const auto end = functions.constEnd();
    const QMap<QString, QVariant> &lockValues = content.lock_ui_map;
    for (auto it = lockValues.constBegin(); it != lockValues.constEnd(); ++it) {
        // Equality first: it is the usual case, and cheaper than ordering.
        while (function != end && function.key() != it.key() && function.key() < it.key())
            ++function;
        if (function != end && function.key() == it.key())
            onPair(function.value(), it.value());
        else
            onMissing(it.key());
    }
    return walk_t::locker;
}

} // namespace

lock_t::lock_t(database_t *_database, QObject *parent)
    : QObject(parent)
    , enabled(false)
    , logPrefix(QStringLiteral("[Lock engine] "))
    , database(_database)
{
    mutex = std::make_unique<std::recursive_mutex>();
    if (!database)
        log(0, logPrefix + QStringLiteral(" Database is null"));
    init_database_event(true);
    reloadTimer.reset(new utility::timer_debounce_t<>(this, kReloadInterval, [this]() {
        log(4, logPrefix + QStringLiteral("Reload lock engine ..."));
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

bool lock_t::event(QEvent *event)
{
    // Deleting the engine inside a pause would pull it from under the running handler.
    if (runningHandlers > 0 && event->type() == QEvent::DeferredDelete) {
        deleteWhenIdle = true;
        return true;
    }
    if (event->type() == kDeleteWhenIdle) {
        // A handler that began meanwhile posts it again when it ends.
        if (runningHandlers == 0)
            delete this;
        return true;
    }
    return QObject::event(event);
}

void lock_t::log(unsigned int level, const QString &text, const char *function, unsigned int line) const
{
    utility::detail::logRecord(kSource, level, text, function, line);
}

void lock_t::init_database_event(bool connect)
{
    if (!database) {
        log(2, logPrefix + QStringLiteral(" Database is null"));
        return;
    }
    QObject *realtime = database->getRealtime();
    QObject *persistent = database->getPersistent();
    for (const signal_pair &pair : kSignals) {
        QObject *source = pair.realtime ? realtime : persistent;
        if (connect)
            QObject::connect(source, pair.signal, this, pair.slot, kConnection);
        else
            QObject::disconnect(source, pair.signal, this, pair.slot);
    }
}

void lock_t::start(bool _init)
{
    if (_init) {
        updateMap();
    } else {
        lockMapOn.clear();
        lockMapOff.clear();
    }
    enabled = _init;
}

void lock_t::setEnabled(bool on) { enabled = on; }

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
        result.onMap = (content.flags & kFlagOnMap) == kFlagOnMap;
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

lock_t::lock_side_t lock_t::sideForValue(const QString &value)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (!ok)
        return lock_side_t::none;
    return number < 1 ? lock_side_t::off : lock_side_t::on;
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
        log(6, logPrefix + QStringLiteral(" Not found locker in function_map::lock_ui"));
    return element.pairs;
}

namespace {

// A locker's list at hand: elements of one locker often come one after another.
struct list_cache_t
{
    explicit list_cache_t(lock_engine::lock_t::lock_map_t &target) : map(target) { }

    lock_engine::lock_t::lock_map_t &map;
    QString idLocker;
    QList<lock_engine::lock_t::lock_pair_t> *list = nullptr;

    QList<lock_engine::lock_t::lock_pair_t> *listFor(const QVariant &locker)
    {
        // Compared in place: a copy of the text would cost two atomic counts per element.
        if (locker.metaType() == QMetaType::fromType<QString>())
            return listFor(*static_cast<const QString *>(locker.constData()));
        return listFor(locker.toString());
    }

    QList<lock_engine::lock_t::lock_pair_t> *listFor(const QString &locker)
    {
        if (!list || idLocker != locker) {
            list = &map[locker];
            idLocker = locker;
        }
        return list;
    }
};

// Empties every list but keeps the keys and the lists' storage, which the
// rebuild of a mostly unchanged installation fills again. A map that a reader
// still shares is dropped instead, since writing would copy it whole.
void emptyLists(lock_engine::lock_t::lock_map_t &map)
{
    if (!map.isDetached()) {
        map.clear();
        return;
    }
    for (auto it = map.begin(); it != map.end(); ++it)
        it->clear();
}

} // namespace

void lock_t::updateMap()
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    emptyLists(lockMapOn);
    emptyLists(lockMapOff);
    const auto dropEmpty = qScopeGuard([this] {
        const auto empty = [](const lock_map_t::iterator &it) { return it->isEmpty(); };
        lockMapOn.removeIf(empty);
        lockMapOff.removeIf(empty);
    });
    if (!database)
        return;
    const database::persistent::dbs::ps_elements_t *elements = database->getPersistent()->elements();
    QMap<QString, QList<QString>> byType;
    QList<QString> ids;
    elements->getElements(byType, ids);

    list_cache_t on(lockMapOn);
    list_cache_t off(lockMapOff);
    for (const QString &id : std::as_const(ids)) {
        const database::persistent::dbs::ps_object_element_t *element = elements->list(id);
        if (!element)
            continue;
        const element_data content = element->getData();
        const QVariant *idLocker = nullptr;
        list_cache_t *cache = nullptr;
        QList<lock_pair_t> *target = nullptr;
        const walk_t walked = walkElement(
            content,
            [&](const QVariant &locker, bool onMap) {
                idLocker = &locker;
                cache = onMap ? &on : &off;
            },
            [&](const QVariant &item, const QVariant &value) {
                // A locker gets its key with its first pair only.
                if (!target)
                    target = cache->listFor(*idLocker);
                target->append({textOf(item), textOf(value)});
            },
            [](const QString &) {});
        if (walked == walk_t::no_locker)
            log(6, logPrefix + QStringLiteral(" Not found locker in function_map::lock_ui"), "getLockMapValue");
    }
}

lock_t::lock_map_t lock_t::getLockMapOn() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockMapOn;
}

lock_t::lock_map_t lock_t::getLockMapOff() const
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    return lockMapOff;
}

bool lock_t::isIdle() const { return runningHandlers == 0 && !reloadTimer->isPending(); }

int lock_t::peakHandlerDepth() const { return peakHandlers; }

void lock_t::onRealtimeChangeItem(const QJsonObject &_packet, const QString &_key)
{
    Q_UNUSED(_packet);
    if (!enabled) {
        log(6, logPrefix + QStringLiteral("Lock function disable"));
        return;
    }
    const handler_scope running(runningHandlers, peakHandlers, deleteWhenIdle, this);
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    if (!lockMapOn.contains(_key) && !lockMapOff.contains(_key))
        return;
    ++lockerGenerations[_key];
    // The running lock of this locker picks the new value up after its pause.
    if (runningLocks.contains(_key))
        return;
    runningLocks.append(_key);
    const auto finished = qScopeGuard([this] { runningLocks.removeLast(); });
    while (runLock(_key)) { }
}

// One pass over the locker's list for its current value. Returns true when the
// locker changed during a pause, so that the lock starts again with the new value.
bool lock_t::runLock(const QString &idLocker)
{
    const quint64 generation = lockerGenerations.value(idLocker);
    const database::persistent::dbs::ps_items_t *psItems = database->getPersistent()->items();
    const database::persistent::dbs::ps_object_item_t *psLocker = psItems->list(idLocker);
    const database::realtime::dbs::rt_object_item_t *rtLocker = database->getRealtime()->items()->list(idLocker);
    const QString name = psLocker ? psLocker->getName() : QString();
    const QString value = rtLocker ? rtLocker->getValue() : QString();

    const lock_side_t side = sideForValue(value);
    if (side == lock_side_t::none) {
        log(2,
            logPrefix + QStringLiteral("Value item locker ") + name + QStringLiteral("(") + idLocker
                + QStringLiteral(") is not a integer ... error conversion... "),
            kTriggerFunction);
        return false;
    }
    log(4, logPrefix + QStringLiteral(" Locker trigger with value: ") + value, kTriggerFunction);

    const QList<lock_pair_t> pairs = side == lock_side_t::off ? lockMapOff.value(idLocker) : lockMapOn.value(idLocker);
    if (pairs.isEmpty()) {
        log(3,
            logPrefix + QStringLiteral("item locker ") + name + QStringLiteral(" (") + idLocker
                + QStringLiteral(") not have command last item value associated ... "),
            kTriggerFunction);
        return false;
    }
    for (const lock_pair_t &pair : pairs) {
        // The same presence test as a look-up in getObjects(), without copying the whole collection per pair.
        const database::persistent::dbs::ps_object_item_t *item = psItems->list(pair.first);
        if (!item) {
            log(2,
                logPrefix + QStringLiteral("Item ") + pair.first + QStringLiteral(" not found in persistent database"),
                kTriggerFunction);
            continue;
        }
        const qsizetype cycleStart = runningLocks.indexOf(pair.first);
        if (cycleStart >= 0) {
            // Setting a locker whose lock is running would start it over from inside itself, without end.
            QStringList chain = runningLocks.mid(cycleStart);
            chain.append(pair.first);
            log(2,
                logPrefix + QStringLiteral("Lock cycle: ") + chain.join(QStringLiteral(" -> "))
                    + QStringLiteral(", request of ") + pair.first + QStringLiteral(" not sent"),
                kTriggerFunction);
            continue;
        }
        log(4,
            logPrefix + QStringLiteral(" set item: ") + item->getName() + QStringLiteral(" (") + pair.first
                + QStringLiteral(") value: ") + pair.second,
            kTriggerFunction);
        Q_EMIT execFromLockFunction(idLocker, pair.first, pair.second);
        utility::utility_t::amSleep(kRequestPause);
        if (lockerGenerations.value(idLocker) != generation)
            return true;
    }
    return false;
}

void lock_t::scheduleReload(const QString &message, const char *function, unsigned int line)
{
    if (!enabled) {
        log(6, logPrefix + QStringLiteral("Lock function disable"), function, line);
        return;
    }
    log(6, logPrefix + message, function, line);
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
