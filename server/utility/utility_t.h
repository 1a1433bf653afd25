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
    // Flags and numbers may come as strings: only digit texts are taken.
    // 1 true, 0 false, -1 anything else.
    static int QJsonValueToBool(QJsonValue value);
    static QString QjsonValueToNumber(QJsonValue value);
    static void printJsonObject(const QJsonObject &object, QJsonDocument::JsonFormat format);
    static void printJson(const QJsonValue &value, QJsonDocument::JsonFormat format);

    // JSON paths

    // A path is "member/member", with "[i]" after a member to descend into
    // element i of an array ("list[2]/name"); without brackets an array is
    // entered at element 0. Reading never fails: what is not there is null.
    //
    // Positions outside an array (negative ones too) read as null; storing or
    // removing there leaves the array as it is and the call still succeeds.
    // Where the value on the way is itself an array (a document holding an
    // array, an array in an array), the component numbers the element, and that
    // element is both read and written back: "1/name" on [a, b] changes b.
    static QJsonValue getJsonValue(QJsonValue &value, const QString &path);
    static QJsonValue getJsonObjValue(const QJsonObject &object, const QString &path);
    // Sets the value at the path, adding a missing last member; a null new value
    // removes it. Returns false, changing nothing, only when a member to remove
    // does not exist; below an array element that is not passed up.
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

    // Magnus formula; the result is rounded to the decimals through its text.
    // A humidity of 0 % or below, a zero divisor or any other input without a
    // finite dew point gives NaN.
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
