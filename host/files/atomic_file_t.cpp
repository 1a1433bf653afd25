#include "atomic_file_t.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace files {

namespace {

QString systemReason(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// The folder's entry for the renamed file reaches the disk only with the folder itself.
bool syncFolder(const QString &folder, QString &reason)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = systemReason(errno);
        return false;
    }
    int result = 0;
    do
        result = ::fsync(fd);
    while (result < 0 && errno == EINTR);
    const int code = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; nothing is lost there.
    if (result < 0 && code != EINVAL && code != EROFS) {
        reason = systemReason(code);
        return false;
    }
    return true;
}

bool syncFile(int fd, QString &reason)
{
    int result = 0;
    do
        result = ::fdatasync(fd);
    while (result < 0 && errno == EINTR);
    if (result < 0 && errno != EINVAL) {
        reason = systemReason(errno);
        return false;
    }
    return true;
}

} // namespace

bool atomic_file_t::write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions,
                          QString &error)
{
    if (path.isEmpty()) {
        error = QStringLiteral("cannot write a file without a name");
        return false;
    }
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    const QString name = QDir::toNativeSeparators(path);
    if (target.isDir()) {
        error = QStringLiteral("cannot write \"%1\": it is a folder").arg(name);
        return false;
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        if (!QFileInfo(folder).isDir())
            error = QStringLiteral("cannot write \"%1\": the folder \"%2\" does not exist").arg(name, folder);
        else
            error = QStringLiteral("cannot write \"%1\": no new file can be made in the folder \"%2\": %3")
                        .arg(name, folder, file.errorString());
        return false;
    }
    const auto fail = [&](const QString &reason) {
        file.cancelWriting();
        error = QStringLiteral("cannot write \"%1\": %2").arg(name, reason);
        return false;
    };
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    if (permissions.toInt() != 0 && !file.setPermissions(permissions))
        return fail(QStringLiteral("cannot set its permissions: ") + file.errorString());
    QString reason;
    if (!syncFile(file.handle(), reason))
        return fail(reason);
    if (!file.commit()) {
        error = QStringLiteral("cannot write \"%1\": %2").arg(name, file.errorString());
        return false;
    }
    if (!syncFolder(folder, reason)) {
        error = QStringLiteral("wrote \"%1\", but its folder \"%2\" could not be synced, so the new file may not "
                               "survive a power loss: %3")
                    .arg(name, folder, reason);
        return false;
    }
    return true;
}

} // namespace files
