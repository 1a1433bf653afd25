#include "run/hold_settings_reader_t.h"

#include "run/hold_end_t.h"

#include <scalar_text_t.h>

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace lockhost {

namespace {

// "\"value\"", the ends that take a value, as the message names them.
QString valuedEnds()
{
    QStringList names;
    for (const hold_end_t &row : hold_end_t::all())
        if (row.needsValue)
            names.append(QLatin1Char('"') + QLatin1String(row.name) + QLatin1Char('"'));
    return names.join(QStringLiteral(" or "));
}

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
            && it.key() != QLatin1String("enforced") && it.key() != QLatin1String("yield_after")
            && it.key() != QLatin1String("resend"))
            return QStringLiteral(
                       "\"held\" has the unknown key \"%1\" (expected end, value, enforced, yield_after, resend)")
                .arg(it.key());
    const QJsonValue end = object.value(QLatin1String("end"));
    if (!end.isUndefined()) {
        const hold_end_t *found = end.isString() ? hold_end_t::find(end.toString()) : nullptr;
        if (!found)
            return QStringLiteral("\"held\" \"end\" must be one of %1").arg(hold_end_t::names());
        item.end = found->end;
    }
    const QJsonValue fixed = object.value(QLatin1String("value"));
    const hold_end_t &row = hold_end_t::of(item.end);
    if (row.needsValue) {
        if (!database::scalar_text_t::fromJson(fixed, item.value))
            return QStringLiteral("\"held\" with \"end\": \"%1\" needs a \"value\" (a string, number or boolean)")
                .arg(QLatin1String(row.name));
    } else if (!fixed.isUndefined()) {
        return QStringLiteral("\"held\" \"value\" is only for \"end\": %1").arg(valuedEnds());
    }
    const QJsonValue enforced = object.value(QLatin1String("enforced"));
    if (!enforced.isUndefined() && !enforced.isBool())
        return QStringLiteral("\"held\" \"enforced\" must be true or false");
    item.enforced = enforced.toBool(false);
    // An enforced lock never gives way unless told to.
    item.yieldAfter = 0;
    const QJsonValue yield = object.value(QLatin1String("yield_after"));
    if (!yield.isUndefined()) {
        const double writes = yield.toDouble(-1);
        if (!item.enforced || !yield.isDouble() || writes < 1 || writes > 1000 || std::floor(writes) != writes)
            return QStringLiteral("\"held\" \"yield_after\" must be a whole number from 1 to 1000, with "
                                  "\"enforced\": true");
        item.yieldAfter = int(writes);
    }
    const QJsonValue resend = object.value(QLatin1String("resend"));
    if (!resend.isUndefined()) {
        const double seconds = resend.toDouble(-1);
        if (!resend.isDouble() || seconds < 10 || seconds > 86400 || std::floor(seconds) != seconds)
            return QStringLiteral("\"held\" \"resend\" must be a whole number of seconds from 10 to 86400");
        item.resend = qint64(seconds) * 1000;
    }
    held = true;
    return QString();
}

QString readThreshold(const QJsonValue &value, lock_engine::lock_holds_t::threshold_t &threshold)
{
    const QString shape = QStringLiteral("\"threshold\" must be an object with \"on_at_or_above\" and \"off_below\", "
                                         "or with \"on_at_or_below\" and \"off_above\" (numbers)");
    if (!value.isObject())
        return shape;
    const QJsonObject object = value.toObject();
    const bool rising = object.contains(QLatin1String("on_at_or_above")) || object.contains(QLatin1String("off_below"));
    const QLatin1String onKey(rising ? "on_at_or_above" : "on_at_or_below");
    const QLatin1String offKey(rising ? "off_below" : "off_above");
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (it.key() != onKey && it.key() != offKey)
            return QStringLiteral("\"threshold\" has the unexpected key \"%1\" beside \"%2\" (expected \"%3\")")
                .arg(it.key(), onKey, offKey);
    const QJsonValue on = object.value(onKey);
    const QJsonValue off = object.value(offKey);
    if (!on.isDouble() || !off.isDouble())
        return shape;
    threshold = {rising, on.toDouble(), off.toDouble()};
    if (!threshold.valid())
        return QStringLiteral("\"threshold\" bands overlap: \"%1\" %2 is %3 \"%4\" %5")
            .arg(offKey, QString::number(threshold.off), rising ? QStringLiteral("above") : QStringLiteral("below"),
                 onKey, QString::number(threshold.on));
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
        const QJsonValue threshold = keys.value(QLatin1String("threshold"));
        if (!threshold.isUndefined()) {
            lock_engine::lock_holds_t::threshold_t limits;
            const QString error = readThreshold(threshold, limits);
            if (error.isEmpty())
                settings.thresholds.insert(id, limits);
            else
                fail(error);
        }
        const QJsonValue delay = keys.value(QLatin1String("release_delay"));
        if (!delay.isUndefined()) {
            const double seconds = delay.toDouble(-1);
            if (!delay.isDouble() || !(seconds > 0) || seconds > 86400)
                fail(QStringLiteral("\"release_delay\" must be a number of seconds above 0, at most 86400"));
            else
                settings.releaseDelays.insert(id, std::max<qint64>(1, qRound64(seconds * 1000)));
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

} // namespace lockhost
