#include "web/engine_reader_t.h"

namespace lockhost {

engine_reader_t::engine_reader_t(lock_engine::lock_t *engine) : m_engine(engine) { }

engine_reader_t::~engine_reader_t() = default;

engine_copies_t engine_reader_t::copies() const
{
    engine_copies_t copies;
    for (const lock_engine::lock_t::lock_map_t &map : {lockMapOn(), lockMapOff()})
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            copies.lockers.insert(it.key());
    const lock_engine::lock_t::hold_settings_t settings = holdSettings();
    for (const lock_engine::lock_t::hold_state_t &state : heldStates())
        if (settings.held.contains(state.idItem))
            copies.held.insert(state.idItem, state);
    // A held item that no locker holds now has a state without holders.
    for (auto it = settings.held.cbegin(); it != settings.held.cend(); ++it)
        if (!copies.held.contains(it.key()))
            copies.held.insert(it.key(), lock_engine::lock_t::hold_state_t{it.key(), {}, false, {}, {}});
    copies.enabled = m_engine->getEnabled();
    copies.idle = m_engine->isIdle();
    copies.runs = int(m_engine->getRuns().size());
    return copies;
}

lock_engine::lock_t::lock_map_t engine_reader_t::lockMapOn() const { return m_engine->getLockMapOn(); }

lock_engine::lock_t::lock_map_t engine_reader_t::lockMapOff() const { return m_engine->getLockMapOff(); }

lock_engine::lock_t::hold_settings_t engine_reader_t::holdSettings() const { return m_engine->getHoldSettings(); }

QList<lock_engine::lock_t::hold_state_t> engine_reader_t::heldStates() const { return m_engine->heldStates(); }

} // namespace lockhost
