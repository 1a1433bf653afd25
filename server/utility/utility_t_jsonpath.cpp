#include "logrecord.h"
#include "utility_t.h"

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";
// The records name the public function, not the helper that does its work.
constexpr char kUpdateFunction[] = "updateJsonValue";

// One level of a path. The views point into the caller's path text, so walking
// a path allocates nothing.
struct path_step_t
{
    QStringView component;
    int index = 0;
    QStringView rest;
};

path_step_t splitPath(QStringView path)
{
    const qsizetype slash = path.indexOf(u'/');
    const qsizetype open = path.indexOf(u'[');
    const qsizetype close = path.indexOf(u']');

    path_step_t step;

    const qsizetype indexBegin = open < 0 ? 0 : open + 1;
    const qsizetype indexEnd = path.indexOf(u']', indexBegin);
    step.index = path.mid(indexBegin, (indexEnd < 0 ? path.size() : indexEnd) - indexBegin).toInt();

    if (open >= 0 && (slash < 0 || slash > open)) {
        step.component = path.left(open);
        if (close > 0) {
            step.rest = path.mid(close + 1);
            if (step.rest.startsWith(u'/'))
                step.rest = step.rest.mid(1);
        }
    } else {
        step.component = slash < 0 ? path : path.left(slash);
        if (slash > 0)
            step.rest = path.mid(slash + 1);
    }
    return step;
}

// QJsonArray::at() and operator[] must never see a position outside the array.
bool inRange(const QJsonArray &array, qsizetype position)
{
    return position >= 0 && position < array.size();
}

QJsonValue elementAt(const QJsonArray &array, qsizetype position)
{
    return inRange(array, position) ? array.at(position) : QJsonValue(QJsonValue::Null);
}

// Element number `component` of an array, member `component` of an object,
// null for anything else. A missing member reads as null, not undefined.
QJsonValue pickChild(const QJsonValue &value, QStringView component)
{
    if (value.isArray())
        return elementAt(value.toArray(), component.toInt());
    if (value.isObject()) {
        const QJsonValue member = value.toObject().value(component);
        return member.isUndefined() ? QJsonValue(QJsonValue::Null) : member;
    }
    return QJsonValue(QJsonValue::Null);
}

QJsonValue readPath(QJsonValue current, QStringView path)
{
    for (;;) {
        const path_step_t step = splitPath(path);
        QJsonValue child = pickChild(current, step.component);
        if (step.rest.isEmpty())
            return child;
        if (child.isArray())
            current = elementAt(child.toArray(), step.index);
        else if (child.isObject())
            current = std::move(child);
        else
            return child;
        path = step.rest;
    }
}

// Recursion depth is bounded by the nesting of the value: the walk only goes
// on below an array or an object.
bool writePath(QJsonValue &value, QStringView path, const QJsonValue &newValue)
{
    const path_step_t step = splitPath(path);
    QJsonValue child = pickChild(value, step.component);

    if (!step.rest.isEmpty()) {
        if (child.isArray()) {
            QJsonArray array = child.toArray();
            if (inRange(array, step.index)) {
                QJsonValue element = array.at(step.index);
                // A failure below an element is not passed up; the element goes back as it is.
                writePath(element, step.rest, newValue);
                array.replace(step.index, element);
                child = array;
            }
        } else if (child.isObject()) {
            if (!writePath(child, step.rest, newValue))
                return false;
        } else {
            child = newValue;
        }
    } else {
        child = newValue;
    }

    if (value.isArray()) {
        // Written back where pickChild read it, so a read and a store of one path agree.
        const int position = step.component.toInt();
        QJsonArray array = value.toArray();
        if (child.isNull()) {
            detail::logRecord(kSource, 3, QStringLiteral("Remove: ") + QString::number(position),
                              kUpdateFunction);
            if (inRange(array, position))
                array.removeAt(position);
        } else if (inRange(array, position)) {
            array.replace(position, child);
        }
        value = array;
    } else if (value.isObject()) {
        QJsonObject object = value.toObject();
        if (!object.contains(step.component) && newValue.isNull()) {
            detail::logRecord(kSource, 3, QStringLiteral("No: ") + step.component.toString(), kUpdateFunction);
            return false;
        }
        if (child.isNull()) {
            detail::logRecord(kSource, 3, QStringLiteral("Remove: ") + step.component.toString(), kUpdateFunction);
            object.remove(step.component);
        } else if (!step.component.isEmpty()) {
            object.insert(step.component, child);
        } else {
            object = child.toObject();
        }
        value = object;
    } else {
        value = newValue;
    }
    return true;
}

} // namespace

QJsonValue utility_t::getJsonValue(QJsonValue &value, const QString &path)
{
    return readPath(value, path);
}

QJsonValue utility_t::getJsonObjValue(const QJsonObject &object, const QString &path)
{
    return readPath(QJsonValue(object), path);
}

bool utility_t::updateJsonValue(QJsonValue &value, const QString &path, const QJsonValue &newValue)
{
    return writePath(value, path, newValue);
}

bool utility_t::updateJsonValue(QJsonDocument &document, const QString &path, const QJsonValue &newValue)
{
    QJsonValue value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    if (!writePath(value, path, newValue))
        return false;
    document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return true;
}

} // namespace utility
