#ifndef LOCKHOST_LOCK_MODEL_T_H
#define LOCKHOST_LOCK_MODEL_T_H

#include <lock_t.h>
#include <ps_object_item_t.h>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace database {
class database_t;
}

namespace lockhost {

// One lock pair as the map build files it, with the element it comes from.
struct lock_edge_t
{
    QString idElement;
    QString idLocker;
    bool onMap = false;
    QString idItem;
    QString value;

    bool operator==(const lock_edge_t &other) const
    {
        return idElement == other.idElement && idLocker == other.idLocker && onMap == other.onMap
            && idItem == other.idItem && value == other.value;
    }
};

// A chain of requests whose last one sets the locker of the first.
struct lock_cycle_t
{
    QList<lock_edge_t> steps;

    // The lockers along the chain, the first one again at the end.
    QStringList lockers() const;
    // The elements of the steps, each once, in chain order.
    QStringList elements() const;
};

// The engine's lock maps with the origin of every pair, and what the stores
// hold of the ids they name. Read once; changes nothing.
class lock_model_t
{
public:
    // How the model knows the stores' items: copied with their names and "knx" fields, for the page, which keeps
    // the model while the stores change; or looked up in the stores, which must then outlive the model unchanged,
    // for check and graph, whose model lives for one pass.
    enum class items_t { copied, looked_up };
    lock_model_t(const lock_engine::lock_t &engine, const database::database_t &database,
                 items_t items = items_t::copied);

    const QList<lock_engine::lock_t::element_lock_t> &elements() const { return m_elements; }
    // Every pair in build order: element by element, within one in key order.
    const QList<lock_edge_t> &edges() const { return m_edges; }
    // The list that the engine's on or off map holds under the locker, in order.
    QList<lock_edge_t> edgesOf(const QString &idLocker, bool onMap) const;
    // The lockers, sorted as the maps sort their keys.
    const QStringList &lockers() const { return m_lockerOrder; }

    bool isLocker(const QString &id) const { return m_lockers.contains(id); }
    bool inPersistent(const QString &id) const;
    bool inRealtime(const QString &id) const;
    // The persistent name, or the empty text for an id the store lacks.
    QString name(const QString &id) const;
    // The item ids of either store that no script line can name, sorted.
    const QStringList &unaddressableIds() const { return m_unaddressable; }
    // Whether an element without flag 64 still declares a locker or lock
    // values, which the build ignores; locker is its "lock_ui" function, if any.
    bool declaresUnflaggedLock(const QString &idElement, QString *locker = nullptr) const;
    // Where the item meets the bus, as "KNX 1/2/3, status 1/2/4, DPT 5.001"; empty without a "knx" field.
    QString knx(const QString &id) const;
    // How the engine holds items, and the lockers' priorities.
    const lock_engine::lock_t::hold_settings_t &holds() const { return m_holds; }

    // One cycle per group of lockers that reach each other over pairs whose item is a persistent locker
    // (a strongly connected component, or one locker that sets itself), in the order of their smallest ids:
    // the shortest request chain from the group's smallest locker that has one back to that locker. A group
    // whose values never close a chain gives none. component, if given, maps each locker of a group that gave
    // a cycle to that cycle's index. Linear in the pairs, apart from the search inside each group.
    QList<lock_cycle_t> cycles(QHash<QString, qsizetype> *component = nullptr) const;

private:
    // What the model keeps of a persistent item; the "knx" field is read when asked for.
    struct item_t
    {
        QString name;
        database::persistent::dbs::ps_object_item_t::knx_field_t knx;
    };

    QList<lock_engine::lock_t::element_lock_t> m_elements;
    QList<lock_edge_t> m_edges;
    // Each locker's edges, as indices into m_edges: the edges are kept once.
    QHash<QString, QList<qsizetype>> m_on;
    QHash<QString, QList<qsizetype>> m_off;
    QSet<QString> m_lockers;
    QStringList m_lockerOrder;
    // Set where the items are looked up, not copied.
    const database::database_t *m_database = nullptr;
    QHash<QString, item_t> m_items;
    QSet<QString> m_realtime;
    QStringList m_unaddressable;
    QHash<QString, QString> m_unflagged;
    lock_engine::lock_t::hold_settings_t m_holds;
};

} // namespace lockhost

#endif
