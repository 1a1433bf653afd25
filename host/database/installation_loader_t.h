#ifndef DATABASE_INSTALLATION_LOADER_T_H
#define DATABASE_INSTALLATION_LOADER_T_H

#include "database_export.h"
#include "ps_object_element_t.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace database {

// A key that the load passes over: unknown where it stands, or a second one
// of the same name in one object (whose value is the one taken).
struct DATABASE_EXPORT installation_warning_t
{
    QString path;          // the key's JSON path, such as elements[2].lock_ui_maps
    qsizetype offset = 0;  // where the key starts in the text, in bytes
    QString message;       // such as: unknown key of an element (expected ...)
};

// An installation as read from its JSON file:
// {"items":[{"id":..,"name":..,"value":..,"store":"both|persistent|realtime"}],
//  "elements":[{"id":..,"flags":N,"function_map":{..},"lock_ui_map":{..}}]}
struct DATABASE_EXPORT installation_t
{
    QList<std::pair<QString, QString>> persistentItems; // (id, name)
    QList<std::pair<QString, QString>> realtimeItems;   // (id, value)
    QList<std::pair<QString, persistent::dbs::ps_object_element_t::data>> elements;
    // Unknown and duplicate keys, in the order of the text; the load goes on.
    QList<installation_warning_t> warnings;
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
