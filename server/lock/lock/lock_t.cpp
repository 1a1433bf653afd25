#include "lock_t.h"

#include "logrecord.h"
#include "utility_t.h"

#include <ps_elements_t.h>
#include <ps_items_t.h>
#include <rt_items_t.h>

#include <QEvent>

namespace lock_engine {

namespace {

constexpr char kSource[] = "server/lock/lock/lock_t";
constexpr int kFlagLock = 64;
constexpr int kFlagOnMap = 128;
constexpr int kReloadInterval = 1000;
constexpr int kRequestPause = 50;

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
    {false, SIGNAL(onPersistentChangeElements(const QJsonObject &)), SLOT(onPersistentChangeElements(const QJsonObject &))},
    {false, SIGNAL(onPersistentChangeElement(const QJsonObject &, const QString&)),
     SLOT(onPersistentChangeElement(const QJsonObject &, const QString&))},
};

// Counts a running locker handler for isIdle(), also across nested runs, and
// hands a deletion deferred during the handlers back to the event loop.
struct handler_scope
{
    handler_scope(int &counter, const bool &deferredDelete, QObject *owner)
        : count(counter)
        , deleteWhenIdle(deferredDelete)
        , engine(owner)
    {
        ++count;
    }
    ~handler_scope()
    {
        if (--count == 0 && deleteWhenIdle)
            engine->deleteLater();
    }
    int &count;
    const bool &deleteWhenIdle;
    QObject *engine;
};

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

void lock_t::setEnabled(bool on)
{
    enabled = on;
}

bool lock_t::getEnabled() const
{
    return enabled;
}

lock_t::element_lock_t lock_t::describeElement(const QString &idElement) const
{
    element_lock_t result;
    result.idElement = idElement;
    const database::persistent::dbs::ps_object_element_t *element =
        database ? database->getPersistent()->elements()->list(idElement) : nullptr;
    if (!element)
        return result;
    // One snapshot: the maps read one by one could come from two versions of an element replaced meanwhile.
    const database::persistent::dbs::ps_object_element_t::data content = element->getData();
    if ((content.flags & kFlagLock) != kFlagLock)
        return result;
    result.takesPart = true;
    result.onMap = (content.flags & kFlagOnMap) == kFlagOnMap;
    const QMap<QString, QVariant> &functions = content.function_map;
    const auto locker = functions.constFind(QStringLiteral("lock_ui"));
    if (locker == functions.constEnd())
        return result;
    result.hasLocker = true;
    result.idLocker = locker.value().toString();
    const QMap<QString, QVariant> &lockValues = content.lock_ui_map;
    for (auto it = lockValues.constBegin(); it != lockValues.constEnd(); ++it) {
        const auto function = functions.constFind(it.key());
        if (function != functions.constEnd())
            result.pairs.append({function.value().toString(), it.value().toString()});
        else
            result.keysWithoutFunction.append(it.key());
    }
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
    for (const QString &id : qAsConst(ids))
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

void lock_t::updateMap()
{
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    lockMapOn.clear();
    lockMapOff.clear();
    const QList<element_lock_t> elements = describeElements();
    for (const element_lock_t &element : elements) {
        const QList<lock_pair_t> pairs = getLockMapValue(element);
        if (pairs.isEmpty())
            continue;
        lock_map_t &map = element.onMap ? lockMapOn : lockMapOff;
        map[element.idLocker].append(pairs);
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

bool lock_t::isIdle() const
{
    return runningHandlers == 0 && !reloadTimer->isPending();
}

void lock_t::onRealtimeChangeItem(const QJsonObject &_packet, const QString &_key)
{
    Q_UNUSED(_packet);
    if (!enabled) {
        log(6, logPrefix + QStringLiteral("Lock function disable"));
        return;
    }
    const handler_scope running(runningHandlers, deleteWhenIdle, this);
    const std::lock_guard<std::recursive_mutex> lock(*mutex);
    if (!lockMapOn.contains(_key) && !lockMapOff.contains(_key))
        return;

    const database::persistent::dbs::ps_items_t *psItems = database->getPersistent()->items();
    const database::persistent::dbs::ps_object_item_t *psLocker = psItems->list(_key);
    const database::realtime::dbs::rt_object_item_t *rtLocker = database->getRealtime()->items()->list(_key);
    const QString name = psLocker ? psLocker->getName() : QString();
    const QString value = rtLocker ? rtLocker->getValue() : QString();

    const lock_side_t side = sideForValue(value);
    if (side == lock_side_t::none) {
        log(2, logPrefix + QStringLiteral("Value item locker ") + name + QStringLiteral("(") + _key
                   + QStringLiteral(") is not a integer ... error conversion... "));
        return;
    }
    log(4, logPrefix + QStringLiteral(" Locker trigger with value: ") + value);

    const QList<lock_pair_t> pairs = side == lock_side_t::off ? lockMapOff.value(_key) : lockMapOn.value(_key);
    if (pairs.isEmpty()) {
        log(3, logPrefix + QStringLiteral("item locker ") + name + QStringLiteral(" (") + _key
                   + QStringLiteral(") not have command last item value associated ... "));
        return;
    }
    for (const lock_pair_t &pair : pairs) {
        // The same presence test as a look-up in getObjects(), without copying the whole collection per pair.
        const database::persistent::dbs::ps_object_item_t *item = psItems->list(pair.first);
        if (!item) {
            log(2, logPrefix + QStringLiteral("Item ") + pair.first + QStringLiteral(" not found in persistent database"));
            continue;
        }
        log(4, logPrefix + QStringLiteral(" set item: ") + item->getName() + QStringLiteral(" (") + pair.first
                   + QStringLiteral(") value: ") + pair.second);
        Q_EMIT execFromLockFunction(_key, pair.first, pair.second);
        utility::utility_t::amSleep(kRequestPause);
    }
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
