#ifndef DATABASE_INSTALLATION_LOADER_T_H
#define DATABASE_INSTALLATION_LOADER_T_H

#include "database_export.h"
#include "ps_object_element_t.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace database {

// An installation as read from its JSON file:
// {"items":[{"id":..,"name":..,"value":..,"store":"both|persistent|realtime"}],
//  (an item may carry "knx":{"ga":..,"status":[..],"dpt":..}, kept as it is)
//  "elements":[{"id":..,"flags":N,"function_map":{..},"lock_ui_map":{..}}]}
struct DATABASE_EXPORT installation_t
{
    QList<std::pair<QString, QString>> persistentItems; // (id, name)
    QList<std::pair<QString, QString>> realtimeItems;   // (id, value)
    /** Each persistent item's "knx" field by item id, kept unread; only items that have one. */
    QHash<QString, QJsonObject> knx;
    QList<std::pair<QString, persistent::dbs::ps_object_element_t::data>> elements;
};

class DATABASE_EXPORT installation_loader_t
{
public:
    // False with a one-line reason in error when the text is no valid installation.
    static bool parse(const QByteArray &json, installation_t &installation, QString &error);
    // As parse; the reason names the file.
    static bool load(const QString &path, installation_t &installation, QString &error);
};

} // namespace database

#endif
