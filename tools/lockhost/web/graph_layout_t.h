#ifndef LOCKHOST_GRAPH_LAYOUT_T_H
#define LOCKHOST_GRAPH_LAYOUT_T_H

#include "inspect/lock_model_t.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <memory>

namespace lockhost {

/**
 * The lock graph laid out as SVG for the commissioning page, by graphviz's
 * `dot -Tsvg` in a process of its own at low priority, one layout at a time,
 * each within timeout() ms. The whole graph is laid out once per load; a
 * graph of more than kMaxNodes nodes is not, and the page shows a locker's
 * neighbourhood instead (the locker, the items it sets and the other lockers
 * of those items), each laid out once when first asked for. Every layout is
 * kept.
 *
 * Lives in the main thread; never waits for dot.
 */
class graph_layout_t : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxNodes = 2000;
    static constexpr int kTimeout = 30000;

    /** Where a layout stands. */
    enum class state_t { ready, pending, failed };

    explicit graph_layout_t(QObject *parent = nullptr);
    ~graph_layout_t() override;

    /** Takes the graph of @p model and starts its layout when it is small enough; forgets every layout kept. */
    void setModel(const lock_model_t &model);
    /** The nodes' SVG ids by item id. */
    const QHash<QString, QByteArray> &nodeIds() const { return m_nodeIds; }
    /** True when the graph has more than kMaxNodes nodes. */
    bool large() const { return m_nodeIds.size() > kMaxNodes; }

    /**
     * The layout of the whole graph (@p locker empty) or of a locker's
     * neighbourhood: ready with the SVG in @p svg, pending (laidOut() follows;
     * the layout is started when it was not yet), or failed with the reason in
     * @p svg.
     */
    state_t layout(const QString &locker, QByteArray &svg);

    /** The time a layout may take, in ms; kTimeout unless set. */
    void setTimeout(int milliseconds) { m_timer.setInterval(milliseconds); }

Q_SIGNALS:
    /** The layout for @p locker (empty: the whole graph) is ready or failed. */
    void laidOut(const QString &locker);

private:
    struct result_t
    {
        state_t state = state_t::pending;
        QByteArray svg;
    };

    void startNext();
    void finish(state_t state, const QByteArray &svg);
    QByteArray dotFor(const QString &locker) const;

    std::unique_ptr<lock_model_t> m_model;
    QHash<QString, QByteArray> m_nodeIds;
    QByteArray m_wholeDot;
    QHash<QString, result_t> m_results;
    QQueue<QString> m_queue;
    QString m_running;
    std::unique_ptr<QProcess> m_process;
    QTimer m_timer;
};

} // namespace lockhost

#endif
