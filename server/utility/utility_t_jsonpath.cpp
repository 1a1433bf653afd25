#include <logrecord.h>
#include "utility_t.h"

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";
// The records name the public function, not the helper that does its work.
constexpr char kUpdateFunction[] = "updateJsonValue";

// One level of a path. The views point into the caller's path text, so walking
// a path allocates nothing; the index is only read where an array needs it.
struct path_step_t
{
    QStringView path;
    QStringView component;
    QStringView rest;

    // After the first "[" (or from the start) up to the next "]" (or the end).
    int index() const
    {
        const qsizetype open = path.indexOf(u'[');
        const qsizetype begin = open < 0 ? 0 : open + 1;
        const qsizetype end = path.indexOf(u']', begin);
        return path.mid(begin, (end < 0 ? path.size() : end) - begin).toInt();
    }
};

path_step_t splitPath(QStringView path)
{
    path_step_t step;
    step.path = path;

    // One scan up to the first "/" or "["; a "]" before either is the first "]".
    qsizetype stop = 0;
    qsizetype close = -1;
    for (; stop < path.size(); ++stop) {
        const QChar c = path[stop];
        if (c == u'/' || c == u'[')
            break;
        if (c == u']' && close < 0)
            close = stop;
    }

    if (stop < path.size() && path[stop] == u'[') {
        step.component = path.left(stop);
        if (close < 0)
            close = path.indexOf(u']', stop + 1);
        if (close > 0) {
            step.rest = path.mid(close + 1);
            if (step.rest.startsWith(u'/'))
                step.rest = step.rest.mid(1);
        }
    } else {
        step.component = path.left(stop);
        if (stop > 0 && stop < path.size())
            step.rest = path.mid(stop + 1);
    }
    return step;
}

// QJsonArray::at() and operator[] must never see a position outside the array.
bool inRange(const QJsonArray &array, qsizetype position) { return position >= 0 && position < array.size(); }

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
            current = elementAt(child.toArray(), step.index());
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
            const int index = step.index();
            if (inRange(array, index)) {
                QJsonValue element = array.at(index);
                // A failure below an element is not passed up; the element goes back as it is.
                writePath(element, step.rest, newValue);
                array.replace(index, element);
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
            logs::logRecord(kSource, logs::Warning, QStringLiteral("Remove: ") + QString::number(position),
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
            logs::logRecord(kSource, logs::Warning, QStringLiteral("No: ") + step.component.toString(),
                            kUpdateFunction);
            return false;
        }
        if (child.isNull()) {
            logs::logRecord(kSource, logs::Warning, QStringLiteral("Remove: ") + step.component.toString(),
                            kUpdateFunction);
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

QJsonValue utility_t::getJsonValue(QJsonValue &value, const QString &path) { return readPath(value, path); }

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
