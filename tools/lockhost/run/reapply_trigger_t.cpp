#include "run/reapply_trigger_t.h"

#include <bridge_t.h>
#include <database_t.h>
#include <lock_t.h>
#include <logrecord.h>
#include <scalar_text_t.h>

#include <QJsonValue>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/run/reapply_trigger_t";
constexpr int kLongestDelay = 86400;

// The value as the store will hold it: a DPT's canonical text where the item has a good "knx" field.
QString readValue(const QJsonValue &json, const database::database_t &database, const QString &id, QString &value)
{
    if (!database::scalar_text_t::fromJson(json, value))
        return QStringLiteral("\"reapply_on\" must be a string, number or boolean");
    const database::persistent::dbs::ps_object_item_t *item = database.getPersistent()->items()->list(id);
    const QJsonObject knx = item ? item->getKnxField().toObject() : QJsonObject();
    knx::bridge_t::target_t target;
    QString error;
    // A bad "knx" field is the bridge's to report.
    if (knx.isEmpty() || !knx::bridge_t::readTarget(knx, target, error))
        return QString();
    QByteArray data;
    QString canonical;
    if (!target.dpt.encode(value, data, error) || !target.dpt.decode(data, target.dpt.isSmall(), canonical, error))
        return QStringLiteral("\"reapply_on\": %1").arg(error);
    value = canonical;
    return QString();
}

QString readDelay(const QJsonValue &json, int &delay)
{
    const double seconds = json.toDouble(-1);
    if (!json.isDouble() || seconds < 1 || seconds > kLongestDelay || std::floor(seconds) != seconds)
        return QStringLiteral("\"reapply_delay\" must be a whole number of seconds from 1 to %1").arg(kLongestDelay);
    delay = int(seconds);
    return QString();
}

} // namespace

struct reapply_trigger_t::pending_t
{
    pending_t(timing::clock_source_t &clock, QObject *parent, const setting_t &trigger)
        : setting(trigger)
        , timer(clock, parent)
    {
    }

    setting_t setting;
    timing::single_shot_t timer;
};

bool reapply_trigger_t::read(const QHash<QString, QJsonObject> &settings, const database::database_t &database,
                             const QSet<QString> &lockers, QHash<QString, setting_t> &triggers, QStringList &errors)
{
    QStringList ids = settings.keys();
    std::sort(ids.begin(), ids.end());
    const qsizetype before = errors.size();
    for (const QString &id : std::as_const(ids)) {
        const QJsonObject keys = settings.value(id);
        const QJsonValue on = keys.value(QLatin1String("reapply_on"));
        const QJsonValue delay = keys.value(QLatin1String("reapply_delay"));
        if (on.isUndefined() && delay.isUndefined())
            continue;
        const auto fail = [&](const QString &reason) {
            errors.append(QStringLiteral("item \"%1\": %2").arg(id, reason));
        };
        setting_t trigger{QString(), kDefaultDelay};
        bool good = true;
        if (on.isUndefined()) {
            fail(QStringLiteral("\"reapply_delay\" needs a \"reapply_on\" value"));
            good = false;
        } else if (lockers.contains(id)) {
            fail(QStringLiteral("\"reapply_on\" is for an item that is no locker: its own change runs its lock"));
            good = false;
        } else if (const QString error = readValue(on, database, id, trigger.value); !error.isEmpty()) {
            fail(error);
            good = false;
        }
        if (!delay.isUndefined()) {
            if (const QString error = readDelay(delay, trigger.delay); !error.isEmpty()) {
                fail(error);
                good = false;
            }
        }
        if (good)
            triggers.insert(id, trigger);
    }
    return errors.size() == before;
}

reapply_trigger_t::reapply_trigger_t(lock_engine::lock_t *engine, database::database_t *database,
                                     timing::clock_source_t &clock, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_database(database)
    , m_clock(&clock)
{
    connect(m_database->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
            [this](const QJsonObject &, const QString &id) { onChange(id); });
}

reapply_trigger_t::~reapply_trigger_t() = default;

void reapply_trigger_t::setTriggers(const QHash<QString, setting_t> &triggers)
{
    m_triggers.clear();
    for (auto it = triggers.cbegin(); it != triggers.cend(); ++it) {
        auto pending = std::make_unique<pending_t>(*m_clock, this, it.value());
        const QString item = it.key();
        connect(&pending->timer, &timing::single_shot_t::timeout, this, [this, item] { reapply(item); });
        m_triggers.emplace(item, std::move(pending));
    }
}

void reapply_trigger_t::onChange(const QString &item)
{
    const auto it = m_triggers.find(item);
    if (it == m_triggers.end() || it->second->timer.isActive())
        return;
    const database::realtime::dbs::rt_object_item_t *stored = m_database->getRealtime()->items()->list(item);
    if (!stored || stored->getValue() != it->second->setting.value)
        return;
    it->second->timer.start(qint64(it->second->setting.delay) * m_second);
}

void reapply_trigger_t::reapply(const QString &item)
{
    const auto it = m_triggers.find(item);
    if (it == m_triggers.end())
        return;
    utility::logs::logRecord(kSource, utility::logs::Info,
                             QStringLiteral("[lockhost] Item \"%1\" became \"%2\" %3 s ago: the locks are sent again")
                                 .arg(item, it->second->setting.value)
                                 .arg(it->second->setting.delay));
    const lock_engine::lock_t::lock_map_t on = m_engine->getLockMapOn();
    QStringList due;
    for (auto locker = on.cbegin(); locker != on.cend(); ++locker) {
        const database::realtime::dbs::rt_object_item_t *value = m_database->getRealtime()->items()->list(locker.key());
        if (value && lock_engine::lock_t::sideForValue(value->getValue()) == lock_engine::lock_side_t::on)
            due.append(locker.key());
    }
    std::sort(due.begin(), due.end());
    const QPointer<lock_engine::lock_t> engine(m_engine);
    for (const QString &locker : std::as_const(due))
        if (engine)
            engine->applyLock(locker);
    if (engine)
        engine->reapplyHeld();
    Q_EMIT reapplied(item);
}

} // namespace lockhost
