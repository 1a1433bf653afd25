#ifndef UTILITY_TYPE_CONFIGURATION_MODE_T_H
#define UTILITY_TYPE_CONFIGURATION_MODE_T_H

#include "lock_export.h"

#include <QHash>
#include <QString>

namespace utility {

/**
 * How the server obtains its configuration: from the configuration service
 * ("http") or from a file ("file"). A small value type; values compare by name
 * only, case-sensitively. Nothing is logged.
 *
 * Making or destroying a named value writes the registry `map` under a
 * mutex; copies and comparisons touch no shared state and may run on any thread.
 */
class LOCK_EXPORT type_configuration_mode_t
{
public:
    /** The configuration comes from the configuration service over HTTP: "http", index 0. */
    static const type_configuration_mode_t http;
    /** The configuration comes from a file: "file", index 1. */
    static const type_configuration_mode_t file;

    /**
     * Every value made from a name, by that name; a later value of a name
     * replaces the earlier one, and a destroyed value's entry goes back to the
     * latest live value of that name (or is removed). The values are not
     * owned. Written whenever a named value is made or destroyed, so read it
     * while no other thread does either.
     */
    static QHash<QString, const type_configuration_mode_t *> map;
    /** Serial number source of named and empty values: the next index to hand out. */
    static int maxI;

    /** A named value: takes the next index and registers itself in `map` under the name. */
    explicit type_configuration_mode_t(const QString &name);
    /** An empty value: takes the next index, registers nothing. */
    type_configuration_mode_t();
    /** Copies index and name; takes no index and registers nothing. */
    type_configuration_mode_t(const type_configuration_mode_t &other);
    /** A named value leaves `map` (see there); nothing else happens. */
    ~type_configuration_mode_t();

    /** Takes the name only: the value keeps its own index. Self-assignment does nothing. */
    type_configuration_mode_t &operator=(const type_configuration_mode_t &other);

    /** True when the names are equal. */
    bool operator==(const type_configuration_mode_t &other) const { return name == other.name; }
    /** True when the names differ. */
    bool operator!=(const type_configuration_mode_t &other) const { return name != other.name; }

    /** True when the value's name equals name (case-sensitive). */
    bool is(const QString &name) const;
    /** True when the names are equal. */
    bool is(const type_configuration_mode_t &other) const { return name == other.name; }

    /** The name; empty for an empty value. */
    QString ToString() const { return name; }
    /** The serial number taken when the value was made (kept by copies and assignment). */
    int Index() const { return index; }

private:
    int index;
    QString name;
    // Only values made from a name are in the map; copies and empty values never are.
    bool registered = false;
};

} // namespace utility

#endif
