/*
 * Writes the fuzz bytes to a temporary file, has readFromFile() read it, and removes it again.
 */
#include <utility_t.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <unistd.h>

using utility::utility_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The process ID in the name keeps fuzzers running in parallel off each other's file.
    static const QString path = QDir::temp().filePath(QStringLiteral("fuzz_read_from_file.%1.json").arg(getpid()));
    {
        // The inner scope closes the file, which flushes the bytes before they are read back.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    utility_t::readFromFile(path);
    QFile::remove(path);
    return 0;
}
