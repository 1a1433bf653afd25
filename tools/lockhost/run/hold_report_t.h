#ifndef LOCKHOST_HOLD_REPORT_T_H
#define LOCKHOST_HOLD_REPORT_T_H

#include <lock_t.h>

#include <QByteArray>

namespace lockhost {

/** How lockhost shows a held item's lock state, in its plain and its JSON lines. */
class hold_report_t
{
public:
    /**
     * "held blind: W (200) = 1 effective, R (100) = 1", "held blind: free",
     * with ", overridden" when another sender's write stands.
     */
    static QByteArray text(const lock_engine::lock_t::hold_state_t &state);
    /**
     * {"kind":"held","t_ms":N,"item":..,"lockers":[{"locker":..,"priority":N,"value":..}],
     *  "effective":..,"overridden":false}; "effective" is null for a free item.
     */
    static QByteArray json(const lock_engine::lock_t::hold_state_t &state, qint64 milliseconds);
};

} // namespace lockhost

#endif
