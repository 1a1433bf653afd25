#ifndef UTILITY_UTILITY_T_H
#define UTILITY_UTILITY_T_H

#include "lock_export.h"

#include <QCryptographicHash>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QThread;
QT_END_NAMESPACE

namespace utility {

// Stateless helpers of the server. Failures are logged and give an empty result;
// nothing is thrown.
class LOCK_EXPORT utility_t
{
public:
    utility_t() = delete;

    // JSON text and values

    static QJsonObject QStringToQJsonObject(const QString &text);
    static QJsonArray QStringToQJSonArray(const QString &text);
    static QJsonValue QStringToQJsonValue(const QString &text);
    static QString QJsonObjectToQString(const QJsonObject &object, QJsonDocument::JsonFormat format);
    static QString QJsonArrayToQString(const QJsonArray &array, QJsonDocument::JsonFormat format);
    static QStringList QJsonArrayToQStringList(const QJsonArray &array);
    static int QJsonValueToBool(QJsonValue value);
    static QString QjsonValueToNumber(QJsonValue value);
    static void printJsonObject(const QJsonObject &object, QJsonDocument::JsonFormat format);
    static void printJson(const QJsonValue &value, QJsonDocument::JsonFormat format);

    // JSON paths

    static QJsonValue getJsonValue(QJsonValue &value, const QString &path);
    static QJsonValue getJsonObjValue(const QJsonObject &object, const QString &path);
    static bool updateJsonValue(QJsonValue &value, const QString &path, const QJsonValue &newValue);
    static bool updateJsonValue(QJsonDocument &document, const QString &path, const QJsonValue &newValue);

    // Files and processes

    // The object held by a JSON file; empty when the file is missing, malformed or holds no object.
    static QJsonObject readFromFile(const QString &path);
    // Writes indented JSON and replaces the file whole, so a reader never sees part of
    // it; in a folder that allows no new file the file is rewritten in place. Empty
    // permissions give owner read and write and read for everyone else.
    static bool writeToFile(const QString &path, const QJsonObject &object, QFlags<QFileDevice::Permission> permissions);
    // True for a regular file only.
    static bool fileExists(const QString &path);
    // Runs a program and gives its exit code, or -1 when it could not start, did not
    // end within the time-out (it is then killed; -1 waits without limit) or crashed.
    // Both outputs come back with white space collapsed into single blanks.
    static int execProcess(const QString &program, const QList<QString> &arguments, const int &timeout,
                           QString &standardOutput, QString &standardError);

    // Identifiers and hashes

    static QString generateInstallationId();
    static QString generateUUId();
    static QString generateNumberUUId();
    static QString getHash(const QString &text);
    static QString getHash(const QJsonObject &object);
    static QString getHash(const QString &path, QCryptographicHash::Algorithm algorithm);

    // Climate

    static float calculate_dew_point(const float &temperature, const float &humidity, const bool &fahrenheit,
                                     const unsigned int &decimals);
    static float fahrenheitToCelsius(const float &temperature);
    static float celsiusToFahrenheit(const float &temperature);

    // Event-loop waits
    //
    // aSleep and amSleep keep delivering the calling thread's events until the
    // time has passed; between events the thread sleeps in its event dispatcher
    // (a thread without one just sleeps).

    static void aSleep(int seconds);
    static void amSleep(int milliseconds);
    static bool HaveEventLoop(QThread *thread);
};

} // namespace utility

#endif
