#ifndef LOCKHOST_ENGINE_READER_T_H
#define LOCKHOST_ENGINE_READER_T_H

#include <lock_t.h>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace lockhost {

/**
 * What the commissioning page shows of the engine, copied at one moment: the
 * lockers, which items are held, each held item's lock state and the
 * engine's own state. Shares nothing with the engine, so it may travel to
 * another thread and be dropped there.
 */
struct engine_copies_t
{
    /** The items that are lockers (on either map). */
    QSet<QString> lockers;
    /** The held items' lock states, by item id. */
    QHash<QString, lock_engine::lock_t::hold_state_t> held;
    /** The engine is enabled. */
    bool enabled = false;
    /** No run is running or waiting and no rebuild is scheduled. */
    bool idle = true;
    /** Runs under way. */
    int runs = 0;
};

/**
 * Reads the engine for the page: each of the engine's copying calls once per
 * copies() (the maps and hold settings are deep copies under the engine's
 * mutex: once per item they would hold the engine up for seconds at ten
 * thousand items). Call on the engine's thread. Virtual so that a test can
 * count the calls; does not own the engine.
 */
class engine_reader_t
{
public:
    /** Reads @p engine, which must outlive the reader. */
    explicit engine_reader_t(lock_engine::lock_t *engine);
    virtual ~engine_reader_t();
    engine_reader_t(const engine_reader_t &) = delete;
    engine_reader_t &operator=(const engine_reader_t &) = delete;

    /** One copy of everything the page shows of the engine. */
    engine_copies_t copies() const;

    /** The engine's on map, as lock_t::getLockMapOn(). */
    virtual lock_engine::lock_t::lock_map_t lockMapOn() const;
    /** The engine's off map, as lock_t::getLockMapOff(). */
    virtual lock_engine::lock_t::lock_map_t lockMapOff() const;
    /** The hold settings, as lock_t::getHoldSettings(). */
    virtual lock_engine::lock_t::hold_settings_t holdSettings() const;
    /** Every held item's state, as lock_t::heldStates(). */
    virtual QList<lock_engine::lock_t::hold_state_t> heldStates() const;

private:
    lock_engine::lock_t *m_engine;
};

} // namespace lockhost

#endif
