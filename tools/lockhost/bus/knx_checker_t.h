#ifndef LOCKHOST_KNX_CHECKER_T_H
#define LOCKHOST_KNX_CHECKER_T_H

#include "inspect/lock_model_t.h"
#include "text_lines_t.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <utility>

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
        bad_knx_field,            // a "knx" field the bridge refuses: lockhost --knx does not start
        unknown_dpt_subtype,      // a subtype the datapoint types' table lacks: it travels as its main type
        dpts_differ_on_address,   // two items on one address whose types encode values differently
        read_on_status_address,   // "read": true on another item's status address: two devices would answer
        failsafe_not_integer,     // a locker's fail-safe value selects no lock map: no integer, or no number for a
                                  // threshold locker
        failsafe_between_limits,  // a threshold locker's fail-safe value between its limits: it keeps the side
        failsafe_without_pairs,   // the map a locker's fail-safe value selects has no pairs: the watchdog locks nothing
        measured_without_threshold, // a locker of a measured type (DPT 9.x, 14.x) without "threshold": it locks only on
                                    // whole numbers
    };
    Q_ENUM(kind_t)

    /** What is wrong. */
    kind_t kind = kind_t::locker_without_address;
    /** The element whose lock it is; the lock findings only. */
    QString idElement;
    /** The locker; the lock and fail-safe findings. */
    QString idLocker;
    /** The item: the governed item, the one with the bad field, the first on an address or the one that answers reads.
     */
    QString idItem;
    /** The lock value, or the locker's fail-safe value. */
    QString value;
    /**
     * The item's datapoint type; lock_value_not_encodable, unknown_dpt_subtype, dpts_differ_on_address and
     * measured_without_threshold.
     */
    QString dpt;
    /**
     * Why the type refuses the value, or what is wrong with the field (lock_value_not_encodable and
     * bad_knx_field); the threshold's limits as text (failsafe_between_limits).
     */
    QString reason;
    /** The other item on the address: the one whose type differs, or whose status address it is. */
    QString otherItem = {};
    /** The other item's datapoint type; dpts_differ_on_address only. */
    QString otherDpt = {};
    /** The group address the two items share, as "main/middle/sub". */
    QString address = {};
    /** The installation file; bad_knx_field only. */
    QString file = {};
    /** Where the item's "knx" key stands in the file, counting from 1; bad_knx_field only. */
    qsizetype line = 0;
    qsizetype column = 0;
    /** The map the fail-safe value selects, "on" or "off"; failsafe_without_pairs only. */
    QString map = {};

    /** The kind as check prints it. */
    static QString kindName(kind_t kind);
    /** One line for people. */
    QByteArray text() const;
    /** One JSON line. */
    QByteArray json() const;
    /** A bad_knx_field finding as a warning line for people: FILE:LINE:COLUMN: warning: item "ID": "knx" REASON. */
    QString warning() const;
};

/** The bus findings of lockhost check; stateless, callable from any thread. */
class knx_checker_t
{
public:
    /** Takes each finding as it is found. */
    using sink_t = std::function<void(const knx_finding_t &)>;

    /**
     * Finds what the bus cannot carry as the items' "knx" fields declare it:
     * each bad field in item order (placed in @p lines, those of the
     * installation @p file, at the offset of its key in @p knxOffsets, as
     * database::installation_t::knxOffsets gives it), then the items whose
     * datapoint subtype is not a known one, in item order, then the locks in
     * element order, then the addresses that items of different encodings
     * share and the read answers on another item's status address, in item
     * order, then the lockers whose fail-safe value locks nothing, then the
     * lockers of a measured type (DPT 9.x or 14.x) without a threshold, each
     * in locker order. An installation without any "knx" field has none. An item whose
     * field is bad is not reported again for the locks it takes part in.
     */
    static QList<knx_finding_t> check(const lock_model_t &model, const database::database_t &database,
                                      const QString &file, const text_lines_t &lines,
                                      const QList<std::pair<QString, qsizetype>> &knxOffsets);
    /** The same findings, in the same order, each handed to @p sink as it is found, none of them kept. */
    static void check(const lock_model_t &model, const database::database_t &database, const QString &file,
                      const text_lines_t &lines, const QList<std::pair<QString, qsizetype>> &knxOffsets,
                      const sink_t &sink);

    /** The bad "knx" fields of @p database in item order, as bad_knx_field findings placed as check() does. */
    static QList<knx_finding_t> badFields(const database::database_t &database, const QString &file,
                                          const text_lines_t &lines,
                                          const QList<std::pair<QString, qsizetype>> &knxOffsets);
};

} // namespace lockhost

#endif
