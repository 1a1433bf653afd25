/*
 * Parses the fuzz bytes as a group address and traps unless success goes with an empty error and
 * both printed forms parse back to an equal address.
 */
#include <group_address_t.h>

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Bytes that are not valid UTF-8 become replacement characters here, so the parser meets those
    // too.
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    knx::group_address_t address;
    QString error;
    const bool ok = knx::group_address_t::parse(text, address, error);
    if (ok != error.isEmpty())
        __builtin_trap();
    if (!ok)
        return 0;
    // Both printed forms read back to the same address.
    for (const QString &printed : {address.toString(), address.toTwoLevelString()}) {
        knx::group_address_t again;
        if (!knx::group_address_t::parse(printed, again, error) || again != address)
            __builtin_trap();
    }
    return 0;
}
