#ifndef LOCKHOST_OPTIONS_T_H
#define LOCKHOST_OPTIONS_T_H

#include <QString>
#include <QStringList>

namespace lockhost {

struct options_t
{
    enum class outcome_t { run, help, version, error };
    // run: drive an engine with a script; the others inspect the installation and end.
    enum class mode_t { run, check, graph, explain, import_ets };

    mode_t mode = mode_t::run;
    QString installation;
    // Empty or "-": standard input.
    QString script;
    bool json = false;
    // Highest log level shown on standard error: warnings and worse.
    unsigned int logLevel = 3;
    // explain ITEM VALUE
    QString item;
    QString value;
    // Skips reading the configuration from the configuration service.
    bool noConfig = false;
    // The configuration to serve when no service listens; empty: the default.
    QString config;
    // import ETS_EXPORT [--match name|id] [-o OUT]
    QString exportFile;
    bool matchById = false;
    QString output;
    // knxd's URL; empty: no bus. noRead skips asking for the lockers' values.
    QString knx;
    bool noRead = false;

    // On error, message holds the fault in one line; on help and version, the text to print.
    static outcome_t parse(const QStringList &arguments, options_t &options, QString &message);
};

} // namespace lockhost

#endif
