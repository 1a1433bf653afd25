#include "lock_model_t.h"

#include <database_t.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace lockhost {

namespace {

using side_t = lock_engine::lock_t::lock_side_t;

QString edgeKey(const lock_edge_t &edge)
{
    const QChar separator(0);
    return edge.idElement + separator + edge.idLocker + separator + (edge.onMap ? u'1' : u'0') + separator + edge.idItem
        + separator + edge.value;
}

// The same cycle entered at another locker gives the same key.
QString cycleKey(const QList<lock_edge_t> &steps)
{
    QStringList keys;
    for (const lock_edge_t &edge : steps)
        keys.append(edgeKey(edge));
    const auto first = std::min_element(keys.cbegin(), keys.cend());
    std::rotate(keys.begin(), keys.begin() + (first - keys.cbegin()), keys.end());
    return keys.join(QChar(1));
}

class cycle_search
{
public:
    explicit cycle_search(const lock_model_t &searched) : model(searched) { }

    void from(const QString &locker, bool onMap)
    {
        path.clear();
        chain = {locker};
        visit(locker, onMap);
    }

    QList<lock_cycle_t> found;
    bool truncated = false;

private:
    void visit(const QString &locker, bool onMap)
    {
        for (const lock_edge_t &edge : model.edgesOf(locker, onMap)) {
            if (truncated)
                return;
            if (++steps > lock_model_t::maxSteps) {
                truncated = true;
                return;
            }
            // The engine sends no request for an item the persistent store lacks.
            if (!model.inPersistent(edge.idItem))
                continue;
            const qsizetype at = chain.indexOf(edge.idItem);
            if (at >= 0) {
                QList<lock_edge_t> ring = path.mid(at);
                ring.append(edge);
                const QString key = cycleKey(ring);
                if (!seen.contains(key)) {
                    seen.insert(key);
                    found.append({ring});
                }
                continue;
            }
            if (!model.isLocker(edge.idItem))
                continue;
            const side_t side = lock_engine::lock_t::sideForValue(edge.value);
            if (side == side_t::none)
                continue;
            path.append(edge);
            chain.append(edge.idItem);
            visit(edge.idItem, side == side_t::on);
            chain.removeLast();
            path.removeLast();
        }
    }

    const lock_model_t &model;
    QList<lock_edge_t> path;
    QStringList chain;
    QSet<QString> seen;
    int steps = 0;
};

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
    // The last step's item is the first locker again, so the steps A to B and B to A give A, B, A.
    if (!steps.isEmpty())
        result.append(steps.last().idItem);
    return result;
}

QStringList lock_cycle_t::elements() const
{
    QStringList result;
    for (const lock_edge_t &edge : steps)
        if (!result.contains(edge.idElement))
            result.append(edge.idElement);
    return result;
}

lock_model_t::lock_model_t(const lock_engine::lock_t &engine, const database::database_t &database)
    : m_elements(engine.describeElements())
{
    for (const lock_engine::lock_t::element_lock_t &element : qAsConst(m_elements)) {
        if (!element.pairs.isEmpty())
            m_lockers.insert(element.idLocker);
        for (const lock_engine::lock_t::lock_pair_t &pair : element.pairs) {
            const lock_edge_t edge{element.idElement, element.idLocker, element.onMap, pair.first, pair.second};
            m_edges.append(edge);
            (element.onMap ? m_on : m_off)[element.idLocker].append(edge);
        }
    }
    const auto persistent = database.getPersistent()->items()->getObjects();
    for (auto it = persistent.constBegin(); it != persistent.constEnd(); ++it) {
        m_persistent.insert(it.key());
        m_names.insert(it.key(), it.value()->getName());
        const QString bus = knxText(it.value()->getKnx());
        if (!bus.isEmpty())
            m_knx.insert(it.key(), bus);
    }
    for (const QString &id : database.getRealtime()->items()->ids())
        m_realtime.insert(id);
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

QStringList lock_model_t::itemIds() const
{
    QSet<QString> all = m_persistent;
    all.unite(m_realtime);
    QStringList result(all.cbegin(), all.cend());
    std::sort(result.begin(), result.end());
    return result;
}

// Writes to locker only when the answer is true; otherwise the caller's string keeps its content.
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
    return (onMap ? m_on : m_off).value(idLocker);
}

QStringList lock_model_t::lockers() const
{
    QStringList result(m_lockers.cbegin(), m_lockers.cend());
    std::sort(result.begin(), result.end());
    return result;
}

QString lock_model_t::name(const QString &id) const { return m_names.value(id); }

QList<lock_cycle_t> lock_model_t::cycles(bool *truncated) const
{
    cycle_search search(*this);
    for (const QString &locker : lockers()) {
        search.from(locker, true);
        search.from(locker, false);
    }
    if (truncated)
        *truncated = search.truncated;
    return search.found;
}

} // namespace lockhost
