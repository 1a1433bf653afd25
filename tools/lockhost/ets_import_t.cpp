#include "ets_import_t.h"

#include "json_writer_t.h"
#include "output_t.h"

#include <installation_loader_t.h>

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QSaveFile>
#include <QTextStream>

namespace lockhost {

namespace {

using kind_t = import_finding_t::kind_t;

// Both sides of a comparison go through this, so " Hall Light" and "hall light" give one key.
// White space inside the name counts: "hall  light" with two spaces is another key.
QString matchKey(const QString &text) { return text.trimmed().toCaseFolded(); }

QString itemName(const QJsonObject &item)
{
    const QString id = item.value(QLatin1String("id")).toString();
    return item.value(QLatin1String("name")).toString(id);
}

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
    // A type the export does not give is a missing key in the report, not an empty text.
    if (!address.dpt.isEmpty())
        out.text("dpt", address.dpt);
    if (!address.dptText.isEmpty())
        out.text("ets_dpt", address.dptText);
    return out;
}

int lineOf(const QByteArray &data, int offset) { return int(data.left(offset).count('\n')) + 1; }

} // namespace

QString import_finding_t::kindName(kind_t kind)
{
    // The enumerators' own spelling goes into the report, so renaming one changes the output that
    // scripts read.
    return QString::fromLatin1(QMetaEnum::fromType<kind_t>().valueToKey(int(kind)));
}

QByteArray import_finding_t::text() const
{
    QByteArray out = kindName(kind).toUtf8() + ": ";
    if (kind != kind_t::unused_address)
        out += "item " + output_t::plainText(idItem) + " \"" + output_t::plainText(itemName) + "\": ";
    const ets_address_t first = addresses.value(0);
    switch (kind) {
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
    return out.line();
}

bool ets_import_t::readInstallationFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return readInstallation(file.readAll(), path);
}

bool ets_import_t::readInstallation(const QByteArray &data, const QString &fileName)
{
    m_read = QJsonDocument();
    m_document = QJsonDocument();
    m_findings.clear();
    m_matched = 0;
    m_error.clear();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        m_error = fileName + QLatin1Char(':') + QString::number(lineOf(data, parseError.offset))
            + QStringLiteral(": malformed JSON: ") + parseError.errorString();
        return false;
    }
    database::installation_t installation;
    QString error;
    if (!database::installation_loader_t::parse(data, installation, error)) {
        m_error = fileName + QStringLiteral(": ") + error;
        return false;
    }
    m_read = document;
    m_document = document;
    return true;
}

int ets_import_t::items() const { return int(m_read.object().value(QLatin1String("items")).toArray().size()); }

void ets_import_t::match(const QList<ets_address_t> &addresses, import_options_t::match_t how)
{
    m_findings.clear();
    m_matched = 0;
    QHash<QString, QList<qsizetype>> byName;
    for (qsizetype i = 0; i < addresses.size(); ++i)
        byName[matchKey(addresses.at(i).name)].append(i);
    QList<bool> used(addresses.size(), false);

    QJsonObject root = m_read.object();
    QJsonArray items = root.value(QLatin1String("items")).toArray();
    QList<import_finding_t> unused;
    for (qsizetype i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        import_finding_t finding;
        finding.idItem = item.value(QLatin1String("id")).toString();
        finding.itemName = itemName(item);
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
        if (address.mainTypeOnly)
            report(kind_t::main_type_only);
        if (address.severalTypes)
            report(kind_t::several_datapoint_types);
        QJsonObject knx = item.value(QLatin1String("knx")).toObject();
        knx.insert(QLatin1String("ga"), address.address);
        knx.insert(QLatin1String("dpt"), address.dpt);
        item.insert(QLatin1String("knx"), knx);
        items.replace(i, item);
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
    root.insert(QLatin1String("items"), items);
    m_document = QJsonDocument(root);
}

QByteArray ets_import_t::toJson() const { return m_document.toJson(QJsonDocument::Indented); }

bool ets_import_t::save(const QString &path)
{
    QSaveFile file(path);
    // The steps stop at the first failure. Without a successful commit QSaveFile discards its
    // temporary file and the file at path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(toJson()) < 0 || !file.commit()) {
        m_error = path + QStringLiteral(": cannot be written: ") + file.errorString();
        return false;
    }
    return true;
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

    // Both inputs have been read in full by now, so bad input leaves the output untouched, and the
    // output path may be that of the installation itself.
    const bool toFile = !options.outputPath.isEmpty();
    if (toFile) {
        if (!import.save(options.outputPath))
            return refuse(import.error());
    } else {
        out << QString::fromUtf8(import.toJson());
        out.flush();
    }
    // With the installation on out, the report moves to err, so that out can be piped on as pure
    // JSON.
    QTextStream &report = toFile ? out : err;
    for (const import_finding_t &finding : import.findings())
        report << QString::fromUtf8(options.json ? finding.json() : finding.text());
    // The totals come last and as an object of kind "end", so a script can see that the report is
    // complete.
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
