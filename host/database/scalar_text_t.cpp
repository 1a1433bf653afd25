/*
 * Turns JSON scalars into plain text; fromJson() picks the conversion by the value's type and
 * leaves the text alone for a type without one.
 */
#include "scalar_text_t.h"

#include <QLocale>

namespace database {

bool scalar_text_t::fromJson(const QJsonValue &value, QString &text)
{
    switch (value.type()) {
    case QJsonValue::String:
        text = value.toString();
        return true;
    case QJsonValue::Bool:
        text = fromBool(value.toBool());
        return true;
    case QJsonValue::Double:
        text = fromNumber(value.toDouble());
        return true;
    default:
        return false;
    }
}

// 42.0 passes both tests and gives "42"; 0.5 fails the second and keeps its fraction. NaN fails
// the range test, so it is not cast either.
QString scalar_text_t::fromNumber(double value)
{
    // The range test comes first: casting a larger double to qint64 is undefined.
    return (qAbs(value) < 1e15 && value == qint64(value)) ? QString::number(qint64(value))
                                                          : QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString scalar_text_t::fromBool(bool value)
{
    static const QString one = QStringLiteral("1");
    static const QString zero = QStringLiteral("0");
    return value ? one : zero;
}

} // namespace database
