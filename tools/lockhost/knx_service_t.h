#ifndef LOCKHOST_KNX_SERVICE_T_H
#define LOCKHOST_KNX_SERVICE_T_H

#include <bridge_t.h>
#include <link_t.h>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class output_t;
class script_reader_t;
class session_t;

/**
 * lockhost on a live bus: the engine's requests go to knxd as group telegrams,
 * and telegrams from knxd set the items' realtime values.
 *
 * Owns the link to knxd and the bridge between it and @p database. Lives in
 * the main thread; call every function there. It owns neither the database
 * nor the output, and both must outlive it.
 */
class knx_service_t : public QObject
{
    Q_OBJECT
public:
    /** A service for the knxd at @p url ("local:/path" or "ip:host[:port]"); connects nothing yet. */
    knx_service_t(database::database_t *database, output_t *output, const QString &url, QObject *parent = nullptr);
    ~knx_service_t() override;

    /**
     * Reads the items' "knx" fields. False on the first bad one, with the
     * bridge's one-line reason naming the item in @p error; logs nothing.
     */
    bool load(QString &error);

    /**
     * Carries out the engine's requests through the bridge, printing each
     * request line, and asks for the values of the engine's lockers at each
     * connection unless @p readLockers is false. Call after the engine started,
     * so its maps are built.
     */
    void attach(lock_engine::lock_t *engine, bool readLockers);

    /**
     * Makes the run outlast the end of the script or of standard input: it
     * ends with the script's `quit` (through @p session), or when the host
     * ends the event loop (lockhost does on SIGINT and SIGTERM).
     */
    void holdRun(script_reader_t *reader, session_t *session);

    /** Starts connecting to knxd and returns at once (see knx::link_t::open()). */
    void open();

    /** Carries out one request of @p locker: @p item to @p value, and prints its line. */
    void execute(const QString &locker, const QString &item, const QString &value);

    /** The request line: the plain line with the address and what became of it. */
    static QByteArray requestLine(bool json, qint64 milliseconds, const QString &locker, const QString &item,
                                  const QString &value, const knx::bridge_t::outcome_t &outcome);
    /** The line for a telegram that set @p item to @p value. */
    static QByteArray receivedLine(bool json, qint64 milliseconds, const knx::telegram_t &telegram, const QString &item,
                                   const QString &value);

private:
    void onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value);

    database::database_t *m_database;
    output_t *m_output;
    knx::link_t m_link;
    knx::bridge_t m_bridge;
};

} // namespace lockhost

#endif
