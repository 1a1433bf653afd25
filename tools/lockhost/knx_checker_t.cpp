#include "knx_checker_t.h"

#include "json_writer_t.h"
#include "output_t.h"

#include <bridge_t.h>
#include <database_t.h>

#include <QHash>
#include <QMetaEnum>
#include <QSet>

namespace lockhost {

// The name is the enumerator's own spelling, so renaming an enumerator changes the text and JSON
// output.
QString knx_finding_t::kindName(kind_t kind)
{
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QByteArray knx_finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": element " + output_t::plainText(idElement) + ", locker "
        + output_t::plainText(idLocker) + ": ";
    switch (kind) {
    case kind_t::locker_without_address:
        out += "the locker has no KNX address, so it never hears the bus";
        break;
    case kind_t::item_without_ga:
        out += "item " + output_t::plainText(idItem) + " has no \"ga\", so its requests never reach the bus";
        break;
    case kind_t::lock_value_not_encodable:
        out += "item " + output_t::plainText(idItem) + " (DPT " + output_t::plainText(dpt) + ") cannot take "
            + output_t::plainText(value) + ": " + output_t::plainText(reason);
        break;
    }
    return out + '\n';
}

QByteArray knx_finding_t::json() const
{
    json_writer_t out;
    out.text("kind", kindName(kind)).text("element", idElement).text("locker", idLocker);
    if (kind != kind_t::locker_without_address)
        out.text("item", idItem);
    if (kind == kind_t::lock_value_not_encodable)
        out.text("value", value).text("dpt", dpt).text("reason", reason);
    return out.line();
}

bool knx_checker_t::check(const lock_model_t &model, const database::database_t &database,
                          QList<knx_finding_t> &findings, QString &error)
{
    using kind_t = knx_finding_t::kind_t;
    QHash<QString, knx::bridge_t::target_t> targets;
    const auto *items = database.getPersistent()->items();
    for (const QString &id : items->ids()) {
        const database::persistent::dbs::ps_object_item_t *item = items->list(id);
        const QJsonObject knx = item ? item->getKnx() : QJsonObject();
        if (knx.isEmpty())
            continue;
        knx::bridge_t::target_t target;
        if (!knx::bridge_t::readTarget(knx, target, error)) {
            error = QStringLiteral("item \"%1\": \"knx\" %2").arg(id, error);
            return false;
        }
        targets.insert(id, target);
    }
    QList<knx_finding_t> result;
    if (targets.isEmpty()) {
        findings = result;
        return true;
    }
    QSet<QString> seen;
    // A locker or item named by several pairs of one element is reported once for it.
    const auto add = [&seen, &result](const knx_finding_t &f) {
        const QChar separator(0);
        const QString key = knx_finding_t::kindName(f.kind) + separator + f.idElement + separator + f.idLocker
            + separator + f.idItem + separator + f.value;
        if (seen.contains(key))
            return;
        seen.insert(key);
        result.append(f);
    };
    // The engine's own edges, so what the build drops is not reported twice.
    for (const lock_edge_t &edge : model.edges()) {
        if (model.inPersistent(edge.idLocker) && !targets.contains(edge.idLocker)) {
            const knx_finding_t f{kind_t::locker_without_address, edge.idElement, edge.idLocker, {}, {}, {}, {}};
            add(f);
        }
        if (!model.inPersistent(edge.idItem))
            continue;
        const auto target = targets.constFind(edge.idItem);
        if (target == targets.constEnd() || !target->hasGa) {
            const knx_finding_t f{kind_t::item_without_ga, edge.idElement, edge.idLocker, edge.idItem, {}, {}, {}};
            add(f);
        }
        if (target == targets.constEnd())
            continue;
        QByteArray data;
        QString reason;
        if (!target->dpt.encode(edge.value, data, reason)) {
            const knx_finding_t f{kind_t::lock_value_not_encodable,
                                  edge.idElement,
                                  edge.idLocker,
                                  edge.idItem,
                                  edge.value,
                                  target->dpt.id(),
                                  reason};
            add(f);
        }
    }
    findings = result;
    return true;
}

} // namespace lockhost
