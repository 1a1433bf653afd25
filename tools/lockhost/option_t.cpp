#include "option_t.h"

#include "subcommand_t.h"

#include <bridge_t.h>
#include <send_queue_t.h>

namespace lockhost {

namespace {

QStringList words(const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

// The words of every subcommand but the script run.
QStringList subcommandWords()
{
    QStringList result;
    for (const subcommand_t &command : subcommand_t::all())
        if (*command.name)
            result.append(command.word());
    return result;
}

} // namespace

const QList<option_t> &option_t::all()
{
    // The subcommands run no script and no configuration step (--no-config is what they do anyway), so each
    // refuses the run's options, a new one too.
    static const QStringList kNotRun = subcommandWords();
    // check takes the prefix a run would use, to tell inputs that name it.
    static const QStringList kNotRunButCheck = [] {
        QStringList words = kNotRun;
        words.removeAll(QStringLiteral("check"));
        return words;
    }();
    // audit reads its file with --audit, the run writes it.
    static const QStringList kNotRunButAudit = [] {
        QStringList words = kNotRun;
        words.removeAll(QStringLiteral("audit"));
        return words;
    }();
    const QStringList none;
    const QStringList graph{QStringLiteral("graph")};
    const QStringList audit{QStringLiteral("audit")};
    static const QList<option_t> table{
        {"h help", "", QString(), QStringLiteral("Shows this help."), none, "", ""},
        {"v version", "", QString(), QStringLiteral("Shows the version, branch and commit of the build."), none, "",
         ""},
        {"installation", "file", QString(), QStringLiteral("The installation file (JSON) to load."), audit, "", ""},
        {"script", "file", QString(),
         QStringLiteral("The script to run; without it, or with -, commands are read from standard input."), kNotRun,
         "", ""},
        {"json", "", QString(), QStringLiteral("Prints requests, maps, findings and explanations as JSON lines."),
         graph, "", ""},
        {"log-level", "level", QStringLiteral("3"),
         QStringLiteral("Highest log level shown on standard error, 0 to 6 (see below; default 3: warnings)."), none,
         "", ""},
        {"no-config", "", QString(), QStringLiteral("Skips reading the configuration from the configuration service."),
         none, "", ""},
        {"config", "file", QString(),
         QStringLiteral("The configuration served when no configuration service listens at http://127.0.0.1:4321/\n"
                        "(default: configuration.json beside the installation, else the bundled example)."),
         kNotRun, "", ""},
        {"match", "name|id", QStringLiteral("name"),
         QStringLiteral("import: match an item's name (default) or its id with the group name."), none, "import", ""},
        {"o output", "file", QString(),
         QStringLiteral("import: write the new installation to this file, atomically (default: standard output)."),
         none, "import", ""},
        {"knx", "url", QString(),
         QStringLiteral("Runs on the bus through knxd at URL (local:/path or ip:host[:port]) until quit, SIGINT or "
                        "SIGTERM, and then exits 0."),
         kNotRun, "", ""},
        {"no-read", "", QString(), QStringLiteral("With --knx: does not ask the bus for the lockers' values."), kNotRun,
         "", "knx"},
        {"knx-rate", "n", QString::number(knx::send_queue_t::kDefaultRate),
         QStringLiteral("With --knx: sends at most N telegrams a second, 1 to %1 (default %2: some 40 % of what "
                        "a TP1 line carries).")
             .arg(knx::send_queue_t::kMaxRate)
             .arg(knx::send_queue_t::kDefaultRate),
         kNotRun, "", "knx"},
        {"knx-reread", "seconds", QString::number(knx::bridge_t::kRereadInterval),
         QStringLiteral("With --knx: reads a locker that does not answer again every so many seconds, 0 to %1 "
                        "(default %2; 0: once only).")
             .arg(kLongestReread)
             .arg(knx::bridge_t::kRereadInterval),
         kNotRun, "", "knx"},
        {"shadow", "", QString(),
         QStringLiteral("With --knx: hears the bus and runs the engine but puts nothing on the bus (no reads, "
                        "answers or writes); prints each request it would have sent."),
         kNotRun, "", "knx"},
        {"mqtt", "url", QString(),
         QStringLiteral("Publishes the items' and lockers' states on the MQTT broker at URL "
                        "(mqtt://host[:port] or mqtts://host[:port]) and takes sets from it."),
         kNotRun, "", ""},
        {"mqtt-ca", "file", QString(),
         QStringLiteral("With mqtts://: the CA certificates (PEM) the broker's certificate is "
                        "verified against (default: the system's CA folder)."),
         kNotRun, "", "mqtt"},
        {"mqtt-credentials", "file", QString(),
         QStringLiteral("With --mqtt: a file only its owner may read, the user name on its first "
                        "line and the password on its second."),
         kNotRun, "", "mqtt"},
        {"mqtt-prefix", "topic", QString(),
         QStringLiteral("With --mqtt: the topics' prefix (default: lockhost/ and the installation id)."),
         kNotRunButCheck, "", "mqtt"},
        {"mqtt-discovery", "", QString(),
         QStringLiteral("With --mqtt: announces the lockers and held items to Home Assistant."), kNotRun, "", "mqtt"},
        {"http", "address:port", QString(),
         QStringLiteral("Serves the commissioning page at ADDRESS:PORT (127.0.0.1:8080, [::1]:0; "
                        "port 0: one the system picks) and runs until quit, SIGINT or SIGTERM, and then exits 0."),
         kNotRun, "", ""},
        {"http-token", "file", QString(),
         QStringLiteral("With --http: the page's token, read from FILE (readable by its owner "
                        "only, at least 32 characters); needed off loopback and for writes."),
         kNotRun, "", "http"},
        {"http-allow-writes", "", QString(),
         QStringLiteral("With --http and --http-token: the page may set a locker's value, as a script's set does."),
         kNotRun, "", "http"},
        {"http-host", "name", QString(),
         QStringLiteral("With --http: a further name under which browsers reach the page (a request naming another "
                        "host is refused); may be repeated."),
         kNotRun, "", "http"},
        {"audit", "file", QString(),
         QStringLiteral("Keeps every change of an item's value with its cause in the SQLite file FILE; audit: the "
                        "file to read."),
         kNotRunButAudit, "", ""},
        {"audit-days", "n", QStringLiteral("30"),
         QStringLiteral("With --audit: deletes changes older than N days, 1 to 36500 (default 30)."), kNotRun, "",
         "audit"},
        {"audit-max-mb", "n", QStringLiteral("100"),
         QStringLiteral("With --audit: deletes the oldest changes while the file holds more than N MB, 1 to 1000000 "
                        "(default 100)."),
         kNotRun, "", "audit"},
        {"item", "id", QString(), QStringLiteral("audit: only the changes of item ID."), none, "audit", ""},
        {"since", "when", QString(),
         QStringLiteral("audit: only changes from WHEN on (1h, 30m, 2d, 45s back, or an ISO time)."), none, "audit",
         ""},
        {"until", "when", QString(), QStringLiteral("audit: only changes up to WHEN (as --since)."), none, "audit", ""},
        {"cause", "kind", QString(),
         QStringLiteral("audit: only changes of one cause: bus-write, bus-response, read-answer, failsafe, engine, "
                        "restore, reapply, end, script, page, mqtt, none."),
         none, "audit", ""},
        {"csv", "", QString(), QStringLiteral("audit: prints CSV with a header line."), none, "audit", ""},
        {"expect", "file", QString(),
         QStringLiteral("replay: compares the requests with the request lines of FILE (a run's --json output); "
                        "exit 1 on a difference."),
         none, "replay", ""},
        {"tolerance", "ms", QStringLiteral("0"),
         QStringLiteral("replay --expect: the request times may differ by up to MS, 0 to 60000 (default 0: exact, "
                        "as from a replay)."),
         none, "replay", "expect"},
    };
    return table;
}

QString option_t::longName() const { return words(names).constLast(); }

bool option_t::isRefusedBy(const subcommand_t &command) const
{
    return *command.name && refusedBy.contains(command.word());
}

QCommandLineOption option_t::commandLineOption() const
{
    return QCommandLineOption(words(names), help, QString::fromLatin1(valueName), defaultValue);
}

const option_t *option_t::find(const QString &longName)
{
    for (const option_t &option : all())
        if (option.longName() == longName)
            return &option;
    return nullptr;
}

QList<const option_t *> option_t::needing(const char *other)
{
    QList<const option_t *> rows;
    for (const option_t &option : all())
        if (qstrcmp(option.needs, other) == 0)
            rows.append(&option);
    return rows;
}

} // namespace lockhost
