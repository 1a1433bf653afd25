#include "mqtt/mqtt_fields_reader_t.h"

#include <topic_t.h>

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace lockhost {

namespace {

QString readField(const QJsonValue &value, mqtt_fields_reader_t::field_t &field)
{
    if (!value.isObject())
        return QStringLiteral("\"mqtt\" must be an object with \"set\" and \"status\"");
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (it.key() != QLatin1String("set") && it.key() != QLatin1String("status"))
            return QStringLiteral("\"mqtt\" has the unknown key \"%1\" (expected set, status)").arg(it.key());
    const QJsonValue set = object.value(QLatin1String("set"));
    if (!set.isUndefined() && !set.isBool())
        return QStringLiteral("\"mqtt\" \"set\" must be true or false");
    field.set = set.toBool(false);
    const QJsonValue status = object.value(QLatin1String("status"));
    if (!status.isUndefined() && (!status.isString() || !mqtt::topic_t::isPlainTopic(status.toString().toUtf8())))
        return QStringLiteral("\"mqtt\" \"status\" must be a topic without + or #, a leading $, empty levels or a "
                              "trailing /");
    field.status = status.toString();
    return QString();
}

} // namespace

bool mqtt_fields_reader_t::read(const database::installation_t &installation, QHash<QString, field_t> &fields,
                                QStringList &errors)
{
    QStringList ids = installation.lockSettings.keys();
    std::sort(ids.begin(), ids.end());
    const qsizetype before = errors.size();
    for (const QString &id : std::as_const(ids)) {
        const QJsonValue value = installation.lockSettings.value(id).value(QLatin1String("mqtt"));
        if (value.isUndefined())
            continue;
        field_t field;
        const QString error = readField(value, field);
        if (error.isEmpty())
            fields.insert(id, field);
        else
            errors.append(QStringLiteral("item \"%1\": %2").arg(id, error));
    }
    return errors.size() == before;
}

} // namespace lockhost
