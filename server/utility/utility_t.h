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

/**
 * Stateless helpers of the server: JSON text and paths, files, external
 * processes, identifiers, hashes, the dew point and event-loop waits.
 *
 * Every function is static and may be called from any thread; none keeps
 * state between calls. Log records go to the host's log service, fetched at
 * each call and skipped when there is none, under the source
 * `server/utility/utility_t`. Failures are logged and give an empty or
 * stated result; no exception leaves a call.
 */
class LOCK_EXPORT utility_t
{
public:
    /** Not constructible: a scope for static functions. */
    utility_t() = delete;

    /**
     * Parses UTF-8 JSON text holding an object.
     * @return the object; an empty object when the text is not JSON (logged at
     *         level 2, "Error parsing file") or holds an array.
     */
    static QJsonObject QStringToQJsonObject(const QString &text);
    /**
     * Parses UTF-8 JSON text holding an array.
     * @return the array; an empty array when the text is not JSON (logged at
     *         level 2, "Error parsing file") or holds an object.
     */
    static QJsonArray QStringToQJSonArray(const QString &text);
    /**
     * Parses JSON text into a value.
     * @return the array or object the text holds; an empty object when the
     *         text is not JSON (logged at level 2, "Error parsing file").
     */
    static QJsonValue QStringToQJsonValue(const QString &text);
    /** The object as UTF-8 JSON text in the given format; never fails. */
    static QString QJsonObjectToQString(const QJsonObject &object, QJsonDocument::JsonFormat format);
    /** The array as UTF-8 JSON text in the given format; never fails. */
    static QString QJsonArrayToQString(const QJsonArray &array, QJsonDocument::JsonFormat format);
    /**
     * The elements of the array as texts, through QVariant's conversion.
     * @return one entry per element; elements without a text form give empty entries.
     */
    static QStringList QJsonArrayToQStringList(const QJsonArray &array);
    /**
     * Reads a loosely typed flag: a bool, the numbers 1 and 0, or the digit
     * texts "1" and "0".
     * @return 1 for true, 0 for false, -1 for anything else; logs nothing.
     */
    static int QJsonValueToBool(QJsonValue value);
    /**
     * Reads a loosely typed number as text: a bool gives "1" or "0", a number
     * its shortest form with six significant digits, a text only when it is
     * made of digits (the empty text included).
     * @return the text; an empty text for anything else.
     */
    static QString QjsonValueToNumber(QJsonValue value);
    /**
     * Logs the object as JSON text at level 6. Does nothing, not even the
     * serialisation, when there is no log service.
     */
    static void printJsonObject(const QJsonObject &object, QJsonDocument::JsonFormat format);
    /**
     * Logs a value: an object as with printJsonObject(), an array element by
     * element, any other value as "Value is " and its text at level 4. Does
     * nothing when there is no log service.
     */
    static void printJson(const QJsonValue &value, QJsonDocument::JsonFormat format);

    /**
     * Reads the value at a JSON path.
     *
     * A path is "member/member", with "[i]" after a member to descend into
     * element i of an array ("list[2]/name"); without brackets an array is
     * entered at element 0. Where the value on the way is itself an array, the
     * component numbers the element ("1/name" on [a, b] reads b). Positions
     * outside an array, negative ones too, read as null.
     *
     * @param value the document to read; not changed.
     * @return the value found; null for anything that is not there. Never fails, logs nothing.
     */
    static QJsonValue getJsonValue(QJsonValue &value, const QString &path);
    /** As getJsonValue(), starting at an object. */
    static QJsonValue getJsonObjValue(const QJsonObject &object, const QString &path);
    /**
     * Sets the value at a JSON path (see getJsonValue()), adding a missing last
     * member; a null new value removes the member or array element (logged at
     * level 3, "Remove: " and the component). Storing or removing outside an
     * array leaves the array as it is and still succeeds.
     *
     * @return false, changing nothing, only when a member to remove does not
     *         exist (logged at level 3, "No: " and the member); below an array
     *         element that result is not passed up.
     */
    static bool updateJsonValue(QJsonValue &value, const QString &path, const QJsonValue &newValue);
    /** As updateJsonValue() on a QJsonValue, on the document's object or array; the document is replaced on success. */
    static bool updateJsonValue(QJsonDocument &document, const QString &path, const QJsonValue &newValue);

    /**
     * Reads the object held by a JSON file.
     * @return the object; an empty object when the file is missing (logged at
     *         level 2, "File not exist ... " and the path), malformed (level 2,
     *         "Error parsing file") or holds no object. An exception thrown
     *         while reading is logged at level 1 ("Handling exception: ") and
     *         also gives an empty object.
     */
    static QJsonObject readFromFile(const QString &path);
    /**
     * Writes the object as indented JSON and replaces the file whole, so a
     * reader never sees part of it. The new file is flushed, checked and
     * synced before it replaces the old one, and the folder after; a full
     * disk, a folder where no new file may be made, or any other failure
     * leaves the old file as it was (or no file where there was none) and no
     * temporary file.
     *
     * @param permissions the new file's permissions; empty gives owner read and
     *        write and read for everyone else.
     * @return true once the file is in place; false when it cannot be made,
     *         written, synced or renamed, logging nothing but a caught
     *         exception (level 1).
     */
    static bool writeToFile(const QString &path, const QJsonObject &object,
                            QFlags<QFileDevice::Permission> permissions);
    /**
     * As writeToFile() above; on failure @p error holds one line naming the
     * file (or the folder, when no file can be made there) and the reason.
     */
    static bool writeToFile(const QString &path, const QJsonObject &object, QFlags<QFileDevice::Permission> permissions,
                            QString &error);
    /** True for a regular file only: false for a folder or a missing path. */
    static bool fileExists(const QString &path);
    /**
     * Runs a program with the system environment and waits for it; on the
     * platform "android_embedded" it runs in /data/local. Blocks the calling
     * thread (its events are not processed meanwhile).
     *
     * @param timeout milliseconds to wait; -1 waits without limit. A program
     *        still running then is killed.
     * @param standardOutput,standardError the program's outputs, white space
     *        collapsed into single blanks.
     * @return the exit code; -1 when the program could not start, did not end
     *         in time or crashed, each logged at level 2. Exit code and both
     *         outputs are logged at level 6.
     */
    static int execProcess(const QString &program, const QList<QString> &arguments, const int &timeout,
                           QString &standardOutput, QString &standardError);

    /** A new random installation id: a UUID's letters and digits only, 32 characters. */
    static QString generateInstallationId();
    /** A new random UUID without braces and dashes, 32 hexadecimal characters. */
    static QString generateUUId();
    /** A new random UUID of digits only: each hexadecimal letter a to f is written as 10 to 15. */
    static QString generateNumberUUId();
    /** The SHA-1 of the text's UTF-8 bytes, in lower-case hexadecimal. */
    static QString getHash(const QString &text);
    /** The SHA-1 of the object's compact JSON text, in lower-case hexadecimal. */
    static QString getHash(const QJsonObject &object);
    /**
     * The hash of a file's content.
     * @return lower-case hexadecimal; an empty text when the file cannot be
     *         opened or read (nothing is logged).
     */
    static QString getHash(const QString &path, QCryptographicHash::Algorithm algorithm);

    /**
     * The dew point by the Magnus formula, rounded to the decimals through its
     * text. Each step is logged at level 6.
     *
     * @param temperature in degrees Celsius, or Fahrenheit when fahrenheit is true;
     *        the result is then in Fahrenheit too.
     * @param humidity relative humidity in per cent.
     * @return the dew point; NaN for a humidity of 0 % or below, a zero divisor
     *         or any other input without a finite dew point.
     */
    static float calculate_dew_point(const float &temperature, const float &humidity, const bool &fahrenheit,
                                     const unsigned int &decimals);
    /** Degrees Fahrenheit to Celsius. */
    static float fahrenheitToCelsius(const float &temperature);
    /** Degrees Celsius to Fahrenheit. */
    static float celsiusToFahrenheit(const float &temperature);

    /**
     * Waits the given number of seconds while delivering the calling thread's
     * events; between events the thread sleeps in its event dispatcher (a
     * thread without one just sleeps). Logs "Wait N sec...." at level 6.
     * When the application quits meanwhile, the rest of the time is spent
     * processing events.
     */
    static void aSleep(int seconds);
    /** As aSleep(), in milliseconds; logs "Wait N millisec...." at level 6. */
    static void amSleep(int milliseconds);
    /**
     * Whether the thread has an event dispatcher; logs "Have event loop" or
     * "Not have event loop" at level 2. The thread must not be null.
     */
    static bool HaveEventLoop(QThread *thread);
};

} // namespace utility

#endif
