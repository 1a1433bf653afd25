/*
 * Converts between JSON text, Qt's JSON types and plain strings, reads loosely typed flags and
 * numbers, and writes JSON values to the log. The text parsers share detail::parseJsonText() and
 * answer a failed parse with an empty object or array instead of an error. Both print methods do
 * nothing without a log instance; printJson() takes arrays apart by recursion and hands objects to
 * printJsonObject().
 */
#include "jsontext.h"
#include <logrecord.h>
#include "utility_t.h"

#include <QVariant>

#include <algorithm>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";

// Loosely typed JSON sends flags and numbers as strings; only plain digit runs
// (the empty text included) count as such. A digit is any Unicode decimal
// digit (Nd), taken per UTF-16 unit: one outside the BMP does not count.
bool isDigitText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit(); });
}

bool haveLog() { return logs::classlogs::getInstance() != nullptr; }

} // namespace

QJsonObject utility_t::QStringToQJsonObject(const QString &text)
{
    QJsonDocument document;
    if (!detail::parseJsonText(kSource, text.toUtf8(), document))
        return QJsonObject();
    // An array at the top level gives an empty object here, just as a failed parse does.
    return document.object();
}

QJsonArray utility_t::QStringToQJSonArray(const QString &text)
{
    QJsonDocument document;
    if (!detail::parseJsonText(kSource, text.toUtf8(), document))
        return QJsonArray();
    return document.array();
}

QJsonValue utility_t::QStringToQJsonValue(const QString &text)
{
    QJsonDocument document;
    // A failed parse gives an empty object; null is left for a document that is neither array nor
    // object.
    if (!detail::parseJsonText(kSource, text.toUtf8(), document))
        return QJsonValue(QJsonObject());
    if (document.isArray())
        return QJsonValue(document.array());
    if (document.isObject())
        return QJsonValue(document.object());
    return QJsonValue(QJsonValue::Null);
}

QString utility_t::QJsonObjectToQString(const QJsonObject &object, QJsonDocument::JsonFormat format)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(format));
}

QString utility_t::QJsonArrayToQString(const QJsonArray &array, QJsonDocument::JsonFormat format)
{
    QJsonDocument document;
    document.setArray(array);
    return QString::fromUtf8(document.toJson(format));
}

QStringList utility_t::QJsonArrayToQStringList(const QJsonArray &array)
{
    QJsonDocument document;
    document.setArray(array);
    // Gives one string per element, in order: [1, "a", {}] becomes "1", "a" and an empty string.
    return document.toVariant().toStringList();
}

// Returns 1 for true, 0 for false and -1 for whatever is neither, such as 2, "01", "true" or null.
int utility_t::QJsonValueToBool(QJsonValue value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isDouble()) {
        // Narrowing to float absorbs small rounding errors: 1.00000001 still counts as 1.
        const float number = float(value.toDouble());
        if (number == 1.0f)
            return 1;
        if (number == 0.0f)
            return 0;
        return -1;
    }
    if (value.isString()) {
        const QString text = value.toString();
        if (!isDigitText(text))
            return -1;
        if (text == QLatin1String("1"))
            return 1;
        if (text == QLatin1String("0"))
            return 0;
        // Other digit texts end here, among them the empty one, which isDigitText() lets through.
        return -1;
    }
    return -1;
}

QString utility_t::QjsonValueToNumber(QJsonValue value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    // Keeps six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 6);
    if (value.isString()) {
        const QString text = value.toString();
        // A digit text comes back unchanged, so "007" keeps its zeros.
        return isDigitText(text) ? text : QString();
    }
    return QString();
}

void utility_t::printJsonObject(const QJsonObject &object, QJsonDocument::JsonFormat format)
{
    // Serialising a large object only to drop it is not worth it.
    if (!haveLog())
        return;
    logs::logRecord(kSource, logs::Trace, QJsonObjectToQString(object, format));
}

void utility_t::printJson(const QJsonValue &value, QJsonDocument::JsonFormat format)
{
    if (!haveLog())
        return;
    switch (value.type()) {
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        // Elements are logged one by one, so nested arrays come out flat and an empty array logs
        // nothing.
        for (const QJsonValue &element : array)
            printJson(element, format);
        return;
    }
    case QJsonValue::Object:
        // Objects are logged at Trace level, the scalars below at Info.
        printJsonObject(value.toObject(), format);
        return;
    default:
        break;
    }

    QString text;
    switch (value.type()) {
    case QJsonValue::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Double:
        text = QString::number(value.toDouble(), 'g', 6);
        break;
    case QJsonValue::Null:
        text = QStringLiteral("null");
        break;
    case QJsonValue::String:
        text = value.toString();
        break;
    default:
        text = QStringLiteral("udefined");
        break;
    }
    logs::logRecord(kSource, logs::Info, QStringLiteral("Value is %1").arg(text));
}

} // namespace utility
