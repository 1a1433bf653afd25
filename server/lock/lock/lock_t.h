#ifndef LOCK_ENGINE_LOCK_T_H
#define LOCK_ENGINE_LOCK_T_H

#include "lock_export.h"
#include "timer_debounce_t.h"

#include <database_t.h>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace lock_engine {

// The meta-object spells the constructor's parameter "database_t*".
using database::database_t;

// Turns value changes of locker items into execution requests for the items
// they govern, and keeps its lock maps in step with the database.
class LOCK_EXPORT lock_t : public QObject
{
    Q_OBJECT
public:
    using lock_pair_t = std::pair<QString, QString>;
    using lock_map_t = QMap<QString, QList<lock_pair_t>>;

    // What the map build reads from one element and what it keeps of it.
    struct element_lock_t
    {
        QString idElement;
        bool takesPart = false; // flag 64
        bool onMap = false;     // flag 128: the pairs go to the on map
        bool hasLocker = false; // the function map has "lock_ui"
        QString idLocker;
        // Empty unless the element takes part and has a locker.
        QList<lock_pair_t> pairs;
        QStringList keysWithoutFunction;
    };

    // Which map a locker value selects; none when the value is no integer.
    enum class lock_side_t { none, off, on };

    Q_INVOKABLE explicit lock_t(database_t *_database, QObject *parent = nullptr);
    ~lock_t() override;

    void setEnabled(bool enabled);
    bool getEnabled() const;

    void init_database_event(bool connect);
    void updateMap();
    QList<lock_pair_t> getLockMapValue(QString idElement, QString &idLocker);

    // Read-only views for hosts and tools; take the engine mutex.
    lock_map_t getLockMapOn() const;
    lock_map_t getLockMapOff() const;
    // No locker handler running and no rebuild scheduled. Call on the engine's thread.
    bool isIdle() const;
    // The deepest nesting of locker handlers since construction. Call on the engine's thread.
    int peakHandlerDepth() const;

    // The build's view of elements, read from the database without logging or locking.
    element_lock_t describeElement(const QString &idElement) const;
    // Every element, in the order the build visits them.
    QList<element_lock_t> describeElements() const;
    static lock_side_t sideForValue(const QString &value);
protected:
    bool event(QEvent *event) override;

Q_SIGNALS:
    void execFromLockFunction(const QString &idItemLocker, const QString &idItem, const QString &value);

private Q_SLOTS:
    void onRealtimeChangeDatabase(const QJsonObject &);
    void onRealtimeChangeItems(const QJsonObject &_packet);
    void onRealtimeChangeItem(const QJsonObject &_packet, const QString &_key);
    void onPersistentChangeDatabase(QJsonObject _packet);
    void onPersistentChangeElements(const QJsonObject &_packet);
    void onPersistentChangeElement(const QJsonObject &_packet, const QString &_key);

public Q_SLOTS:
    void start(bool _init);

private:
    QList<lock_pair_t> getLockMapValue(const element_lock_t &element) const;
    bool runLock(const QString &idLocker);
    void scheduleReload(const QString &message, const char *function = __builtin_FUNCTION(),
                        unsigned int line = __builtin_LINE());
    void log(unsigned int level, const QString &text, const char *function = __builtin_FUNCTION(),
             unsigned int line = __builtin_LINE()) const;

    std::atomic<bool> enabled;
    QString logPrefix;
    // A standard mutex so that ThreadSanitizer sees the readers on other threads.
    std::unique_ptr<std::recursive_mutex> mutex;
    database_t *database;
    QScopedPointer<utility::timer_debounce_t<>> reloadTimer;
    lock_map_t lockMapOff;
    lock_map_t lockMapOn;
    int runningHandlers = 0;
    int peakHandlers = 0;
    // Counts the changes of each locker, so that a running lock sees a newer value.
    QHash<QString, quint64> lockerGenerations;
    // The lockers whose lock is running, outermost first.
    QStringList runningLocks;
    // A deleteLater() that arrived inside a handler's pause; carried out when the last handler ends.
    bool deleteWhenIdle = false;
};

} // namespace lock_engine

#endif
