#include "import/ets_import_t.h"

#include "exit_code_t.h"
#include "input_file_t.h"
#include "json_writer_t.h"
#include "output_t.h"

#include <atomic_file_t.h>
#include <datapoint_t.h>
#include <json_span_t.h>
#include <installation_loader_t.h>

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QTextStream>

#include <algorithm>
#include <utility>

namespace lockhost {

namespace {

using kind_t = import_finding_t::kind_t;

QString matchKey(const QString &text) { return text.trimmed().toCaseFolded(); }

// The item's own lines leave out the group name: it is the item's, but for case and white space.
QByteArray addressText(const ets_address_t &address, bool withName = false)
{
    QByteArray out = output_t::plainText(address.address);
    if (withName)
        out += " \"" + output_t::plainText(address.name) + '"';
    return out + " (line " + QByteArray::number(address.line) + ')';
}

json_writer_t addressJson(const ets_address_t &address)
{
    json_writer_t out;
    out.text("ga", address.address).text("name", address.name).number("line", address.line);
    if (!address.dpt.isEmpty())
        out.text("dpt", address.dpt);
    if (!address.dptText.isEmpty())
        out.text("ets_dpt", address.dptText);
    return out;
}

int lineOf(const QByteArray &data, int offset) { return int(data.left(offset).count('\n')) + 1; }

// Whether the file's dpt is a known subtype of the export's main type: then the file's stays.
bool refines(const QString &fileDpt, const QString &mainType)
{
    knx::datapoint_t dpt;
    QString error;
    const QString id = knx::datapoint_t::parse(fileDpt, dpt, error) ? dpt.id() : QString();
    return id.contains(QLatin1Char('.')) && id.section(QLatin1Char('.'), 0, 0) == mainType;
}

// Positions in a text that QJsonDocument has read, so the import can write its
// changes into the user's own text instead of reserialising it.
class json_text_t
{
public:
    struct member_t
    {
        QString key;
        qsizetype keyStart = 0;
        qsizetype keyEnd = 0;
        qsizetype valueStart = 0;
        qsizetype valueEnd = 0;
    };

    explicit json_text_t(const QByteArray &text) : m_text(text), m_lineBreak(text.contains("\r\n") ? "\r\n" : "\n") { }

    char at(qsizetype pos) const { return pos < m_text.size() ? m_text.at(pos) : '\0'; }
    QByteArray mid(qsizetype start, qsizetype end) const { return m_text.mid(start, end - start); }
    qsizetype firstValue() const { return skipSpace(0); }

    // One past the value that starts at pos.
    qsizetype valueEnd(qsizetype pos) const { return database::json_span_t::valueEnd(m_text, pos); }

    // The members of the object whose brace is at open, in text order.
    QList<member_t> members(qsizetype open) const
    {
        QList<member_t> result;
        qsizetype pos = skipSpace(open + 1);
        while (at(pos) == '"') {
            member_t member;
            member.keyStart = pos;
            member.keyEnd = stringEnd(pos);
            member.key = decoded(member.keyStart, member.keyEnd);
            member.valueStart = skipSpace(skipSpace(member.keyEnd) + 1);
            member.valueEnd = valueEnd(member.valueStart);
            result.append(member);
            pos = skipSpace(member.valueEnd);
            if (at(pos) != ',')
                break;
            pos = skipSpace(pos + 1);
        }
        return result;
    }

    // Where each value of the array whose bracket is at open starts.
    QList<qsizetype> elements(qsizetype open) const
    {
        QList<qsizetype> result;
        qsizetype pos = skipSpace(open + 1);
        while (at(pos) != ']' && pos < m_text.size()) {
            result.append(pos);
            const qsizetype end = valueEnd(pos);
            if (end == pos)
                break;
            pos = skipSpace(end);
            if (at(pos) == ',')
                pos = skipSpace(pos + 1);
        }
        return result;
    }

    // The text of a string value, escapes resolved.
    QString decoded(qsizetype start, qsizetype end) const { return database::json_span_t::decoded(m_text, start, end); }

    // The white space that begins the line pos stands on.
    QByteArray indentAt(qsizetype pos) const
    {
        const qsizetype start = pos > 0 ? m_text.lastIndexOf('\n', pos - 1) + 1 : 0;
        qsizetype end = start;
        while (end < pos && (m_text.at(end) == ' ' || m_text.at(end) == '\t'))
            ++end;
        return m_text.mid(start, end - start);
    }

    // The text's own line break, found once: every added member asks for it.
    const QByteArray &lineBreak() const { return m_lineBreak; }

private:
    qsizetype skipSpace(qsizetype pos) const { return database::json_span_t::skipSpace(m_text, pos); }
    qsizetype stringEnd(qsizetype pos) const { return database::json_span_t::stringEnd(m_text, pos); }

    const QByteArray &m_text;
    const QByteArray m_lineBreak;
};

// The last member of that key, as QJsonDocument takes the last of duplicates.
const json_text_t::member_t *findMember(const QList<json_text_t::member_t> &members, QLatin1String key)
{
    for (qsizetype i = members.size() - 1; i >= 0; --i) {
        if (members.at(i).key == key)
            return &members.at(i);
    }
    return nullptr;
}

struct edit_t
{
    qsizetype start = 0;
    qsizetype end = 0;
    QByteArray text;
};

// How an object's members are laid out, so added members look like their neighbours.
struct layout_t
{
    QByteArray colon = ": ";
    QByteArray comma = ", ";
    // Before a member added after the last: a line break and the indentation; empty: on the same line.
    QByteArray newLine;
    // The first member stands on the line after the brace; a new object value is written the same way.
    bool brokenOpen = false;
    // The members' indentation, and what it adds to the brace's.
    QByteArray indent;
    QByteArray step = "    ";

    static layout_t of(const json_text_t &json, qsizetype open, const QList<json_text_t::member_t> &members)
    {
        layout_t layout;
        if (members.isEmpty())
            return layout;
        const json_text_t::member_t &last = members.constLast();
        const QByteArray colon = json.mid(last.keyEnd, last.valueStart);
        if (!colon.contains('\n'))
            layout.colon = colon;
        if (members.size() > 1) {
            const QByteArray comma = json.mid(members.at(0).valueEnd, members.at(1).keyStart);
            if (!comma.contains('\n'))
                layout.comma = comma;
        }
        const qsizetype before = members.size() > 1 ? members.at(members.size() - 2).valueEnd : open;
        layout.indent = json.indentAt(last.keyStart);
        if (json.mid(before, last.keyStart).contains('\n'))
            layout.newLine = json.lineBreak() + layout.indent;
        layout.brokenOpen = json.mid(open, members.constFirst().keyStart).contains('\n');
        const QByteArray outer = json.indentAt(open);
        if (layout.indent.size() > outer.size() && layout.indent.startsWith(outer))
            layout.step = layout.indent.mid(outer.size());
        return layout;
    }

    QByteArray member(const QByteArray &key, const QByteArray &value) const { return '"' + key + '"' + colon + value; }

    // A new object holding the members, as a value of an object laid out like this one.
    QByteArray object(const QList<std::pair<QByteArray, QByteArray>> &members, const QByteArray &lineBreak) const
    {
        QByteArrayList texts;
        for (const auto &[key, value] : members)
            texts.append(member(key, value));
        if (!brokenOpen)
            return '{' + texts.join(comma) + '}';
        const QByteArray inner = lineBreak + indent + step;
        return '{' + inner + texts.join(',' + inner) + lineBreak + indent + '}';
    }
};

// Sets members of the object at open: replaces the value of those it has, adds the others after its last.
void setMembers(const json_text_t &json, qsizetype open, const QList<std::pair<QByteArray, QByteArray>> &members,
                QList<edit_t> &edits)
{
    const QList<json_text_t::member_t> present = json.members(open);
    const layout_t layout = layout_t::of(json, open, present);
    QByteArray added;
    for (const auto &[key, value] : members) {
        if (const json_text_t::member_t *member = findMember(present, QLatin1String(key))) {
            if (json.mid(member->valueStart, member->valueEnd) != value)
                edits.append({member->valueStart, member->valueEnd, value});
        } else if (present.isEmpty()) {
            added += (added.isEmpty() ? QByteArray() : layout.comma) + layout.member(key, value);
        } else {
            added += (layout.newLine.isEmpty() ? layout.comma : ',' + layout.newLine) + layout.member(key, value);
        }
    }
    if (added.isEmpty())
        return;
    if (present.isEmpty())
        edits.append({open + 1, json.valueEnd(open) - 1, added});
    else
        edits.append({present.constLast().valueEnd, present.constLast().valueEnd, added});
}

// Gives the item at open the knx members; a knx that is no object is replaced by one.
void setKnx(const json_text_t &json, qsizetype open, const QList<std::pair<QByteArray, QByteArray>> &knx,
            QList<edit_t> &edits)
{
    const QList<json_text_t::member_t> members = json.members(open);
    const json_text_t::member_t *field = findMember(members, QLatin1String("knx"));
    if (field && json.at(field->valueStart) == '{') {
        setMembers(json, field->valueStart, knx, edits);
        return;
    }
    const QByteArray object = layout_t::of(json, open, members).object(knx, json.lineBreak());
    if (field)
        edits.append({field->valueStart, field->valueEnd, object});
    else
        setMembers(json, open, {{"knx", object}}, edits);
}

// The edits, which do not overlap, written into one new text in one pass: replacing them one by one in place
// moved the rest of the text for each.
QByteArray applied(const QByteArray &text, QList<edit_t> edits)
{
    std::stable_sort(edits.begin(), edits.end(), [](const edit_t &a, const edit_t &b) { return a.start < b.start; });
    qsizetype size = text.size();
    for (const edit_t &edit : std::as_const(edits))
        size += edit.text.size() - (edit.end - edit.start);
    QByteArray result;
    result.reserve(size);
    qsizetype copied = 0;
    for (const edit_t &edit : std::as_const(edits)) {
        result.append(text.constData() + copied, std::max(edit.start - copied, qsizetype(0)));
        result.append(edit.text);
        copied = std::max(edit.end, copied);
    }
    result.append(text.constData() + copied, text.size() - copied);
    return result;
}

} // namespace

QString import_finding_t::kindName(kind_t kind)
{
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QByteArray import_finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": ";
    if (kind != kind_t::unused_address)
        out += "item " + output_t::plainText(idItem) + " \"" + output_t::plainText(itemName) + "\": ";
    const ets_address_t first = addresses.value(0);
    switch (kind) {
    case kind_t::matched:
        out += addressText(first) + ", dpt " + output_t::plainText(dpt);
        if (dptKept)
            out += " kept (the export gives " + output_t::plainText(first.dptText) + ')';
        break;
    case kind_t::no_datapoint_type:
        out += addressText(first) + " has no datapoint type, so the item gets no knx field";
        break;
    case kind_t::main_type_only:
        out += addressText(first) + " gives the main type only (" + output_t::plainText(first.dptText) + "), dpt "
            + output_t::plainText(first.dpt);
        break;
    case kind_t::several_datapoint_types:
        out += addressText(first) + " gives several datapoint types (" + output_t::plainText(first.dptText)
            + "), took the first: dpt " + output_t::plainText(first.dpt);
        break;
    case kind_t::no_address:
        out += "no group name matches the item";
        break;
    case kind_t::unused_address:
        out += addressText(first, true) + " is used by no item";
        break;
    case kind_t::ambiguous_name:
        out += QByteArray::number(addresses.size()) + " group names match the item: ";
        for (qsizetype i = 0; i < addresses.size(); ++i)
            out += (i ? ", " : "") + addressText(addresses.at(i));
        out += "; the item gets none";
        break;
    }
    return out + '\n';
}

QByteArray import_finding_t::json() const
{
    json_writer_t out;
    out.text("kind", kindName(kind));
    if (kind != kind_t::unused_address)
        out.text("item", idItem).text("name", itemName);
    if (kind == kind_t::ambiguous_name) {
        QList<json_writer_t> all;
        for (const ets_address_t &address : addresses)
            all.append(addressJson(address));
        out.objects("addresses", all);
    } else if (!addresses.isEmpty()) {
        out.object("address", addressJson(addresses.constFirst()));
    }
    if (kind == kind_t::matched)
        out.text("dpt", dpt).flag("dpt_kept", dptKept);
    return out.line();
}

bool ets_import_t::readInstallationFile(const QString &path)
{
    QByteArray data;
    if (!input_file_t::read(path, data, m_error))
        return false;
    return readInstallation(data, path);
}

bool ets_import_t::readInstallation(const QByteArray &data, const QString &fileName)
{
    m_readText.clear();
    m_items.clear();
    m_text.clear();
    m_findings.clear();
    m_matched = 0;
    m_error.clear();
    // Checked before the document is built, so that the installation and the document, each several times the
    // text, are not held at once.
    {
        database::installation_t installation;
        QString error;
        if (!database::installation_loader_t::parse(data, installation, error)) {
            QJsonParseError parseError{};
            QJsonDocument::fromJson(data, &parseError);
            if (parseError.error != QJsonParseError::NoError)
                m_error = fileName + QLatin1Char(':') + QString::number(lineOf(data, parseError.offset))
                    + QStringLiteral(": malformed JSON: ") + parseError.errorString();
            else
                m_error = fileName + QStringLiteral(": ") + error;
            return false;
        }
    }
    const QJsonArray items = QJsonDocument::fromJson(data).object().value(QLatin1String("items")).toArray();
    m_items.reserve(items.size());
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        const QString id = item.value(QLatin1String("id")).toString();
        m_items.append({id, item.value(QLatin1String("name")).toString(id),
                        item.value(QLatin1String("knx")).toObject().value(QLatin1String("dpt")).toString()});
    }
    m_readText = data;
    m_text = data;
    return true;
}

int ets_import_t::items() const { return int(m_items.size()); }

QJsonDocument ets_import_t::document() const { return QJsonDocument::fromJson(m_text); }

void ets_import_t::match(const QList<ets_address_t> &addresses, import_options_t::match_t how)
{
    m_findings.clear();
    m_matched = 0;
    QHash<QString, QList<qsizetype>> byName;
    for (qsizetype i = 0; i < addresses.size(); ++i)
        byName[matchKey(addresses.at(i).name)].append(i);
    QList<bool> used(addresses.size(), false);

    const json_text_t json(m_readText);
    const QList<json_text_t::member_t> root = json.members(json.firstValue());
    const json_text_t::member_t *itemsMember = findMember(root, QLatin1String("items"));
    const QList<qsizetype> itemStarts = itemsMember ? json.elements(itemsMember->valueStart) : QList<qsizetype>();
    QList<edit_t> edits;
    for (qsizetype i = 0; i < m_items.size() && i < itemStarts.size(); ++i) {
        const item_t &item = m_items.at(i);
        import_finding_t finding;
        finding.idItem = item.id;
        finding.itemName = item.name;
        const QString key = how == import_options_t::match_t::id ? finding.idItem : finding.itemName;
        const QList<qsizetype> found = matchKey(key).isEmpty() ? QList<qsizetype>() : byName.value(matchKey(key));
        for (const qsizetype index : found) {
            used[index] = true;
            finding.addresses.append(addresses.at(index));
        }
        const auto report = [&](kind_t kind) {
            finding.kind = kind;
            m_findings.append(finding);
        };
        if (found.isEmpty()) {
            report(kind_t::no_address);
            continue;
        }
        if (found.size() > 1) {
            report(kind_t::ambiguous_name);
            continue;
        }
        const ets_address_t &address = finding.addresses.constFirst();
        if (address.dpt.isEmpty()) {
            report(kind_t::no_datapoint_type);
            continue;
        }
        const QString &fileDpt = item.dpt;
        finding.dptKept = address.mainTypeOnly && refines(fileDpt, address.dpt);
        finding.dpt = finding.dptKept ? fileDpt : address.dpt;
        report(kind_t::matched);
        if (!finding.dptKept && address.mainTypeOnly)
            report(kind_t::main_type_only);
        if (!finding.dptKept && address.severalTypes)
            report(kind_t::several_datapoint_types);
        QList<std::pair<QByteArray, QByteArray>> knx{{"ga", output_t::jsonString(address.address)}};
        if (!finding.dptKept)
            knx.append({"dpt", output_t::jsonString(address.dpt)});
        setKnx(json, itemStarts.at(i), knx, edits);
        ++m_matched;
    }
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        if (used.at(i))
            continue;
        import_finding_t finding;
        finding.kind = kind_t::unused_address;
        finding.addresses.append(addresses.at(i));
        m_findings.append(finding);
    }
    m_text = applied(m_readText, edits);
}

bool ets_import_t::save(const QString &path)
{
    // The old file's permissions stay; a full disk or a folder that takes no new file leaves the old file.
    return files::atomic_file_t::write(path, toJson(), {}, m_error);
}

int runImport(const import_options_t &options, QTextStream &out, QTextStream &err)
{
    const auto refuse = [&](const QString &message) {
        err << message << Qt::endl;
        return 2;
    };
    ets_import_t import;
    if (!import.readInstallationFile(options.installationPath))
        return refuse(import.error());
    ets_export_t source;
    if (!source.readFile(options.exportPath))
        return refuse(source.error());
    import.match(source.addresses(), options.match);

    const bool toFile = !options.outputPath.isEmpty();
    if (toFile) {
        if (!import.save(options.outputPath)) {
            err << QStringLiteral("lockhost: ") << import.error() << Qt::endl;
            return exit_code_t::outputFailed;
        }
    } else {
        out << QString::fromUtf8(import.toJson());
        out.flush();
    }
    QTextStream &report = toFile ? out : err;
    for (const import_finding_t &finding : import.findings())
        report << QString::fromUtf8(options.json ? finding.json() : finding.text());
    if (options.json)
        report << QString::fromUtf8(json_writer_t()
                                        .text("kind", QStringLiteral("end"))
                                        .number("items", import.items())
                                        .number("matched", import.matchedItems())
                                        .number("addresses", source.addresses().size())
                                        .line());
    else
        report << QStringLiteral("%1 of %2 items got a knx field from %3 group addresses\n")
                      .arg(import.matchedItems())
                      .arg(import.items())
                      .arg(source.addresses().size());
    report.flush();
    return 0;
}

} // namespace lockhost
