#include "inspect/lock_model_t.h"

#include "run/command_parser_t.h"

#include <database_t.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <deque>
#include <vector>

namespace lockhost {

namespace {

using side_t = lock_engine::lock_t::lock_side_t;

// Tarjan's algorithm with its own stack, so that a chain of a million lockers
// cannot exhaust the thread's. Returns each node's component number.
std::vector<int> strongComponents(const std::vector<std::vector<int>> &next)
{
    const int count = int(next.size());
    std::vector<int> index(count, -1);
    std::vector<int> low(count, 0);
    std::vector<int> component(count, -1);
    std::vector<int> open;
    std::vector<std::pair<int, std::size_t>> calls;
    int visited = 0;
    int components = 0;
    const auto enter = [&](int node) {
        index[node] = low[node] = visited++;
        open.push_back(node);
        calls.emplace_back(node, 0);
    };
    for (int root = 0; root < count; ++root) {
        if (index[root] >= 0)
            continue;
        enter(root);
        while (!calls.empty()) {
            const int node = calls.back().first;
            const std::size_t at = calls.back().second++;
            if (at < next[node].size()) {
                const int target = next[node][at];
                if (index[target] < 0)
                    enter(target);
                else if (component[target] < 0)
                    low[node] = std::min(low[node], index[target]);
                continue;
            }
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[node]);
            if (low[node] != index[node])
                continue;
            int member = -1;
            while (member != node) {
                member = open.back();
                open.pop_back();
                component[member] = components;
            }
            ++components;
        }
    }
    return component;
}

// The field as written, for people; check tells whether it is valid.
QString knxText(const QJsonObject &knx)
{
    if (knx.isEmpty())
        return QString();
    QStringList parts;
    if (knx.contains(QLatin1String("ga")))
        parts.append(knx.value(QLatin1String("ga")).toString());
    QStringList status;
    for (const QJsonValue &address : knx.value(QLatin1String("status")).toArray())
        status.append(address.toString());
    if (!status.isEmpty())
        parts.append(QStringLiteral("status ") + status.join(QStringLiteral(" ")));
    parts.append(QStringLiteral("DPT ") + knx.value(QLatin1String("dpt")).toString());
    return QStringLiteral("KNX ") + parts.join(QStringLiteral(", "));
}

} // namespace

QStringList lock_cycle_t::lockers() const
{
    QStringList result;
    for (const lock_edge_t &edge : steps)
        result.append(edge.idLocker);
    if (!steps.isEmpty())
        result.append(steps.last().idItem);
    return result;
}

QStringList lock_cycle_t::elements() const
{
    QStringList result;
    QSet<QString> seen;
    for (const lock_edge_t &edge : steps)
        if (!seen.contains(edge.idElement)) {
            seen.insert(edge.idElement);
            result.append(edge.idElement);
        }
    return result;
}

lock_model_t::lock_model_t(const lock_engine::lock_t &engine, const database::database_t &database, items_t itemsKept)
    : m_elements(engine.describeElements())
    , m_holds(engine.getHoldSettings())
{
    qsizetype pairs = 0;
    for (const lock_engine::lock_t::element_lock_t &element : qAsConst(m_elements))
        pairs += element.pairs.size();
    m_edges.reserve(pairs);
    if (itemsKept == items_t::looked_up)
        m_database = &database;
    for (const lock_engine::lock_t::element_lock_t &element : qAsConst(m_elements)) {
        if (!element.pairs.isEmpty())
            m_lockers.insert(element.idLocker);
        for (const lock_engine::lock_t::lock_pair_t &pair : element.pairs) {
            (element.onMap ? m_on : m_off)[element.idLocker].append(m_edges.size());
            m_edges.append({element.idElement, element.idLocker, element.onMap, pair.first, pair.second});
        }
    }
    m_lockerOrder = QStringList(m_lockers.cbegin(), m_lockers.cend());
    std::sort(m_lockerOrder.begin(), m_lockerOrder.end());
    const QList<database::persistent::dbs::ps_object_item_t *> items = database.getPersistent()->items()->inOrder();
    if (!m_database)
        m_items.reserve(items.size());
    QSet<QString> unaddressable;
    // Checked while each id is at hand, rather than in a pass of its own.
    for (const auto *item : items) {
        const QString id = item->getId();
        if (!m_database)
            m_items.insert(id, item_t{item->getName(), item->getKnxField()});
        if (!command_parser_t::addressable(id))
            unaddressable.insert(id);
    }
    for (const QString &id : database.getRealtime()->items()->ids()) {
        if (!m_database)
            m_realtime.insert(id);
        if (!command_parser_t::addressable(id))
            unaddressable.insert(id);
    }
    m_unaddressable = QStringList(unaddressable.cbegin(), unaddressable.cend());
    std::sort(m_unaddressable.begin(), m_unaddressable.end());
    for (const lock_engine::lock_t::element_lock_t &element : std::as_const(m_elements)) {
        if (element.takesPart)
            continue;
        const auto *stored = database.getPersistent()->elements()->list(element.idElement);
        if (!stored)
            continue;
        const auto content = stored->getData();
        const auto locker = content.function_map.constFind(QStringLiteral("lock_ui"));
        if (locker != content.function_map.constEnd() || !content.lock_ui_map.isEmpty())
            m_unflagged.insert(element.idElement,
                               locker != content.function_map.constEnd() ? locker.value().toString() : QString());
    }
}

bool lock_model_t::inPersistent(const QString &id) const
{
    return m_database ? m_database->getPersistent()->items()->list(id) != nullptr : m_items.contains(id);
}

bool lock_model_t::inRealtime(const QString &id) const
{
    return m_database ? m_database->getRealtime()->items()->list(id) != nullptr : m_realtime.contains(id);
}

QString lock_model_t::name(const QString &id) const
{
    if (m_database) {
        const auto *item = m_database->getPersistent()->items()->list(id);
        return item ? item->getName() : QString();
    }
    return m_items.value(id).name;
}

QString lock_model_t::knx(const QString &id) const
{
    if (m_database) {
        const auto *item = m_database->getPersistent()->items()->list(id);
        return item ? knxText(item->getKnxField().toObject()) : QString();
    }
    const auto item = m_items.constFind(id);
    return item == m_items.constEnd() ? QString() : knxText(item->knx.toObject());
}

bool lock_model_t::declaresUnflaggedLock(const QString &idElement, QString *locker) const
{
    const auto found = m_unflagged.constFind(idElement);
    if (found == m_unflagged.constEnd())
        return false;
    if (locker)
        *locker = found.value();
    return true;
}

QList<lock_edge_t> lock_model_t::edgesOf(const QString &idLocker, bool onMap) const
{
    QList<lock_edge_t> result;
    for (const qsizetype at : (onMap ? m_on : m_off).value(idLocker))
        result.append(m_edges.at(at));
    return result;
}

QList<lock_cycle_t> lock_model_t::cycles(QHash<QString, qsizetype> *component) const
{
    // Nodes are the lockers; an edge is a pair whose item is a persistent locker,
    // whatever its value, since any request for a locker on the chain closes it.
    const QStringList ids = lockers();
    QHash<QString, int> node;
    node.reserve(ids.size());
    for (int i = 0; i < int(ids.size()); ++i)
        node.insert(ids.at(i), i);
    const auto targetOf = [&](const lock_edge_t &edge) {
        return inPersistent(edge.idItem) ? node.value(edge.idItem, -1) : -1;
    };
    std::vector<std::vector<int>> next(ids.size());
    std::vector<bool> selfLoop(ids.size(), false);
    for (const lock_edge_t &edge : m_edges) {
        const int from = node.value(edge.idLocker);
        const int to = targetOf(edge);
        if (to < 0)
            continue;
        next[from].push_back(to);
        if (to == from)
            selfLoop[from] = true;
    }
    const std::vector<int> group = strongComponents(next);
    std::vector<std::vector<int>> members(ids.size());
    std::vector<int> order;
    for (int i = 0; i < int(ids.size()); ++i) {
        if (members[group[i]].empty())
            order.push_back(group[i]);
        members[group[i]].push_back(i);
    }

    // Breadth first over (locker, map) states inside one group: a request goes on
    // with the map its value picks, and ends the chain when it names the start.
    std::vector<int> seenIn(2 * ids.size(), -1);
    std::vector<int> parent(2 * ids.size(), -1);
    std::vector<const lock_edge_t *> via(2 * ids.size(), nullptr);
    int search = 0;
    const auto shortest = [&](int start, int inGroup, lock_cycle_t &cycle) {
        ++search;
        std::deque<int> queue;
        for (const int state : {2 * start, 2 * start + 1}) {
            seenIn[state] = search;
            parent[state] = -1;
            queue.push_back(state);
        }
        while (!queue.empty()) {
            const int state = queue.front();
            queue.pop_front();
            const auto &map = state % 2 == 0 ? m_on : m_off;
            const auto list = map.constFind(ids.at(state / 2));
            if (list == map.constEnd())
                continue;
            for (const qsizetype index : list.value()) {
                const lock_edge_t &edge = m_edges.at(index);
                const int to = targetOf(edge);
                if (to < 0 || group[to] != inGroup)
                    continue;
                if (to == start) {
                    cycle.steps = {edge};
                    for (int at = state; parent[at] >= 0; at = parent[at])
                        cycle.steps.append(*via[at]);
                    std::reverse(cycle.steps.begin(), cycle.steps.end());
                    return true;
                }
                const side_t side = lock_engine::lock_t::sideForValue(edge.value);
                if (side == side_t::none)
                    continue;
                const int reached = 2 * to + (side == side_t::on ? 0 : 1);
                if (seenIn[reached] == search)
                    continue;
                seenIn[reached] = search;
                parent[reached] = state;
                via[reached] = &edge;
                queue.push_back(reached);
            }
        }
        return false;
    };

    QList<lock_cycle_t> result;
    for (const int inGroup : order) {
        const std::vector<int> &lockersIn = members[inGroup];
        if (lockersIn.size() == 1 && !selfLoop[lockersIn.front()])
            continue;
        for (const int start : lockersIn) {
            lock_cycle_t cycle;
            if (!shortest(start, inGroup, cycle))
                continue;
            if (component)
                for (const int member : lockersIn)
                    component->insert(ids.at(member), result.size());
            result.append(cycle);
            break;
        }
    }
    return result;
}

} // namespace lockhost
