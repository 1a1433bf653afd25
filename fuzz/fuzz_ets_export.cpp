#include "import/ets_export_t.h"
#include "import/ets_import_t.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cstddef>
#include <cstdint>

using lockhost::ets_address_t;
using lockhost::ets_export_t;
using lockhost::ets_import_t;
using lockhost::import_finding_t;

namespace {

// Two items have names to match and "c" has none, so matching by name also meets an item without
// one.
const QByteArray kInstallation =
    R"({"items":[{"id":"a","name":"Wind alarm"},{"id":"b","name":"light"},{"id":"c"}],"elements":[]})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ets_export_t source;
    const bool ok = source.read(bytes, QStringLiteral("fuzz.csv"));
    if (ok != source.error().isEmpty())
        __builtin_trap();
    if (!ok) {
        // A refusal must point at a line counted from 1, as in "fuzz.csv:12: reason", and leave no
        // addresses behind.
        static const QRegularExpression located(QStringLiteral("^fuzz\\.csv:[1-9][0-9]*: [^\\n]+$"));
        if (!source.addresses().isEmpty() || !located.match(source.error()).hasMatch())
            __builtin_trap();
        return 0;
    }
    for (const ets_address_t &address : source.addresses())
        if (!ets_export_t::isGroupAddress(address.address) || address.line < 1
            || address.dpt.isEmpty() != address.dptText.isEmpty())
            __builtin_trap();

    ets_import_t import;
    if (!import.readInstallation(kInstallation, QStringLiteral("installation.json")))
        __builtin_trap();
    import.match(source.addresses(), lockhost::import_options_t::match_t::name);
    for (const import_finding_t &finding : import.findings()) {
        QJsonParseError error{};
        QJsonDocument::fromJson(finding.json(), &error);
        // The text form of a finding must hold exactly one newline.
        if (error.error != QJsonParseError::NoError || finding.text().count('\n') != 1)
            __builtin_trap();
    }
    if (QJsonDocument::fromJson(import.toJson()).isNull())
        __builtin_trap();
    return 0;
}
