#include "bus/knx_checker_t.h"

#include "json_writer_t.h"
#include "output_t.h"

#include <bridge_t.h>
#include <database_t.h>

#include <QHash>
#include <QMetaEnum>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace lockhost {

namespace {

using kind_t = knx_finding_t::kind_t;

knx_finding_t finding(kind_t kind)
{
    knx_finding_t result;
    result.kind = kind;
    return result;
}

using target_t = knx::bridge_t::target_t;
using stored_item_t = database::persistent::dbs::ps_object_item_t;

// What the address checks need of each item's target, in the store's order: some 24 bytes an item, where the
// bridge's target in a hash by id takes a node, a list and a text. Items are looked up by id only for their locks,
// which read their targets again.
struct item_targets_t
{
    struct entry_t
    {
        knx::datapoint_t dpt;
        // Where the item's status addresses end in status; they begin where the previous item's end.
        quint32 statusEnd = 0;
        knx::group_address_t ga;
        bool has = false;
        bool hasGa = false;
        bool read = false;
    };

    QList<stored_item_t *> items;
    std::vector<entry_t> entries;
    std::vector<knx::group_address_t> status;
    bool any = false;

    QString id(qsizetype item) const { return items.at(item)->getId(); }
    const entry_t &entry(qsizetype item) const { return entries[std::size_t(item)]; }
    using status_t = std::vector<knx::group_address_t>::const_iterator;
    std::pair<status_t, status_t> statusOf(qsizetype item) const
    {
        const quint32 begin = item == 0 ? 0 : entries[std::size_t(item) - 1].statusEnd;
        return {status.cbegin() + begin, status.cbegin() + entry(item).statusEnd};
    }
};

item_targets_t itemTargets(const database::database_t &database, QList<knx::bridge_t::field_error_t> &errors)
{
    item_targets_t result;
    result.items = database.getPersistent()->items()->inOrder();
    result.entries.resize(std::size_t(result.items.size()));
    std::size_t filled = 0;
    const auto fillTo = [&result, &filled](std::size_t end) {
        for (; filled < end; ++filled)
            result.entries[filled].statusEnd = quint32(result.status.size());
    };
    knx::bridge_t::readTargets(
        database,
        [&](qsizetype index, const QString &, const target_t &target) {
            fillTo(std::size_t(index));
            item_targets_t::entry_t &entry = result.entries[std::size_t(index)];
            entry.dpt = target.dpt;
            entry.ga = target.ga;
            entry.has = true;
            entry.hasGa = target.hasGa;
            entry.read = target.read;
            result.status.insert(result.status.end(), target.status.cbegin(), target.status.cend());
            entry.statusEnd = quint32(result.status.size());
            ++filled;
            result.any = true;
        },
        errors);
    fillTo(result.entries.size());
    return result;
}

// Per address the items on it (as "ga" or "status", or as "status" only), by their place in the store's order;
// the addresses in the order the items first name them. Each address's items form a chain through users.
struct address_users_t
{
    struct group_t
    {
        knx::group_address_t address;
        qint32 head = -1;
        qint32 tail = -1;
    };
    struct user_t
    {
        qint32 item = -1;
        qint32 next = -1;
    };

    // A group address has 16 bits, so a plain table finds its group.
    std::vector<qsizetype> groupOf = std::vector<qsizetype>(std::size_t(1) << 16, -1);
    std::vector<group_t> groups;
    std::vector<user_t> users;

    // An item's own addresses come one after the other, so only the last one can repeat it.
    void add(knx::group_address_t address, qsizetype item)
    {
        qsizetype &at = groupOf[address.raw()];
        if (at < 0) {
            at = qsizetype(groups.size());
            groups.push_back({address});
        }
        group_t &group = groups[std::size_t(at)];
        if (group.tail >= 0 && users[std::size_t(group.tail)].item == item)
            return;
        users.push_back({qint32(item)});
        const qint32 added = qint32(users.size()) - 1;
        (group.tail >= 0 ? users[std::size_t(group.tail)].next : group.head) = added;
        group.tail = added;
    }
    const user_t &user(qsizetype at) const { return users[std::size_t(at)]; }
};

address_users_t addressUsers(const item_targets_t &items, bool statusOnly)
{
    address_users_t users;
    std::size_t count = items.status.size();
    if (!statusOnly)
        for (const item_targets_t::entry_t &entry : items.entries)
            count += entry.hasGa;
    users.users.reserve(count);
    for (qsizetype i = 0; i < qsizetype(items.entries.size()); ++i) {
        const item_targets_t::entry_t &entry = items.entry(i);
        if (!entry.has)
            continue;
        if (entry.hasGa && !statusOnly)
            users.add(entry.ga, i);
        const auto [begin, end] = items.statusOf(i);
        for (auto address = begin; address != end; ++address)
            users.add(*address, i);
    }
    return users;
}

// The ids of the datapoint types met so far; an installation uses few, and a finding needs two.
class dpt_names_t
{
public:
    QString id(const knx::datapoint_t &dpt)
    {
        for (const auto &[known, id] : std::as_const(m_known))
            if (known == dpt)
                return id;
        const QString id = dpt.id();
        if (m_known.size() < kKept)
            m_known.append({dpt, id});
        return id;
    }

private:
    static constexpr qsizetype kKept = 16;
    QList<std::pair<knx::datapoint_t, QString>> m_known;
};

// Whether item names an address whose group is one of users' groups from..to-1.
bool namesGroupIn(const item_targets_t &items, const address_users_t &users, qsizetype item, qsizetype from,
                  qsizetype to)
{
    const auto inRange = [&](knx::group_address_t address) {
        const qsizetype group = users.groupOf[address.raw()];
        return group >= from && group < to;
    };
    const item_targets_t::entry_t &entry = items.entry(item);
    if (entry.hasGa && inRange(entry.ga))
        return true;
    const auto [begin, end] = items.statusOf(item);
    return std::any_of(begin, end, inRange);
}

// Each item on an address whose type encodes unlike the first item's there, once per pair of items.
void differentTypes(const item_targets_t &items, const knx_checker_t::sink_t &sink)
{
    const address_users_t users = addressUsers(items, false);
    dpt_names_t names;
    // The groups an item heads were all made in its turn, so they stand together; a pair met in an earlier group
    // of that run was reported there, or passed over for the same reason.
    qsizetype runStart = 0;
    for (qsizetype g = 0; g < qsizetype(users.groups.size()); ++g) {
        const address_users_t::group_t &group = users.groups[std::size_t(g)];
        const qsizetype first = users.user(group.head).item;
        if (g > 0 && users.user(users.groups[std::size_t(g) - 1].head).item != first)
            runStart = g;
        const knx::datapoint_t &firstDpt = items.entry(first).dpt;
        knx_finding_t f = finding(kind_t::dpts_differ_on_address);
        for (qsizetype at = users.user(group.head).next; at >= 0; at = users.user(at).next) {
            const qsizetype otherItem = users.user(at).item;
            const knx::datapoint_t &other = items.entry(otherItem).dpt;
            if (firstDpt.encodesLike(other) || namesGroupIn(items, users, otherItem, runStart, g))
                continue;
            if (f.address.isEmpty()) {
                f.idItem = items.id(first);
                f.dpt = names.id(firstDpt);
                f.address = group.address.toString();
            }
            f.otherItem = items.id(otherItem);
            f.otherDpt = names.id(other);
            sink(f);
        }
    }
}

// Each item whose subtype the datapoint types' table lacks; it loads with its main type's codec.
void unknownSubtypes(const item_targets_t &items, const knx_checker_t::sink_t &sink)
{
    for (qsizetype i = 0; i < qsizetype(items.entries.size()); ++i) {
        const item_targets_t::entry_t &entry = items.entry(i);
        if (!entry.has || entry.dpt.isKnownSubtype())
            continue;
        knx_finding_t f = finding(kind_t::unknown_dpt_subtype);
        f.idItem = items.id(i);
        f.dpt = entry.dpt.id();
        sink(f);
    }
}

// Each item that answers reads on an address that another item is fed back on, the readers in item order and
// for each the others in item order.
void doubleAnswers(const item_targets_t &items, const knx_checker_t::sink_t &sink)
{
    const bool anyReader = std::any_of(items.entries.cbegin(), items.entries.cend(),
                                       [](const item_targets_t::entry_t &entry) { return entry.has && entry.read; });
    if (!anyReader)
        return;
    const address_users_t fedBack = addressUsers(items, true);
    for (qsizetype i = 0; i < qsizetype(items.entries.size()); ++i) {
        const item_targets_t::entry_t &reader = items.entry(i);
        if (!reader.has || !reader.read)
            continue;
        const qsizetype group = fedBack.groupOf[reader.ga.raw()];
        if (group < 0)
            continue;
        for (qsizetype at = fedBack.groups[std::size_t(group)].head; at >= 0; at = fedBack.user(at).next) {
            const qsizetype other = fedBack.user(at).item;
            if (other == i)
                continue;
            knx_finding_t f = finding(kind_t::read_on_status_address);
            f.idItem = items.id(i);
            f.otherItem = items.id(other);
            f.address = reader.ga.toString();
            sink(f);
        }
    }
}

void failsafes(const lock_model_t &model, const database::database_t &database, const knx_checker_t::sink_t &sink)
{
    for (const QString &locker : model.lockers()) {
        target_t target;
        if (!knx::bridge_t::readTarget(database, locker, target) || target.watchdog == 0)
            continue;
        knx_finding_t f = finding(kind_t::failsafe_not_integer);
        f.idLocker = locker;
        f.value = target.failsafe;
        using side_t = lock_engine::lock_t::lock_side_t;
        side_t side = side_t::none;
        const auto limits = model.holds().thresholds.constFind(locker);
        if (limits == model.holds().thresholds.cend()) {
            side = lock_engine::lock_t::sideForValue(target.failsafe);
        } else {
            // A threshold locker takes any number; between the limits it keeps whatever side it is on.
            bool number = false;
            const double reading = target.failsafe.toDouble(&number);
            if (number && std::isfinite(reading)) {
                if (limits->rising ? reading >= limits->on : reading <= limits->on)
                    side = side_t::on;
                else if (limits->rising ? reading < limits->off : reading > limits->off)
                    side = side_t::off;
                else
                    f.kind = kind_t::failsafe_between_limits;
            }
            if (side == side_t::none)
                f.reason = limits->rising ? QStringLiteral("on at or above %1, off below %2")
                                                .arg(QString::number(limits->on), QString::number(limits->off))
                                          : QStringLiteral("on at or below %1, off above %2")
                                                .arg(QString::number(limits->on), QString::number(limits->off));
        }
        if (side == side_t::none) {
            sink(f);
            continue;
        }
        const bool on = side == lock_engine::lock_t::lock_side_t::on;
        if (!model.edgesOf(locker, on).isEmpty())
            continue;
        f.kind = kind_t::failsafe_without_pairs;
        f.map = on ? QStringLiteral("on") : QStringLiteral("off");
        sink(f);
    }
}

// A measured value is rarely a whole number: without limits its locker hardly ever locks.
void measuredWithoutThreshold(const lock_model_t &model, const database::database_t &database,
                              const knx_checker_t::sink_t &sink)
{
    for (const QString &locker : model.lockers()) {
        target_t target;
        if (model.holds().thresholds.contains(locker) || !knx::bridge_t::readTarget(database, locker, target))
            continue;
        const QString main = target.dpt.id().section(QLatin1Char('.'), 0, 0);
        if (main != QLatin1String("9") && main != QLatin1String("14"))
            continue;
        knx_finding_t f = finding(kind_t::measured_without_threshold);
        f.idLocker = locker;
        f.dpt = target.dpt.id();
        sink(f);
    }
}

// Where item's "knx" key starts. The offsets and the errors are both in item
// order, so the search goes on from where the last one ended: one walk for all.
qsizetype knxOffset(const QList<std::pair<QString, qsizetype>> &knxOffsets, const QString &item, qsizetype &next)
{
    for (qsizetype step = 0; step < knxOffsets.size(); ++step) {
        const qsizetype at = (next + step) % knxOffsets.size();
        if (knxOffsets.at(at).first == item) {
            next = at;
            return knxOffsets.at(at).second;
        }
    }
    return 0;
}

// Each bad field as a bad_knx_field finding, placed at its key in the file's text.
QList<knx_finding_t> placed(const QList<knx::bridge_t::field_error_t> &errors, const QString &file,
                            const text_lines_t &lines, const QList<std::pair<QString, qsizetype>> &knxOffsets)
{
    QList<knx_finding_t> result;
    qsizetype next = 0;
    for (const knx::bridge_t::field_error_t &error : errors) {
        knx_finding_t f = finding(kind_t::bad_knx_field);
        f.idItem = error.item;
        f.reason = error.reason;
        f.file = file;
        const auto [line, column] = lines.lineColumn(knxOffset(knxOffsets, error.item, next));
        f.line = line;
        f.column = column;
        result.append(f);
    }
    return result;
}

} // namespace

QString knx_finding_t::kindName(kind_t kind)
{
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QString knx_finding_t::warning() const
{
    return QStringLiteral("%1:%2:%3: warning: %4")
        .arg(file)
        .arg(line)
        .arg(column)
        .arg(knx::bridge_t::field_error_t{idItem, reason}.text());
}

QByteArray knx_finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": ";
    switch (kind) {
    case kind_t::bad_knx_field:
        return out
            + output_t::plainText(QStringLiteral("%1:%2:%3: %4")
                                      .arg(file)
                                      .arg(line)
                                      .arg(column)
                                      .arg(knx::bridge_t::field_error_t{idItem, reason}.text()))
            + ", so lockhost --knx does not start\n";
    case kind_t::unknown_dpt_subtype:
        return out + "item " + output_t::plainText(idItem) + ": DPT " + output_t::plainText(dpt)
            + " is no known subtype, so it travels as any " + output_t::plainText(dpt.section(QLatin1Char('.'), 0, 0))
            + ".x does\n";
    case kind_t::dpts_differ_on_address:
        return out + "address " + output_t::plainText(address) + ": item " + output_t::plainText(idItem) + " (DPT "
            + output_t::plainText(dpt) + ") and item " + output_t::plainText(otherItem) + " (DPT "
            + output_t::plainText(otherDpt) + ") encode values differently, so one misreads the other's telegrams\n";
    case kind_t::read_on_status_address:
        return out + "item " + output_t::plainText(idItem) + " answers reads on " + output_t::plainText(address)
            + ", a status address of item " + output_t::plainText(otherItem)
            + ", whose device answers too, so two devices would answer\n";
    case kind_t::failsafe_not_integer:
        return out + "locker " + output_t::plainText(idLocker) + ": the fail-safe value " + output_t::plainText(value)
            + (reason.isEmpty() ? " is no integer" : " is no number")
            + ", so it selects no lock map and a silent sensor locks nothing\n";
    case kind_t::failsafe_between_limits:
        return out + "locker " + output_t::plainText(idLocker) + ": the fail-safe value " + output_t::plainText(value)
            + " lies between the threshold's limits (" + output_t::plainText(reason)
            + "), so it keeps the side the locker is on and a silent sensor may lock nothing\n";
    case kind_t::failsafe_without_pairs:
        return out + "locker " + output_t::plainText(idLocker) + ": the fail-safe value " + output_t::plainText(value)
            + " selects the " + map.toUtf8()
            + " map, which has no lock pairs for it, so a silent sensor locks nothing\n";
    case kind_t::measured_without_threshold:
        return out + "locker " + output_t::plainText(idLocker) + " (DPT " + output_t::plainText(dpt)
            + ") has no \"threshold\", so it locks only on whole numbers\n";
    default:
        break;
    }
    out += "element " + output_t::plainText(idElement) + ", locker " + output_t::plainText(idLocker) + ": ";
    switch (kind) {
    case kind_t::locker_without_address:
        out += "the locker has no KNX address, so it never hears the bus";
        break;
    case kind_t::item_without_ga:
        out += "item " + output_t::plainText(idItem) + " has no \"ga\", so its requests never reach the bus";
        break;
    case kind_t::lock_value_not_encodable:
        out += "item " + output_t::plainText(idItem) + " (DPT " + output_t::plainText(dpt) + ") cannot take "
            + output_t::plainText(value) + ": " + output_t::plainText(reason);
        break;
    default:
        break;
    }
    return out + '\n';
}

QByteArray knx_finding_t::json() const
{
    json_writer_t out;
    out.text("kind", kindName(kind));
    switch (kind) {
    case kind_t::bad_knx_field:
        return out.text("file", file)
            .number("line", line)
            .number("column", column)
            .text("item", idItem)
            .text("reason", reason)
            .line();
    case kind_t::unknown_dpt_subtype:
        return out.text("item", idItem).text("dpt", dpt).line();
    case kind_t::dpts_differ_on_address:
        return out.text("address", address).texts("items", {idItem, otherItem}).texts("dpts", {dpt, otherDpt}).line();
    case kind_t::read_on_status_address:
        return out.text("item", idItem).text("address", address).text("status_of", otherItem).line();
    case kind_t::failsafe_not_integer:
        return out.text("locker", idLocker).text("value", value).line();
    case kind_t::failsafe_between_limits:
        return out.text("locker", idLocker).text("value", value).text("limits", reason).line();
    case kind_t::failsafe_without_pairs:
        return out.text("locker", idLocker).text("value", value).text("map", map).line();
    case kind_t::measured_without_threshold:
        return out.text("locker", idLocker).text("dpt", dpt).line();
    default:
        break;
    }
    out.text("element", idElement).text("locker", idLocker);
    if (kind != kind_t::locker_without_address)
        out.text("item", idItem);
    if (kind == kind_t::lock_value_not_encodable)
        out.text("value", value).text("dpt", dpt).text("reason", reason);
    return out.line();
}

QList<knx_finding_t> knx_checker_t::badFields(const database::database_t &database, const QString &file,
                                              const text_lines_t &lines,
                                              const QList<std::pair<QString, qsizetype>> &knxOffsets)
{
    return placed(knx::bridge_t::fieldErrors(database), file, lines, knxOffsets);
}

QList<knx_finding_t> knx_checker_t::check(const lock_model_t &model, const database::database_t &database,
                                          const QString &file, const text_lines_t &lines,
                                          const QList<std::pair<QString, qsizetype>> &knxOffsets)
{
    QList<knx_finding_t> result;
    check(model, database, file, lines, knxOffsets, [&result](const knx_finding_t &f) { result.append(f); });
    return result;
}

void knx_checker_t::check(const lock_model_t &model, const database::database_t &database, const QString &file,
                          const text_lines_t &lines, const QList<std::pair<QString, qsizetype>> &knxOffsets,
                          const sink_t &sink)
{
    QList<knx::bridge_t::field_error_t> errors;
    const item_targets_t items = itemTargets(database, errors);
    if (!items.any && errors.isEmpty())
        return;
    for (const knx_finding_t &f : placed(errors, file, lines, knxOffsets))
        sink(f);
    unknownSubtypes(items, sink);
    QSet<QString> bad;
    for (const knx::bridge_t::field_error_t &error : std::as_const(errors))
        bad.insert(error.item);
    // A locker or item named by several pairs of one element is reported once for it. An element's edges come
    // one after the other, so only the current element's findings are kept to compare.
    QSet<QString> seen;
    QString element;
    const auto add = [&seen, &element, &sink](const knx_finding_t &f) {
        if (f.idElement != element) {
            element = f.idElement;
            seen.clear();
        }
        const QChar separator(0);
        const QString key = knx_finding_t::kindName(f.kind) + separator + f.idElement + separator + f.idLocker
            + separator + f.idItem + separator + f.value;
        if (seen.contains(key))
            return;
        seen.insert(key);
        sink(f);
    };
    // The engine's own edges, so what the build drops is not reported twice. Each pair's targets are read again
    // from the store, the locker's once for its run of edges.
    QString locker;
    bool lockerMapped = false;
    for (const lock_edge_t &edge : model.edges()) {
        if (model.inPersistent(edge.idLocker) && !bad.contains(edge.idLocker)) {
            if (locker.isNull() || edge.idLocker != locker) {
                locker = edge.idLocker;
                target_t target;
                lockerMapped = knx::bridge_t::readTarget(database, locker, target);
            }
            if (!lockerMapped) {
                const knx_finding_t f{kind_t::locker_without_address, edge.idElement, edge.idLocker, {}, {}, {}, {}};
                add(f);
            }
        }
        if (!model.inPersistent(edge.idItem) || bad.contains(edge.idItem))
            continue;
        target_t target;
        const bool mapped = knx::bridge_t::readTarget(database, edge.idItem, target);
        if (!mapped || !target.hasGa) {
            const knx_finding_t f{kind_t::item_without_ga, edge.idElement, edge.idLocker, edge.idItem, {}, {}, {}};
            add(f);
        }
        if (!mapped)
            continue;
        QByteArray data;
        QString reason;
        if (!target.dpt.encode(edge.value, data, reason)) {
            const knx_finding_t f{kind_t::lock_value_not_encodable,
                                  edge.idElement,
                                  edge.idLocker,
                                  edge.idItem,
                                  edge.value,
                                  target.dpt.id(),
                                  reason};
            add(f);
        }
    }
    differentTypes(items, sink);
    doubleAnswers(items, sink);
    failsafes(model, database, sink);
    measuredWithoutThreshold(model, database, sink);
}

} // namespace lockhost
