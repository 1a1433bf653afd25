#include "subcommand_t.h"

#include "audit/audit_command_t.h"
#include "import/import_command_t.h"
#include "inspect/inspect_command_t.h"
#include "run/replay_command_t.h"
#include "run/script_command_t.h"

namespace lockhost {

const QList<subcommand_t> &subcommand_t::all()
{
    static const QList<subcommand_t> table{
        {"", "", "", "", &script_command_t::run},
        {"check", "", "", "report declarations the engine drops, and lock cycles (exit 1 if any)",
         &inspect_command_t::check},
        {"graph", "", "", "print the lock graph in Graphviz DOT", &inspect_command_t::graph},
        {"explain", "ITEM VALUE", "expected an item and a value",
         "show the requests that setting ITEM to VALUE would cause", &inspect_command_t::explain},
        {"import", "ETS_EXPORT", "expected an ETS export file",
         "fill the items' knx fields from an ETS group-address export", &import_command_t::run},
        {"replay", "TRACE", "expected a trace: the --json lines of a run on the bus",
         "feed the telegrams a run heard to the engine on a simulated clock", &replay_command_t::run},
        {"audit", "", "", "list the changes an --audit file holds, with their causes", &audit_command_t::run},
    };
    return table;
}

// Relies on the script run being the table's first row.
const subcommand_t &subcommand_t::scriptRun() { return all().constFirst(); }

const subcommand_t *subcommand_t::find(const QString &word)
{
    for (const subcommand_t &command : all())
        if (*command.name && word == QLatin1String(command.name))
            return &command;
    return nullptr;
}

QString subcommand_t::synopsis() const
{
    // Trimmed, because a row without arguments would otherwise end in a blank.
    return QStringList{word(), QString::fromLatin1(arguments)}.join(QLatin1Char(' ')).trimmed();
}

QStringList subcommand_t::split(const char *names)
{
    // Skipping empty parts makes an empty text an empty list, not a list of one empty name; "match
    // output" gives two names.
    return QString::fromLatin1(names).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace lockhost
