#ifndef TESTS_JSON_LITERAL_H
#define TESTS_JSON_LITERAL_H

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QtGlobal>

namespace test {

// The object or array a JSON literal of a test spells. A literal that does not
// parse is a fault of the test, not of the code under test: it stops the run.
inline QJsonValue json(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON literal %s: %s", text, qPrintable(error.errorString()));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

inline QJsonObject jsonObject(const char *text) { return json(text).toObject(); }

} // namespace test

#endif
