#include "web/web_state_t.h"

#include "inspect/explainer_t.h"
#include "json_writer_t.h"
#include "bus/knx_service_t.h"
#include "web/log_tail_t.h"
#include "run/session_t.h"

#include <change_cause_t.h>
#include <database_t.h>
#include <lock_t.h>
#include <logrecord.h>

#include <QDateTime>
#include <QJsonDocument>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/web/web_state_t";
constexpr int kStatusPoll = 500;

QJsonArray addressTexts(const QJsonValue &addresses)
{
    QJsonArray out;
    for (const QJsonValue &address : addresses.toArray())
        out.append(address.toString());
    return out;
}

QJsonArray logRecords(const QList<log_tail_t::record_t> &records)
{
    QJsonArray log;
    for (const log_tail_t::record_t &record : records)
        log.append(QJsonObject{{QStringLiteral("level"), int(record.level)},
                               {QStringLiteral("line"), QString::fromUtf8(record.line)}});
    return log;
}

QJsonObject heldObject(const lock_engine::lock_t::hold_state_t &state)
{
    QJsonArray lockers;
    for (const lock_engine::lock_holds_t::holder_t &holder : state.holders)
        lockers.append(QJsonObject{{QStringLiteral("locker"), holder.idLocker},
                                   {QStringLiteral("priority"), holder.priority},
                                   {QStringLiteral("value"), holder.value}});
    return QJsonObject{{QStringLiteral("lockers"), lockers}, {QStringLiteral("overridden"), state.overridden}};
}

} // namespace

web_state_t::web_state_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus,
                         log_tail_t *log, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_database(database)
    , m_bus(bus)
    , m_log(log)
{
    database::realtime::realtime_t *realtime = database->getRealtime();
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItem, this,
            [this](const QJsonObject &, const QString &id) { onItemChanged(id); });
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItems, this, &web_state_t::onAllChanged);
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeDatabase, this, &web_state_t::onAllChanged);
    connect(engine, &lock_engine::lock_t::execFromLockFunction, this,
            [this](const QString &locker, const QString &item, const QString &) { onRequest(locker, item); });
    connect(engine, &lock_engine::lock_t::holdChanged, this, [this](const QString &id) {
        m_dirtyItems.insert(id);
        markChanged();
    });
    if (bus) {
        connect(&bus->bridge(), &knx::bridge_t::applied, this, &web_state_t::onApplied);
        // After the bridge's own connection, so the values it applied are known.
        connect(&bus->link(), &knx::link_t::received, this, &web_state_t::onReceived);
        connect(bus, &knx_service_t::requestSent, this, &web_state_t::onSent);
    }
    m_statusPoll.setInterval(kStatusPoll);
    connect(&m_statusPoll, &QTimer::timeout, this, &web_state_t::pollStatus);
    m_statusPoll.start();
    m_shownLink = linkObject();
    m_shownEngine = engineObject();
}

QJsonObject web_state_t::snapshot(const QHash<QString, QByteArray> &nodeNames) const
{
    QJsonArray items;
    const QList<QString> ids = m_database->getPersistent()->items()->ids();
    for (const QString &id : ids)
        items.append(itemObject(id));
    QJsonObject nodes;
    for (auto it = nodeNames.cbegin(); it != nodeNames.cend(); ++it)
        nodes.insert(it.key(), QString::fromLatin1(it.value()));
    QJsonArray telegrams;
    for (const QByteArray &row : m_telegrams)
        telegrams.append(QJsonDocument::fromJson(row).object());
    const QJsonArray log = m_log ? logRecords(m_log->all()) : QJsonArray();
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("snapshot")},
                       {QStringLiteral("items"), items},
                       {QStringLiteral("nodes"), nodes},
                       {QStringLiteral("telegrams"), telegrams},
                       {QStringLiteral("link"), linkObject()},
                       {QStringLiteral("engine"), engineObject()},
                       {QStringLiteral("log"), log}};
}

bool web_state_t::hasUpdate() const
{
    return m_reload || !m_dirtyItems.isEmpty() || m_newTelegrams > 0 || m_shownLink != linkObject()
        || m_shownEngine != engineObject() || (m_log && m_log->serial() != m_shownLog);
}

QByteArray web_state_t::takeUpdate()
{
    m_signalled = false;
    if (m_reload) {
        m_reload = false;
        m_dirtyItems.clear();
        m_newTelegrams = 0;
        return QByteArrayLiteral("{\"type\":\"reload\"}");
    }
    QJsonObject update{{QStringLiteral("type"), QStringLiteral("update")}};
    if (!m_dirtyItems.isEmpty()) {
        QJsonArray items;
        for (const QString &id : std::as_const(m_dirtyItems))
            items.append(itemObject(id));
        m_dirtyItems.clear();
        update.insert(QStringLiteral("items"), items);
    }
    const QJsonObject link = linkObject();
    if (link != m_shownLink) {
        m_shownLink = link;
        update.insert(QStringLiteral("link"), link);
    }
    const QJsonObject engine = engineObject();
    if (engine != m_shownEngine) {
        m_shownEngine = engine;
        update.insert(QStringLiteral("engine"), engine);
    }
    if (m_log && m_log->serial() != m_shownLog) {
        m_shownLog = m_log->serial();
        update.insert(QStringLiteral("log"), logRecords(m_log->takeNew()));
    }
    if (update.size() == 1 && m_newTelegrams == 0)
        return QByteArray();
    QByteArray text = QJsonDocument(update).toJson(QJsonDocument::Compact);
    if (m_newTelegrams > 0) {
        // The rows are kept as the text they are sent as: at a thousand telegrams a second no object is built.
        text.chop(1);
        text += ",\"telegrams\":[";
        for (qsizetype i = m_telegrams.size() - m_newTelegrams; i < m_telegrams.size(); ++i)
            text += m_telegrams.at(i) + ',';
        text.back() = ']';
        text += '}';
        m_newTelegrams = 0;
    }
    return text;
}

void web_state_t::dropUpdate()
{
    m_signalled = false;
    m_reload = false;
    m_dirtyItems.clear();
    m_newTelegrams = 0;
    m_shownLink = linkObject();
    m_shownEngine = engineObject();
    if (m_log) {
        m_shownLog = m_log->serial();
        m_log->takeNew();
    }
}

bool web_state_t::setLocker(const QString &item, const QString &value, const QString &client, QString &error)
{
    if (!m_engine->getLockMapOn().contains(item) && !m_engine->getLockMapOff().contains(item)) {
        error = QStringLiteral("set: %1 is no locker").arg(item);
        return false;
    }
    m_pendingSource = QStringLiteral("web ") + client;
    bool done = false;
    {
        const database::change_cause_t::scope_t cause({database::change_cause_t::kind_t::page, client, {}});
        done = session_t::setItem(m_engine, m_database, item, value);
    }
    m_pendingSource.clear();
    if (!done) {
        error = explainer_t::realtimeItemError(*m_database, QStringLiteral("set"), item);
        return false;
    }
    utility::logs::logRecord(kSource, utility::logs::Warning,
                             QStringLiteral("[lockhost] Web client %1 set %2 to %3").arg(client, item, value));
    return true;
}

bool web_state_t::explain(const QString &item, const QString &value, QByteArray &lines, QString &error) const
{
    explanation_t explanation;
    if (!explainer_t::explainNow(*m_engine, *m_database, item, value, explanation, error))
        return false;
    lines = explanation.json();
    return true;
}

void web_state_t::onItemChanged(const QString &id)
{
    m_changes.insert(id,
                     change_t{QDateTime::currentMSecsSinceEpoch(),
                              m_pendingSource.isEmpty() ? QStringLiteral("script") : m_pendingSource});
    m_lastChanged = id;
    m_dirtyItems.insert(id);
    markChanged();
}

void web_state_t::onAllChanged()
{
    m_fixed.clear();
    m_reload = true;
    markChanged();
}

void web_state_t::onRequest(const QString &locker, const QString &item)
{
    noteSource(item, QStringLiteral("engine request of ") + locker);
}

void web_state_t::onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value)
{
    noteSource(item, QStringLiteral("bus ") + knx::telegram_t::individualText(telegram.source));
    m_appliedItems.append(item);
    m_appliedValue = value;
}

// The store reports a change before its cause is known: the cause names the source of the change just seen.
void web_state_t::noteSource(const QString &item, const QString &source)
{
    if (m_lastChanged != item)
        return;
    m_changes[item].source = source;
    m_lastChanged.clear();
}

void web_state_t::onReceived(const knx::telegram_t &telegram)
{
    const bool known = !m_appliedItems.isEmpty();
    addTelegram(QStringLiteral("rx"), knx::telegram_t::individualText(telegram.source), telegram.destination.toString(),
                knx::telegram_t::kindText(telegram.kind), m_appliedItems,
                known ? m_appliedValue : QString::fromLatin1(telegram.data.toHex(' ')));
    m_appliedItems.clear();
    m_appliedValue.clear();
}

void web_state_t::onSent(const QString &item, const QString &value, const QString &ga)
{
    addTelegram(QStringLiteral("tx"), QStringLiteral("lockhost"), ga, QStringLiteral("write"), {item}, value);
}

void web_state_t::addTelegram(const QString &direction, const QString &source, const QString &ga, const QString &kind,
                              const QStringList &items, const QString &value)
{
    // The page drops the rows of an update that its snapshot already held (n).
    m_telegrams.append(json_writer_t()
                           .number("n", ++m_telegramSerial)
                           .number("t", QDateTime::currentMSecsSinceEpoch())
                           .text("dir", direction)
                           .text("src", source)
                           .text("ga", ga)
                           .text("kind", kind)
                           .texts("items", items)
                           .text("value", value)
                           .toJson());
    m_newTelegrams = qMin(m_newTelegrams + 1, kKeptTelegrams);
    if (m_telegrams.size() > kKeptTelegrams)
        m_telegrams.removeFirst();
    markChanged();
}

void web_state_t::pollStatus()
{
    if (hasUpdate())
        markChanged();
}

void web_state_t::markChanged()
{
    if (m_signalled)
        return;
    m_signalled = true;
    Q_EMIT changed();
}

QJsonObject web_state_t::itemObject(const QString &id) const
{
    auto fixed = m_fixed.find(id);
    if (fixed == m_fixed.end())
        fixed = m_fixed.insert(id, fixedObject(id));
    QJsonObject item = fixed.value();
    if (const auto *current = m_database->getRealtime()->items()->list(id))
        item.insert(QStringLiteral("value"), current->getValue());
    const auto change = m_changes.constFind(id);
    if (change != m_changes.constEnd()) {
        item.insert(QStringLiteral("changed"), change->time);
        item.insert(QStringLiteral("source"), change->source);
    }
    if (m_engine->getLockMapOn().contains(id) || m_engine->getLockMapOff().contains(id))
        item.insert(QStringLiteral("locker"), true);
    if (m_engine->getHoldSettings().held.contains(id))
        item.insert(QStringLiteral("held"), heldObject(m_engine->heldState(id)));
    return item;
}

QJsonObject web_state_t::fixedObject(const QString &id) const
{
    QJsonObject item{{QStringLiteral("id"), id}};
    if (const auto *stored = m_database->getPersistent()->items()->list(id)) {
        item.insert(QStringLiteral("name"), stored->getName());
        const QJsonObject knx = stored->getKnx();
        if (knx.contains(QLatin1String("ga")))
            item.insert(QStringLiteral("ga"), knx.value(QLatin1String("ga")).toString());
        item.insert(QStringLiteral("status"), addressTexts(knx.value(QLatin1String("status"))));
        if (knx.contains(QLatin1String("dpt")))
            item.insert(QStringLiteral("dpt"), knx.value(QLatin1String("dpt")).toString());
    }
    return item;
}

QJsonObject web_state_t::linkObject() const
{
    if (!m_bus)
        return QJsonObject{{QStringLiteral("bus"), false}};
    return QJsonObject{{QStringLiteral("bus"), true},
                       {QStringLiteral("url"), m_bus->link().url()},
                       {QStringLiteral("connected"), m_bus->link().isConnected()},
                       {QStringLiteral("unsent"), m_bus->unsent()}};
}

QJsonObject web_state_t::engineObject() const
{
    return QJsonObject{{QStringLiteral("enabled"), m_engine->getEnabled()},
                       {QStringLiteral("idle"), m_engine->isIdle()},
                       {QStringLiteral("runs"), int(m_engine->getRuns().size())}};
}

} // namespace lockhost
