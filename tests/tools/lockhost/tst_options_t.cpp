#include "option_t.h"
#include "options_t.h"
#include "subcommand_t.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTest>

using lockhost::options_t;
using outcome_t = options_t::outcome_t;

Q_DECLARE_METATYPE(outcome_t)

// The command line in the process: what each subcommand takes and refuses, and the help text.
class tst_options_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void helpText();
    void tableWords();
    void refused_data();
    void refused();
    void accepted_data();
    void accepted();
    void busPace_data();
    void busPace();
    void broker_data();
    void broker();
    void page_data();
    void page();
    void audit_data();
    void audit();
};

namespace {

outcome_t parse(const QStringList &arguments, options_t &options, QString &message)
{
    return options_t::parse(QStringList{QStringLiteral("lockhost")} + arguments, options, message);
}

} // namespace

void tst_options_t::helpText()
{
    options_t options;
    QString message;
    QCOMPARE(parse({QStringLiteral("--help")}, options, message), outcome_t::help);
    // The parser names the program as the process was started.
    const QString expected =
        QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst()
        + QStringLiteral(
            " [options] [check | graph | explain ITEM VALUE | import ETS_EXPORT | replay TRACE | audit]\n"
            "Runs one lock engine on an installation and drives it with script commands\n"
            "(set ITEM VALUE, wait MS, bulk realtime|persistent|elements, enable, disable, maps,\n"
            "explain ITEM VALUE, held [ITEM], quit), or inspects the installation's locks:\n"
            "  check               report declarations the engine drops, and lock cycles (exit 1 if any)\n"
            "  graph               print the lock graph in Graphviz DOT\n"
            "  explain ITEM VALUE  show the requests that setting ITEM to VALUE would cause\n"
            "  import ETS_EXPORT   fill the items' knx fields from an ETS group-address export\n"
            "  replay TRACE        feed the telegrams a run heard to the engine on a simulated clock\n"
            "  audit               list the changes an --audit file holds, with their causes\n"
            "\n"
            "Options:\n"
            "  -h, --help                 Shows this help.\n"
            "  -v, --version              Shows the version, branch and commit of the build.\n"
            "  --installation <file>      The installation file (JSON) to load.\n"
            "  --script <file>            The script to run; without it, or with -, commands\n"
            "                             are read from standard input.\n"
            "  --json                     Prints requests, maps, findings and explanations\n"
            "                             as JSON lines.\n"
            "  --log-level <level>        Highest log level shown on standard error, 0 to 6\n"
            "                             (see below; default 3: warnings).\n"
            "  --no-config                Skips reading the configuration from the\n"
            "                             configuration service.\n"
            "  --config <file>            The configuration served when no configuration\n"
            "                             service listens at http://127.0.0.1:4321/\n"
            "                             (default: configuration.json beside the\n"
            "                             installation, else the bundled example).\n"
            "  --match <name|id>          import: match an item's name (default) or its id\n"
            "                             with the group name.\n"
            "  -o, --output <file>        import: write the new installation to this file,\n"
            "                             atomically (default: standard output).\n"
            "  --knx <url>                Runs on the bus through knxd at URL (local:/path\n"
            "                             or ip:host[:port]) until quit, SIGINT or SIGTERM,\n"
            "                             and then exits 0.\n"
            "  --no-read                  With --knx: does not ask the bus for the lockers'\n"
            "                             values.\n"
            "  --knx-rate <n>             With --knx: sends at most N telegrams a second, 1\n"
            "                             to 1000 (default 20: some 40 % of what a TP1 line\n"
            "                             carries).\n"
            "  --knx-reread <seconds>     With --knx: reads a locker that does not answer\n"
            "                             again every so many seconds, 0 to 86400 (default\n"
            "                             30; 0: once only).\n"
            "  --shadow                   With --knx: hears the bus and runs the engine but\n"
            "                             puts nothing on the bus (no reads, answers or\n"
            "                             writes); prints each request it would have sent.\n"
            "  --mqtt <url>               Publishes the items' and lockers' states on the\n"
            "                             MQTT broker at URL (mqtt://host[:port] or\n"
            "                             mqtts://host[:port]) and takes sets from it.\n"
            "  --mqtt-ca <file>           With mqtts://: the CA certificates (PEM) the\n"
            "                             broker's certificate is verified against (default:\n"
            "                             the system's CA folder).\n"
            "  --mqtt-credentials <file>  With --mqtt: a file only its owner may read, the\n"
            "                             user name on its first line and the password on its\n"
            "                             second.\n"
            "  --mqtt-prefix <topic>      With --mqtt: the topics' prefix (default:\n"
            "                             lockhost/ and the installation id).\n"
            "  --mqtt-discovery           With --mqtt: announces the lockers and held items\n"
            "                             to Home Assistant.\n"
            "  --http <address:port>      Serves the commissioning page at ADDRESS:PORT\n"
            "                             (127.0.0.1:8080, [::1]:0; port 0: one the system\n"
            "                             picks) and runs until quit, SIGINT or SIGTERM, and\n"
            "                             then exits 0.\n"
            "  --http-token <file>        With --http: the page's token, read from FILE\n"
            "                             (readable by its owner only, at least 32\n"
            "                             characters); needed off loopback and for writes.\n"
            "  --http-allow-writes        With --http and --http-token: the page may set a\n"
            "                             locker's value, as a script's set does.\n"
            "  --http-host <name>         With --http: a further name under which browsers\n"
            "                             reach the page (a request naming another host is\n"
            "                             refused); may be repeated.\n"
            "  --audit <file>             Keeps every change of an item's value with its\n"
            "                             cause in the SQLite file FILE; audit: the file to\n"
            "                             read.\n"
            "  --audit-days <n>           With --audit: deletes changes older than N days, 1\n"
            "                             to 36500 (default 30).\n"
            "  --audit-max-mb <n>         With --audit: deletes the oldest changes while the\n"
            "                             file holds more than N MB, 1 to 1000000 (default\n"
            "                             100).\n"
            "  --item <id>                audit: only the changes of item ID.\n"
            "  --since <when>             audit: only changes from WHEN on (1h, 30m, 2d, 45s\n"
            "                             back, or an ISO time).\n"
            "  --until <when>             audit: only changes up to WHEN (as --since).\n"
            "  --cause <kind>             audit: only changes of one cause: bus-write,\n"
            "                             bus-response, read-answer, failsafe, engine,\n"
            "                             restore, reapply, end, script, page, mqtt, none.\n"
            "  --csv                      audit: prints CSV with a header line.\n"
            "  --expect <file>            replay: compares the requests with the request\n"
            "                             lines of FILE (a run's --json output); exit 1 on a\n"
            "                             difference.\n"
            "  --tolerance <ms>           replay --expect: the request times may differ by\n"
            "                             up to MS, 0 to 60000 (default 0: exact, as from a\n"
            "                             replay).\n"
            "\n"
            "Arguments:\n"
            "  command                    check, graph, explain ITEM VALUE, import\n"
            "                             ETS_EXPORT, replay TRACE or audit.\n"
            "\n"
            "Log levels (--log-level, default 3), each showing the ones before it:\n"
            "  0 system, 1 exception, 2 error, 3 warning,\n"
            "  4 info: the start-up report, the configuration step, each request the engine handles,\n"
            "  5 debug, 6 trace: everything, with the device probes and the resource listing.\n"
            "\n"
            "Exit codes:\n"
            "  0         success\n"
            "  1         check found something\n"
            "  2         bad command line, missing or invalid input file, or no configuration\n"
            "  3         the run ended, but script lines were rejected\n"
            "  4         results not written: standard output full or closed (--help into a closed pipe: 0)\n"
            "  5         internal failure, such as memory exhausted\n"
            "  6         --http: the address and port are already in use\n"
            "  129, 130, 143  ended by SIGHUP, SIGINT or SIGTERM, after cleaning up (0 with --knx or --http)\n");
    QCOMPARE(message, expected);
}

// A misspelt word in the options' table would refuse, own or need nothing, silently.
void tst_options_t::tableWords()
{
    const auto split = [](const char *text) {
        return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    for (const lockhost::option_t &option : lockhost::option_t::all()) {
        const QString name = option.longName();
        for (const QString &word : option.refusedBy + split(option.only))
            QVERIFY2(lockhost::subcommand_t::find(word), qPrintable(name + QStringLiteral(": no subcommand ") + word));
        if (*option.needs)
            QVERIFY2(lockhost::option_t::find(QLatin1String(option.needs)),
                     qPrintable(name + QStringLiteral(": needs no option ") + QLatin1String(option.needs)));
        QCOMPARE(lockhost::option_t::find(name), &option);
    }
}

void tst_options_t::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fault");

    const QStringList installation{QStringLiteral("--installation"), QStringLiteral("i.json")};
    const QStringList explain{QStringLiteral("explain"), QStringLiteral("alarm"), QStringLiteral("1")};
    const QStringList import{QStringLiteral("import"), QStringLiteral("export.csv")};
    const QList<std::pair<const char *, QStringList>> commands{
        {"check", {QStringLiteral("check")}},
        {"graph", {QStringLiteral("graph")}},
        {"explain", explain},
        {"import", import},
        {"replay", {QStringLiteral("replay"), QStringLiteral("t.json")}}};
    // Each inspection and the import run no script and no configuration step.
    const QList<std::pair<const char *, QStringList>> runOnly{
        {"script", {QStringLiteral("--script"), QStringLiteral("s")}},
        {"config", {QStringLiteral("--config"), QStringLiteral("c.json")}},
        {"knx", {QStringLiteral("--knx"), QStringLiteral("local:/run/knx")}},
        {"no-read", {QStringLiteral("--no-read")}},
        {"knx-rate", {QStringLiteral("--knx-rate"), QStringLiteral("5")}},
        {"knx-reread", {QStringLiteral("--knx-reread"), QStringLiteral("10")}},
        {"shadow", {QStringLiteral("--shadow")}},
        {"mqtt", {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1")}},
        {"mqtt-ca", {QStringLiteral("--mqtt-ca"), QStringLiteral("ca.pem")}},
        {"mqtt-credentials", {QStringLiteral("--mqtt-credentials"), QStringLiteral("c")}},
        {"mqtt-prefix", {QStringLiteral("--mqtt-prefix"), QStringLiteral("p")}},
        {"mqtt-discovery", {QStringLiteral("--mqtt-discovery")}},
        {"http", {QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}},
        {"http-token", {QStringLiteral("--http-token"), QStringLiteral("t")}},
        {"http-allow-writes", {QStringLiteral("--http-allow-writes")}}};
    for (const auto &[command, words] : commands)
        for (const auto &[option, given] : runOnly)
            // check takes the prefix that the run uses.
            if (qstrcmp(command, "check") != 0 || qstrcmp(option, "mqtt-prefix") != 0)
                QTest::addRow("%s refuses --%s", command, option)
                    << words + installation + given << QStringLiteral("%1: takes no --%2").arg(command, option);

    QTest::newRow("graph refuses --json") << QStringList{QStringLiteral("graph"), QStringLiteral("--json")}
            + installation << QStringLiteral("graph: takes no --json");
    QTest::newRow("the first refused option is named")
        << QStringList{QStringLiteral("graph"), QStringLiteral("--json"), QStringLiteral("--no-read")} + installation
        << QStringLiteral("graph: takes no --no-read");
    QTest::newRow("a refused option before an import-only one")
        << QStringList{QStringLiteral("check"), QStringLiteral("--match"), QStringLiteral("id"),
                       QStringLiteral("--script"), QStringLiteral("s")}
            + installation
        << QStringLiteral("check: takes no --script");

    const QList<std::pair<const char *, QStringList>> importOnly{
        {"match", {QStringLiteral("--match"), QStringLiteral("id")}},
        {"output", {QStringLiteral("-o"), QStringLiteral("out.json")}}};
    const QList<std::pair<const char *, QStringList>> others{{"the run", {}},
                                                             {"check", {QStringLiteral("check")}},
                                                             {"graph", {QStringLiteral("graph")}},
                                                             {"explain", explain}};
    for (const auto &[command, words] : others)
        for (const auto &[option, given] : importOnly)
            QTest::addRow("%s refuses --%s", command, option)
                << words + installation + given << QStringLiteral("--%1 goes with import only").arg(option);

    QTest::newRow("an unknown word") << QStringList{QStringLiteral("chek")} + installation
                                     << QStringLiteral("unexpected argument 'chek'");
    QTest::newRow("an empty word is no subcommand")
        << QStringList{QString()} + installation << QStringLiteral("unexpected argument ''");
    QTest::newRow("a word is taken as it is written")
        << QStringList{QStringLiteral("Check")} + installation << QStringLiteral("unexpected argument 'Check'");
    QTest::newRow("explain without arguments") << QStringList{QStringLiteral("explain")} + installation
                                               << QStringLiteral("explain: expected an item and a value");
    QTest::newRow("explain without a value") << QStringList{QStringLiteral("explain"), QStringLiteral("alarm")}
            + installation << QStringLiteral("explain: expected an item and a value");
    QTest::newRow("explain with a third argument") << explain + QStringList{QStringLiteral("x")} + installation
                                                   << QStringLiteral("explain: unexpected argument 'x'");
    QTest::newRow("import without an export") << QStringList{QStringLiteral("import")} + installation
                                              << QStringLiteral("import: expected an ETS export file");
    QTest::newRow("import with two exports") << import + QStringList{QStringLiteral("b.csv")} + installation
                                             << QStringLiteral("import: unexpected argument 'b.csv'");
    QTest::newRow("check with an argument") << QStringList{QStringLiteral("check"), QStringLiteral("alarm")}
            + installation << QStringLiteral("check: unexpected argument 'alarm'");
    QTest::newRow("graph with an argument") << QStringList{QStringLiteral("graph"), QStringLiteral("-1")} + installation
                                            << QStringLiteral("graph: unexpected argument '-1'");
    QTest::newRow("the arguments before the refused options")
        << QStringList{QStringLiteral("check"), QStringLiteral("alarm"), QStringLiteral("--script"),
                       QStringLiteral("s")}
            + installation
        << QStringLiteral("check: unexpected argument 'alarm'");
    QTest::newRow("a subcommand still needs the installation")
        << QStringList{QStringLiteral("graph")} << QStringLiteral("--installation FILE is required");

    // An option's missing value is never taken from the "--" that ends the options.
    QTest::newRow("--installation given last") << QStringList{QStringLiteral("check"), QStringLiteral("--installation")}
                                               << QStringLiteral("--installation: missing value");
    QTest::newRow("--installation before --")
        << QStringList{QStringLiteral("explain"), QStringLiteral("--installation"), QStringLiteral("--"),
                       QStringLiteral("a"), QStringLiteral("-1")}
        << QStringLiteral("--installation: missing value");
    QTest::newRow("--installation before another option")
        << QStringList{QStringLiteral("--installation"), QStringLiteral("--json")}
        << QStringLiteral("--installation: missing value");
    QTest::newRow("--knx given last") << installation + QStringList{QStringLiteral("--knx")}
                                      << QStringLiteral("--knx: missing value");
    QTest::newRow("--script given last") << installation + QStringList{QStringLiteral("--script")}
                                         << QStringLiteral("--script: missing value");
    QTest::newRow("-o given last") << import + installation + QStringList{QStringLiteral("-o")}
                                   << QStringLiteral("-o: missing value");

    const QString knxForms = QStringLiteral("--knx takes local:PATH or ip:HOST[:PORT], not '%1'");
    const QList<std::pair<const char *, QString>> badUrls{
        {"an unknown scheme", QStringLiteral("bogus:/x")},
        {"local: without a path", QStringLiteral("local:")},
        {"ip: without a host", QStringLiteral("ip:")},
        {"port 0", QStringLiteral("ip:knx.local:0")},
        {"a port beyond 65535", QStringLiteral("ip:knx.local:65536")},
        {"a port that is no number", QStringLiteral("ip:knx.local:x")},
        {"a host with a slash", QStringLiteral("ip:knx/local")}};
    for (const auto &[what, url] : badUrls)
        QTest::addRow("--knx with %s", what)
            << installation + QStringList{QStringLiteral("--knx"), url} << knxForms.arg(url);
    const QStringList bus = installation + QStringList{QStringLiteral("--knx"), QStringLiteral("local:/run/knx")};
    const QString rateRange = QStringLiteral("--knx-rate must be a whole number from 1 to 1000, not '%1'");
    const QString rereadRange =
        QStringLiteral("--knx-reread must be a whole number of seconds from 0 to 86400, not '%1'");
    const QList<std::pair<const char *, QStringList>> pace{
        {"rate", {QStringLiteral("--knx-rate"), QStringLiteral("5")}},
        {"reread", {QStringLiteral("--knx-reread"), QStringLiteral("5")}}};
    for (const auto &[option, given] : pace) {
        QTest::addRow("--knx-%s without --knx", option)
            << installation + given << QStringLiteral("--knx-%1 needs --knx").arg(QLatin1String(option));
        QTest::addRow("--knx-%s given last", option)
            << bus + given.mid(0, 1) << QStringLiteral("--knx-%1: missing value").arg(QLatin1String(option));
    }
    for (const char *rate : {"0", "1001", "2.5", "-5", "fast", ""})
        QTest::addRow("--knx-rate '%s'", rate) << bus + QStringList{QStringLiteral("--knx-rate"), QLatin1String(rate)}
                                               << rateRange.arg(QLatin1String(rate));
    for (const char *seconds : {"86401", "-1", "30s", ""})
        QTest::addRow("--knx-reread '%s'", seconds)
            << bus + QStringList{QStringLiteral("--knx-reread"), QLatin1String(seconds)}
            << rereadRange.arg(QLatin1String(seconds));
    QTest::newRow("--knx with a socket path but no scheme")
        << installation + QStringList{QStringLiteral("--knx"), QStringLiteral("/run/knx.sock")}
        << knxForms.arg(QStringLiteral("/run/knx.sock")) + QStringLiteral(" (did you mean 'local:/run/knx.sock'?)");

    const QStringList prefix{QStringLiteral("--mqtt-prefix"), QStringLiteral("site/a")};
    const QString mqttForms = QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'");
    for (const char *url :
         {"tcp://broker", "mqtt://", "mqtt://broker/topic", "mqtt://broker?x=1", "broker:1883", "mqtt://broker:99999"})
        QTest::addRow("--mqtt %s", url) << installation + prefix
                + QStringList{QStringLiteral("--mqtt"), QLatin1String(url)}
                                        << mqttForms.arg(QLatin1String(url));
    QTest::newRow("--mqtt with user and password in the URL")
        << installation + prefix + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://u:secret@broker")}
        << QStringLiteral("--mqtt takes no user or password in the URL; give them with --mqtt-credentials FILE");
    const QStringList broker = installation + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker")};
    for (const char *option : {"mqtt-ca", "mqtt-credentials", "mqtt-prefix"})
        QTest::addRow("--%s without --mqtt", option)
            << installation + QStringList{QStringLiteral("--") + QLatin1String(option), QStringLiteral("x")}
            << QStringLiteral("--%1 needs --mqtt").arg(QLatin1String(option));
    QTest::newRow("--mqtt-discovery without --mqtt") << installation + QStringList{QStringLiteral("--mqtt-discovery")}
                                                     << QStringLiteral("--mqtt-discovery needs --mqtt");
    QTest::newRow("--mqtt-ca over plain mqtt")
        << broker + prefix + QStringList{QStringLiteral("--mqtt-ca"), QStringLiteral("ca.pem")}
        << QStringLiteral("--mqtt-ca needs an mqtts:// URL");
    const QString prefixRule = QStringLiteral("--mqtt-prefix must be a topic without + or #, a leading $, empty "
                                              "levels or a trailing /, not '%1'");
    for (const char *bad : {"", "site/+", "site/#", "$SYS/x", "site/", "site//a", "/site"})
        QTest::addRow("--mqtt-prefix '%s'", bad)
            << broker + QStringList{QStringLiteral("--mqtt-prefix"), QLatin1String(bad)}
            << prefixRule.arg(QLatin1String(bad));
    QTest::newRow("no prefix and no installation id")
        << broker + QStringList{QStringLiteral("--no-config")}
        << QStringLiteral("--mqtt needs --mqtt-prefix with --no-config: no installation id to name the topics");
}

void tst_options_t::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fault);

    options_t options;
    QString message;
    QCOMPARE(parse(arguments, options, message), outcome_t::error);
    QCOMPARE(message, QStringLiteral("lockhost: %1; try 'lockhost --help'").arg(fault));
}

void tst_options_t::accepted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("positional");
    QTest::addColumn<bool>("json");

    const QStringList installation{QStringLiteral("--installation"), QStringLiteral("i.json")};
    QTest::newRow("the run takes a script, a configuration and the bus")
        << installation + QStringList{QStringLiteral("--script"),  QStringLiteral("s"),     QStringLiteral("--config"),
                                      QStringLiteral("c.json"),    QStringLiteral("--knx"), QStringLiteral("local:/k"),
                                      QStringLiteral("--no-read"), QStringLiteral("--json")}
        << QString() << QStringList() << true;
    QTest::newRow("check takes --json and --no-config")
        << QStringList{QStringLiteral("check"), QStringLiteral("--json"), QStringLiteral("--no-config")} + installation
        << QStringLiteral("check") << QStringList() << true;
    QTest::newRow("explain takes --json and a negative value")
        << QStringList{QStringLiteral("explain"), QStringLiteral("--json"), QStringLiteral("a"), QStringLiteral("-1")}
            + installation
        << QStringLiteral("explain") << QStringList{QStringLiteral("a"), QStringLiteral("-1")} << true;
    QTest::newRow("import takes --match, -o and --json")
        << QStringList{QStringLiteral("import"), QStringLiteral("e.csv"), QStringLiteral("--match"),
                       QStringLiteral("id"),     QStringLiteral("-o"),    QStringLiteral("o.json"),
                       QStringLiteral("--json")}
            + installation
        << QStringLiteral("import") << QStringList{QStringLiteral("e.csv")} << true;
    QTest::newRow("check takes --mqtt-prefix alone")
        << QStringList{QStringLiteral("check"), QStringLiteral("--mqtt-prefix"), QStringLiteral("site/a")}
            + installation
        << QStringLiteral("check") << QStringList() << false;
    QTest::newRow("replay takes --expect, --tolerance and --json")
        << QStringList{QStringLiteral("replay"), QStringLiteral("t.json"),      QStringLiteral("--expect"),
                       QStringLiteral("e.json"), QStringLiteral("--tolerance"), QStringLiteral("20"),
                       QStringLiteral("--json")}
            + installation
        << QStringLiteral("replay") << QStringList{QStringLiteral("t.json")} << true;
    QTest::newRow("the bus in shadow mode")
        << installation + QStringList{QStringLiteral("--knx"), QStringLiteral("local:/k"), QStringLiteral("--shadow")}
        << QString() << QStringList() << false;
    QTest::newRow("graph") << QStringList{QStringLiteral("graph")} + installation << QStringLiteral("graph")
                           << QStringList() << false;
    QTest::newRow("the bus at an IP interface")
        << installation + QStringList{QStringLiteral("--knx"), QStringLiteral("ip:192.168.1.10")} << QString()
        << QStringList() << false;
    QTest::newRow("the bus at an IP interface with its port")
        << installation + QStringList{QStringLiteral("--knx"), QStringLiteral("ip:knx-gw.local:3671")} << QString()
        << QStringList() << false;
    QTest::newRow("an option's value given with =")
        << QStringList{QStringLiteral("--installation=i.json"), QStringLiteral("--knx=local:/run/knx")} << QString()
        << QStringList() << false;
}

void tst_options_t::accepted()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    QFETCH(QStringList, positional);
    QFETCH(bool, json);

    options_t options;
    QString message;
    QCOMPARE(parse(arguments, options, message), outcome_t::run);
    QVERIFY(message.isEmpty());
    QVERIFY(options.command);
    QCOMPARE(options.command->word(), command);
    QCOMPARE(options.arguments, positional);
    QCOMPARE(options.json, json);
    QCOMPARE(options.installation, QStringLiteral("i.json"));
}

void tst_options_t::busPace_data()
{
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("reread");

    QTest::newRow("the defaults: 20 telegrams a second, a read every 30 s") << QStringList() << 20 << 30;
    QTest::newRow("both given") << QStringList{QStringLiteral("--knx-rate"), QStringLiteral("50"),
                                               QStringLiteral("--knx-reread"), QStringLiteral("120")}
                                << 50 << 120;
    QTest::newRow("the slowest rate; no reread")
        << QStringList{QStringLiteral("--knx-rate=1"), QStringLiteral("--knx-reread=0")} << 1 << 0;
    QTest::newRow("the highest rate; the longest reread")
        << QStringList{QStringLiteral("--knx-rate"), QStringLiteral("1000"), QStringLiteral("--knx-reread"),
                       QStringLiteral("86400")}
        << 1000 << 86400;
}

void tst_options_t::busPace()
{
    QFETCH(QStringList, given);
    QFETCH(int, rate);
    QFETCH(int, reread);

    options_t options;
    QString message;
    QCOMPARE(parse(QStringList{QStringLiteral("--installation"), QStringLiteral("i.json"), QStringLiteral("--knx"),
                               QStringLiteral("local:/run/knx")}
                       + given,
                   options, message),
             outcome_t::run);
    QCOMPARE(options.knxRate, rate);
    QCOMPARE(options.knxReread, reread);
}

void tst_options_t::broker_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");

    QTest::newRow("plain MQTT on its port")
        << QStringLiteral("mqtt://broker.local") << QStringLiteral("broker.local") << 1883 << false;
    QTest::newRow("MQTT over TLS on its port")
        << QStringLiteral("mqtts://broker.local") << QStringLiteral("broker.local") << 8883 << true;
    QTest::newRow("a port and a trailing slash")
        << QStringLiteral("mqtt://10.0.0.5:11883/") << QStringLiteral("10.0.0.5") << 11883 << false;
    QTest::newRow("an IPv6 address") << QStringLiteral("mqtts://[::1]:8884") << QStringLiteral("::1") << 8884 << true;
}

void tst_options_t::broker()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);

    options_t options;
    QString message;
    QCOMPARE(parse({QStringLiteral("--installation"), QStringLiteral("i.json"), QStringLiteral("--mqtt"), url,
                    QStringLiteral("--mqtt-prefix"), QStringLiteral("site/a"), QStringLiteral("--mqtt-discovery")},
                   options, message),
             outcome_t::run);
    QCOMPARE(options.mqtt, url);
    QCOMPARE(options.mqttHost, host);
    QCOMPARE(options.mqttPort, port);
    QCOMPARE(options.mqttTls, tls);
    QCOMPARE(options.mqttPrefix, QStringLiteral("site/a"));
    QVERIFY(options.mqttDiscovery);
}

void tst_options_t::page_data()
{
    QTest::addColumn<QStringList>("given");
    // Empty: accepted.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    const QString forms = QStringLiteral("--http takes ADDRESS:PORT (127.0.0.1:8080, [::1]:8080), not '%1'");
    const QStringList token{QStringLiteral("--http-token"), QStringLiteral("token")};
    const auto http = [](const char *address) { return QStringList{QStringLiteral("--http"), QLatin1String(address)}; };
    QTest::newRow("loopback, a port the system picks")
        << http("127.0.0.1:0") << QString() << QStringLiteral("127.0.0.1") << 0;
    QTest::newRow("IPv6 loopback in brackets") << http("[::1]:8080") << QString() << QStringLiteral("::1") << 8080;
    QTest::newRow("localhost is IPv4 loopback")
        << http("localhost:80") << QString() << QStringLiteral("127.0.0.1") << 80;
    QTest::newRow("any address with a token")
        << http("0.0.0.0:8080") + token << QString() << QStringLiteral("0.0.0.0") << 8080;
    QTest::newRow("writes with a token") << http("127.0.0.1:8080") + token
            + QStringList{QStringLiteral("--http-allow-writes")}
                                         << QString() << QStringLiteral("127.0.0.1") << 8080;
    QTest::newRow("no port") << http("127.0.0.1") << forms.arg(QStringLiteral("127.0.0.1")) << QString() << 0;
    QTest::newRow("a port past 65535") << http("127.0.0.1:65536") << forms.arg(QStringLiteral("127.0.0.1:65536"))
                                       << QString() << 0;
    QTest::newRow("IPv6 without brackets")
        << http("::1:8080") << forms.arg(QStringLiteral("::1:8080")) << QString() << 0;
    QTest::newRow("a host name") << http("lockhost.local:80") << forms.arg(QStringLiteral("lockhost.local:80"))
                                 << QString() << 0;
    QTest::newRow("another address without a token")
        << http("192.168.1.5:8080")
        << QStringLiteral("--http 192.168.1.5:8080 is not a loopback address: it needs --http-token FILE") << QString()
        << 0;
    QTest::newRow("writes without a token")
        << http("127.0.0.1:8080") + QStringList{QStringLiteral("--http-allow-writes")}
        << QStringLiteral("--http-allow-writes needs --http-token FILE") << QString() << 0;
    QTest::newRow("a token without the page") << token << QStringLiteral("--http-token needs --http") << QString() << 0;
    const auto host = [](const char *name) { return QStringList{QStringLiteral("--http-host"), QLatin1String(name)}; };
    const QString names = QStringLiteral("--http-host takes a host name (lockhost.example, [fd00::1]), not '%1'");
    QTest::newRow("host names, repeated") << http("0.0.0.0:8080") + token + host("lockhost.example") + host("[fd00::1]")
                                          << QString() << QStringLiteral("0.0.0.0") << 8080;
    QTest::newRow("a host name with a port") << http("0.0.0.0:8080") + token + host("lockhost.example:8080")
                                             << names.arg(QStringLiteral("lockhost.example:8080")) << QString() << 0;
    QTest::newRow("a host name with a blank")
        << http("0.0.0.0:8080") + token + host("a b") << names.arg(QStringLiteral("a b")) << QString() << 0;
    QTest::newRow("an empty host name") << http("0.0.0.0:8080") + token + host("") << names.arg(QString()) << QString()
                                        << 0;
    QTest::newRow("a host name without the page")
        << host("lockhost.example") << QStringLiteral("--http-host needs --http") << QString() << 0;
}

void tst_options_t::page()
{
    QFETCH(QStringList, given);
    QFETCH(QString, fault);
    QFETCH(QString, address);
    QFETCH(int, port);

    options_t options;
    QString message;
    const outcome_t outcome =
        parse(QStringList{QStringLiteral("--installation"), QStringLiteral("i.json")} + given, options, message);
    if (!fault.isEmpty()) {
        QCOMPARE(outcome, outcome_t::error);
        QCOMPARE(message, QStringLiteral("lockhost: %1; try 'lockhost --help'").arg(fault));
        return;
    }
    QCOMPARE(outcome, outcome_t::run);
    QCOMPARE(options.httpAddress, QHostAddress(address));
    QCOMPARE(int(options.httpPort), port);
}

void tst_options_t::audit_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Empty: accepted.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("megabytes");

    const QStringList installation{QStringLiteral("--installation"), QStringLiteral("i.json")};
    const QStringList file{QStringLiteral("--audit"), QStringLiteral("a.db")};
    const QStringList listing = QStringList{QStringLiteral("audit")} + file;
    QTest::newRow("a run keeps its changes, within the default bounds")
        << installation + file << QString() << 30 << 100;
    QTest::newRow("a run with its bounds") << installation + file
            + QStringList{QStringLiteral("--audit-days"), QStringLiteral("7"), QStringLiteral("--audit-max-mb"),
                          QStringLiteral("5")}
                                           << QString() << 7 << 5;
    QTest::newRow("audit needs no installation") << listing << QString() << 30 << 100;
    QTest::newRow("audit with every filter") << listing
            + QStringList{QStringLiteral("--item"),  QStringLiteral("blind"),   QStringLiteral("--since"),
                          QStringLiteral("1h"),      QStringLiteral("--until"), QStringLiteral("2027-01-03T21:30"),
                          QStringLiteral("--cause"), QStringLiteral("engine"),  QStringLiteral("--csv")}
                                             << QString() << 30 << 100;
    QTest::newRow("audit without its file")
        << QStringList{QStringLiteral("audit")} << QStringLiteral("audit: needs --audit FILE") << 0 << 0;
    QTest::newRow("--audit without a name") << installation + QStringList{QStringLiteral("--audit"), QString()}
                                            << QStringLiteral("--audit needs a file name") << 0 << 0;
    QTest::newRow("audit takes no installation")
        << listing + installation << QStringLiteral("audit: takes no --installation") << 0 << 0;
    QTest::newRow("audit keeps no bounds") << listing + QStringList{QStringLiteral("--audit-days"), QStringLiteral("1")}
                                           << QStringLiteral("audit: takes no --audit-days") << 0 << 0;
    QTest::newRow("check keeps no audit") << QStringList{QStringLiteral("check")} + installation + file
                                          << QStringLiteral("check: takes no --audit") << 0 << 0;
    QTest::newRow("--audit-days without --audit")
        << installation + QStringList{QStringLiteral("--audit-days"), QStringLiteral("3")}
        << QStringLiteral("--audit-days needs --audit") << 0 << 0;
    for (const char *days : {"0", "36501", "1.5", "x"})
        QTest::addRow("--audit-days %s", days)
            << installation + file + QStringList{QStringLiteral("--audit-days"), QLatin1String(days)}
            << QStringLiteral("--audit-days must be a whole number from 1 to 36500, not '%1'").arg(QLatin1String(days))
            << 0 << 0;
    for (const char *size : {"0", "1000001", "-3"})
        QTest::addRow("--audit-max-mb %s", size)
            << installation + file + QStringList{QStringLiteral("--audit-max-mb"), QLatin1String(size)}
            << QStringLiteral("--audit-max-mb must be a whole number from 1 to 1000000, not '%1'")
                   .arg(QLatin1String(size))
            << 0 << 0;
    for (const char *own : {"item", "cause", "since", "until"})
        QTest::addRow("the run refuses --%s", own)
            << installation + QStringList{QStringLiteral("--") + QLatin1String(own), QStringLiteral("x")}
            << QStringLiteral("--%1 goes with audit only").arg(QLatin1String(own)) << 0 << 0;
    QTest::newRow("--since in no form") << listing + QStringList{QStringLiteral("--since"), QStringLiteral("1w")}
                                        << QStringLiteral("--since takes 1h, 30m, 2d, 45s or an ISO time such as "
                                                          "2027-01-03T21:30, not '1w'")
                                        << 0 << 0;
    QTest::newRow("--cause of no kind") << listing + QStringList{QStringLiteral("--cause"), QStringLiteral("bus")}
                                        << QStringLiteral("--cause takes bus-write, bus-response, read-answer, "
                                                          "failsafe, engine, restore, reapply, end, script, page, "
                                                          "mqtt or none, not 'bus'")
                                        << 0 << 0;
    QTest::newRow("--shadow without --knx")
        << installation + QStringList{QStringLiteral("--shadow")} << QStringLiteral("--shadow needs --knx") << 0 << 0;
    const QStringList replay{QStringLiteral("replay"), QStringLiteral("trace.json")};
    QTest::newRow("replay without its trace")
        << installation + QStringList{QStringLiteral("replay")}
        << QStringLiteral("replay: expected a trace: the --json lines of a run on the bus") << 0 << 0;
    QTest::newRow("--expect goes with replay only")
        << installation + QStringList{QStringLiteral("--expect"), QStringLiteral("e.json")}
        << QStringLiteral("--expect goes with replay only") << 0 << 0;
    QTest::newRow("--tolerance without --expect")
        << installation + replay + QStringList{QStringLiteral("--tolerance"), QStringLiteral("5")}
        << QStringLiteral("--tolerance needs --expect") << 0 << 0;
    QTest::newRow("--tolerance beyond a minute")
        << installation + replay
            + QStringList{QStringLiteral("--expect"), QStringLiteral("e"), QStringLiteral("--tolerance"),
                          QStringLiteral("60001")}
        << QStringLiteral("--tolerance must be a whole number of ms from 0 to 60000, not '60001'") << 0 << 0;
    QTest::newRow("replay keeps no audit")
        << installation + replay + file << QStringLiteral("replay: takes no --audit") << 0 << 0;
    QTest::newRow("--csv and --json") << listing + QStringList{QStringLiteral("--csv"), QStringLiteral("--json")}
                                      << QStringLiteral("--csv and --json exclude each other") << 0 << 0;
}

void tst_options_t::audit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fault);
    QFETCH(int, days);
    QFETCH(int, megabytes);

    options_t options;
    QString message;
    const outcome_t outcome = parse(arguments, options, message);
    if (!fault.isEmpty()) {
        QCOMPARE(outcome, outcome_t::error);
        QCOMPARE(message, QStringLiteral("lockhost: %1; try 'lockhost --help'").arg(fault));
        return;
    }
    QCOMPARE(outcome, outcome_t::run);
    QCOMPARE(options.audit, QStringLiteral("a.db"));
    QCOMPARE(options.auditDays, days);
    QCOMPARE(options.auditMaxMb, megabytes);
}

QTEST_GUILESS_MAIN(tst_options_t)
#include "tst_options_t.moc"
