#include "change_cause_t.h"

#include <iterator>

namespace database {

namespace {

thread_local const change_cause_t *t_current = nullptr;

struct kind_name_t
{
    change_cause_t::kind_t kind;
    const char *name;
};

constexpr kind_name_t kNames[] = {
    {change_cause_t::kind_t::none, "none"},
    {change_cause_t::kind_t::bus_write, "bus-write"},
    {change_cause_t::kind_t::bus_response, "bus-response"},
    {change_cause_t::kind_t::read_answer, "read-answer"},
    {change_cause_t::kind_t::failsafe, "failsafe"},
    {change_cause_t::kind_t::engine, "engine"},
    {change_cause_t::kind_t::restore, "restore"},
    {change_cause_t::kind_t::reapply, "reapply"},
    {change_cause_t::kind_t::end, "end"},
    {change_cause_t::kind_t::script, "script"},
    {change_cause_t::kind_t::page, "page"},
    {change_cause_t::kind_t::mqtt, "mqtt"},
};

} // namespace

QString change_cause_t::kindName(kind_t kind)
{
    for (const kind_name_t &entry : kNames)
        if (entry.kind == kind)
            return QString::fromLatin1(entry.name);
    return QStringLiteral("none");
}

bool change_cause_t::kindFromName(const QString &name, kind_t &kind)
{
    for (const kind_name_t &entry : kNames) {
        if (name == QLatin1String(entry.name)) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

const change_cause_t *change_cause_t::current() { return t_current; }

change_cause_t::scope_t::scope_t(change_cause_t cause) : m_cause(std::move(cause)), m_outer(t_current)
{
    t_current = &m_cause;
}

change_cause_t::scope_t::~scope_t() { t_current = m_outer; }

} // namespace database
