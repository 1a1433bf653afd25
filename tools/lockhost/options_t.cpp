#include "options_t.h"

#include <QCommandLineParser>

namespace lockhost {

options_t::outcome_t options_t::parse(const QStringList &arguments, options_t &options, QString &message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one lock engine on an installation and drives it with script commands\n"
                       "(set ITEM VALUE, wait MS, bulk realtime|persistent|elements, enable, disable, maps,\n"
                       "explain ITEM VALUE, quit), or inspects the installation's locks:\n"
                       "  check               report declarations the engine drops, and lock cycles (exit 1 if any)\n"
                       "  graph               print the lock graph in Graphviz DOT\n"
                       "  explain ITEM VALUE  show the requests that setting ITEM to VALUE would cause\n"
                       "                      (put -- before a VALUE that starts with a dash)"));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("check, graph or explain ITEM VALUE."),
                                 QStringLiteral("[check | graph | explain ITEM VALUE]"));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help."));
    const QCommandLineOption installationOption(QStringLiteral("installation"),
                                                QStringLiteral("The installation file (JSON) to load."),
                                                QStringLiteral("file"));
    const QCommandLineOption scriptOption(QStringLiteral("script"),
                                          QStringLiteral("The script to run; without it commands are read from standard input."),
                                          QStringLiteral("file"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Prints requests, maps, findings and explanations as JSON lines."));
    const QCommandLineOption logLevelOption(QStringLiteral("log-level"),
                                            QStringLiteral("Highest log level written to standard error, 0 to 6."),
                                            QStringLiteral("level"), QStringLiteral("4"));
    const QCommandLineOption noConfigOption(QStringLiteral("no-config"),
                                            QStringLiteral("Skips reading the configuration from the configuration service."));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("The configuration served when no configuration service listens at http://127.0.0.1:4321/\n"
                       "(default: configuration.json beside the installation, else the bundled example)."),
        QStringLiteral("file"));
    parser.addOptions({helpOption, installationOption, scriptOption, jsonOption, logLevelOption, noConfigOption,
                       configOption});
    const QCommandLineOption knxOption(
        QStringLiteral("knx"),
        QStringLiteral("Runs on the bus through knxd at URL (local:/path or ip:host[:port]) until quit, SIGINT or SIGTERM."),
        QStringLiteral("url"));
    const QCommandLineOption noReadOption(QStringLiteral("no-read"),
                                          QStringLiteral("With --knx: does not ask the bus for the lockers' values."));
    parser.addOptions({knxOption, noReadOption});

    const auto fail = [&](const QString &fault) {
        message = QStringLiteral("lockhost: %1\n\n%2").arg(fault, parser.helpText());
        return outcome_t::error;
    };

    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(helpOption)) {
        message = parser.helpText();
        return outcome_t::help;
    }
    QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) {
        const QString command = positional.takeFirst();
        if (command == QLatin1String("check"))
            options.mode = mode_t::check;
        else if (command == QLatin1String("graph"))
            options.mode = mode_t::graph;
        else if (command == QLatin1String("explain"))
            options.mode = mode_t::explain;
        else
            return fail(QStringLiteral("unexpected argument '%1'").arg(command));
        const qsizetype wanted = options.mode == mode_t::explain ? 2 : 0;
        if (positional.size() < wanted)
            return fail(QStringLiteral("explain: expected an item and a value"));
        if (positional.size() > wanted)
            return fail(QStringLiteral("%1: unexpected argument '%2'").arg(command, positional.at(wanted)));
        if (options.mode == mode_t::explain) {
            options.item = positional.at(0);
            options.value = positional.at(1);
        }
        if (parser.isSet(scriptOption))
            return fail(QStringLiteral("%1: takes no --script").arg(command));
        if (options.mode == mode_t::graph && parser.isSet(jsonOption))
            return fail(QStringLiteral("graph: takes no --json"));
    }
    if (!parser.isSet(installationOption) || parser.value(installationOption).isEmpty())
        return fail(QStringLiteral("--installation FILE is required"));

    bool ok = false;
    const QString levelText = parser.value(logLevelOption);
    const uint level = levelText.toUInt(&ok, 10);
    if (!ok || level > 6)
        return fail(QStringLiteral("--log-level must be a whole number from 0 to 6, not '%1'").arg(levelText));

    options.installation = parser.value(installationOption);
    options.script = parser.value(scriptOption);
    options.json = parser.isSet(jsonOption);
    options.logLevel = level;
    if (parser.isSet(scriptOption) && options.script.isEmpty())
        return fail(QStringLiteral("--script needs a file name"));
    options.noConfig = parser.isSet(noConfigOption);
    options.config = parser.value(configOption);
    if (parser.isSet(configOption) && options.config.isEmpty())
        return fail(QStringLiteral("--config needs a file name"));
    if (options.noConfig && parser.isSet(configOption))
        return fail(QStringLiteral("--config and --no-config exclude each other"));
    options.knx = parser.value(knxOption);
    options.noRead = parser.isSet(noReadOption);
    if (parser.isSet(knxOption) && options.knx.isEmpty())
        return fail(QStringLiteral("--knx needs a URL"));
    if (options.noRead && !parser.isSet(knxOption))
        return fail(QStringLiteral("--no-read needs --knx"));
    return outcome_t::run;
}

} // namespace lockhost
