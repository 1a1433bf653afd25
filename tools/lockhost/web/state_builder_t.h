#ifndef LOCKHOST_STATE_BUILDER_T_H
#define LOCKHOST_STATE_BUILDER_T_H

#include "web/engine_reader_t.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace database {
class database_t;
}

namespace lockhost {

/**
 * Builds the commissioning page's messages from what the engine's thread
 * gathered at one moment (input_t) and the stores, which may be read from
 * any thread: a whole state ("snapshot") or what changed ("update"). Used on
 * one thread at a time, the page's worker thread as a rule; keeps each
 * item's fixed fields (name, addresses, DPT) until forget(). Does not own the
 * database, which must outlive it.
 */
class state_builder_t
{
public:
    /** When and by whom an item last changed. */
    struct change_t
    {
        /** Milliseconds since the epoch. */
        qint64 time = 0;
        /** "script", "bus 1.1.5", "web 127.0.0.1", "engine request of LOCKER". */
        QString source;
    };

    /** What one message is built from. */
    struct input_t
    {
        /** The engine, copied once for this message. */
        engine_copies_t engine;
        /** The items the message carries: every item for a snapshot, the changed ones for an update. */
        QStringList ids;
        /** The items' changes, for those in ids that have one. */
        QHash<QString, change_t> changes;
        /** The link's state; empty in an update where it did not change. */
        QJsonObject link;
        /** The engine's state; empty in an update where it did not change. */
        QJsonObject engineState;
        /** Log records: all kept for a snapshot, the new ones for an update. */
        QJsonArray log;
        /** Telegram rows as their JSON text: all kept for a snapshot, the new ones for an update. */
        QList<QByteArray> telegrams;
        /**
         * Members a snapshot carries besides (the graph's nodes, whether
         * writes are allowed, ...); in an update, "reload": true makes it a
         * "reload" message alone.
         */
        QJsonObject extra;
    };

    /** Reads @p database's stores. */
    explicit state_builder_t(database::database_t *database);

    /** The whole state as the page's first message ("type": "snapshot"). */
    QByteArray snapshot(const input_t &input);
    /** The changes as one "update" message; empty when it would carry nothing. */
    QByteArray update(const input_t &input);
    /** Forgets the fixed fields kept, after a reload of the installation. */
    void forget() { m_fixed.clear(); }

private:
    // An item's fields that only a reload changes, as the JSON members they are written as ("key":value,), in
    // the order the members come in an item's text.
    struct fixed_t
    {
        QByteArray dptGa;
        QByteArray id;
        QByteArray name;
        QByteArray status;
    };

    QByteArray itemsText(const input_t &input);
    void appendItem(QByteArray &text, const QString &id, const input_t &input);
    fixed_t fixedFields(const QString &id) const;
    static QByteArray withArrays(const QJsonObject &message, const QByteArray &items,
                                 const QList<QByteArray> &telegrams);

    database::database_t *m_database;
    QHash<QString, fixed_t> m_fixed;
};

} // namespace lockhost

#endif
