#include "web/web_state_t.h"

#include "bus/knx_service_t.h"
#include "inspect/explainer_t.h"
#include "json_writer_t.h"
#include "run/session_t.h"
#include "web/engine_reader_t.h"
#include "web/log_tail_t.h"

#include <change_cause_t.h>
#include <database_t.h>
#include <lock_t.h>
#include <logrecord.h>
#include <thread_relay_t.h>

#include <QDateTime>
#include <QJsonDocument>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/web/web_state_t";
// In milliseconds: the longest a change of link, engine or log normally waits before changed()
// tells of it.
constexpr int kStatusPoll = 500;

QJsonArray logRecords(const QList<log_tail_t::record_t> &records)
{
    QJsonArray log;
    for (const log_tail_t::record_t &record : records)
        log.append(QJsonObject{{QStringLiteral("level"), int(record.level)},
                               {QStringLiteral("t"), record.time},
                               {QStringLiteral("line"), QString::fromUtf8(record.line)}});
    return log;
}

} // namespace

web_state_t::web_state_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus,
                         log_tail_t *log, std::unique_ptr<engine_reader_t> reader, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_database(database)
    , m_bus(bus)
    , m_log(log)
    , m_reader(reader ? std::move(reader) : std::make_unique<engine_reader_t>(engine))
    , m_builder(std::make_shared<state_builder_t>(database))
{
    database::realtime::realtime_t *realtime = database->getRealtime();
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItem, this,
            [this](const QJsonObject &, const QString &id) { onItemChanged(id); });
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItems, this, &web_state_t::onAllChanged);
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeDatabase, this, &web_state_t::onAllChanged);
    database::persistent::persistent_t *persistent = database->getPersistent();
    connect(persistent, &database::persistent::persistent_t::onPersistentChangeDatabase, this,
            &web_state_t::onElementsChanged);
    connect(persistent, &database::persistent::persistent_t::onPersistentChangeElements, this,
            &web_state_t::onElementsChanged);
    connect(persistent, &database::persistent::persistent_t::onPersistentChangeElement, this,
            &web_state_t::onElementsChanged);
    connect(engine, &lock_engine::lock_t::execFromLockFunction, this,
            [this](const QString &locker, const QString &item, const QString &) { onRequest(locker, item); });
    connect(engine, &lock_engine::lock_t::holdChanged, this, [this](const QString &id) {
        if (!m_watched)
            return;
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

    m_thread.setObjectName(QStringLiteral("lockhost page"));
    m_back = new utility::detail::thread_relay_t(this);
    m_toWorker = new utility::detail::thread_relay_t(nullptr);
    m_toWorker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_toWorker, &QObject::deleteLater);
    // Below the engine's thread: a page must never take the processor from it.
    m_thread.start(QThread::LowPriority);
}

web_state_t::~web_state_t()
{
    m_thread.quit();
    m_thread.wait();
}

state_builder_t::input_t web_state_t::snapshotInput(const QJsonObject &extra)
{
    state_builder_t::input_t input;
    input.engine = m_reader->copies();
    input.ids = m_database->getPersistent()->items()->ids();
    input.changes = m_changes;
    input.link = linkObject();
    input.engineState = engineObject();
    // The clients open before may not have seen this state yet: the next update carries it to all.
    if (input.link != m_shownLink || input.engineState != m_shownEngine) {
        m_shownLink = input.link;
        m_shownEngine = input.engineState;
        m_statusUnsent = true;
        markChanged();
    }
    input.log = m_log ? logRecords(m_log->all()) : QJsonArray();
    input.telegrams = m_telegrams;
    input.extra = extra;
    return input;
}

QByteArray web_state_t::snapshotNow(const QJsonObject &extra)
{
    state_builder_t builder(m_database);
    return builder.snapshot(snapshotInput(extra));
}

void web_state_t::requestSnapshot(const QJsonObject &extra)
{
    m_wantSnapshot = true;
    m_snapshotExtra = extra;
    startBuild();
}

void web_state_t::requestUpdate()
{
    m_wantUpdate = true;
    startBuild();
}

void web_state_t::startBuild()
{
    if (m_building || (!m_wantSnapshot && !m_wantUpdate))
        return;
    // A snapshot first: the update after it carries what changed meanwhile, which the page takes again harmlessly.
    const build_t kind = m_wantSnapshot ? build_t::snapshot : build_t::update;
    state_builder_t::input_t input = kind == build_t::snapshot ? snapshotInput(m_snapshotExtra) : takeUpdateInput();
    if (kind == build_t::snapshot)
        m_wantSnapshot = false;
    else
        m_wantUpdate = false;
    m_building = true;
    const bool forget = std::exchange(m_forget, false);
    const std::shared_ptr<state_builder_t> builder = m_builder;
    utility::detail::thread_relay_t *back = m_back;
    // The relay back is this object's child: deleted with it, after the worker thread ended.
    const bool posted = m_toWorker->post([builder, back, kind, forget, input = std::move(input), this] {
        if (forget)
            builder->forget();
        QByteArray message = kind == build_t::snapshot ? builder->snapshot(input) : builder->update(input);
        back->post([this, kind, message = std::move(message)] { finishBuild(kind, message); });
    });
    if (!posted)
        m_building = false;
}

void web_state_t::finishBuild(build_t kind, const QByteArray &message)
{
    m_building = false;
    if (kind == build_t::snapshot)
        Q_EMIT snapshotReady(message);
    else
        Q_EMIT updateReady(message);
    startBuild();
}

bool web_state_t::hasUpdate() const
{
    return m_reload || m_statusUnsent || !m_dirtyItems.isEmpty() || m_newTelegrams > 0 || m_shownLink != linkObject()
        || m_shownEngine != engineObject() || (m_log && m_log->serial() != m_shownLog);
}

state_builder_t::input_t web_state_t::takeUpdateInput()
{
    m_signalled = false;
    state_builder_t::input_t input;
    if (m_reload) {
        m_reload = false;
        m_dirtyItems.clear();
        m_newTelegrams = 0;
        // Read as the whole message: the page asks for a new snapshot.
        input.extra = QJsonObject{{QStringLiteral("reload"), true}};
        return input;
    }
    if (!m_dirtyItems.isEmpty()) {
        input.engine = m_reader->copies();
        for (const QString &id : std::as_const(m_dirtyItems)) {
            input.ids.append(id);
            const auto change = m_changes.constFind(id);
            if (change != m_changes.constEnd())
                input.changes.insert(id, change.value());
        }
        m_dirtyItems.clear();
    }
    const QJsonObject link = linkObject();
    if (link != m_shownLink || m_statusUnsent)
        input.link = m_shownLink = link;
    const QJsonObject engine = engineObject();
    if (engine != m_shownEngine || m_statusUnsent)
        input.engineState = m_shownEngine = engine;
    m_statusUnsent = false;
    if (m_log && m_log->serial() != m_shownLog) {
        m_shownLog = m_log->serial();
        input.log = logRecords(m_log->takeNew());
    }
    input.telegrams = m_telegrams.mid(m_telegrams.size() - m_newTelegrams);
    m_newTelegrams = 0;
    return input;
}

void web_state_t::dropUpdate()
{
    m_signalled = false;
    m_wantUpdate = false;
    m_statusUnsent = false;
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
    if (!m_reader->copies().lockers.contains(item)) {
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
                     state_builder_t::change_t{QDateTime::currentMSecsSinceEpoch(),
                                               m_pendingSource.isEmpty() ? QStringLiteral("script") : m_pendingSource});
    m_lastChanged = id;
    if (!m_watched)
        return;
    m_dirtyItems.insert(id);
    markChanged();
}

void web_state_t::onAllChanged()
{
    m_forget = true;
    m_addressItems.clear();
    m_reload = true;
    markChanged();
}

void web_state_t::onElementsChanged()
{
    // The engine rebuilds its maps a while later; the poll tells the page once it is done.
    m_elementsChanged = true;
    m_forget = true;
    m_addressItems.clear();
}

void web_state_t::onRequest(const QString &locker, const QString &item)
{
    noteSource(item, QStringLiteral("engine request of ") + locker);
}

void web_state_t::onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value)
{
    // The source is noted per item, while the items gather for the one row that onReceived()
    // writes for the telegram; the last value applied is the one shown.
    noteSource(item, QStringLiteral("bus ") + knx::telegram_t::individualText(telegram.source));
    m_appliedItems.append(item);
    m_appliedValue = value;
}

// The store reports a change before its cause is known: the cause names the source of the change just seen.
void web_state_t::noteSource(const QString &item, const QString &source)
{
    // If B changed last, a request for A changed nothing here, and A's older change must keep its
    // source. Clearing the id below lets one change take one cause.
    if (m_lastChanged != item)
        return;
    m_changes[item].source = source;
    m_lastChanged.clear();
}

void web_state_t::onReceived(const knx::telegram_t &telegram)
{
    const QString ga = telegram.destination.toString();
    const bool known = !m_appliedItems.isEmpty();
    // A read, or a write that changed nothing, names the items of its address all the same.
    const QStringList items = known ? m_appliedItems : itemsOf(ga);
    addTelegram(QStringLiteral("rx"), knx::telegram_t::individualText(telegram.source), ga,
                knx::telegram_t::kindText(telegram.kind), items,
                known
                    ? m_appliedValue
                    : (telegram.kind == knx::telegram_t::kind_t::read ? QString()
                                                                      : QString::fromLatin1(telegram.data.toHex(' '))),
                telegram.data.toHex());
    m_appliedItems.clear();
    m_appliedValue.clear();
}

QStringList web_state_t::itemsOf(const QString &ga)
{
    if (m_addressItems.isEmpty()) {
        database::persistent::dbs::ps_items_t *stored = m_database->getPersistent()->items();
        for (const QString &id : stored->ids()) {
            const auto *item = stored->list(id);
            if (!item)
                continue;
            const QJsonObject knx = item->getKnx();
            if (knx.contains(QLatin1String("ga")))
                m_addressItems[knx.value(QLatin1String("ga")).toString()].append(id);
            for (const QJsonValue &status : knx.value(QLatin1String("status")).toArray())
                m_addressItems[status.toString()].append(id);
        }
        // Marks the map as built for an installation without addresses too.
        m_addressItems.insert(QString(), {});
    }
    return m_addressItems.value(ga);
}

void web_state_t::onSent(const QString &item, const QString &value, const QString &ga)
{
    addTelegram(QStringLiteral("tx"), QStringLiteral("lockhost"), ga, QStringLiteral("write"), {item}, value, {});
}

void web_state_t::addTelegram(const QString &direction, const QString &source, const QString &ga, const QString &kind,
                              const QStringList &items, const QString &value, const QByteArray &raw)
{
    // The page drops the rows of an update that its snapshot already held (n).
    json_writer_t row;
    row.number("n", ++m_telegramSerial)
        .number("t", QDateTime::currentMSecsSinceEpoch())
        .text("dir", direction)
        .text("src", source)
        .text("ga", ga)
        .text("kind", kind)
        .texts("items", items)
        .text("value", value);
    if (!raw.isNull())
        row.text("raw", QString::fromLatin1(raw));
    m_telegrams.append(row.toJson());
    m_newTelegrams = qMin(m_newTelegrams + 1, kKeptTelegrams);
    if (m_telegrams.size() > kKeptTelegrams)
        m_telegrams.removeFirst();
    markChanged();
}

void web_state_t::pollStatus()
{
    if (!m_watched && !m_elementsChanged)
        return;
    if (m_elementsChanged && m_engine->isIdle()) {
        m_elementsChanged = false;
        m_reload = true;
        Q_EMIT mapsReloaded();
        markChanged();
    }
    if (hasUpdate())
        markChanged();
}

void web_state_t::setWatched(bool watched)
{
    if (watched == m_watched)
        return;
    m_watched = watched;
    // The first page's snapshot carries all there is; the rest was dropped.
    dropUpdate();
}

void web_state_t::markChanged()
{
    // Nobody to tell: what changed is in the next page's snapshot.
    if (m_signalled || !m_watched)
        return;
    m_signalled = true;
    Q_EMIT changed();
}

QJsonObject web_state_t::linkObject() const
{
    if (!m_bus)
        return QJsonObject{{QStringLiteral("bus"), false}};
    // Compared as a whole with m_shownLink, so a field added here also triggers updates whenever
    // it changes.
    return QJsonObject{{QStringLiteral("bus"), true},
                       {QStringLiteral("url"), m_bus->link().url()},
                       {QStringLiteral("connected"), m_bus->link().isConnected()},
                       {QStringLiteral("unsent"), m_bus->unsent()}};
}

QJsonObject web_state_t::engineObject() const
{
    // A state that flips and returns between two comparisons goes unseen, as does one run replaced
    // by another, since only their number is sent.
    return QJsonObject{{QStringLiteral("enabled"), m_engine->getEnabled()},
                       {QStringLiteral("idle"), m_engine->isIdle()},
                       {QStringLiteral("runs"), int(m_engine->getRuns().size())}};
}

} // namespace lockhost
