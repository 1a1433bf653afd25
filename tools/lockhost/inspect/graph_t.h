#ifndef LOCKHOST_GRAPH_T_H
#define LOCKHOST_GRAPH_T_H

#include "inspect/lock_model_t.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>

namespace lockhost {

// The lock graph in Graphviz DOT: lockers and governed items as nodes, one
// edge per lock pair, solid for the on map, dashed for the off map, every edge
// inside a group of lockers that gives a cycle in red.
class graph_t
{
public:
    static QByteArray dot(const lock_model_t &model);
    // The same graph for a page that finds its nodes again: each node gets an id, which nodeIds receives by
    // item id (ids it holds already are kept). With only, the graph keeps the edges between those items alone.
    static QByteArray dot(const lock_model_t &model, QHash<QString, QByteArray> *nodeIds,
                          const QSet<QString> *only = nullptr);
    // The same text handed to sink piece by piece as it is made, none of it kept.
    using sink_t = std::function<void(const QByteArray &)>;
    static void write(const lock_model_t &model, const sink_t &sink, QHash<QString, QByteArray> *nodeIds = nullptr,
                      const QSet<QString> *only = nullptr);
    // A DOT string literal with its quotes.
    static QByteArray quoted(const QString &text);
};

} // namespace lockhost

#endif
