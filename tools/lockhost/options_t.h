#ifndef LOCKHOST_OPTIONS_T_H
#define LOCKHOST_OPTIONS_T_H

#include <bridge_t.h>
#include <send_queue_t.h>

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace lockhost {

struct subcommand_t;

struct options_t
{
    enum class outcome_t { run, help, version, error };

    // The subcommand's row; its script run when the command line names none.
    const subcommand_t *command = nullptr;
    // The subcommand's positional arguments, as its row names them (explain ITEM VALUE, import ETS_EXPORT).
    QStringList arguments;
    QString installation;
    // Empty or "-": standard input.
    QString script;
    bool json = false;
    // Highest log level shown on standard error: warnings and worse.
    unsigned int logLevel = 3;
    // Skips reading the configuration from the configuration service.
    bool noConfig = false;
    // The configuration to serve when no service listens; empty: the default.
    QString config;
    // import: --match name|id, -o OUT
    bool matchById = false;
    QString output;
    // knxd's URL; empty: no bus. noRead skips asking for the lockers' values.
    QString knx;
    bool noRead = false;
    // With --knx: hears the bus and puts nothing on it.
    bool shadow = false;
    // With --knx: telegrams a second at most, and seconds between reads of a locker that does not answer (0: once).
    int knxRate = knx::send_queue_t::kDefaultRate;
    int knxReread = knx::bridge_t::kRereadInterval;

    // The MQTT broker's URL as given; empty: none. Read from it: host, port, TLS (mqtts://).
    QString mqtt;
    QString mqttHost;
    int mqttPort = 0;
    bool mqttTls = false;
    // With mqtts://: the CA file; empty: the system's CA folder.
    QString mqttCa;
    // A file with a user line and a password line; empty: none.
    QString mqttCredentials;
    // The topics' prefix; empty: lockhost/<installation id>.
    QString mqttPrefix;
    bool mqttDiscovery = false;
    // --http ADDRESS:PORT as given, and as read; empty: no page. The token file, and whether the page may write.
    QString http;
    QHostAddress httpAddress;
    quint16 httpPort = 0;
    QString httpToken;
    bool httpAllowWrites = false;
    // --http-host NAME, each time given: further names a request's Host may give.
    QStringList httpHosts;
    // --audit FILE: every change of the store with its cause; empty: none. Its bounds: days and MB.
    QString audit;
    int auditDays = 30;
    int auditMaxMb = 100;
    // audit: the rows it lists (-1: no bound in time) and whether as CSV.
    QString auditItem;
    qint64 auditSinceMs = -1;
    qint64 auditUntilMs = -1;
    QString auditCause;
    bool csv = false;
    // replay: the request lines to compare with, and how far their times may be off (ms).
    QString expect;
    int tolerance = 0;

    // On error, message holds the fault in one line; on help and version, the text to print.
    static outcome_t parse(const QStringList &arguments, options_t &options, QString &message);
};

} // namespace lockhost

#endif
