#ifndef LOCKHOST_CHECKER_T_H
#define LOCKHOST_CHECKER_T_H

#include "inspect/lock_model_t.h"
#include "text_lines_t.h"

#include <installation_loader_t.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace lockhost {

// A declaration that cannot work as written.
struct finding_t
{
    Q_GADGET
public:
    enum class kind_t {
        key_without_function, // a lock_ui key that the function map lacks: the build skips it
        item_not_persistent,  // a pair whose item the persistent store lacks: the trigger skips it
        locker_not_persistent,
        locker_not_realtime, // the locker's value can never change
        no_locker,           // flag 64 without "lock_ui": the build drops the element
        no_lock_values,      // a locker but an empty lock_ui map: the element adds nothing
        cycle,
        unknown_key,        // a key the loader passes over
        duplicate_key,      // a second key of one name in an object: the last one counts
        not_locking,        // a locker or lock values without flag 64: the build ignores them
        id_not_addressable, // an item id that no script line can name
        // an item on the on maps of several lockers that one of them also moves on
        // its off map: that locker's release can undo the others' locks
        release_overrides_lock,
        // two lockers of one priority that lock a held item to different values: the later one wins
        equal_priorities_differ,
        // an item with "held" that is a locker: the engine does not hold it
        held_locker,
    };
    Q_ENUM(kind_t)

    kind_t kind = kind_t::cycle;
    QString idElement;
    QString idLocker;
    // The lock_ui key, the missing item or the item a release moves.
    QString id;
    lock_cycle_t cycle;
    // For the key findings: where the key stands, and what is wrong with it.
    QString file;
    qsizetype line = 0;
    qsizetype column = 0;
    QString detail;
    // For release_overrides_lock: the lockers whose locks the release can undo, in map order. For
    // equal_priorities_differ: the two lockers.
    QStringList lockers;
    // For equal_priorities_differ: their lock values, and their priority.
    QStringList values;
    int priority = 0;

    // A finding of kind on element, locker and id; the other fields are the caller's to fill.
    static finding_t make(kind_t kind, const QString &element = QString(), const QString &locker = QString(),
                          const QString &id = QString());
    static QString kindName(kind_t kind);
    QByteArray text() const;
    QByteArray json() const;
};

// Finds what the engine would drop without a word, and lock cycles.
class checker_t
{
public:
    // Element findings in element order, then ids no script can name, then the releases that undo other locks, then
    // the cycles, one per group of lockers that gives one.
    static QList<finding_t> check(const lock_model_t &model);
    // The same findings, in the same order, each handed to sink as it is found, none of them kept.
    using sink_t = std::function<void(const finding_t &)>;
    static void check(const lock_model_t &model, const sink_t &sink);
    // The keys that the load of the file passed over, in file order, placed in its lines.
    static QList<finding_t> keys(const QString &file, const text_lines_t &lines,
                                 const QList<database::installation_warning_t> &warnings);
};

} // namespace lockhost

#endif
