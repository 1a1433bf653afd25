#ifndef KNX_BRIDGE_T_H
#define KNX_BRIDGE_T_H

#include "datapoint_t.h"
#include "group_address_t.h"
#include "knx_export.h"
#include "telegram_t.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

namespace database {
class database_t;
}

namespace knx {

class link_t;

/**
 * Joins the database service's items to the bus through a link_t.
 *
 * From the items' "knx" fields it knows each item's group address "ga", its
 * "status" addresses and its datapoint type. Group value writes and responses
 * to any of an item's addresses set its realtime value; requests for an item
 * are written to its "ga". The bridge lives in the thread that owns it (the
 * link's); call every function there. It owns neither the database nor the
 * link, and both must outlive it.
 */
class KNX_EXPORT bridge_t : public QObject
{
    Q_OBJECT
public:
    /** Where an item meets the bus. */
    struct target_t
    {
        /** The item has a "ga": requests for it reach the bus. */
        bool hasGa = false;
        /** Where requests are written; meaningful with hasGa only. */
        group_address_t ga;
        /** Further addresses whose telegrams update the item. */
        QList<group_address_t> status;
        /** The item's datapoint type. */
        datapoint_t dpt;
    };

    /** What became of one request (see execute()). */
    struct outcome_t
    {
        /** The item has a "knx" field. */
        bool mapped = false;
        /** A GroupValueWrite left for knxd. */
        bool sent = false;
        /** Kept to be sent when knxd is back. */
        bool queued = false;
        /** The "ga" as "main/middle/sub", empty without one. */
        QString ga;
        /** Why nothing was sent, empty when sent. */
        QString reason;
    };

    /**
     * A bridge between @p database and @p link (which may be null: nothing is
     * then sent and every request is kept). Loads nothing yet (see load()).
     */
    bridge_t(database::database_t *database, link_t *link, QObject *parent = nullptr);
    ~bridge_t() override;

    /**
     * Reads the "knx" field of every persistent item. False on the first bad
     * field, with a one-line reason naming the item in @p error (an unknown key,
     * a bad group address or datapoint type, no address at all, an item without
     * a realtime value); the bridge then keeps what it had. Logs nothing.
     */
    bool load(QString &error);

    /**
     * Reads @p knx, an item's "knx" field, into @p target. False with the reason
     * in @p error (not naming the item). For checks that need no bridge.
     */
    static bool readTarget(const QJsonObject &knx, target_t &target, QString &error);

    /** The target of @p item; false for an item without "knx". */
    bool target(const QString &item, target_t &target) const;

    /**
     * Items whose values are asked for with a GroupValueRead to their "ga" (or
     * first "status" address) each time the link connects, before the requests
     * kept meanwhile go out. Items without "knx" are skipped.
     */
    void setReadItems(const QList<QString> &items);

    /**
     * Carries out the request to set @p item to @p value. An item without "knx"
     * or without "ga" is set in the realtime store only. Otherwise the value is
     * encoded with the item's type and written to its "ga", or kept (the newest
     * per address) while the link is down, and the realtime value is set to the
     * value's canonical text, since knxd gives no echo. A value the type cannot
     * encode is logged at level 2; nothing is sent and the store is left alone.
     */
    outcome_t execute(const QString &item, const QString &value);

    /** Requests kept for the next connection, oldest first. */
    QList<telegram_t> pending() const { return m_pending; }

Q_SIGNALS:
    /** A telegram from the bus set @p item to @p value (the store emits its own change only if it changed). */
    void applied(const knx::telegram_t &telegram, const QString &item, const QString &value);

private:
    void onReceived(const knx::telegram_t &telegram);
    void onConnectedChanged(bool connected);
    bool transmit(const telegram_t &telegram, QString &error);

    database::database_t *m_database;
    link_t *m_link;
    QMap<QString, target_t> m_targets;
    QHash<group_address_t, QList<QString>> m_byAddress;
    QList<QString> m_readItems;
    QList<telegram_t> m_pending;
};

} // namespace knx

#endif
