#ifndef DATABASE_INSTALLATION_LOADER_T_H
#define DATABASE_INSTALLATION_LOADER_T_H

#include "database_export.h"
#include "ps_object_element_t.h"
#include "ps_object_item_t.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <QString>

namespace database {

/**
 * A key that the load passes over: unknown where it stands, or a second one of
 * the same name in one object (whose value is the one taken).
 */
struct DATABASE_EXPORT installation_warning_t
{
    /** The key's JSON path, such as elements[2].lock_ui_maps. */
    QString path;
    /** Where the key starts in the text, in bytes. */
    qsizetype offset = 0;
    /** What is wrong, such as: unknown key of an element (expected ...). */
    QString message;
};

/**
 * An installation as read from its JSON file:
 * {"items":[{"id":..,"name":..,"value":..,"store":"both|persistent|realtime"}],
 *  "elements":[{"id":..,"flags":N,"function_map":{..},"lock_ui_map":{..}}]}
 * An item may carry "knx":{"ga":..,"status":[..],"dpt":..}, and the lock
 * settings "priority" and "held", its "mqtt" field and its re-apply trigger
 * ("reapply_on", "reapply_delay"), all kept as they are.
 */
struct DATABASE_EXPORT installation_t
{
    /**
     * The persistent store's items: (id, content), the content being the name
     * and the "knx" field, kept unread (empty without one), each held as the
     * store holds it, so that the store shares it. A field converts to and
     * from QJsonObject; read from a file, it is held as compact text.
     */
    QList<std::pair<QString, persistent::dbs::ps_object_item_t::data>> persistentItems;
    /** The realtime store's items: (id, value). */
    QList<std::pair<QString, QString>> realtimeItems;
    /**
     * Where each item's "knx" key starts in the text, in bytes (the last key
     * where an item has several): (id, offset) of the items that have one,
     * in the order of persistentItems.
     */
    QList<std::pair<QString, qsizetype>> knxOffsets;
    /**
     * Each item's "priority", "held", "mqtt", "reapply_on" and "reapply_delay"
     * keys by item id, kept unread; only items that have one.
     */
    QHash<QString, QJsonObject> lockSettings;
    /** The elements: (id, content), in file order. */
    QList<std::pair<QString, persistent::dbs::ps_object_element_t::data>> elements;
    /** Unknown and duplicate keys, in the order of the text; the load goes on. */
    QList<installation_warning_t> warnings;
};

/**
 * Reads installation files. Stateless: callable from any thread; logs nothing.
 * A text is read in one pass by installation_reader_t; what that reader
 * declines (a text that is no valid installation, or one of the few forms it
 * leaves to Qt) goes through QJsonDocument, whose verdict and messages count.
 */
class DATABASE_EXPORT installation_loader_t
{
public:
    /**
     * Parses an installation's JSON text.
     * @return false with a one-line reason in error when the text is no valid
     *         installation; installation is then unchanged.
     */
    static bool parse(const QByteArray &json, installation_t &installation, QString &error);
    /**
     * As parse(); when the text is no JSON at all, syntax also gets Qt's parse
     * error (what and at which offset), so that the caller can place it in the
     * file; otherwise syntax.error is QJsonParseError::NoError, at offset 0.
     */
    static bool parse(const QByteArray &json, installation_t &installation, QString &error, QJsonParseError &syntax);
    /**
     * As parse(), always through QJsonDocument and its whole tree: the
     * reference the one-pass reader is checked against. More than twice as
     * slow as parse(), and for a while its memory is ten times the text's.
     */
    static bool parseDocument(const QByteArray &json, installation_t &installation, QString &error);
    /** As parse(), reading the file; the reason names the file. */
    static bool load(const QString &path, installation_t &installation, QString &error);
};

} // namespace database

#endif
