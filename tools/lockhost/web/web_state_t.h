#ifndef LOCKHOST_WEB_STATE_T_H
#define LOCKHOST_WEB_STATE_T_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace database {
class database_t;
}
namespace knx {
class telegram_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class knx_service_t;
class log_tail_t;

/**
 * What the commissioning page shows, gathered as it happens: each item's
 * value with the time and source of its last change and the lockers that
 * hold it, the telegrams of the group monitor, the link and engine state and
 * the newest warnings and errors.
 *
 * Watching costs the engine and the bus a few hash updates per change:
 * everything else is done when the page asks, at most once per push. Lives in
 * the main thread with the engine; owns nothing it is given, all of which
 * must outlive it.
 */
class web_state_t : public QObject
{
    Q_OBJECT
public:
    /** Telegrams kept for a page that opens later. */
    static constexpr qsizetype kKeptTelegrams = 1000;

    /** Watches @p engine and @p database; @p bus and @p log may be null. */
    web_state_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus, log_tail_t *log,
                QObject *parent = nullptr);

    /** The whole state, as a page's first message ("type": "snapshot"), with the graph's node names. */
    QJsonObject snapshot(const QHash<QString, QByteArray> &nodeNames) const;
    /** What changed since the last call, as one "update" message; empty when nothing did. */
    QByteArray takeUpdate();
    /** True when takeUpdate() has something to give. */
    bool hasUpdate() const;
    /** Forgets what changed, as takeUpdate() does, without building the update: for when nobody watches. */
    void dropUpdate();

    /**
     * Sets locker @p item to @p value as a script's set does (the realtime
     * store, then the engine as another sender), for a web client at @p
     * client. False with the reason in @p error when the item is no locker
     * or not in the realtime store. Logs each write at level 3.
     */
    bool setLocker(const QString &item, const QString &value, const QString &client, QString &error);

    /**
     * The dry run of @p item set to @p value: the JSON lines of the script's
     * `explain ITEM VALUE` at this moment. False with the reason in @p error.
     */
    bool explain(const QString &item, const QString &value, QByteArray &lines, QString &error) const;

Q_SIGNALS:
    /** Something changed that the next update carries; emitted at most once until takeUpdate(). */
    void changed();

private:
    struct change_t
    {
        qint64 time = 0;
        QString source;
    };

    void onItemChanged(const QString &id);
    void onAllChanged();
    void onRequest(const QString &locker, const QString &item);
    void onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value);
    void onReceived(const knx::telegram_t &telegram);
    void onSent(const QString &item, const QString &value, const QString &ga);
    void noteSource(const QString &item, const QString &source);
    void addTelegram(const QString &direction, const QString &source, const QString &ga, const QString &kind,
                     const QStringList &items, const QString &value);
    void pollStatus();
    void markChanged();

    QJsonObject itemObject(const QString &id) const;
    QJsonObject fixedObject(const QString &id) const;
    QJsonObject linkObject() const;
    QJsonObject engineObject() const;

    lock_engine::lock_t *m_engine;
    database::database_t *m_database;
    knx_service_t *m_bus;
    log_tail_t *m_log;
    QHash<QString, change_t> m_changes;
    // Each item's name and bus fields, as its object starts; built when first asked for.
    mutable QHash<QString, QJsonObject> m_fixed;
    QString m_lastChanged;
    QString m_pendingSource;
    // Applied parts of the telegram being received: item and value.
    QStringList m_appliedItems;
    QString m_appliedValue;
    // Each row as the JSON text it is sent as.
    QList<QByteArray> m_telegrams;
    qsizetype m_newTelegrams = 0;
    qint64 m_telegramSerial = 0;
    QSet<QString> m_dirtyItems;
    bool m_reload = false;
    bool m_signalled = false;
    QJsonObject m_shownLink;
    QJsonObject m_shownEngine;
    quint64 m_shownLog = 0;
    QTimer m_statusPoll;
};

} // namespace lockhost

#endif
