/*
 * Parses the fuzz text as a JSON object, array and value, and traps when a non-empty object or
 * array does not survive being printed compactly and parsed again.
 */
#include <utility_t.h>

#include <QString>

#include <cstddef>
#include <cstdint>

using utility::utility_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonObject object = utility_t::QStringToQJsonObject(text);
    const QJsonArray array = utility_t::QStringToQJSonArray(text);
    const QJsonValue value = utility_t::QStringToQJsonValue(text);
    // What was parsed must print and parse back to the same thing.
    if (!object.isEmpty()
        && utility_t::QStringToQJsonObject(utility_t::QJsonObjectToQString(object, QJsonDocument::Compact)) != object)
        __builtin_trap();
    if (!array.isEmpty()
        && utility_t::QStringToQJSonArray(utility_t::QJsonArrayToQString(array, QJsonDocument::Compact)) != array)
        __builtin_trap();
    // The results of these conversions are dropped; the calls are there to show crashes on
    // arbitrary arrays and values.
    utility_t::QJsonArrayToQStringList(array);
    utility_t::QJsonValueToBool(value);
    utility_t::QjsonValueToNumber(value);
    return 0;
}
