#ifndef LOCKHOST_WEB_STATE_T_H
#define LOCKHOST_WEB_STATE_T_H

#include "web/state_builder_t.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>

namespace database {
class database_t;
}
namespace knx {
class telegram_t;
}
namespace lock_engine {
class lock_t;
}
namespace utility {
namespace detail {
class thread_relay_t;
}
} // namespace utility

namespace lockhost {

class engine_reader_t;
class knx_service_t;
class log_tail_t;

/**
 * What the commissioning page shows, gathered as it happens: each item's
 * value with the time and source of its last change and the lockers that
 * hold it, the telegrams of the group monitor, the link and engine state and
 * the newest warnings and errors.
 *
 * Watching costs the engine and the bus a few hash updates per change. A
 * message is built only when asked for (a page opened, a push due): the
 * engine's copies are taken once for it, on the engine's thread, and the
 * message is built on a worker thread of its own and handed back through a
 * thread relay (snapshotReady(), updateReady()); one build runs at a time.
 * A change of the elements is told as "reload" once the engine has rebuilt
 * its maps (mapsReloaded()).
 *
 * Lives in the main thread with the engine; owns its worker thread, nothing it
 * is given, all of which must outlive it.
 */
class web_state_t : public QObject
{
    Q_OBJECT
public:
    /** Telegrams kept for a page that opens later. */
    static constexpr qsizetype kKeptTelegrams = 1000;

    /**
     * Watches @p engine and @p database; @p bus and @p log may be null. The
     * engine is read through @p reader, or through an engine_reader_t of its
     * own when null.
     */
    web_state_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus, log_tail_t *log,
                std::unique_ptr<engine_reader_t> reader = nullptr, QObject *parent = nullptr);
    ~web_state_t() override;

    /** The whole state as a page's first message, built now on this thread, with the members of @p extra. */
    QByteArray snapshotNow(const QJsonObject &extra);
    /** Builds the whole state on the worker thread, with the members of @p extra; snapshotReady() follows. */
    void requestSnapshot(const QJsonObject &extra);
    /**
     * Builds what changed since the last update on the worker thread;
     * updateReady() follows, with an empty text when nothing did.
     */
    void requestUpdate();
    /** True when requestUpdate() has something to build. */
    bool hasUpdate() const;
    /** Forgets what changed without building it. */
    void dropUpdate();
    /**
     * Whether a page watches: without one, changes are kept for the next
     * snapshot only (no update gathers, changed() stays silent); false at
     * first.
     */
    void setWatched(bool watched);
    /** Builds in progress or waiting, for tests. */
    bool building() const { return m_building; }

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
    /** Something changed that the next update carries; emitted at most once until requestUpdate(). */
    void changed();
    /** A whole state that requestSnapshot() asked for. */
    void snapshotReady(const QByteArray &message);
    /** An update that requestUpdate() asked for; empty when nothing changed. */
    void updateReady(const QByteArray &message);
    /** The engine rebuilt its maps after a change of the elements: the graph is out of date. */
    void mapsReloaded();

private:
    enum class build_t { snapshot, update };

    void onItemChanged(const QString &id);
    void onAllChanged();
    void onElementsChanged();
    void onRequest(const QString &locker, const QString &item);
    void onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value);
    void onReceived(const knx::telegram_t &telegram);
    void onSent(const QString &item, const QString &value, const QString &ga);
    void noteSource(const QString &item, const QString &source);
    QStringList itemsOf(const QString &ga);
    void addTelegram(const QString &direction, const QString &source, const QString &ga, const QString &kind,
                     const QStringList &items, const QString &value, const QByteArray &raw);
    void pollStatus();
    void markChanged();
    void startBuild();
    void finishBuild(build_t kind, const QByteArray &message);

    state_builder_t::input_t snapshotInput(const QJsonObject &extra);
    state_builder_t::input_t takeUpdateInput();
    QJsonObject linkObject() const;
    QJsonObject engineObject() const;

    lock_engine::lock_t *m_engine;
    database::database_t *m_database;
    knx_service_t *m_bus;
    log_tail_t *m_log;
    std::unique_ptr<engine_reader_t> m_reader;
    QHash<QString, state_builder_t::change_t> m_changes;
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
    // The items of each group address, for the telegrams that apply nothing; built when first needed.
    QHash<QString, QStringList> m_addressItems;
    bool m_reload = false;
    bool m_elementsChanged = false;
    bool m_signalled = false;
    bool m_watched = false;
    // A snapshot showed a link or engine state that the clients before it may not have had.
    bool m_statusUnsent = false;
    QJsonObject m_shownLink;
    QJsonObject m_shownEngine;
    quint64 m_shownLog = 0;
    QTimer m_statusPoll;

    // The worker: the builder is used on its thread only, reached through the relay that lives there.
    QThread m_thread;
    std::shared_ptr<state_builder_t> m_builder;
    utility::detail::thread_relay_t *m_toWorker = nullptr;
    utility::detail::thread_relay_t *m_back = nullptr;
    bool m_building = false;
    bool m_wantUpdate = false;
    bool m_wantSnapshot = false;
    bool m_forget = false;
    QJsonObject m_snapshotExtra;
};

} // namespace lockhost

#endif
