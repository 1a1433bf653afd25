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
    QByteArray out;
    write(
        model, [&out](const QByteArray &text) { out += text; }, nodeIds, only);
    return out;
}

void graph_t::write(const lock_model_t &model, const sink_t &sink, QHash<QString, QByteArray> *nodeIds,
                    const QSet<QString> *only)
{
    QHash<QString, qsizetype> component;
    model.cycles(&component);
    const auto inCycle = [&](const lock_edge_t &edge) {
        const auto from = component.constFind(edge.idLocker);
        return from != component.constEnd() && model.inPersistent(edge.idItem)
            && component.value(edge.idItem, -1) == from.value();
    };
    const auto shown = [only](const lock_edge_t &edge) {
        return !only || (only->contains(edge.idLocker) && only->contains(edge.idItem));
    };

    const bool anyHeld = std::any_of(model.holds().held.keyBegin(), model.holds().held.keyEnd(),
                                     [&](const QString &id) { return isHeld(model, id); });
    sink("digraph locks {\n"
         "    rankdir=LR;\n"
         "    graph [fontname=\"Helvetica\", fontsize=10, labelloc=b, label=\"solid: locker value 1 or more"
         "    dashed: locker value below 1    red: lock cycle"
         + QByteArray(anyHeld ? "    double border: held" : "")
         + "\"];\n"
           "    node [shape=box, fontname=\"Helvetica\", fontsize=10];\n"
           "    edge [fontname=\"Helvetica\", fontsize=9];\n");

    // The nodes in the order the edges first name them, then the edges: two walks, so that neither is kept
    // whole.
    QHash<QString, QByteArray> names;
    const auto node = [&](const QString &id) {
        if (names.contains(id))
            return;
        // Ids given before are kept, so a part of the graph names its nodes as the whole graph did.
        const auto given = nodeIds ? nodeIds->constFind(id) : QHash<QString, QByteArray>::const_iterator();
        const QByteArray name =
            nodeIds && given != nodeIds->constEnd() ? given.value() : 'n' + QByteArray::number(names.size());
        names.insert(id, name);
        QByteArrayList lines;
        for (const QString &line : nodeLabel(model, id))
            lines.append(escaped(line));
        QByteArray text = "    " + name + " [label=\"" + lines.join("\\n") + '"';
        if (nodeIds) {
            text += ", id=" + name;
            nodeIds->insert(id, name);
        }
        QByteArray style = "rounded";
        if (model.isLocker(id)) {
            style += ",filled";
            text += ", fillcolor=\"#fff2cc\"";
        }
        if (!model.inPersistent(id)) {
            style += ",dashed";
            text += ", color=gray40, fontcolor=gray30";
        }
        if (isHeld(model, id))
            text += ", peripheries=2";
        text += ", style=\"" + style + "\"];\n";
        sink(text);
    };
    for (const lock_edge_t &edge : model.edges()) {
        if (!shown(edge))
            continue;
        node(edge.idLocker);
        node(edge.idItem);
    }
    for (const lock_edge_t &edge : model.edges()) {
        if (!shown(edge))
            continue;
        QByteArray text =
            "    " + names.value(edge.idLocker) + " -> " + names.value(edge.idItem) + " [label=" + quoted(edge.value);
        if (!edge.onMap)
            text += ", style=dashed";
        if (inCycle(edge))
            text += QByteArray(", color=\"") + kCycleColour + "\", fontcolor=\"" + kCycleColour + "\", penwidth=2";
        text += ", tooltip=" + quoted(QStringLiteral("element ") + edge.idElement) + "];\n";
        sink(text);
    }
    sink("}\n");
}

} // namespace lockhost
