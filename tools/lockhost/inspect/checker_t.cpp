#include "inspect/checker_t.h"

#include "json_writer_t.h"
#include "output_t.h"

#include <QHash>
#include <QMap>
#include <QMetaEnum>
#include <QSet>

#include <algorithm>
#include <utility>

namespace lockhost {

namespace {

// A held item waits for its last lock; a locker is never held.
bool isHeld(const lock_model_t &model, const QString &id)
{
    return model.holds().held.contains(id) && !model.isLocker(id);
}

// Per held item, each pair of its lockers of one priority whose on maps set it
// to different values, in locker order; then every held item that is a locker.
QList<finding_t> holdFindings(const lock_model_t &model)
{
    QHash<QString, QList<std::pair<QString, QString>>> lockersOf;
    if (model.holds().held.isEmpty())
        return {};
    for (const QString &locker : model.lockers())
        for (const lock_edge_t &edge : model.edgesOf(locker, true))
            if (isHeld(model, edge.idItem)) {
                QList<std::pair<QString, QString>> &list = lockersOf[edge.idItem];
                if (list.isEmpty() || list.constLast().first != locker)
                    list.append({locker, edge.value});
            }
    QStringList items = lockersOf.keys();
    std::sort(items.begin(), items.end());
    QList<finding_t> result;
    const auto priority = [&model](const QString &locker) {
        return model.holds().priorities.value(locker, lock_engine::lock_holds_t::kDefaultPriority);
    };
    for (const QString &item : std::as_const(items)) {
        // Grouped by priority, a pair per group whose values differ.
        QMap<int, QList<std::pair<QString, QString>>> byPriority;
        for (const auto &entry : lockersOf.value(item))
            byPriority[priority(entry.first)].append(entry);
        for (auto group = byPriority.cbegin(); group != byPriority.cend(); ++group)
            for (qsizetype i = 1; i < group->size(); ++i)
                if (group->at(i).second != group->first().second) {
                    finding_t f =
                        finding_t::make(finding_t::kind_t::equal_priorities_differ, QString(), QString(), item);
                    f.lockers = {group->first().first, group->at(i).first};
                    f.values = {group->first().second, group->at(i).second};
                    f.priority = group.key();
                    result.append(f);
                }
    }
    QStringList lockers;
    for (auto it = model.holds().held.cbegin(); it != model.holds().held.cend(); ++it)
        if (model.isLocker(it.key()))
            lockers.append(it.key());
    std::sort(lockers.begin(), lockers.end());
    for (const QString &locker : std::as_const(lockers))
        result.append(finding_t::make(finding_t::kind_t::held_locker, QString(), QString(), locker));
    return result;
}

// Per item the lockers whose on map moves it; then each off-map pair of one of
// them for an item that another one holds as well, once per locker and item.
QList<finding_t> releasesOverridingLocks(const lock_model_t &model)
{
    // Only an item that an off map moves can give a finding.
    QHash<QString, QStringList> holders;
    for (const lock_edge_t &edge : model.edges())
        if (!edge.onMap)
            holders.insert(edge.idItem, {});
    if (holders.isEmpty())
        return {};
    // Sorted, as the lockers come in order.
    for (const QString &locker : model.lockers())
        for (const lock_edge_t &edge : model.edgesOf(locker, true)) {
            const auto lockers = holders.find(edge.idItem);
            if (lockers != holders.end() && (lockers->isEmpty() || lockers->constLast() != locker))
                lockers->append(locker);
        }
    QList<finding_t> result;
    QSet<std::pair<QString, QString>> seen;
    for (const lock_edge_t &edge : model.edges()) {
        if (edge.onMap)
            continue;
        const auto found = holders.constFind(edge.idItem);
        if (found == holders.constEnd() || found->size() < 2
            || !std::binary_search(found->cbegin(), found->cend(), edge.idLocker)
            || seen.contains({edge.idLocker, edge.idItem}) || isHeld(model, edge.idItem))
            continue;
        seen.insert({edge.idLocker, edge.idItem});
        finding_t f =
            finding_t::make(finding_t::kind_t::release_overrides_lock, edge.idElement, edge.idLocker, edge.idItem);
        f.lockers = found.value();
        f.lockers.removeAll(edge.idLocker);
        result.append(f);
    }
    return result;
}

QByteArray plainList(const QStringList &texts, const char *separator)
{
    QByteArray out;
    for (qsizetype i = 0; i < texts.size(); ++i)
        out += (i ? separator : "") + output_t::plainText(texts.at(i));
    return out;
}

} // namespace

QList<finding_t> checker_t::keys(const QString &file, const text_lines_t &lines,
                                 const QList<database::installation_warning_t> &warnings)
{
    QList<finding_t> result;
    for (const database::installation_warning_t &warning : warnings) {
        finding_t f =
            finding_t::make(warning.message.startsWith(QLatin1String("duplicate")) ? finding_t::kind_t::duplicate_key
                                                                                   : finding_t::kind_t::unknown_key,
                            QString(), QString(), warning.path);
        f.file = file;
        const auto [line, column] = lines.lineColumn(warning.offset);
        f.line = line;
        f.column = column;
        f.detail = warning.message;
        result.append(f);
    }
    return result;
}

finding_t finding_t::make(kind_t kind, const QString &element, const QString &locker, const QString &id)
{
    finding_t result;
    result.kind = kind;
    result.idElement = element;
    result.idLocker = locker;
    result.id = id;
    return result;
}

QString finding_t::kindName(kind_t kind)
{
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QByteArray finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": ";
    if (kind == kind_t::unknown_key || kind == kind_t::duplicate_key)
        return out
            + output_t::plainText(QStringLiteral("%1:%2:%3: %4: %5").arg(file).arg(line).arg(column).arg(id, detail))
            + '\n';
    if (kind == kind_t::id_not_addressable)
        return out + "item " + output_t::plainText(id) + ": no script line can name it\n";
    if (kind == kind_t::equal_priorities_differ)
        return out + "held item " + output_t::plainText(id) + ": " + plainList(lockers, " and ")
            + " have the same priority " + QByteArray::number(priority) + " but lock it to "
            + plainList(values, " and ") + ", so the one that starts last wins\n";
    if (kind == kind_t::held_locker)
        return out + "item " + output_t::plainText(id) + " is held but is a locker, so it is not held\n";
    if (kind == kind_t::cycle) {
        const QStringList elementIds = cycle.elements();
        return out + plainList(cycle.lockers(), " -> ") + (elementIds.size() == 1 ? " (element " : " (elements ")
            + plainList(elementIds, ", ") + ")\n";
    }
    out += "element " + output_t::plainText(idElement);
    if (kind != kind_t::no_locker && !idLocker.isEmpty())
        out += ", locker " + output_t::plainText(idLocker);
    out += ": ";
    switch (kind) {
    case kind_t::key_without_function:
        out += "lock_ui key " + output_t::plainText(id) + " has no function, so it locks nothing";
        break;
    case kind_t::item_not_persistent:
        out += "item " + output_t::plainText(id) + " is not in the persistent store, so no request is sent for it";
        break;
    case kind_t::locker_not_persistent:
        out += "the locker is not in the persistent store";
        break;
    case kind_t::locker_not_realtime:
        out += "the locker is not in the realtime store, so it never changes";
        break;
    case kind_t::no_locker:
        out += "flag 64 but no \"lock_ui\" in the function map, so the element takes no part";
        break;
    case kind_t::no_lock_values:
        out += "the lock_ui map is empty, so the element locks nothing";
        break;
    case kind_t::not_locking:
        out += "a locker or lock values but no flag 64, so the element takes no part";
        break;
    case kind_t::release_overrides_lock:
        out += "item " + output_t::plainText(id) + " is also locked by " + plainList(lockers, ", ")
            + ", and the off map moves it when this locker falls below 1, while those locks may still hold"
              " (a held item would wait for its last lock)";
        break;
    default:
        break;
    }
    return out + '\n';
}

QByteArray finding_t::json() const
{
    json_writer_t out;
    out.text("kind", kindName(kind));
    if (kind == kind_t::unknown_key || kind == kind_t::duplicate_key)
        return out.text("file", file).number("line", line).number("column", column).text("path", id).line();
    if (kind == kind_t::id_not_addressable || kind == kind_t::held_locker)
        return out.text("item", id).line();
    if (kind == kind_t::equal_priorities_differ)
        return out.text("item", id)
            .texts("lockers", lockers)
            .texts("values", values)
            .number("priority", priority)
            .line();
    if (kind == kind_t::cycle) {
        QList<json_writer_t> steps;
        for (const lock_edge_t &step : cycle.steps)
            steps.append(json_writer_t()
                             .text("element", step.idElement)
                             .text("locker", step.idLocker)
                             .text("map", step.onMap ? QStringLiteral("on") : QStringLiteral("off"))
                             .text("item", step.idItem)
                             .text("value", step.value));
        return out.texts("lockers", cycle.lockers()).texts("elements", cycle.elements()).objects("steps", steps).line();
    }
    out.text("element", idElement);
    if (kind != kind_t::no_locker && !(kind == kind_t::not_locking && idLocker.isEmpty()))
        out.text("locker", idLocker);
    if (kind == kind_t::key_without_function)
        out.text("key", id);
    else if (kind == kind_t::item_not_persistent)
        out.text("item", id);
    else if (kind == kind_t::release_overrides_lock)
        out.text("item", id).texts("lockers", lockers);
    return out.line();
}

QList<finding_t> checker_t::check(const lock_model_t &model)
{
    QList<finding_t> result;
    check(model, [&result](const finding_t &f) { result.append(f); });
    return result;
}

void checker_t::check(const lock_model_t &model, const sink_t &sink)
{
    using kind_t = finding_t::kind_t;
    const auto each = [&sink](const QList<finding_t> &findings) {
        for (const finding_t &f : findings)
            sink(f);
    };
    for (const lock_engine::lock_t::element_lock_t &element : model.elements()) {
        QString locker;
        if (model.declaresUnflaggedLock(element.idElement, &locker))
            sink(finding_t::make(kind_t::not_locking, element.idElement, locker));
        if (!element.takesPart)
            continue;
        if (!element.hasLocker) {
            sink(finding_t::make(kind_t::no_locker, element.idElement));
            continue;
        }
        for (const QString &key : element.keysWithoutFunction)
            sink(finding_t::make(kind_t::key_without_function, element.idElement, element.idLocker, key));
        if (element.pairs.isEmpty() && element.keysWithoutFunction.isEmpty())
            sink(finding_t::make(kind_t::no_lock_values, element.idElement, element.idLocker));
        for (const lock_engine::lock_t::lock_pair_t &pair : element.pairs)
            if (!model.inPersistent(pair.first))
                sink(finding_t::make(kind_t::item_not_persistent, element.idElement, element.idLocker, pair.first));
        if (!model.inPersistent(element.idLocker))
            sink(finding_t::make(kind_t::locker_not_persistent, element.idElement, element.idLocker));
        if (!model.inRealtime(element.idLocker))
            sink(finding_t::make(kind_t::locker_not_realtime, element.idElement, element.idLocker));
    }
    for (const QString &id : model.unaddressableIds())
        sink(finding_t::make(kind_t::id_not_addressable, QString(), QString(), id));
    each(releasesOverridingLocks(model));
    each(holdFindings(model));
    for (const lock_cycle_t &cycle : model.cycles()) {
        finding_t f = finding_t::make(kind_t::cycle, QString());
        f.cycle = cycle;
        sink(f);
    }
}

} // namespace lockhost
