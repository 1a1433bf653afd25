#ifndef UTILITY_JSONTEXT_H
#define UTILITY_JSONTEXT_H

#include <logrecord.h>

#include <QByteArray>
#include <QException>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>

#include <exception>

namespace utility {
namespace detail {

// Parses UTF-8 JSON text as every text reader of the utility layer does: on a
// fault it logs "Error parsing file" at level 2, in the caller's name, and
// gives false.
inline bool parseJsonText(const char *source, const QByteArray &utf8, QJsonDocument &document,
                          const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    QJsonParseError error;
    error.offset = -1;
    error.error = QJsonParseError::NoError;
    document = QJsonDocument::fromJson(utf8, &error);
    if (error.error == QJsonParseError::NoError)
        return true;
    logRecord(source, logs::Error, QStringLiteral("Error parsing file"), function, line);
    return false;
}

// Runs body; an exception it throws (QException, a thrown QString, or any
// std::exception) is logged at level 1 as "Handling exception: " and its text,
// in the caller's name, and gives fallback. No exception leaves the library.
template<typename Result, typename Body>
Result catchingExceptions(const char *source, Result fallback, Body body, const char *function = __builtin_FUNCTION(),
                          unsigned int line = __builtin_LINE())
{
    QString what;
    try {
        return body();
    } catch (const QException &e) {
        what = QString::fromLocal8Bit(e.what());
    } catch (const QString &e) {
        what = e;
    } catch (const std::exception &e) {
        what = QString::fromLocal8Bit(e.what());
    }
    logRecord(source, logs::Exception, QStringLiteral("Handling exception: ") + what, function, line);
    return fallback;
}

} // namespace detail
} // namespace utility

#endif
