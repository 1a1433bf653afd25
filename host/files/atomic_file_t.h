#ifndef FILES_ATOMIC_FILE_T_H
#define FILES_ATOMIC_FILE_T_H

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace files {

/**
 * Replaces a file whole: a reader sees the old file or the new one, never a
 * part, and a failure leaves the old file (or no file where there was none)
 * and no temporary file beside it.
 *
 * The bytes go to a new file in the target's folder, which is flushed,
 * checked for a write error and synced before it is renamed over the target;
 * the folder is synced after the rename. Qt's QSaveFile alone does not do all
 * of this: its commit() ignores a failure of its final flush, so a full disk
 * left an empty file and reported success. There is no fallback that writes
 * the target in place: where no new file can be made in the folder, the write
 * fails.
 */
class atomic_file_t
{
public:
    /**
     * Writes @p bytes to @p path.
     *
     * @param permissions the new file's permissions, set before it replaces
     *        the old one; 0 keeps what the system gives (an existing file's
     *        permissions, else 0666 less the umask).
     * @param error on failure, one line naming the file (or the folder, when
     *        no file can be made there) and the reason.
     * @return true once the new file is in place and its folder synced.
     *         False otherwise; the old file then stays, except when the
     *         folder's sync failed after the rename (the message says so).
     */
    static bool write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions,
                      QString &error);
};

} // namespace files

#endif
