#include "type_configuration_mode_t.h"

#include <QList>
#include <QMutex>

#include <algorithm>
#include <utility>

namespace utility {

namespace {

// Defined before the registry and the predefined values, so that it is made
// before them and outlives them.
QMutex registryMutex;
// The named values alive with the name they were registered under (an
// assignment may have changed their name since), oldest first. When the value
// that the map names dies, the map falls back to the youngest other live value
// registered under that name.
QList<std::pair<QString, const type_configuration_mode_t *>> liveNamed;

} // namespace

QHash<QString, const type_configuration_mode_t *> type_configuration_mode_t::map;
int type_configuration_mode_t::maxI = 0;

const type_configuration_mode_t type_configuration_mode_t::http(QStringLiteral("http"));
const type_configuration_mode_t type_configuration_mode_t::file(QStringLiteral("file"));

type_configuration_mode_t::type_configuration_mode_t(const QString &modeName) : name(modeName), registered(true)
{
    QMutexLocker lock(&registryMutex);
    index = maxI++;
    map.insert(name, this);
    liveNamed.append({name, this});
}

bool type_configuration_mode_t::is(const QString &modeName) const { return name == modeName; }

type_configuration_mode_t::type_configuration_mode_t()
{
    QMutexLocker lock(&registryMutex);
    index = maxI++;
}

type_configuration_mode_t::type_configuration_mode_t(const type_configuration_mode_t &other)
    : index(other.index)
    , name(other.name)
{
}

type_configuration_mode_t::~type_configuration_mode_t()
{
    if (!registered)
        return;
    // A map entry must never point at a dead value.
    QMutexLocker lock(&registryMutex);
    const auto self =
        std::find_if(liveNamed.begin(), liveNamed.end(), [this](const auto &live) { return live.second == this; });
    if (self == liveNamed.end())
        return;
    const QString key = self->first;
    liveNamed.erase(self);
    const auto entry = map.find(key);
    if (entry == map.end() || entry.value() != this)
        return;
    for (auto it = liveNamed.crbegin(); it != liveNamed.crend(); ++it) {
        if (it->first == key) {
            entry.value() = it->second;
            return;
        }
    }
    map.erase(entry);
}

type_configuration_mode_t &type_configuration_mode_t::operator=(const type_configuration_mode_t &other)
{
    if (this != &other)
        name = other.name;
    return *this;
}

} // namespace utility
