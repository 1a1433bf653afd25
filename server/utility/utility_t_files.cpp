#include "jsontext.h"
#include <atomic_file_t.h>
#include <logrecord.h>
#include "orvane_option_t.h"
#include "utility_t.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";

// Owner read and write, read for user, group and others.
constexpr QFileDevice::Permissions kDefaultPermissions = QFileDevice::Permissions::fromInt(0x6444);

// How long a killed program may take to be reaped.
constexpr int kReapTimeout = 5000;

} // namespace

QJsonObject utility_t::readFromFile(const QString &path)
{
    return detail::catchingExceptions(kSource, QJsonObject(), [&path] {
        if (!QFile::exists(path)) {
            logs::logRecord(kSource, logs::Error, QStringLiteral("File not exist ... ") + path, "readFromFile");
            return QJsonObject();
        }
        QFile file(path);
        // A file that cannot be opened reads as empty text.
        const QString text = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        QJsonDocument document;
        if (!detail::parseJsonText(kSource, text.toUtf8(), document, "readFromFile"))
            return QJsonObject();
        file.close();
        return document.object();
    });
}

bool utility_t::writeToFile(const QString &path, const QJsonObject &object, QFlags<QFileDevice::Permission> permissions)
{
    QString error;
    return writeToFile(path, object, permissions, error);
}

bool utility_t::writeToFile(const QString &path, const QJsonObject &object, QFlags<QFileDevice::Permission> permissions,
                            QString &error)
{
    return detail::catchingExceptions(kSource, false, [&] {
        // Readers (other programs among them) see the old file or the new one,
        // never a part; a crash, a full disk or a folder that takes no new
        // file leaves the old file.
        return files::atomic_file_t::write(path, QJsonDocument(object).toJson(QJsonDocument::Indented),
                                           permissions.toInt() != 0 ? permissions : kDefaultPermissions, error);
    });
}

bool utility_t::fileExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

int utility_t::execProcess(const QString &program, const QList<QString> &arguments, const int &timeout,
                           QString &standardOutput, QString &standardError)
{
    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // The getter needs no lock: the probes run this while createInstance holds the options' mutex.
    if (orvane_option_t::Platform() == QLatin1String("android_embedded"))
        process.setWorkingDirectory(QStringLiteral("/data/local"));

    process.start(program, arguments, QIODevice::ReadWrite);
    process.waitForFinished(timeout);

    // QProcess::exitCode() gives 0 for a program that never ran or still runs.
    int exitCode = 0;
    if (process.error() == QProcess::FailedToStart) {
        exitCode = -1;
        logs::logRecord(kSource, logs::Error,
                        QStringLiteral("Process %1 could not be started: %2").arg(program, process.errorString()));
    } else if (process.state() != QProcess::NotRunning) {
        exitCode = -1;
        logs::logRecord(
            kSource, logs::Error,
            QStringLiteral("Process %1 did not finish within %2 ms").arg(program, QString::number(timeout)));
        process.kill();
        process.waitForFinished(kReapTimeout);
    } else if (process.exitStatus() == QProcess::CrashExit) {
        exitCode = -1;
        logs::logRecord(kSource, logs::Error,
                        QStringLiteral("Process %1 crashed: %2").arg(program, process.errorString()));
    } else {
        exitCode = process.exitCode();
    }

    standardOutput = QString::fromUtf8(process.readAllStandardOutput().simplified().trimmed());
    standardError = QString::fromUtf8(process.readAllStandardError().simplified().trimmed());

    const QString joined = arguments.join(QLatin1Char(' '));
    logs::logRecord(kSource, logs::Trace,
                    QStringLiteral("%1 %2 EXIT CODE: %3").arg(program, joined, QString::number(exitCode)));
    logs::logRecord(kSource, logs::Trace,
                    QStringLiteral("%1 %2 STANDARD OUTPUT: %3").arg(program, joined, standardOutput));
    logs::logRecord(kSource, logs::Trace,
                    QStringLiteral("%1 %2 STANDARD ERROR : %3").arg(program, joined, standardError));
    return exitCode;
}

} // namespace utility
