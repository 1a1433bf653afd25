#include "mqtt/mqtt_checker_t.h"

#include "json_writer_t.h"
#include "mqtt/mqtt_fields_reader_t.h"
#include "output_t.h"

#include <topic_t.h>

#include <QMap>
#include <QMetaEnum>

#include <algorithm>

namespace lockhost {

QString mqtt_finding_t::kindName(kind_t kind)
{
    // The printed kind is the enumerator's own name, so renaming an enumerator changes the output.
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QByteArray mqtt_finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": ";
    if (kind == kind_t::input_names_own_prefix)
        return out + "item " + output_t::plainText(items.value(0)) + " takes its value from "
            + output_t::plainText(topic) + ", under lockhost's own prefix, so it follows itself\n";
    if (kind == kind_t::input_without_failsafe)
        return out + "item " + output_t::plainText(items.value(0)) + " takes its value from "
            + output_t::plainText(topic)
            + " without a \"watchdog\" and \"failsafe\", so it keeps the last value for as long as the other "
              "lockhost is gone\n";
    QStringList names;
    for (const QString &item : items)
        names.append(QString::fromUtf8(output_t::plainText(item)));
    return out + "items " + names.join(QStringLiteral(", ")).toUtf8() + " share the unique id "
        + output_t::plainText(topic) + ", so Home Assistant keeps one of them\n";
}

QByteArray mqtt_finding_t::json() const
{
    json_writer_t out;
    out.text("kind", kindName(kind));
    if (kind == kind_t::input_names_own_prefix || kind == kind_t::input_without_failsafe)
        return out.text("item", items.value(0)).text("topic", topic).line();
    return out.texts("items", items).text("unique_id", topic).line();
}

QList<mqtt_finding_t> mqtt_checker_t::check(const database::installation_t &installation, const QStringList &announced,
                                            const QString &prefix)
{
    QList<mqtt_finding_t> findings;
    QHash<QString, mqtt_fields_reader_t::field_t> fields;
    QStringList errors;
    mqtt_fields_reader_t::read(installation, fields, errors);
    QStringList ids = fields.keys();
    std::sort(ids.begin(), ids.end());
    for (const QString &id : std::as_const(ids)) {
        const mqtt_fields_reader_t::field_t field = fields.value(id);
        const QString &input = field.status;
        if (!prefix.isEmpty() && (input == prefix || input.startsWith(prefix + QLatin1Char('/'))))
            findings.append({mqtt_finding_t::kind_t::input_names_own_prefix, {id}, input});
        if (!input.isEmpty() && field.watchdog == 0)
            findings.append({mqtt_finding_t::kind_t::input_without_failsafe, {id}, input});
    }
    QMap<QString, QStringList> byReduced;
    for (const QString &id : announced)
        byReduced[mqtt::topic_t::reduced(id)].append(id);
    for (auto it = byReduced.begin(); it != byReduced.end(); ++it) {
        it->removeDuplicates();
        if (it->size() < 2)
            continue;
        it->sort();
        findings.append({mqtt_finding_t::kind_t::ids_collide_for_discovery, it.value(), it.key()});
    }
    return findings;
}

} // namespace lockhost
