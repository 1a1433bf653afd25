#ifndef DATABASE_INSTALLATION_READER_T_H
#define DATABASE_INSTALLATION_READER_T_H

#include "database_export.h"
#include "installation_loader_t.h"

#include <QByteArray>

namespace database {

/**
 * Reads an installation's JSON text in one pass, with no document tree, into
 * what the QJsonDocument path of installation_loader_t gives: the same items,
 * elements, fields and warnings. It takes a text only where it is sure to read
 * it as QJsonDocument::fromJson() does and declines every other: a text that
 * is no JSON or no valid installation (so that the document path gives the
 * message), and the few forms that Qt's parser reads in its own way (a byte
 * order mark, escapes outside JSON's set, numbers outside JSON's grammar, a
 * key twice at the top level, nesting deeper than 512). Stateless: callable
 * from any thread; logs nothing.
 */
class DATABASE_EXPORT installation_reader_t
{
public:
    /**
     * Reads json into installation.
     * @return true when the text was read whole; false when the reader
     *         declines it, and installation is then unchanged.
     */
    static bool read(const QByteArray &json, installation_t &installation);
    /**
     * As read(), for a text the caller gives up: as the reading goes on, the
     * memory of the text it has passed is handed back to the system, so that
     * a large text and the installation read from it are not held whole at
     * once. json is left empty either way; where the reader declines the
     * text, a caller that wants the document path's verdict reads it again.
     */
    static bool consume(QByteArray &&json, installation_t &installation);
};

} // namespace database

#endif
