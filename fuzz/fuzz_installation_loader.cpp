/*
 * Runs the same bytes through two readers of an installation, parse() and parseDocument(), and
 * traps when they disagree on acceptance, error text or content. The helpers compare the two
 * results list by list, in order, and same() joins them. An accepted installation is also loaded
 * into a fresh database, to run the stores on fuzzed content.
 */
#include <database_t.h>
#include <installation_loader_t.h>

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

// Order counts: the same elements in another sequence are a difference. The size check comes first
// because the loop indexes both lists with one counter.
bool sameElements(const database::installation_t &a, const database::installation_t &b)
{
    if (a.elements.size() != b.elements.size())
        return false;
    for (qsizetype i = 0; i < a.elements.size(); ++i) {
        const auto &[idA, contentA] = a.elements.at(i);
        const auto &[idB, contentB] = b.elements.at(i);
        if (idA != idB || contentA.flags != contentB.flags || contentA.function_map != contentB.function_map
            || contentA.lock_ui_map != contentB.lock_ui_map)
            return false;
    }
    return true;
}

// The offset is compared along with path and message, so both readers must place a warning at the
// same spot in the input.
bool sameWarnings(const database::installation_t &a, const database::installation_t &b)
{
    if (a.warnings.size() != b.warnings.size())
        return false;
    for (qsizetype i = 0; i < a.warnings.size(); ++i) {
        const database::installation_warning_t &x = a.warnings.at(i);
        const database::installation_warning_t &y = b.warnings.at(i);
        if (x.path != y.path || x.offset != y.offset || x.message != y.message)
            return false;
    }
    return true;
}

bool sameValues(const database::installation_t &a, const database::installation_t &b)
{
    if (a.realtimeItems != b.realtimeItems)
        return false;
    // Null is checked apart from equality, so a null value against a merely empty one counts as a
    // difference even where == takes them as equal.
    for (qsizetype i = 0; i < a.realtimeItems.size(); ++i)
        if (a.realtimeItems.at(i).second.isNull() != b.realtimeItems.at(i).second.isNull())
            return false;
    return true;
}

// What the one-pass reader gave against what the whole document gives.
bool same(const database::installation_t &a, const database::installation_t &b)
{
    return a.persistentItems == b.persistentItems && sameValues(a, b) && sameElements(a, b)
        && a.knxOffsets == b.knxOffsets && a.lockSettings == b.lockSettings && sameWarnings(a, b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    database::installation_t installation;
    QString error;
    const bool ok = database::installation_loader_t::parse(json, installation, error);
    // Either an installation or a reason, never both nor neither.
    if (ok != error.isEmpty())
        __builtin_trap();
    // Whatever the one-pass reader takes, it reads as Qt's document does; what it leaves, that path refuses alike.
    database::installation_t reference;
    QString referenceError;
    const bool referenceOk = database::installation_loader_t::parseDocument(json, reference, referenceError);
    // Contents are compared just for accepted input; after a refusal the two error texts must
    // match, and whatever was filled in by then is ignored.
    if (ok != referenceOk || error != referenceError || (ok && !same(installation, reference)))
        __builtin_trap();
    if (ok) {
        database::database_t db;
        db.loadInstallation(installation);
    }
    return 0;
}
