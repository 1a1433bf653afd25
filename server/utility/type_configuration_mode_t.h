#ifndef UTILITY_TYPE_CONFIGURATION_MODE_T_H
#define UTILITY_TYPE_CONFIGURATION_MODE_T_H

#include "lock_export.h"

#include <QHash>
#include <QString>

namespace utility {

// How the server obtains its configuration: from the configuration service
// ("http") or from a file ("file"). Values compare by name only.
class LOCK_EXPORT type_configuration_mode_t
{
public:
    static const type_configuration_mode_t http;
    static const type_configuration_mode_t file;

    // Every value made from a name, by that name; a later value of a name
    // replaces the earlier one. Written whenever a named value is made or
    // destroyed, so read it while no other thread does either.
    static QHash<QString, const type_configuration_mode_t *> map;
    // Serial number source of named and empty values.
    static int maxI;

    explicit type_configuration_mode_t(const QString &name);
    type_configuration_mode_t();
    type_configuration_mode_t(const type_configuration_mode_t &other);
    ~type_configuration_mode_t();

    // Takes the name only: the value keeps its own index.
    type_configuration_mode_t &operator=(const type_configuration_mode_t &other);

    bool operator==(const type_configuration_mode_t &other) const { return name == other.name; }
    bool operator!=(const type_configuration_mode_t &other) const { return name != other.name; }

    bool is(const QString &name) const;
    bool is(const type_configuration_mode_t &other) const { return name == other.name; }

    QString ToString() const { return name; }
    int Index() const { return index; }

private:
    int index;
    QString name;
    // Only values made from a name are in the map; copies and empty values never are.
    bool registered = false;
};

} // namespace utility

#endif
