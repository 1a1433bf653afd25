#include "inspect/graph_t.h"

#include "output_t.h"
#include "run/hold_end_t.h"

#include <QHash>

#include <algorithm>

namespace lockhost {

namespace {

constexpr char kCycleColour[] = "#d62728";

// A locker is never held.
bool isHeld(const lock_model_t &model, const QString &id)
{
    return model.holds().held.contains(id) && !model.isLocker(id);
}

QStringList nodeLabel(const lock_model_t &model, const QString &id)
{
    const QString shown = id.isEmpty() ? QStringLiteral("(empty id)") : id;
    if (!model.inPersistent(id))
        return {shown, QStringLiteral("(not in the persistent store)")};
    const QString name = model.name(id);
    QStringList lines{shown};
    if (!name.isEmpty() && name != id)
        lines.prepend(name);
    const QString bus = model.knx(id);
    if (!bus.isEmpty())
        lines.append(bus);
    const auto priority = model.holds().priorities.constFind(id);
    if (model.isLocker(id) && priority != model.holds().priorities.cend())
        lines.append(QStringLiteral("priority %1").arg(priority.value()));
    if (isHeld(model, id)) {
        const lock_engine::lock_holds_t::held_item_t held = model.holds().held.value(id);
        const hold_end_t &end = hold_end_t::of(held.end);
        QString line = QStringLiteral("held, end ") + QLatin1String(end.name);
        if (end.needsValue)
            line += QLatin1Char(' ') + held.value;
        if (held.enforced)
            line += QStringLiteral(", enforced");
        lines.append(line);
    }
    return lines;
}

QByteArray escaped(const QString &text)
{
    QByteArray out;
    for (const char c : output_t::plainText(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

QByteArray graph_t::quoted(const QString &text) { return '"' + escaped(text) + '"'; }

QByteArray graph_t::dot(const lock_model_t &model) { return dot(model, nullptr); }

QByteArray graph_t::dot(const lock_model_t &model, QHash<QString, QByteArray> *nodeIds, const QSet<QString> *only)
{
    QHash<QString, qsizetype> component;
    model.cycles(&component);
    const auto inCycle = [&](const lock_edge_t &edge) {
        const auto from = component.constFind(edge.idLocker);
        return from != component.constEnd() && model.inPersistent(edge.idItem)
            && component.value(edge.idItem, -1) == from.value();
    };

    QHash<QString, QByteArray> names;
    QByteArray nodes;
    const auto node = [&](const QString &id) {
        auto it = names.constFind(id);
        if (it != names.constEnd())
            return it.value();
        // Ids given before are kept, so a part of the graph names its nodes as the whole graph did.
        const auto given = nodeIds ? nodeIds->constFind(id) : QHash<QString, QByteArray>::const_iterator();
        const QByteArray name =
            nodeIds && given != nodeIds->constEnd() ? given.value() : 'n' + QByteArray::number(names.size());
        names.insert(id, name);
        QByteArrayList lines;
        for (const QString &line : nodeLabel(model, id))
            lines.append(escaped(line));
        nodes += "    " + name + " [label=\"" + lines.join("\\n") + '"';
        if (nodeIds) {
            nodes += ", id=" + name;
            nodeIds->insert(id, name);
        }
        QByteArray style = "rounded";
        if (model.isLocker(id)) {
            style += ",filled";
            nodes += ", fillcolor=\"#fff2cc\"";
        }
        if (!model.inPersistent(id)) {
            style += ",dashed";
            nodes += ", color=gray40, fontcolor=gray30";
        }
        if (isHeld(model, id))
            nodes += ", peripheries=2";
        nodes += ", style=\"" + style + "\"];\n";
        return name;
    };

    QByteArray edges;
    for (const lock_edge_t &edge : model.edges()) {
        if (only && (!only->contains(edge.idLocker) || !only->contains(edge.idItem)))
            continue;
        const QByteArray from = node(edge.idLocker);
        const QByteArray to = node(edge.idItem);
        edges += "    " + from + " -> " + to + " [label=" + quoted(edge.value);
        if (!edge.onMap)
            edges += ", style=dashed";
        if (inCycle(edge))
            edges += QByteArray(", color=\"") + kCycleColour + "\", fontcolor=\"" + kCycleColour + "\", penwidth=2";
        edges += ", tooltip=" + quoted(QStringLiteral("element ") + edge.idElement) + "];\n";
    }

    const bool anyHeld = std::any_of(model.holds().held.keyBegin(), model.holds().held.keyEnd(),
                                     [&](const QString &id) { return isHeld(model, id); });
    return "digraph locks {\n"
           "    rankdir=LR;\n"
           "    graph [fontname=\"Helvetica\", fontsize=10, labelloc=b, label=\"solid: locker value 1 or more"
           "    dashed: locker value below 1    red: lock cycle"
        + QByteArray(anyHeld ? "    double border: held" : "")
        + "\"];\n"
          "    node [shape=box, fontname=\"Helvetica\", fontsize=10];\n"
          "    edge [fontname=\"Helvetica\", fontsize=9];\n"
        + nodes + edges + "}\n";
}

} // namespace lockhost
