#ifndef DATABASE_SCALAR_TEXT_T_H
#define DATABASE_SCALAR_TEXT_T_H

#include "database_export.h"

#include <QJsonValue>
#include <QString>

namespace database {

/**
 * The text that a JSON scalar stands for wherever an installation gives a
 * value: an item's "value", a map entry, a "knx" fail-safe value, a held
 * item's end value. A string stays as it is, a boolean is "1" or "0", and a
 * number has no needless fraction. Stateless: callable from any thread; logs
 * nothing.
 */
class DATABASE_EXPORT scalar_text_t
{
public:
    /**
     * The text of a string, boolean or number.
     * @return false for an array, an object, null or an undefined value, which
     *         stand for no value; text is then unchanged.
     */
    static bool fromJson(const QJsonValue &value, QString &text);
    /**
     * The text of a number: a whole number below 1e15 in magnitude without a
     * fraction ("42" for 42.0), any other in the shortest form that reads back
     * as the same double ("0.1", "1e+15").
     */
    static QString fromNumber(double value);
    /** The text of a boolean: "1" or "0". */
    static QString fromBool(bool value);
};

} // namespace database

#endif
