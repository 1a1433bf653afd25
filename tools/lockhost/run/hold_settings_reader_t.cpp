#include "run/hold_settings_reader_t.h"

#include <scalar_text_t.h>

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace lockhost {

namespace {

using end_t = lock_engine::lock_holds_t::end_t;

constexpr end_t kEnds[] = {end_t::off_map, end_t::none, end_t::previous, end_t::tracked, end_t::value};

QString readPriority(const QJsonValue &value, int &priority)
{
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 0 || number > 255 || std::floor(number) != number)
        return QStringLiteral("\"priority\" must be a whole number from 0 to 255");
    priority = int(number);
    return QString();
}

QString readHeld(const QJsonValue &value, bool &held, lock_engine::lock_holds_t::held_item_t &item)
{
    if (value.isBool()) {
        held = value.toBool();
        return QString();
    }
    if (!value.isObject())
        return QStringLiteral("\"held\" must be true, false or an object with \"end\", \"value\" and \"enforced\"");
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (it.key() != QLatin1String("end") && it.key() != QLatin1String("value")
            && it.key() != QLatin1String("enforced"))
            return QStringLiteral("\"held\" has the unknown key \"%1\" (expected end, value, enforced)").arg(it.key());
    const QJsonValue end = object.value(QLatin1String("end"));
    if (!end.isUndefined()) {
        const auto found = std::find_if(std::cbegin(kEnds), std::cend(kEnds),
                                        [&](end_t e) { return hold_settings_reader_t::endName(e) == end.toString(); });
        if (!end.isString() || found == std::cend(kEnds))
            return QStringLiteral("\"held\" \"end\" must be one of off_map, none, previous, tracked, value");
        item.end = *found;
    }
    const QJsonValue fixed = object.value(QLatin1String("value"));
    if (item.end == end_t::value) {
        if (!database::scalar_text_t::fromJson(fixed, item.value))
            return QStringLiteral("\"held\" with \"end\": \"value\" needs a \"value\" (a string, number or boolean)");
    } else if (!fixed.isUndefined()) {
        return QStringLiteral("\"held\" \"value\" is only for \"end\": \"value\"");
    }
    const QJsonValue enforced = object.value(QLatin1String("enforced"));
    if (!enforced.isUndefined() && !enforced.isBool())
        return QStringLiteral("\"held\" \"enforced\" must be true or false");
    item.enforced = enforced.toBool(false);
    held = true;
    return QString();
}

} // namespace

bool hold_settings_reader_t::read(const database::installation_t &installation,
                                  lock_engine::lock_t::hold_settings_t &settings, QStringList &errors)
{
    QStringList ids = installation.lockSettings.keys();
    std::sort(ids.begin(), ids.end());
    const qsizetype before = errors.size();
    for (const QString &id : std::as_const(ids)) {
        const QJsonObject keys = installation.lockSettings.value(id);
        const auto fail = [&](const QString &reason) {
            errors.append(QStringLiteral("item \"%1\": %2").arg(id, reason));
        };
        const QJsonValue priority = keys.value(QLatin1String("priority"));
        if (!priority.isUndefined()) {
            int number = 0;
            const QString error = readPriority(priority, number);
            if (error.isEmpty())
                settings.priorities.insert(id, number);
            else
                fail(error);
        }
        const QJsonValue held = keys.value(QLatin1String("held"));
        if (!held.isUndefined()) {
            bool isHeld = false;
            lock_engine::lock_holds_t::held_item_t item;
            const QString error = readHeld(held, isHeld, item);
            if (!error.isEmpty())
                fail(error);
            else if (isHeld)
                settings.held.insert(id, item);
        }
    }
    return errors.size() == before;
}

QString hold_settings_reader_t::endName(end_t end)
{
    switch (end) {
    case end_t::off_map:
        return QStringLiteral("off_map");
    case end_t::none:
        return QStringLiteral("none");
    case end_t::previous:
        return QStringLiteral("previous");
    case end_t::tracked:
        return QStringLiteral("tracked");
    case end_t::value:
        return QStringLiteral("value");
    }
    return QString();
}

} // namespace lockhost
