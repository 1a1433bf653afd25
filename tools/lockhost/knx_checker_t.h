#ifndef LOCKHOST_KNX_CHECKER_T_H
#define LOCKHOST_KNX_CHECKER_T_H

#include "lock_model_t.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

namespace database {
class database_t;
}

namespace lockhost {

/** A lock that cannot work on the bus as the items' "knx" fields declare it. */
struct knx_finding_t
{
    Q_GADGET
public:
    enum class kind_t {
        locker_without_address,   // a locker without "knx": it never hears the bus
        item_without_ga,          // a governed item without "ga": its requests never reach the bus
        lock_value_not_encodable, // a lock value that the item's datapoint type cannot encode
    };
    Q_ENUM(kind_t)

    /** What is wrong. */
    kind_t kind = kind_t::locker_without_address;
    /** The element whose lock it is. */
    QString idElement;
    /** The element's locker. */
    QString idLocker;
    /** The governed item; empty for locker_without_address. */
    QString idItem;
    /** The lock value; lock_value_not_encodable only. */
    QString value;
    /** The item's datapoint type; lock_value_not_encodable only. */
    QString dpt;
    /** Why the type refuses the value; lock_value_not_encodable only. */
    QString reason;

    /** The kind as check prints it. */
    static QString kindName(kind_t kind);
    /** One line for people. */
    QByteArray text() const;
    /** One JSON line. */
    QByteArray json() const;
};

/** The bus findings of lockhost check; stateless, callable from any thread. */
class knx_checker_t
{
public:
    /**
     * Finds, in element order, the locks that the bus cannot carry. An
     * installation without any "knx" field has none. False on a bad "knx"
     * field, with the reason naming the item in @p error.
     */
    static bool check(const lock_model_t &model, const database::database_t &database, QList<knx_finding_t> &findings,
                      QString &error);
};

} // namespace lockhost

#endif
