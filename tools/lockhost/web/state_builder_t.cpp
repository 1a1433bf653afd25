#include "web/state_builder_t.h"

#include <database_t.h>

#include <QJsonDocument>

namespace lockhost {

namespace {

QJsonArray addressTexts(const QJsonValue &addresses)
{
    QJsonArray out;
    for (const QJsonValue &address : addresses.toArray())
        out.append(address.toString());
    return out;
}

QJsonObject heldObject(const lock_engine::lock_t::hold_state_t &state)
{
    QJsonArray lockers;
    for (const lock_engine::lock_holds_t::holder_t &holder : state.holders) {
        QJsonObject locker{{QStringLiteral("locker"), holder.idLocker},
                           {QStringLiteral("priority"), holder.priority},
                           {QStringLiteral("value"), holder.value}};
        // As the held line shows it: the locker is off, and holds until its release delay runs out.
        if (holder.releaseAt != lock_engine::lock_holds_t::kNoRelease)
            locker.insert(QStringLiteral("release_pending"), true);
        lockers.append(locker);
    }
    QJsonObject held{{QStringLiteral("lockers"), lockers}, {QStringLiteral("overridden"), state.overridden}};
    // The holders come effective first.
    if (!state.holders.isEmpty())
        held.insert(QStringLiteral("effective"), state.holders.constFirst().idLocker);
    return held;
}

} // namespace

state_builder_t::state_builder_t(database::database_t *database) : m_database(database) { }

QByteArray state_builder_t::snapshot(const input_t &input)
{
    QJsonArray items;
    for (const QString &id : input.ids)
        items.append(itemObject(id, input));
    QJsonObject message = input.extra;
    message.insert(QStringLiteral("type"), QStringLiteral("snapshot"));
    message.insert(QStringLiteral("items"), items);
    message.insert(QStringLiteral("link"), input.link);
    message.insert(QStringLiteral("engine"), input.engineState);
    message.insert(QStringLiteral("log"), input.log);
    return withTelegrams(message, input.telegrams);
}

QByteArray state_builder_t::update(const input_t &input)
{
    if (input.extra.value(QLatin1String("reload")).toBool())
        return QByteArrayLiteral("{\"type\":\"reload\"}");
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("update")}};
    if (!input.ids.isEmpty()) {
        QJsonArray items;
        for (const QString &id : input.ids)
            items.append(itemObject(id, input));
        message.insert(QStringLiteral("items"), items);
    }
    if (!input.link.isEmpty())
        message.insert(QStringLiteral("link"), input.link);
    if (!input.engineState.isEmpty())
        message.insert(QStringLiteral("engine"), input.engineState);
    if (!input.log.isEmpty())
        message.insert(QStringLiteral("log"), input.log);
    if (message.size() == 1 && input.telegrams.isEmpty())
        return QByteArray();
    return withTelegrams(message, input.telegrams);
}

QByteArray state_builder_t::withTelegrams(const QJsonObject &message, const QList<QByteArray> &telegrams)
{
    QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // The rows are kept as the text they are sent as: at a thousand telegrams a second no object is built.
    text.chop(1);
    text += ",\"telegrams\":[";
    for (const QByteArray &row : telegrams)
        text += row + ',';
    if (text.endsWith(','))
        text.chop(1);
    text += "]}";
    return text;
}

QJsonObject state_builder_t::itemObject(const QString &id, const input_t &input)
{
    auto fixed = m_fixed.find(id);
    if (fixed == m_fixed.end())
        fixed = m_fixed.insert(id, fixedObject(id));
    QJsonObject item = fixed.value();
    if (const auto *current = m_database->getRealtime()->items()->list(id))
        item.insert(QStringLiteral("value"), current->getValue());
    const auto change = input.changes.constFind(id);
    if (change != input.changes.constEnd()) {
        item.insert(QStringLiteral("changed"), change->time);
        item.insert(QStringLiteral("source"), change->source);
    }
    if (input.engine.lockers.contains(id))
        item.insert(QStringLiteral("locker"), true);
    const auto held = input.engine.held.constFind(id);
    if (held != input.engine.held.constEnd())
        item.insert(QStringLiteral("held"), heldObject(held.value()));
    return item;
}

QJsonObject state_builder_t::fixedObject(const QString &id) const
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

} // namespace lockhost
