#ifndef LOCKHOST_HOLD_END_T_H
#define LOCKHOST_HOLD_END_T_H

#include <lock_holds_t.h>

#include <QList>
#include <QString>

namespace lockhost {

/**
 * One row of the end behaviours of a held item ("held" "end" in the
 * installation file): the settings reader, its message, the graph and the
 * docs' list all read the table, so a behaviour is added in one place.
 */
struct hold_end_t
{
    /** The name the file spells. */
    const char *name;
    /** The engine's behaviour. */
    lock_engine::lock_holds_t::end_t end;
    /** Whether it takes the held object's "value". */
    bool needsValue;

    /** Every row, in the order the messages list them; the default first. */
    static const QList<hold_end_t> &all();
    /** The row of a name, or nullptr. */
    static const hold_end_t *find(const QString &name);
    /** The row of a behaviour; every behaviour has one. */
    static const hold_end_t &of(lock_engine::lock_holds_t::end_t end);
    /** The names by a comma apart: "off_map, none, ...". */
    static QString names();
};

} // namespace lockhost

#endif
