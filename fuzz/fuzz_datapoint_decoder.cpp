#include <datapoint_t.h>

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <iterator>

// The first byte picks the type, the second whether the data came in the small
// form; the rest is the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const kTypes[] = {"1.001", "5.001",  "5.003",  "5.010",  "6.010",  "7.001",  "8.001",
                                         "9.001", "12.001", "13.001", "14.056", "17.001", "18.001", "20.102"};
    if (size < 2)
        return 0;
    knx::datapoint_t dpt;
    QString error;
    if (!knx::datapoint_t::parse(QString::fromLatin1(kTypes[data[0] % std::size(kTypes)]), dpt, error))
        __builtin_trap();
    const bool small = data[1] & 1;
    const QByteArray payload(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    QString text;
    const bool ok = dpt.decode(payload, small, text, error);
    if (ok != error.isEmpty())
        __builtin_trap();
    if (!ok)
        return 0;
    // A decoded text is what the store holds and locks send back: it must encode,
    // and encode to data that decodes to the same text.
    QByteArray encoded;
    QString again;
    if (!dpt.encode(text, encoded, error) || !dpt.decode(encoded, dpt.isSmall(), again, error) || again != text)
        __builtin_trap();
    return 0;
}
