#ifndef LOCKHOST_HOLD_SETTINGS_READER_T_H
#define LOCKHOST_HOLD_SETTINGS_READER_T_H

#include <installation_loader_t.h>
#include <lock_t.h>

#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace lockhost {

/**
 * Reads the lock settings of an installation's items: "priority" on a locker
 * (a whole number from 0 to 255), "threshold" on a measured locker (limits
 * with hysteresis whose bands must not overlap), "release_delay" on a locker
 * (seconds, above 0, at most a day) and "held" on a governed item
 * (true, or an object with "end", "value" and "enforced"). Stateless.
 */
class hold_settings_reader_t
{
public:
    /**
     * Fills settings from the keys the load kept. False with one line per bad
     * key in errors, naming the item, in the order of the item ids; settings
     * then holds the good ones.
     */
    static bool read(const database::installation_t &installation, lock_engine::lock_t::hold_settings_t &settings,
                     QStringList &errors);
};

} // namespace lockhost

#endif
