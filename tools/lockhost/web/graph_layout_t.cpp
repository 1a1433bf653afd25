#include "web/graph_layout_t.h"

#include "inspect/graph_t.h"

#include <QSet>
#include <QStandardPaths>

#include <sys/resource.h>

namespace lockhost {

namespace {

constexpr int kNiceness = 15;

} // namespace

graph_layout_t::graph_layout_t(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kTimeout);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // finish() gives the process up, so the kill comes first; it also disconnects it, so the
        // killed process reports no second result.
        m_process->kill();
        finish(state_t::failed, QByteArrayLiteral("dot took too long"));
    });
}

graph_layout_t::~graph_layout_t()
{
    if (m_process) {
        // Disconnected first, so that the kill does not call finish() on an object being
        // destroyed.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void graph_layout_t::setModel(const lock_model_t &model)
{
    m_model = std::make_unique<lock_model_t>(model);
    m_nodeIds.clear();
    m_wholeDot = graph_t::dot(*m_model, &m_nodeIds);
    m_results.clear();
    m_queue.clear();
    // large() counts the ids that graph_t::dot() has just filled in, so it can be asked only now:
    // 2000 nodes are laid out, 2001 are not.
    if (!large()) {
        m_queue.enqueue(QString());
        m_results.insert(QString(), result_t());
        startNext();
    }
}

graph_layout_t::state_t graph_layout_t::layout(const QString &locker, QByteArray &svg)
{
    if (locker.isEmpty() && large()) {
        svg = QByteArrayLiteral("the graph has more nodes than the page lays out at once: choose a locker");
        return state_t::failed;
    }
    if (!locker.isEmpty() && (!m_model || !m_model->isLocker(locker))) {
        svg = QByteArrayLiteral("no such locker");
        return state_t::failed;
    }
    const auto it = m_results.constFind(locker);
    if (it == m_results.constEnd()) {
        // The pending entry keeps a second request from queueing the locker again. It goes in
        // before startNext(), which may store a failure at once when dot is not found.
        m_results.insert(locker, result_t());
        m_queue.enqueue(locker);
        startNext();
        return state_t::pending;
    }
    svg = it->svg;
    return it->state;
}

void graph_layout_t::startNext()
{
    if (m_process || m_queue.isEmpty())
        return;
    m_running = m_queue.dequeue();
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dot"));
    if (program.isEmpty()) {
        finish(state_t::failed, QByteArrayLiteral("graphviz's dot is not installed"));
        return;
    }
    m_process = std::make_unique<QProcess>();
    // The layout must not take the processor from the engine or the bus.
    m_process->setChildProcessModifier([] { ::setpriority(PRIO_PROCESS, 0, kNiceness); });
    m_process->setStandardErrorFile(QProcess::nullDevice());
    connect(m_process.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0)
            finish(state_t::ready, m_process->readAllStandardOutput());
        else
            finish(state_t::failed, QByteArrayLiteral("dot failed"));
    });
    // Only a failed start is handled here, as finished() does not follow it; after a crash
    // finished() comes too.
    connect(m_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(state_t::failed, QByteArrayLiteral("dot does not start"));
    });
    m_timer.start();
    m_process->start(program, {QStringLiteral("-Tsvg")});
    m_process->write(m_running.isEmpty() ? m_wholeDot : dotFor(m_running));
    // Closing the input tells dot that the graph is complete.
    m_process->closeWriteChannel();
}

void graph_layout_t::finish(state_t state, const QByteArray &svg)
{
    m_timer.stop();
    if (m_process) {
        m_process->disconnect(this);
        // Deleted later: this may run inside one of the process's signals.
        m_process.release()->deleteLater();
    }
    const QString locker = m_running;
    m_results.insert(locker, result_t{state, svg});
    // The result is stored and m_running cleared before the signal, since a slot may call layout()
    // and so start the next process; the startNext() below then does nothing.
    m_running.clear();
    Q_EMIT laidOut(locker);
    startNext();
}

// Takes the items the locker sets on either map, then each locker of those items. If A and B both
// lock x and B also locks y, the graph for A shows A, x and B, but not y.
QByteArray graph_layout_t::dotFor(const QString &locker) const
{
    QSet<QString> items;
    for (const bool onMap : {true, false})
        for (const lock_edge_t &edge : m_model->edgesOf(locker, onMap))
            items.insert(edge.idItem);
    QSet<QString> shown = items;
    shown.insert(locker);
    for (const lock_edge_t &edge : m_model->edges())
        if (items.contains(edge.idItem))
            shown.insert(edge.idLocker);
    // A copy, so the call cannot change the ids of the whole graph.
    QHash<QString, QByteArray> ids = m_nodeIds;
    return graph_t::dot(*m_model, &ids, &shown);
}

} // namespace lockhost
