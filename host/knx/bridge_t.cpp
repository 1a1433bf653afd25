#include "bridge_t.h"

#include <logrecord.h>
#include "link_t.h"

#include <database_t.h>

#include <QJsonArray>
#include <QSet>

namespace knx {

namespace {

constexpr char kSource[] = "host/knx/bridge_t";
const QString kPrefix = QStringLiteral("[KNX bridge] ");

bool readAddress(const QJsonValue &value, const QString &key, group_address_t &address, QString &error)
{
    if (!value.isString()) {
        error = QStringLiteral("\"%1\" must be a group address text such as \"1/2/3\"").arg(key);
        return false;
    }
    if (!group_address_t::parse(value.toString(), address, error)) {
        error = QStringLiteral("\"%1\": %2").arg(key, error);
        return false;
    }
    return true;
}

} // namespace

bridge_t::bridge_t(database::database_t *database, link_t *link, QObject *parent)
    : QObject(parent)
    , m_database(database)
    , m_link(link)
{
    if (m_link) {
        connect(m_link, &link_t::received, this, &bridge_t::onReceived);
        connect(m_link, &link_t::connectedChanged, this, &bridge_t::onConnectedChanged);
    }
}

bridge_t::~bridge_t() = default;

bool bridge_t::readTarget(const QJsonObject &knx, target_t &target, QString &error)
{
    target_t result;
    for (auto it = knx.constBegin(); it != knx.constEnd(); ++it) {
        if (it.key() != QLatin1String("ga") && it.key() != QLatin1String("status")
            && it.key() != QLatin1String("dpt")) {
            error = QStringLiteral("unknown key \"%1\" (known: \"ga\", \"status\", \"dpt\")").arg(it.key());
            return false;
        }
    }
    const QJsonValue dpt = knx.value(QLatin1String("dpt"));
    if (!dpt.isString()) {
        error = QStringLiteral("\"dpt\" must be a datapoint type text such as \"1.001\"");
        return false;
    }
    if (!datapoint_t::parse(dpt.toString(), result.dpt, error)) {
        error = QStringLiteral("\"dpt\": %1").arg(error);
        return false;
    }
    const QJsonValue ga = knx.value(QLatin1String("ga"));
    if (!ga.isUndefined()) {
        if (!readAddress(ga, QStringLiteral("ga"), result.ga, error))
            return false;
        result.hasGa = true;
    }
    const QJsonValue status = knx.value(QLatin1String("status"));
    if (!status.isUndefined()) {
        if (!status.isArray()) {
            error = QStringLiteral("\"status\" must be an array of group addresses");
            return false;
        }
        const QJsonArray list = status.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            group_address_t address;
            if (!readAddress(list.at(i), QStringLiteral("status[%1]").arg(i), address, error))
                return false;
            result.status.append(address);
        }
    }
    if (!result.hasGa && result.status.isEmpty()) {
        error = QStringLiteral("no \"ga\" and no \"status\" address");
        return false;
    }
    target = result;
    return true;
}

bool bridge_t::load(QString &error)
{
    QMap<QString, target_t> targets;
    QHash<group_address_t, QList<QString>> byAddress;
    const auto *items = m_database->getPersistent()->items();
    for (const QString &id : items->ids()) {
        const database::persistent::dbs::ps_object_item_t *item = items->list(id);
        const QJsonObject knx = item ? item->getKnx() : QJsonObject();
        if (knx.isEmpty())
            continue;
        target_t target;
        if (!readTarget(knx, target, error)) {
            error = QStringLiteral("item \"%1\": \"knx\" %2").arg(id, error);
            return false;
        }
        if (!m_database->getRealtime()->items()->list(id)) {
            error =
                QStringLiteral("item \"%1\": \"knx\" needs the item's realtime value (\"store\": \"both\")").arg(id);
            return false;
        }
        QList<group_address_t> addresses = target.status;
        if (target.hasGa)
            addresses.prepend(target.ga);
        for (const group_address_t address : std::as_const(addresses)) {
            QList<QString> &list = byAddress[address];
            if (!list.contains(id))
                list.append(id);
        }
        targets.insert(id, target);
    }
    m_targets = std::move(targets);
    m_byAddress = std::move(byAddress);
    return true;
}

bool bridge_t::target(const QString &item, target_t &target) const
{
    const auto it = m_targets.constFind(item);
    if (it == m_targets.constEnd())
        return false;
    target = it.value();
    return true;
}

void bridge_t::setReadItems(const QList<QString> &items) { m_readItems = items; }

bridge_t::outcome_t bridge_t::execute(const QString &item, const QString &value)
{
    outcome_t outcome;
    const auto it = m_targets.constFind(item);
    if (it == m_targets.constEnd() || !it->hasGa) {
        outcome.mapped = it != m_targets.constEnd();
        outcome.reason =
            outcome.mapped ? QStringLiteral("the item has no \"ga\"") : QStringLiteral("the item has no \"knx\"");
        m_database->getRealtime()->setValue(item, value);
        return outcome;
    }
    const target_t &target = it.value();
    outcome.mapped = true;
    outcome.ga = target.ga.toString();
    telegram_t telegram;
    telegram.destination = target.ga;
    telegram.small = target.dpt.isSmall();
    QString error;
    QString canonical;
    if (!target.dpt.encode(value, telegram.data, error)
        || !target.dpt.decode(telegram.data, telegram.small, canonical, error)) {
        outcome.reason = error;
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 kPrefix
                                     + QStringLiteral("Request for item \"%1\" (%2, DPT %3) not sent: %4")
                                           .arg(item, outcome.ga, target.dpt.id(), error));
        return outcome;
    }
    if (transmit(telegram, error)) {
        outcome.sent = true;
    } else {
        outcome.queued = true;
        outcome.reason = error;
    }
    m_database->getRealtime()->setValue(item, canonical);
    return outcome;
}

bool bridge_t::transmit(const telegram_t &telegram, QString &error)
{
    if (!m_link)
        error = QStringLiteral("no link to knxd");
    else if (!m_link->isConnected())
        error = QStringLiteral("not connected to knxd");
    else if (m_link->send(telegram, error))
        return true;
    error += QStringLiteral("; kept until knxd is back");
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        if (m_pending.at(i).destination == telegram.destination) {
            m_pending.removeAt(i);
            break;
        }
    }
    m_pending.append(telegram);
    return false;
}

void bridge_t::onReceived(const telegram_t &telegram)
{
    if (telegram.kind == telegram_t::kind_t::read)
        return;
    const auto it = m_byAddress.constFind(telegram.destination);
    if (it == m_byAddress.constEnd())
        return;
    for (const QString &item : it.value()) {
        const target_t &target = m_targets[item];
        QString text;
        QString error;
        if (!target.dpt.decode(telegram.data, telegram.small, text, error)) {
            utility::logs::logRecord(kSource, utility::logs::Error,
                                     kPrefix
                                         + QStringLiteral("Telegram to %1 for item \"%2\" (DPT %3) ignored: %4")
                                               .arg(telegram.destination.toString(), item, target.dpt.id(), error));
            continue;
        }
        m_database->getRealtime()->setValue(item, text);
        Q_EMIT applied(telegram, item, text);
    }
}

void bridge_t::onConnectedChanged(bool connected)
{
    if (!connected)
        return;
    QString error;
    QSet<group_address_t> asked;
    for (const QString &item : std::as_const(m_readItems)) {
        const auto it = m_targets.constFind(item);
        if (it == m_targets.constEnd())
            continue;
        telegram_t read;
        read.kind = telegram_t::kind_t::read;
        read.destination = it->hasGa ? it->ga : it->status.constFirst();
        if (asked.contains(read.destination))
            continue;
        asked.insert(read.destination);
        if (!m_link->send(read, error))
            return;
    }
    while (!m_pending.isEmpty()) {
        if (!m_link->send(m_pending.constFirst(), error))
            return;
        m_pending.removeFirst();
    }
}

} // namespace knx
