#ifndef LOCKHOST_OPTIONS_T_H
#define LOCKHOST_OPTIONS_T_H

#include <QString>
#include <QStringList>

namespace lockhost {

struct options_t
{
    enum class outcome_t { run, help, error };
    // run: drive an engine with a script; the others inspect the installation and end.
    enum class mode_t { run, check, graph, explain };

    mode_t mode = mode_t::run;
    QString installation;
    // Empty: standard input.
    QString script;
    bool json = false;
    unsigned int logLevel = 4;
    // explain ITEM VALUE
    QString item;
    QString value;
    // Skips reading the configuration from the configuration service.
    bool noConfig = false;
    // The configuration to serve when no service listens; empty: the default.
    QString config;
    // knxd's URL; empty: no bus. noRead skips asking for the lockers' values.
    QString knx;
    bool noRead = false;

    // On error, message holds the fault and the usage; on help, the help text.
    static outcome_t parse(const QStringList &arguments, options_t &options, QString &message);
};

} // namespace lockhost

#endif
