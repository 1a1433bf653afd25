#include "installation_loader_t.h"

#include "installation_reader_t.h"
#include "installation_rules_t.h"
#include "json_span_t.h"
#include "scalar_text_t.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace database {

namespace {

using rules = detail::installation_rules_t;

bool readMap(const QJsonObject &element, const QString &key, const QString &where, persistent::dbs::element_map_t &map,
             QString &error)
{
    // A missing key is undefined and leaves map as the caller passed it; a JSON null is not
    // undefined and is refused below as no object.
    const QJsonValue value = element.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isObject()) {
        error = QStringLiteral("%1: \"%2\" must be an object").arg(where, key);
        return false;
    }
    const QJsonObject object = value.toObject();
    QList<persistent::dbs::element_map_t::entry_t> entries;
    entries.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        QString text;
        if (!scalar_text_t::fromJson(it.value(), text)) {
            error =
                QStringLiteral("%1: \"%2\" entry \"%3\" must be a string, number or boolean").arg(where, key, it.key());
            return false;
        }
        // The text goes in as a QString whatever the JSON type was, so lookups in the map meet one
        // type only.
        entries.append({it.key(), text});
    }
    // fromEntries() sorts the array in place and moves the entries out of it, which is fine for a
    // local list that is dropped right after.
    map = persistent::dbs::element_map_t::fromEntries(entries.data(), entries.data() + entries.size());
    return true;
}

bool readId(const QJsonObject &entry, const QString &where, QString &id, QString &error)
{
    // A missing "id" comes back undefined, which is no string, so one test covers missing, wrongly
    // typed and empty ids.
    const QJsonValue value = entry.value(QLatin1String("id"));
    if (!value.isString() || value.toString().isEmpty()) {
        error = QStringLiteral("%1: \"id\" must be a non-empty string").arg(where);
        return false;
    }
    id = value.toString();
    return true;
}

bool readItems(const QJsonArray &items, installation_t &installation, QString &error)
{
    QSet<QString> seen;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString where = QStringLiteral("items[%1]").arg(i);
        if (!items.at(i).isObject()) {
            error = QStringLiteral("%1: must be an object").arg(where);
            return false;
        }
        const QJsonObject item = items.at(i).toObject();
        QString id;
        if (!readId(item, where, id, error))
            return false;
        if (seen.contains(id)) {
            error = QStringLiteral("%1: duplicate item id \"%2\"").arg(where, id);
            return false;
        }
        seen.insert(id);
        const QJsonValue name = item.value(QLatin1String("name"));
        if (!name.isUndefined() && !name.isString()) {
            error = QStringLiteral("%1: \"name\" must be a string").arg(where);
            return false;
        }
        QString value;
        const QJsonValue rawValue = item.value(QLatin1String("value"));
        if (!rawValue.isUndefined() && !scalar_text_t::fromJson(rawValue, value)) {
            error = QStringLiteral("%1: \"value\" must be a string, number or boolean").arg(where);
            return false;
        }
        const QJsonValue rawStore = item.value(QLatin1String("store"));
        const QString store = rawStore.isUndefined() ? QStringLiteral("both") : rawStore.toString();
        const bool persistent = store == QLatin1String("both") || store == QLatin1String("persistent");
        const bool realtime = store == QLatin1String("both") || store == QLatin1String("realtime");
        if (!persistent && !realtime) {
            error = QStringLiteral("%1: \"store\" must be \"both\", \"persistent\" or \"realtime\"").arg(where);
            return false;
        }
        const QJsonValue knx = item.value(QLatin1String("knx"));
        if (!knx.isUndefined() && (!knx.isObject() || !persistent)) {
            error = QStringLiteral("%1: \"knx\" must be an object, on an item of the persistent store").arg(where);
            return false;
        }
        QJsonObject settings;
        for (const QLatin1String key :
             {QLatin1String("priority"), QLatin1String("held"), QLatin1String("mqtt"), QLatin1String("reapply_on"),
              QLatin1String("reapply_delay"), QLatin1String("threshold"), QLatin1String("release_delay")}) {
            const QJsonValue setting = item.value(key);
            if (!setting.isUndefined())
                settings.insert(key, setting);
        }
        if (!settings.isEmpty())
            installation.lockSettings.insert(id, settings);
        if (persistent)
            installation.persistentItems.append({id, {name.toString(id), knx.toObject()}});
        // Placed once the text is scanned.
        if (knx.isObject())
            installation.knxOffsets.append({id, 0});
        if (realtime)
            installation.realtimeItems.append({id, value});
    }
    return true;
}

bool readElements(const QJsonArray &elements, installation_t &installation, QString &error)
{
    QSet<QString> seen;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        const QString where = QStringLiteral("elements[%1]").arg(i);
        if (!elements.at(i).isObject()) {
            error = QStringLiteral("%1: must be an object").arg(where);
            return false;
        }
        const QJsonObject element = elements.at(i).toObject();
        QString id;
        if (!readId(element, where, id, error))
            return false;
        if (seen.contains(id)) {
            error = QStringLiteral("%1: duplicate element id \"%2\"").arg(where, id);
            return false;
        }
        seen.insert(id);
        persistent::dbs::ps_object_element_t::data content;
        const QJsonValue flags = element.value(QLatin1String("flags"));
        if (!flags.isUndefined() && (!flags.isDouble() || !rules::flagsFromNumber(flags.toDouble(), content.flags))) {
            error = QStringLiteral("%1: \"flags\" must be a whole number from 0 to 4294967295").arg(where);
            return false;
        }
        // The || stops at the first map that fails, so error holds the first fault and is not
        // overwritten by the second.
        if (!readMap(element, QStringLiteral("function_map"), where, content.function_map, error)
            || !readMap(element, QStringLiteral("lock_ui_map"), where, content.lock_ui_map, error))
            return false;
        installation.elements.append({id, content});
    }
    return true;
}

bool readArray(const QJsonObject &root, const QString &key, QJsonArray &array, QString &error)
{
    // A missing list is no error: the array stays as passed in, which parseTree() makes an empty
    // one.
    const QJsonValue value = root.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        error = QStringLiteral("\"%1\" must be an array").arg(key);
        return false;
    }
    array = value.toArray();
    return true;
}

// Walks a text that is valid JSON, notes the keys the load passes over and where each item's "knx" key stands.
class key_scanner_t
{
public:
    // The scanner keeps references to all three arguments, so the text and both outputs must
    // outlive it.
    key_scanner_t(const QByteArray &json, QList<installation_warning_t> &warnings, QHash<QString, qsizetype> &knx)
        : text(json)
        , out(warnings)
        , knxOffsets(knx)
    {
    }

    void run()
    {
        // The result of value() is dropped: it tells only that the text ended early, and the text
        // has been parsed in full before.
        skipSpace();
        value(QString(), context_t::root);
    }

private:
    // Where the walk is: the lists of items and elements lead to objects whose keys are checked.
    enum class context_t { root, itemList, elementList, item, element, other };

    // The list contexts map to "other" as well, since keys are checked in the objects inside a
    // list, not on the list itself.
    static rules::object_t objectOf(context_t context)
    {
        switch (context) {
        case context_t::root:
            return rules::object_t::root;
        case context_t::item:
            return rules::object_t::item;
        case context_t::element:
            return rules::object_t::element;
        default:
            return rules::object_t::other;
        }
    }

    void skipSpace() { at = json_span_t::skipSpace(text, at); }

    bool string(QString &decoded)
    {
        const qsizetype start = at;
        at = json_span_t::stringEnd(text, at);
        if (at > text.size())
            return false;
        decoded = json_span_t::decoded(text, start, at);
        return true;
    }

    bool value(const QString &path, context_t context)
    {
        if (at >= text.size())
            return false;
        const char c = text.at(at);
        if (c == '{')
            return object(path, context);
        if (c == '[')
            return array(path, context);
        if (c == '"') {
            QString ignored;
            return string(ignored);
        }
        at = json_span_t::scalarEnd(text, at);
        return true;
    }

    bool object(const QString &path, context_t context)
    {
        ++at;
        QSet<QString> seen;
        const rules::object_t kind = objectOf(context);
        QString id;
        qsizetype knxAt = -1;
        skipSpace();
        while (at < text.size() && text.at(at) != '}') {
            // The offset is that of the key's opening quote, in bytes and not in characters.
            const qsizetype keyAt = at;
            QString key;
            if (!string(key))
                return false;
            const QString keyPath = rules::keyPath(path, key);
            const int index = kind == rules::object_t::other ? -1 : rules::keyIndex(kind, QStringView(key));
            // The duplicate test comes first, so an unknown key given twice is reported once as
            // unknown and then as a duplicate. Duplicates are reported in objects of any kind,
            // such as a function_map; unknown keys only where the kind has a key list.
            if (seen.contains(key))
                out.append({keyPath, keyAt, rules::duplicateKey()});
            else if (kind != rules::object_t::other && index < 0)
                out.append({keyPath, keyAt, rules::unknownKey(kind)});
            seen.insert(key);
            skipSpace();
            ++at; // the colon
            skipSpace();
            const bool item = kind == rules::object_t::item;
            // A repeated "knx" overwrites the offset, so the last one counts, as its value does in
            // the document.
            if (item && index == rules::itemKnx)
                knxAt = keyAt;
            // Only the two lists directly under the root get a context of their own; an "items"
            // key deeper down is walked as any other value.
            context_t inner = context_t::other;
            if (kind == rules::object_t::root && index == rules::rootItems)
                inner = context_t::itemList;
            else if (kind == rules::object_t::root && index == rules::rootElements)
                inner = context_t::elementList;
            // The id is captured in passing, since the offset is filed under it. The check for a
            // quote is needed because string() does not make one.
            const bool read = item && index == rules::itemId && at < text.size() && text.at(at) == '"'
                ? string(id)
                : value(keyPath, inner);
            if (!read)
                return false;
            skipSeparator();
        }
        ++at;
        // Done at the closing brace because "id" may follow "knx" in the text. insert() replaces,
        // so with two "items" lists the later one, which is the one the document keeps, wins for
        // an id found in both.
        if (knxAt >= 0)
            knxOffsets.insert(id, knxAt);
        return true;
    }

    // The comma between two members or elements, with the white space around it.
    void skipSeparator()
    {
        skipSpace();
        if (at < text.size() && text.at(at) == ',')
            ++at;
        skipSpace();
    }

    bool array(const QString &path, context_t context)
    {
        ++at;
        // The list's context becomes that of its entries: the third entry of the root's "elements"
        // is walked as an element under the path elements[2], while entries of other arrays are
        // not checked against a key list.
        const context_t inner = context == context_t::itemList ? context_t::item
            : context == context_t::elementList                ? context_t::element
                                                               : context_t::other;
        skipSpace();
        for (qsizetype index = 0; at < text.size() && text.at(at) != ']'; ++index) {
            if (!value(rules::indexPath(path, index), inner))
                return false;
            skipSeparator();
        }
        ++at;
        return true;
    }

    // Held by reference, not copied; offsets count from its first byte.
    const QByteArray &text;
    QList<installation_warning_t> &out;
    QHash<QString, qsizetype> &knxOffsets;
    // The one read position, shared by all methods: each that succeeds leaves it just past what it
    // read, and the next goes on from there.
    qsizetype at = 0;
};

// The whole text through QJsonDocument; syntax gets Qt's verdict on the JSON.
bool parseTree(const QByteArray &json, installation_t &installation, QString &error, QJsonParseError &syntax)
{
    const QJsonDocument document = QJsonDocument::fromJson(json, &syntax);
    if (syntax.error != QJsonParseError::NoError) {
        error = QStringLiteral("malformed JSON at offset %1: %2").arg(syntax.offset).arg(syntax.errorString());
        return false;
    }
    if (!document.isObject()) {
        error = QStringLiteral("the top level must be a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    QJsonArray items;
    QJsonArray elements;
    installation_t result;
    // The order decides which fault is reported: both lists are checked to be arrays before any
    // entry is read, then the items, then the elements. So a wrongly typed "elements" is reported
    // ahead of a bad item.
    if (!readArray(root, QStringLiteral("items"), items, error)
        || !readArray(root, QStringLiteral("elements"), elements, error) || !readItems(items, result, error)
        || !readElements(elements, result, error))
        return false;
    // The scan also meets the items of an earlier "items" list, which the document drops.
    QHash<QString, qsizetype> knxOffsets;
    // Runs only on a text that has passed all checks, which the scanner relies on when it steps
    // over colons and braces without looking.
    key_scanner_t(json, result.warnings, knxOffsets).run();
    // Fills in the zeros readItems() left. Going by the result's own entries ignores ids that
    // occur only in a dropped list.
    for (auto &[id, offset] : result.knxOffsets)
        offset = knxOffsets.value(id);
    installation = std::move(result);
    return true;
}

} // namespace

bool installation_loader_t::parse(const QByteArray &json, installation_t &installation, QString &error)
{
    // The parse error is dropped here; its offset and text already stand in the reason.
    QJsonParseError syntax{};
    return parse(json, installation, error, syntax);
}

bool installation_loader_t::parse(const QByteArray &json, installation_t &installation, QString &error,
                                  QJsonParseError &syntax)
{
    // As QJsonDocument::fromJson() leaves it for JSON it takes.
    syntax.offset = 0;
    // Set up front because the one-pass reader does not touch syntax; on the way through
    // parseTree() Qt's parser overwrites it.
    syntax.error = QJsonParseError::NoError;
    installation_t result;
    if (installation_reader_t::read(json, result)) {
        installation = std::move(result);
        return true;
    }
    return parseTree(json, installation, error, syntax);
}

bool installation_loader_t::parseDocument(const QByteArray &json, installation_t &installation, QString &error)
{
    QJsonParseError syntax{};
    return parseTree(json, installation, error, syntax);
}

bool installation_loader_t::load(const QString &path, installation_t &installation, QString &error)
{
    QFile file(path);
    // Tested apart from open() so that a wrong path gets a plainer reason than a file that exists
    // but cannot be opened.
    if (!file.exists()) {
        error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    // readAll() cannot report a failure itself and may return only part of the file, so without
    // this check a read error would show up as malformed JSON.
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    if (!parse(content, installation, error)) {
        // Both texts go into one arg() call, which replaces them in a single pass: a "%2" within
        // the path stays as it is, where chained calls would put the reason there.
        error = QStringLiteral("%1: %2").arg(path, error);
        return false;
    }
    return true;
}

} // namespace database
