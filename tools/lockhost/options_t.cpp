#include "options_t.h"

#include "audit/audit_command_t.h"
#include "exit_code_t.h"
#include "option_t.h"
#include "subcommand_t.h"
#include "web/web_access_t.h"

#include "lockhost_build_info.h"

#include <change_cause_t.h>
#include <topic_t.h>

#include <QCommandLineParser>
#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <csignal>

namespace lockhost {

namespace {

const QString kLogLevels =
    QStringLiteral("\n"
                   "Log levels (--log-level, default 3), each showing the ones before it:\n"
                   "  0 system, 1 exception, 2 error, 3 warning,\n"
                   "  4 info: the start-up report, the configuration step, each request the engine handles,\n"
                   "  5 debug, 6 trace: everything, with the device probes and the resource listing.\n");

// The exit codes' table of the help: the signals' row gives both numbers.
QString exitCodeLines()
{
    QString lines = QStringLiteral("\nExit codes:\n");
    for (const exit_code_t::row_t &row : exit_code_t::rows) {
        const QString number = row.number == exit_code_t::signalBase
            ? QStringLiteral("%1, %2, %3").arg(row.number + SIGHUP).arg(row.number + SIGINT).arg(row.number + SIGTERM)
            : QString::number(row.number);
        lines += QStringLiteral("  ") + number.leftJustified(8) + QStringLiteral("  ") + QLatin1String(row.help)
            + QLatin1Char('\n');
    }
    return lines;
}

// A whole number from lowest to highest; false for anything else.
bool readWhole(const QString &text, int lowest, int highest, int &number)
{
    // The text is read as unsigned, so "-1" already fails the conversion. The bounds are compared
    // as unsigned too and must not be negative. number is left alone on failure.
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || value < uint(lowest) || value > uint(highest))
        return false;
    number = int(value);
    return true;
}

// Looks at the first two characters only: -1 and -.5 are values, -o and -v are options.
bool isNegativeNumber(const QString &argument)
{
    static const QRegularExpression number(QStringLiteral("^-[0-9.]"));
    return number.match(argument).hasMatch();
}

// True when an option that takes a value has none after it: it comes last, or
// the next word is "--" or another option (which would otherwise be taken as its value).
bool lacksValue(const QStringList &arguments, qsizetype i, const QStringList &longNames)
{
    if (i + 1 >= arguments.size())
        return true;
    // Only known long options count, with any =VALUE cut off: "--script --json" lacks a value,
    // while "--script --other" takes --other as the file name. A word with a single dash, such as
    // -5 or a lone -, is always accepted as a value.
    const QString &next = arguments.at(i + 1);
    return next == QLatin1String("--")
        || (next.startsWith(QLatin1String("--")) && longNames.contains(next.mid(2).section(QLatin1Char('='), 0, 0)));
}

// "-o": a one-letter name of an option that takes a value.
bool takesShortValue(const QString &argument)
{
    if (argument.size() != 2 || !argument.startsWith(QLatin1Char('-')))
        return false;
    for (const option_t &option : option_t::all())
        if (option.takesValue() && option.commandLineOption().names().contains(argument.mid(1)))
            return true;
    return false;
}

// Puts every positional argument after a "--", so that a value such as -1 is
// taken as a value; a single-dash long option is refused with a hint, and an
// option that takes a value but has none is refused.
bool normalise(const QStringList &arguments, const QStringList &longNames, QStringList &normalised, QString &fault)
{
    QStringList positional;
    normalised = arguments.mid(0, 1);
    bool rest = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (rest) {
            positional.append(argument);
        } else if (argument == QLatin1String("--")) {
            rest = true;
        } else if (argument.startsWith(QLatin1String("--"))) {
            normalised.append(argument);
            // A value may start with a dash.
            const option_t *option = option_t::find(argument.mid(2));
            if (option && option->takesValue()) {
                if (lacksValue(arguments, i, longNames)) {
                    fault = argument + QStringLiteral(": missing value");
                    return false;
                }
                normalised.append(arguments.at(++i));
            }
        } else if (takesShortValue(argument)) {
            normalised.append(argument);
            if (lacksValue(arguments, i, longNames)) {
                fault = argument + QStringLiteral(": missing value");
                return false;
            }
            normalised.append(arguments.at(++i));
        } else if (argument.size() > 1 && argument.startsWith(QLatin1Char('-')) && !isNegativeNumber(argument)) {
            const QString name = argument.mid(1).section(QLatin1Char('='), 0, 0);
            if (name.size() > 1) {
                fault = longNames.contains(name)
                    ? QStringLiteral("unknown option '%1' (did you mean '-%1'?)").arg(argument)
                    : QStringLiteral("unknown option '%1' (long options start with two dashes)").arg(argument);
                return false;
            }
            normalised.append(argument);
        } else {
            positional.append(argument);
        }
    }
    normalised.append(QStringLiteral("--"));
    normalised.append(positional);
    return true;
}

// knxd's own forms: local:PATH, or ip:HOST with an optional port.
bool isKnxUrl(const QString &url)
{
    // "local:" is six characters long, so at least one character of a path has to follow.
    if (url.startsWith(QLatin1String("local:")))
        return url.size() > 6;
    if (!url.startsWith(QLatin1String("ip:")))
        return false;
    QString host = url.mid(3);
    // For ip:bus:6720 the host is "bus" and the port 6720. ip:bus: is refused because an empty
    // port is not a number, and ip: because the pattern wants at least one character of a host
    // name.
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        bool ok = false;
        const uint port = host.mid(colon + 1).toUInt(&ok, 10);
        if (!ok || port < 1 || port > 65535)
            return false;
        host.truncate(colon);
    }
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return hostName.match(host).hasMatch();
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] into options; else the fault.
QString readMqttUrl(const QString &text, options_t &options)
{
    // Strict mode makes a malformed URL invalid, where the default mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Comes before the general check because that one quotes the text in its message, which would
    // print a password. The search for '@' also catches a URL that failed to parse and so reports
    // no user.
    if (text.contains(QLatin1Char('@')) || !url.userInfo().isEmpty())
        return QStringLiteral("--mqtt takes no user or password in the URL; give them with --mqtt-credentials FILE");
    const bool plain = scheme == QLatin1String("mqtt");
    if (!url.isValid() || (!plain && scheme != QLatin1String("mqtts")) || url.host().isEmpty()
        || !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        return QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'").arg(text);
    options.mqtt = text;
    options.mqttHost = url.host();
    options.mqttTls = !plain;
    options.mqttPort = url.port(plain ? 1883 : 8883);
    return QString();
}

// "--NAME needs --OTHER" for the first option given that needs @p other, unless the subcommand refuses the other.
QString needsFault(const QCommandLineParser &parser, const options_t &options, const char *other)
{
    const option_t *needed = option_t::find(QLatin1String(other));
    if (options.command && needed->isRefusedBy(*options.command))
        return QString();
    for (const option_t *option : option_t::needing(other))
        if (parser.isSet(option->longName()) && !parser.isSet(QLatin1String(other)))
            return QStringLiteral("--%1 needs --%2").arg(option->longName(), QLatin1String(other));
    return QString();
}

// What --mqtt and the options that go with it require of each other.
QString readMqttOptions(const QCommandLineParser &parser, options_t &options)
{
    const bool given = parser.isSet(QStringLiteral("mqtt"));
    const QString needs = needsFault(parser, options, "mqtt");
    if (!needs.isEmpty())
        return needs;
    options.mqttPrefix = parser.value(QStringLiteral("mqtt-prefix"));
    if (parser.isSet(QStringLiteral("mqtt-prefix")) && !mqtt::topic_t::isPlainTopic(options.mqttPrefix.toUtf8()))
        return QStringLiteral("--mqtt-prefix must be a topic without + or #, a leading $, empty levels or a "
                              "trailing /, not '%1'")
            .arg(options.mqttPrefix);
    if (!given)
        return QString();
    const QString fault = readMqttUrl(parser.value(QStringLiteral("mqtt")), options);
    if (!fault.isEmpty())
        return fault;
    options.mqttCa = parser.value(QStringLiteral("mqtt-ca"));
    options.mqttCredentials = parser.value(QStringLiteral("mqtt-credentials"));
    options.mqttDiscovery = parser.isSet(QStringLiteral("mqtt-discovery"));
    if (parser.isSet(QStringLiteral("mqtt-ca")) && !options.mqttTls)
        return QStringLiteral("--mqtt-ca needs an mqtts:// URL");
    for (const char *name : {"mqtt-ca", "mqtt-credentials"})
        if (parser.isSet(QLatin1String(name)) && parser.value(QLatin1String(name)).isEmpty())
            return QStringLiteral("--%1 needs a file name").arg(QLatin1String(name));
    if (options.mqttPrefix.isEmpty() && options.noConfig)
        return QStringLiteral("--mqtt needs --mqtt-prefix with --no-config: no installation id to name the topics");
    return QString();
}

// The subcommands' lines of the help's description, their words and arguments in one column.
QString subcommandLines()
{
    // The longest synopsis sets the column: with lengths of 5 and 18, the shorter one is padded
    // with 13 spaces.
    qsizetype width = 0;
    for (const subcommand_t &command : subcommand_t::all())
        width = qMax(width, command.synopsis().size());
    QString lines;
    for (const subcommand_t &command : subcommand_t::all())
        if (*command.name)
            lines += QStringLiteral("\n  ") + command.synopsis().leftJustified(width) + QStringLiteral("  ")
                + QLatin1String(command.help);
    return lines;
}

// Entries with an empty name have no word to type and are left out. Both texts below build on this
// list, so they show the same subcommands in the same order.
QStringList subcommandSynopses()
{
    QStringList synopses;
    for (const subcommand_t &command : subcommand_t::all())
        if (*command.name)
            synopses.append(command.synopsis());
    return synopses;
}

// "check, graph, explain ITEM VALUE or import ETS_EXPORT."
QString subcommandList()
{
    // takeLast() needs a list that is not empty, so at least one subcommand must have a name.
    QStringList synopses = subcommandSynopses();
    const QString last = synopses.takeLast();
    return synopses.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last + QLatin1Char('.');
}

QString subcommandSyntax()
{
    return QLatin1Char('[') + subcommandSynopses().join(QStringLiteral(" | ")) + QLatin1Char(']');
}

// The page's options as read; an empty text when they are sound, else the fault.
QString readHttpOptions(const QCommandLineParser &parser, options_t &options)
{
    const bool http = parser.isSet(QStringLiteral("http"));
    const QString needs = needsFault(parser, options, "http");
    if (!needs.isEmpty())
        return needs;
    if (!http)
        return QString();
    options.http = parser.value(QStringLiteral("http"));
    options.httpToken = parser.value(QStringLiteral("http-token"));
    options.httpAllowWrites = parser.isSet(QStringLiteral("http-allow-writes"));
    options.httpHosts = parser.values(QStringLiteral("http-host"));
    for (const QString &name : std::as_const(options.httpHosts)) {
        // A DNS name or an address as a Host gives it, without a port.
        static const QRegularExpression kName(
            QStringLiteral("^([a-z0-9]([a-z0-9-]*[a-z0-9])?)(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$|^\\[[0-9a-f:.]+\\]$"),
            QRegularExpression::CaseInsensitiveOption);
        if (name.size() > 253 || !kName.match(name).hasMatch())
            return QStringLiteral("--http-host takes a host name (lockhost.example, [fd00::1]), not '%1'").arg(name);
    }
    if (!web_access_t::parseAddress(options.http, options.httpAddress, options.httpPort))
        return QStringLiteral("--http takes ADDRESS:PORT (127.0.0.1:8080, [::1]:8080), not '%1'").arg(options.http);
    if (parser.isSet(QStringLiteral("http-token")) && options.httpToken.isEmpty())
        return QStringLiteral("--http-token needs a file name");
    if (options.httpToken.isEmpty() && !options.httpAddress.isLoopback())
        return QStringLiteral("--http %1 is not a loopback address: it needs --http-token FILE").arg(options.http);
    if (options.httpToken.isEmpty() && options.httpAllowWrites)
        return QStringLiteral("--http-allow-writes needs --http-token FILE");
    return QString();
}

// The audit's options as read; an empty text when they are sound, else the fault.
QString readAuditOptions(const QCommandLineParser &parser, options_t &options)
{
    const bool listing = options.command && options.command->word() == QLatin1String("audit");
    options.audit = parser.value(QStringLiteral("audit"));
    if (parser.isSet(QStringLiteral("audit")) && options.audit.isEmpty())
        return QStringLiteral("--audit needs a file name");
    if (listing && options.audit.isEmpty())
        return QStringLiteral("audit: needs --audit FILE");
    const QString needs = needsFault(parser, options, "audit");
    if (!needs.isEmpty())
        return needs;
    const QString days = parser.value(QStringLiteral("audit-days"));
    if (!readWhole(days, 1, 36500, options.auditDays))
        return QStringLiteral("--audit-days must be a whole number from 1 to 36500, not '%1'").arg(days);
    const QString size = parser.value(QStringLiteral("audit-max-mb"));
    if (!readWhole(size, 1, 1000000, options.auditMaxMb))
        return QStringLiteral("--audit-max-mb must be a whole number from 1 to 1000000, not '%1'").arg(size);
    options.auditItem = parser.value(QStringLiteral("item"));
    options.csv = parser.isSet(QStringLiteral("csv"));
    if (options.csv && options.json)
        return QStringLiteral("--csv and --json exclude each other");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const char *name : {"since", "until"}) {
        if (!parser.isSet(QLatin1String(name)))
            continue;
        const QString text = parser.value(QLatin1String(name));
        qint64 &ms = QLatin1String(name) == QLatin1String("since") ? options.auditSinceMs : options.auditUntilMs;
        if (!audit_command_t::readWhen(text, now, ms))
            return QStringLiteral("--%1 takes 1h, 30m, 2d, 45s or an ISO time such as 2027-01-03T21:30, not '%2'")
                .arg(QLatin1String(name), text);
    }
    options.expect = parser.value(QStringLiteral("expect"));
    if (parser.isSet(QStringLiteral("expect")) && options.expect.isEmpty())
        return QStringLiteral("--expect needs a file name");
    const QString needsExpect = needsFault(parser, options, "expect");
    if (!needsExpect.isEmpty())
        return needsExpect;
    const QString tolerance = parser.value(QStringLiteral("tolerance"));
    if (!readWhole(tolerance, 0, 60000, options.tolerance))
        return QStringLiteral("--tolerance must be a whole number of ms from 0 to 60000, not '%1'").arg(tolerance);
    options.auditCause = parser.value(QStringLiteral("cause"));
    database::change_cause_t::kind_t kind;
    if (parser.isSet(QStringLiteral("cause")) && !database::change_cause_t::kindFromName(options.auditCause, kind))
        return QStringLiteral("--cause takes bus-write, bus-response, read-answer, failsafe, engine, restore, "
                              "reapply, end, script, page, mqtt or none, not '%1'")
            .arg(options.auditCause);
    return QString();
}

QString versionText()
{
    // One arg() call with four texts replaces all the markers in one pass. With chained calls a
    // branch name containing %3 would itself be filled in.
    return QStringLiteral("lockhost %1 (branch %2, commit %3, built %4)\n")
        .arg(QStringLiteral(LOCKHOST_VERSION), QStringLiteral(LOCKHOST_BUILD_BRANCH),
             QStringLiteral(LOCKHOST_BUILD_COMMIT), QStringLiteral(LOCKHOST_BUILD_TIME));
}

// The refused option the fault names: one of the run's that every subcommand refuses (the usual slip, a run's
// command line reused) before one this subcommand refuses on its own, each in the table's order.
QString firstRefused(const QCommandLineParser &parser, const subcommand_t &command)
{
    QList<const option_t *> refused;
    for (const option_t &option : option_t::all())
        if (option.isRefusedBy(command) && parser.isSet(option.longName()))
            refused.append(&option);
    const auto refusers = [](const option_t *option) {
        return std::count_if(subcommand_t::all().cbegin(), subcommand_t::all().cend(),
                             [&](const subcommand_t &other) { return option->isRefusedBy(other); });
    };
    std::stable_sort(refused.begin(), refused.end(),
                     [&](const option_t *a, const option_t *b) { return refusers(a) > refusers(b); });
    return refused.isEmpty() ? QString() : refused.constFirst()->longName();
}

} // namespace

options_t::outcome_t options_t::parse(const QStringList &arguments, options_t &options, QString &message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one lock engine on an installation and drives it with script commands\n"
                       "(set ITEM VALUE, wait MS, bulk realtime|persistent|elements, enable, disable, maps,\n"
                       "explain ITEM VALUE, held [ITEM], quit), or inspects the installation's locks:")
        + subcommandLines());
    parser.addPositionalArgument(QStringLiteral("command"), subcommandList(), subcommandSyntax());
    QStringList longNames;
    for (const option_t &option : option_t::all()) {
        parser.addOption(option.commandLineOption());
        longNames.append(option.longName());
    }

    const auto fail = [&](QString fault) {
        if (fault.endsWith(QLatin1Char('.')))
            fault.chop(1);
        message = QStringLiteral("lockhost: %1; try 'lockhost --help'").arg(fault);
        return outcome_t::error;
    };

    QStringList normalised;
    QString fault;
    if (!normalise(arguments, longNames, normalised, fault))
        return fail(fault);
    if (!parser.parse(normalised))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        message = parser.helpText() + kLogLevels + exitCodeLines();
        return outcome_t::help;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        message = versionText();
        return outcome_t::version;
    }
    QStringList positional = parser.positionalArguments();
    options.command = &subcommand_t::scriptRun();
    if (!positional.isEmpty()) {
        const QString word = positional.takeFirst();
        options.command = subcommand_t::find(word);
        if (!options.command)
            return fail(QStringLiteral("unexpected argument '%1'").arg(word));
        const qsizetype wanted = options.command->argumentNames().size();
        if (positional.size() < wanted)
            return fail(word + QStringLiteral(": ") + QLatin1String(options.command->missing));
        if (positional.size() > wanted)
            return fail(QStringLiteral("%1: unexpected argument '%2'").arg(word, positional.at(wanted)));
        options.arguments = positional;
        const QString refused = firstRefused(parser, *options.command);
        if (!refused.isEmpty())
            return fail(QStringLiteral("%1: takes no --%2").arg(word, refused));
    }
    for (const option_t &option : option_t::all())
        if (*option.only && options.command->word() != QLatin1String(option.only) && parser.isSet(option.longName()))
            return fail(QStringLiteral("--%1 goes with %2 only").arg(option.longName(), QLatin1String(option.only)));
    const QString match = parser.value(QStringLiteral("match"));
    if (match != QLatin1String("name") && match != QLatin1String("id"))
        return fail(QStringLiteral("--match takes name or id, not '%1'").arg(match));
    options.matchById = match == QLatin1String("id");
    options.output = parser.value(QStringLiteral("output"));
    if (parser.isSet(QStringLiteral("output")) && options.output.isEmpty())
        return fail(QStringLiteral("-o needs a file name"));
    // The audit file alone tells its history.
    const bool needsInstallation = options.command->word() != QLatin1String("audit");
    if (needsInstallation
        && (!parser.isSet(QStringLiteral("installation")) || parser.value(QStringLiteral("installation")).isEmpty()))
        return fail(QStringLiteral("--installation FILE is required"));

    bool ok = false;
    const QString levelText = parser.value(QStringLiteral("log-level"));
    const uint level = levelText.toUInt(&ok, 10);
    if (!ok || level > 6)
        return fail(QStringLiteral("--log-level must be a whole number from 0 to 6, not '%1'").arg(levelText));

    options.installation = parser.value(QStringLiteral("installation"));
    options.script = parser.value(QStringLiteral("script"));
    options.json = parser.isSet(QStringLiteral("json"));
    options.logLevel = level;
    if (parser.isSet(QStringLiteral("script")) && options.script.isEmpty())
        return fail(QStringLiteral("--script needs a file name"));
    options.noConfig = parser.isSet(QStringLiteral("no-config"));
    options.config = parser.value(QStringLiteral("config"));
    if (parser.isSet(QStringLiteral("config")) && options.config.isEmpty())
        return fail(QStringLiteral("--config needs a file name"));
    if (options.noConfig && parser.isSet(QStringLiteral("config")))
        return fail(QStringLiteral("--config and --no-config exclude each other"));
    options.knx = parser.value(QStringLiteral("knx"));
    options.noRead = parser.isSet(QStringLiteral("no-read"));
    options.shadow = parser.isSet(QStringLiteral("shadow"));
    if (parser.isSet(QStringLiteral("knx")) && options.knx.isEmpty())
        return fail(QStringLiteral("--knx needs a URL"));
    if (parser.isSet(QStringLiteral("knx")) && !isKnxUrl(options.knx)) {
        // Most often a socket path given without its scheme.
        const QString hint = options.knx.startsWith(QLatin1Char('/'))
            ? QStringLiteral(" (did you mean 'local:%1'?)").arg(options.knx)
            : QString();
        return fail(QStringLiteral("--knx takes local:PATH or ip:HOST[:PORT], not '%1'%2").arg(options.knx, hint));
    }
    const QString needsKnx = needsFault(parser, options, "knx");
    if (!needsKnx.isEmpty())
        return fail(needsKnx);
    const QString rate = parser.value(QStringLiteral("knx-rate"));
    if (!readWhole(rate, 1, knx::send_queue_t::kMaxRate, options.knxRate))
        return fail(QStringLiteral("--knx-rate must be a whole number from 1 to %1, not '%2'")
                        .arg(knx::send_queue_t::kMaxRate)
                        .arg(rate));
    const QString reread = parser.value(QStringLiteral("knx-reread"));
    if (!readWhole(reread, 0, option_t::kLongestReread, options.knxReread))
        return fail(QStringLiteral("--knx-reread must be a whole number of seconds from 0 to %1, not '%2'")
                        .arg(option_t::kLongestReread)
                        .arg(reread));
    const QString mqttFault = readMqttOptions(parser, options);
    if (!mqttFault.isEmpty())
        return fail(mqttFault);
    const QString httpFault = readHttpOptions(parser, options);
    if (!httpFault.isEmpty())
        return fail(httpFault);
    const QString auditFault = readAuditOptions(parser, options);
    if (!auditFault.isEmpty())
        return fail(auditFault);
    return outcome_t::run;
}

} // namespace lockhost
