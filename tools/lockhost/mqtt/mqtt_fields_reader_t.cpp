#include "mqtt/mqtt_fields_reader_t.h"

#include <scalar_text_t.h>
#include <topic_t.h>

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace lockhost {

namespace {

constexpr int kLongestWatchdog = 86400;
const QLatin1String kStatusLevels("/status/item/");

// The silence an input counts: "watchdog", "failsafe", "failsafe_on_disconnect", and the connected topic.
QString readWatchdog(const QJsonObject &object, mqtt_fields_reader_t::field_t &field)
{
    const QJsonValue watchdog = object.value(QLatin1String("watchdog"));
    const QJsonValue failsafe = object.value(QLatin1String("failsafe"));
    const QJsonValue onDisconnect = object.value(QLatin1String("failsafe_on_disconnect"));
    if (watchdog.isUndefined() && failsafe.isUndefined() && onDisconnect.isUndefined())
        return QString();
    if (field.status.isEmpty())
        return QStringLiteral("\"mqtt\" \"watchdog\" and \"failsafe\" are for a \"status\" input");
    if (failsafe.isUndefined() && watchdog.isUndefined())
        return QStringLiteral("\"mqtt\" \"failsafe_on_disconnect\" needs a \"watchdog\" and a \"failsafe\"");
    if (failsafe.isUndefined())
        return QStringLiteral("\"mqtt\" \"watchdog\" needs a \"failsafe\" value to take when it runs out");
    if (watchdog.isUndefined())
        return QStringLiteral("\"mqtt\" \"failsafe\" needs a \"watchdog\" (seconds) that runs out");
    const double seconds = watchdog.toDouble(-1);
    if (!watchdog.isDouble() || seconds < 1 || seconds > kLongestWatchdog || seconds != std::floor(seconds))
        return QStringLiteral("\"mqtt\" \"watchdog\" must be a whole number of seconds from 1 to %1")
            .arg(kLongestWatchdog);
    if (!database::scalar_text_t::fromJson(failsafe, field.failsafe))
        return QStringLiteral("\"mqtt\" \"failsafe\" must be a string, number or boolean");
    if (!onDisconnect.isUndefined() && !onDisconnect.isBool())
        return QStringLiteral("\"mqtt\" \"failsafe_on_disconnect\" must be true or false");
    const qsizetype levels = field.status.indexOf(kStatusLevels);
    if (levels <= 0)
        return QStringLiteral("\"mqtt\" \"status\" with a \"watchdog\" must name another lockhost's "
                              "PREFIX/status/item/ID, whose PREFIX/connected tells whether it is there");
    field.watchdog = int(seconds);
    field.failsafeOnDisconnect = onDisconnect.toBool(false);
    field.connected = field.status.left(levels).toUtf8() + "/connected";
    return QString();
}

QString readField(const QJsonValue &value, mqtt_fields_reader_t::field_t &field)
{
    static const QStringList known{QStringLiteral("set"), QStringLiteral("status"), QStringLiteral("watchdog"),
                                   QStringLiteral("failsafe"), QStringLiteral("failsafe_on_disconnect")};
    if (!value.isObject())
        return QStringLiteral("\"mqtt\" must be an object with \"set\" and \"status\"");
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (!known.contains(it.key()))
            return QStringLiteral("\"mqtt\" has the unknown key \"%1\" (expected %2)")
                .arg(it.key(), known.join(QStringLiteral(", ")));
    const QJsonValue set = object.value(QLatin1String("set"));
    if (!set.isUndefined() && !set.isBool())
        return QStringLiteral("\"mqtt\" \"set\" must be true or false");
    field.set = set.toBool(false);
    const QJsonValue status = object.value(QLatin1String("status"));
    if (!status.isUndefined() && (!status.isString() || !mqtt::topic_t::isPlainTopic(status.toString().toUtf8())))
        return QStringLiteral("\"mqtt\" \"status\" must be a topic without + or #, a leading $, empty levels or a "
                              "trailing /");
    field.status = status.toString();
    return readWatchdog(object, field);
}

} // namespace

bool mqtt_fields_reader_t::read(const database::installation_t &installation, QHash<QString, field_t> &fields,
                                QStringList &errors)
{
    QStringList ids = installation.lockSettings.keys();
    std::sort(ids.begin(), ids.end());
    // errors may already hold lines of the caller's, so success means that none were added here.
    const qsizetype before = errors.size();
    for (const QString &id : std::as_const(ids)) {
        const QJsonValue value = installation.lockSettings.value(id).value(QLatin1String("mqtt"));
        if (value.isUndefined())
            continue;
        field_t field;
        const QString error = readField(value, field);
        // Good fields are stored even when the call ends in false.
        if (error.isEmpty())
            fields.insert(id, field);
        else
            errors.append(QStringLiteral("item \"%1\": %2").arg(id, error));
    }
    return errors.size() == before;
}

} // namespace lockhost
