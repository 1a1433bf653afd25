#include "mqtt/remote_inputs_t.h"

#include <logrecord.h>

#include <QPointer>

#include <algorithm>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/mqtt/remote_inputs_t";
const QString kPrefix = QStringLiteral("[MQTT] ");

} // namespace

struct remote_inputs_t::input_t
{
    input_t(timing::clock_source_t &clock, QObject *parent, const mqtt_fields_reader_t::field_t &input)
        : field(input)
        , timer(clock, parent)
    {
    }

    mqtt_fields_reader_t::field_t field;
    timing::single_shot_t timer;
    // The other lockhost's connected topic; empty until read since the link came up.
    QByteArray peer;
    bool known = false;
    QString value;
    bool failsafe = false;
    // When the silence began, on the clock.
    qint64 silentSince = 0;
};

remote_inputs_t::remote_inputs_t(timing::clock_source_t &clock, QObject *parent) : QObject(parent), m_clock(&clock) { }

remote_inputs_t::~remote_inputs_t() = default;

void remote_inputs_t::setFields(const QHash<QString, mqtt_fields_reader_t::field_t> &fields)
{
    m_inputs.clear();
    m_byConnected.clear();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (it->watchdog <= 0)
            continue;
        auto input = std::make_unique<input_t>(*m_clock, this, it.value());
        const QString item = it.key();
        connect(&input->timer, &timing::single_shot_t::timeout, this, [this, item] { runOut(item); });
        m_byConnected[it->connected].append(item);
        m_inputs.emplace(item, std::move(input));
    }
    for (auto &[item, input] : m_inputs)
        evaluate(item, *input);
}

QList<QByteArray> remote_inputs_t::connectedTopics() const
{
    QList<QByteArray> topics = m_byConnected.keys();
    std::sort(topics.begin(), topics.end());
    return topics;
}

void remote_inputs_t::linkChanged(bool connected)
{
    m_linkUp = connected;
    m_linkLost = m_linkLost || !connected;
    const QPointer<remote_inputs_t> guard(this);
    for (auto &[item, input] : m_inputs) {
        // What the other side says comes again, retained, once the link is back.
        input->peer.clear();
        evaluate(item, *input);
        if (!guard)
            return;
    }
}

void remote_inputs_t::connectedReceived(const QByteArray &topic, const QByteArray &payload)
{
    const QStringList items = m_byConnected.value(topic);
    for (const QString &item : items) {
        const auto it = m_inputs.find(item);
        if (it == m_inputs.end())
            continue;
        // An empty message: the topic was removed; nothing says the other side is there.
        it->second->peer = payload.isEmpty() ? QByteArrayLiteral("-") : payload.trimmed();
        evaluate(item, *it->second);
    }
}

bool remote_inputs_t::valueReceived(const QString &item, const QString &value)
{
    const auto it = m_inputs.find(item);
    if (it == m_inputs.end())
        return true;
    it->second->known = true;
    it->second->value = value;
    evaluate(item, *it->second);
    const auto again = m_inputs.find(item);
    return again != m_inputs.end() && !again->second->failsafe;
}

void remote_inputs_t::unknownReceived(const QString &item)
{
    const auto it = m_inputs.find(item);
    if (it == m_inputs.end())
        return;
    it->second->known = false;
    evaluate(item, *it->second);
}

void remote_inputs_t::evaluate(const QString &item, input_t &input)
{
    const bool heard = m_linkUp && input.peer == "2" && input.known;
    if (heard) {
        input.timer.stop();
        if (!input.failsafe)
            return;
        input.failsafe = false;
        utility::logs::logRecord(kSource, utility::logs::Info,
                                 kPrefix
                                     + QStringLiteral("Input of item \"%1\" from %2 heard again: it takes \"%3\"")
                                           .arg(item, input.field.status, input.value));
        const QString value = input.value;
        const QPointer<remote_inputs_t> guard(this);
        Q_EMIT failsafeChanged(item, false);
        if (guard)
            Q_EMIT valueDue(item, value);
        return;
    }
    if (input.failsafe)
        return;
    if (!input.timer.isActive()) {
        input.silentSince = m_clock->now();
        input.timer.start(qint64(input.field.watchdog) * m_second);
    }
    const bool gone = (m_linkLost && !m_linkUp) || input.peer == "0" || input.peer == "1";
    if (input.field.failsafeOnDisconnect && gone)
        runOut(item);
}

QString remote_inputs_t::silenceReason(const input_t &input) const
{
    if (!m_linkUp)
        return m_linkLost ? QStringLiteral("the broker link is down") : QStringLiteral("not yet on the broker");
    if (input.peer.isEmpty())
        return QStringLiteral("%1 not yet read").arg(QString::fromUtf8(input.field.connected));
    if (input.peer != "2")
        return QStringLiteral("%1 is %2")
            .arg(QString::fromUtf8(input.field.connected),
                 QString::fromUtf8(input.peer == "-" ? QByteArray("empty") : input.peer));
    return QStringLiteral("no value");
}

void remote_inputs_t::runOut(const QString &item)
{
    const auto it = m_inputs.find(item);
    if (it == m_inputs.end() || it->second->failsafe)
        return;
    input_t &input = *it->second;
    input.timer.stop();
    input.failsafe = true;
    // In the watchdog's own seconds, which the field names.
    const double silent = double(m_clock->now() - input.silentSince) / double(m_second);
    utility::logs::logRecord(
        kSource, utility::logs::Error,
        kPrefix
            + QStringLiteral("Input of item \"%1\" from %2 silent for %3 s (%4): set to its fail-safe value \"%5\"")
                  .arg(item, input.field.status, QString::number(silent, 'f', 1), silenceReason(input),
                       input.field.failsafe));
    const QString failsafe = input.field.failsafe;
    const QPointer<remote_inputs_t> guard(this);
    Q_EMIT failsafeChanged(item, true);
    if (guard)
        Q_EMIT valueDue(item, failsafe);
}

} // namespace lockhost
