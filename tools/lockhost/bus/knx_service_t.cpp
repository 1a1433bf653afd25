#include "bus/knx_service_t.h"

#include "audit/request_causes_t.h"
#include "json_writer_t.h"
#include "output_t.h"
#include "run/script_reader_t.h"
#include "run/session_t.h"

#include <change_cause_t.h>
#include <database_t.h>
#include <lock_t.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <climits>
#include <optional>

namespace lockhost {

knx_service_t::knx_service_t(database::database_t *database, output_t *output, const QString &url, QObject *parent)
    : QObject(parent)
    , m_database(database)
    , m_output(output)
    , m_link(url)
    , m_bridge(database, &m_link)
{
    connect(&m_bridge, &knx::bridge_t::applied, this, &knx_service_t::onApplied);
    connect(&m_bridge, &knx::bridge_t::confirmed, this, &knx_service_t::applyDueLocks);
    connect(&m_bridge, &knx::bridge_t::requestWritten, this, &knx_service_t::onRequestWritten);
    connect(&m_bridge, &knx::bridge_t::requestDropped, this, &knx_service_t::onRequestDropped);
    connect(&m_link, &knx::link_t::connectedChanged, this, &knx_service_t::connectedChanged);
    connect(&m_bridge, &knx::bridge_t::failsafeChanged, this, &knx_service_t::failsafeChanged);
}

knx_service_t::~knx_service_t() = default;

bool knx_service_t::load(QStringList &errors) { return m_bridge.load(errors); }

void knx_service_t::attach(lock_engine::lock_t *engine, bool readLockers)
{
    m_engine = engine;
    connect(engine, &lock_engine::lock_t::execFromLockFunction, this, &knx_service_t::execute);
    QSet<QString> lockers;
    for (const QString &locker : engine->getLockMapOn().keys())
        lockers.insert(locker);
    for (const QString &locker : engine->getLockMapOff().keys())
        lockers.insert(locker);
    QList<QString> sorted(lockers.cbegin(), lockers.cend());
    std::sort(sorted.begin(), sorted.end());
    m_bridge.setLockers(sorted);
    // In shadow mode the items start at their file values.
    if (readLockers && !shadow())
        m_bridge.setReadItems(sorted);
    QSet<QString> held;
    for (const lock_engine::lock_t::hold_state_t &state : engine->heldStates())
        held.insert(state.idItem);
    m_bridge.setHeldItems(held);
}

void knx_service_t::holdRun(script_reader_t *reader, session_t *session)
{
    // The session ends at the end of its input; here only quit ends it.
    disconnect(reader, &script_reader_t::finished, session, nullptr);
}

void knx_service_t::setShadow(bool shadow)
{
    m_bridge.setListenOnly(shadow);
    // Directly: who set the value is known only while the set runs.
    if (shadow)
        connect(m_database->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
                &knx_service_t::onStoreChanged, Qt::ConnectionType(Qt::UniqueConnection | Qt::DirectConnection));
    else
        disconnect(m_database->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
                   &knx_service_t::onStoreChanged);
}

void knx_service_t::onStoreChanged(const QJsonObject &packet, const QString &id)
{
    using kind_t = database::change_cause_t::kind_t;
    const database::change_cause_t *cause = database::change_cause_t::current();
    if (!cause || (cause->kind != kind_t::script && cause->kind != kind_t::page && cause->kind != kind_t::mqtt))
        return;
    const QString by = cause->source.isEmpty()
        ? database::change_cause_t::kindName(cause->kind)
        : database::change_cause_t::kindName(cause->kind) + QLatin1Char(' ') + cause->source;
    m_output->startClock();
    m_output->write(shadowSetLine(m_output->isJson(), m_output->elapsed(), by, id,
                                  packet.value(QLatin1String("value")).toString()));
}

void knx_service_t::setRate(int telegramsPerSecond) { m_bridge.sendQueue().setRate(telegramsPerSecond); }

void knx_service_t::setRereadInterval(int seconds)
{
    m_rereadSeconds = qMax(0, seconds);
    m_bridge.setRereadIntervalMilliseconds(int(qMin<qint64>(qint64(m_rereadSeconds) * m_second, INT_MAX)));
}

void knx_service_t::setTimeScale(int milliseconds)
{
    m_second = qBound(1, milliseconds, 1000);
    const auto scaled = [this](int ms) { return qMax(1, int(qint64(ms) * m_second / 1000)); };
    m_bridge.setAnswerWait(scaled(knx::bridge_t::kAnswerWait));
    setRereadInterval(m_rereadSeconds);
    m_bridge.setWatchdogSecond(m_second);
    m_bridge.setFloodWindow(scaled(knx::bridge_t::kFloodWindow));
    m_link.setConnectTimeout(scaled(knx::link_t::kConnectTimeout));
    m_link.setRetryIntervals(scaled(knx::link_t::kRetryInterval), scaled(knx::link_t::kMaxRetryInterval));
}

void knx_service_t::open() { m_link.open(); }

void knx_service_t::execute(const QString &locker, const QString &item, const QString &value)
{
    // A protective lock's requests go before lower ones in the send queue, as the engine holds them.
    const int priority = m_engine
        ? m_engine->getHoldSettings().priorities.value(locker, lock_engine::lock_holds_t::kDefaultPriority)
        : knx::send_queue_t::kDefaultPriority;
    std::optional<database::change_cause_t::scope_t> cause;
    if (m_causes)
        cause.emplace(m_causes->causeOf(locker, item, value));
    // Read during the emission: a re-send only repeats, so it waits behind every other write.
    const bool resend = m_engine && m_engine->isResend();
    const knx::bridge_t::outcome_t outcome = m_bridge.execute(item, value, priority, resend);
    cause.reset();
    if (outcome.queued)
        m_waiting.insert(item, request_t{locker, value});
    m_output->startClock();
    m_output->write(requestLine(m_output->isJson(), m_output->elapsed(), locker, item, value, outcome));
    if (outcome.sent)
        Q_EMIT requestSent(item, value, outcome.ga);
}

// The one place that decides which locks the start of a connection applies.
void knx_service_t::applyDueLocks(const QStringList &lockers)
{
    if (!m_engine) {
        m_bridge.releaseKept();
        return;
    }
    const lock_engine::lock_t::lock_map_t on = m_engine->getLockMapOn();
    QStringList due;
    QSet<QString> sentAnew;
    for (const QString &locker : lockers) {
        const auto pairs = on.constFind(locker);
        const database::realtime::dbs::rt_object_item_t *value = m_database->getRealtime()->items()->list(locker);
        if (pairs == on.constEnd() || !value || m_engine->lockerSide(locker) != lock_engine::lock_side_t::on)
            continue;
        due.append(locker);
        for (const lock_engine::lock_t::lock_pair_t &pair : pairs.value())
            sentAnew.insert(pair.first);
    }
    // Held items get their effective lock again, whether or not a locker answered.
    for (const lock_engine::lock_t::hold_state_t &state : m_engine->heldStates())
        if (!state.holders.isEmpty())
            sentAnew.insert(state.idItem);
    m_bridge.releaseKept(sentAnew);
    const QPointer<lock_engine::lock_t> engine(m_engine);
    for (const QString &locker : std::as_const(due))
        if (engine)
            engine->applyLock(locker);
    if (engine && m_causes)
        m_causes->reapplying();
    if (engine)
        engine->reapplyHeld();
}

void knx_service_t::onRequestWritten(const QString &item, bool kept)
{
    knx::bridge_t::outcome_t outcome;
    outcome.sent = true;
    outcome.kept = kept;
    writeLater(item, outcome);
}

void knx_service_t::onRequestDropped(const QString &item, const QString &reason)
{
    knx::bridge_t::outcome_t outcome;
    outcome.dropped = true;
    outcome.reason = reason;
    writeLater(item, outcome);
}

void knx_service_t::writeLater(const QString &item, const knx::bridge_t::outcome_t &result)
{
    const auto it = m_waiting.constFind(item);
    if (it == m_waiting.constEnd())
        return;
    const request_t request = it.value();
    m_waiting.erase(it);
    knx::bridge_t::outcome_t outcome = result;
    outcome.mapped = true;
    knx::bridge_t::target_t target;
    if (m_bridge.target(item, target))
        outcome.ga = target.ga.toString();
    m_output->write(requestLine(m_output->isJson(), m_output->elapsed(), request.locker, item, request.value, outcome));
    if (outcome.sent)
        Q_EMIT requestSent(item, request.value, outcome.ga);
}

void knx_service_t::onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value)
{
    m_output->startClock();
    m_output->write(receivedLine(m_output->isJson(), m_output->elapsed(), telegram, item, value));
    // A device's write to the item's own address is another sender's; status addresses and answers are not.
    knx::bridge_t::target_t target;
    if (m_engine && telegram.kind == knx::telegram_t::kind_t::write && m_bridge.target(item, target) && target.hasGa
        && target.ga == telegram.destination)
        m_engine->otherSenderWrote(item, value);
}

QByteArray knx_service_t::requestLine(bool json, qint64 milliseconds, const QString &locker, const QString &item,
                                      const QString &value, const knx::bridge_t::outcome_t &outcome)
{
    if (json) {
        json_writer_t line = output_t::requestObject(milliseconds, locker, item, value);
        if (outcome.ga.isEmpty())
            line.null("ga");
        else
            line.text("ga", outcome.ga);
        if (outcome.shadow)
            return line.flag("shadow", true).line();
        line.flag("sent", outcome.sent);
        if (outcome.queued)
            line.flag("queued", true);
        if (outcome.kept)
            line.flag("kept", true);
        if (outcome.dropped)
            line.flag("dropped", true);
        if (!outcome.sent)
            line.text("reason", outcome.reason);
        return line.line();
    }
    QByteArray line = output_t::requestText(milliseconds, locker, item, value);
    line.chop(1);
    const QByteArray ga = output_t::plainText(outcome.ga);
    const QByteArray reason = output_t::plainText(outcome.reason);
    if (outcome.shadow)
        line += "  [" + ga + " shadow: not put on the bus]";
    else if (outcome.sent && outcome.kept)
        line += "  [" + ga + " sent, kept until knxd was back]";
    else if (outcome.sent)
        line += "  [" + ga + " sent]";
    else if (outcome.queued)
        line += "  [" + ga + " queued: " + reason + ']';
    else if (outcome.dropped)
        line += "  [" + ga + " dropped: " + reason + ']';
    else if (outcome.ga.isEmpty())
        line += "  [not on the bus: " + reason + ']';
    else
        line += "  [" + ga + " not sent: " + reason + ']';
    return line + '\n';
}

QByteArray knx_service_t::shadowSetLine(bool json, qint64 milliseconds, const QString &by, const QString &item,
                                        const QString &value)
{
    if (json)
        return json_writer_t()
            .number("t_ms", milliseconds)
            .text("set", item)
            .text("value", value)
            .text("by", by)
            .flag("shadow", true)
            .line();
    return output_t::offsetText(milliseconds) + "  " + output_t::plainText(by) + ": " + output_t::plainText(item)
        + " = " + output_t::plainText(value) + "  [shadow: the store only]\n";
}

QByteArray knx_service_t::receivedLine(bool json, qint64 milliseconds, const knx::telegram_t &telegram,
                                       const QString &item, const QString &value)
{
    const QString address = telegram.destination.toString();
    const QString source = knx::telegram_t::individualText(telegram.source);
    if (json)
        return json_writer_t()
            .number("t_ms", milliseconds)
            .text("rx", address)
            .text("src", source)
            .text("item", item)
            .text("value", value)
            .line();
    return output_t::offsetText(milliseconds) + "  rx " + output_t::plainText(address) + " from "
        + output_t::plainText(source) + ": " + output_t::plainText(item) + " = " + output_t::plainText(value) + '\n';
}

} // namespace lockhost
