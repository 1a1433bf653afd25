#include "web/state_builder_t.h"

#include "output_t.h"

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
    QJsonObject message = input.extra;
    message.insert(QStringLiteral("type"), QStringLiteral("snapshot"));
    message.insert(QStringLiteral("link"), input.link);
    message.insert(QStringLiteral("engine"), input.engineState);
    message.insert(QStringLiteral("log"), input.log);
    return withArrays(message, itemsText(input), input.telegrams);
}

QByteArray state_builder_t::update(const input_t &input)
{
    if (input.extra.value(QLatin1String("reload")).toBool())
        return QByteArrayLiteral("{\"type\":\"reload\"}");
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("update")}};
    if (!input.link.isEmpty())
        message.insert(QStringLiteral("link"), input.link);
    if (!input.engineState.isEmpty())
        message.insert(QStringLiteral("engine"), input.engineState);
    if (!input.log.isEmpty())
        message.insert(QStringLiteral("log"), input.log);
    if (message.size() == 1 && input.ids.isEmpty() && input.telegrams.isEmpty())
        return QByteArray();
    return withArrays(message, input.ids.isEmpty() ? QByteArray() : itemsText(input), input.telegrams);
}

QByteArray state_builder_t::withArrays(const QJsonObject &message, const QByteArray &items,
                                       const QList<QByteArray> &telegrams)
{
    QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Items and rows are written as text: at a thousand telegrams a second no object is built for them.
    text.chop(1);
    if (!items.isNull())
        text += ",\"items\":[" + items + ']';
    text += ",\"telegrams\":[";
    for (const QByteArray &row : telegrams)
        text += row + ',';
    if (text.endsWith(','))
        text.chop(1);
    text += "]}";
    return text;
}

QByteArray state_builder_t::itemsText(const input_t &input)
{
    QByteArray text("");
    for (const QString &id : input.ids) {
        appendItem(text, id, input);
        text += ',';
    }
    text.chop(1);
    return text;
}

void state_builder_t::appendItem(QByteArray &text, const QString &id, const input_t &input)
{
    auto fixed = m_fixed.constFind(id);
    if (fixed == m_fixed.constEnd())
        fixed = m_fixed.insert(id, fixedFields(id));
    const qsizetype start = text.size();
    text += '{';
    const auto change = input.changes.constFind(id);
    const bool changed = change != input.changes.constEnd();
    if (changed)
        text += "\"changed\":" + QByteArray::number(change->time) + ',';
    text += fixed->dptGa;
    const auto held = input.engine.held.constFind(id);
    if (held != input.engine.held.constEnd())
        text += "\"held\":" + QJsonDocument(heldObject(held.value())).toJson(QJsonDocument::Compact) + ',';
    text += fixed->id;
    if (input.engine.lockers.contains(id))
        text += "\"locker\":true,";
    text += fixed->name;
    if (changed)
        text += "\"source\":" + output_t::jsonString(change->source) + ',';
    text += fixed->status;
    if (const auto *current = m_database->getRealtime()->items()->list(id))
        text += "\"value\":" + output_t::jsonString(current->getValue()) + ',';
    if (text.size() > start + 1)
        text.chop(1);
    text += '}';
}

state_builder_t::fixed_t state_builder_t::fixedFields(const QString &id) const
{
    fixed_t fixed;
    fixed.id = "\"id\":" + output_t::jsonString(id) + ',';
    const auto *stored = m_database->getPersistent()->items()->list(id);
    if (!stored)
        return fixed;
    fixed.name = "\"name\":" + output_t::jsonString(stored->getName()) + ',';
    const QJsonObject knx = stored->getKnx();
    if (knx.contains(QLatin1String("dpt")))
        fixed.dptGa += "\"dpt\":" + output_t::jsonString(knx.value(QLatin1String("dpt")).toString()) + ',';
    if (knx.contains(QLatin1String("ga")))
        fixed.dptGa += "\"ga\":" + output_t::jsonString(knx.value(QLatin1String("ga")).toString()) + ',';
    fixed.status = "\"status\":"
        + QJsonDocument(addressTexts(knx.value(QLatin1String("status")))).toJson(QJsonDocument::Compact) + ',';
    return fixed;
}

} // namespace lockhost
