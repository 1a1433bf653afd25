#include <utility_t.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <cstddef>
#include <cstdint>

using utility::utility_t;

// Input: a path, a newline, then a JSON document. The first byte of the document
// part picks the new value: null (remove), a number, or the document itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\n');
    const QString path = QString::fromUtf8(split < 0 ? input : input.left(split));
    const QByteArray body = split < 0 ? QByteArray() : input.mid(split + 1);

    QJsonDocument document = QJsonDocument::fromJson(body);
    QJsonValue value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    const char pick = body.isEmpty() ? 0 : body.at(0);
    const QJsonValue newValue = pick % 3 == 0 ? QJsonValue() : pick % 3 == 1 ? QJsonValue(42) : value;

    utility_t::getJsonValue(value, path);
    utility_t::getJsonObjValue(document.object(), path);
    QJsonValue changed = value;
    if (utility_t::updateJsonValue(changed, path, newValue) && !newValue.isNull()) {
        // A value stored at a path that names no array element reads back the same.
        if (!path.contains(QLatin1Char('[')) && value.isObject() && !path.isEmpty() && !path.contains(QLatin1Char('/'))
            && utility_t::getJsonValue(changed, path) != newValue)
            __builtin_trap();
    }
    utility_t::updateJsonValue(document, path, newValue);
    return 0;
}
