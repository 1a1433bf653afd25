#include <database_t.h>
#include <installation_loader_t.h>

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    database::installation_t installation;
    QString error;
    const bool ok = database::installation_loader_t::parse(json, installation, error);
    // Either an installation or a reason, never both nor neither.
    if (ok != error.isEmpty())
        __builtin_trap();
    if (ok) {
        database::database_t db;
        db.loadInstallation(installation);
    }
    return 0;
}
