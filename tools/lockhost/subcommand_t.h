#ifndef LOCKHOST_SUBCOMMAND_T_H
#define LOCKHOST_SUBCOMMAND_T_H

#include <QList>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

struct options_t;

// One row of lockhost's subcommands: the parser, the help text and the runner
// all read the table, so a subcommand is added in one place (with the options
// it refuses or owns in option_t's table).
struct subcommand_t
{
    // The word that selects it; empty for the script run, which takes none.
    const char *name;
    // Its positional arguments as the help names them, by a blank apart.
    const char *arguments;
    // The fault when arguments are missing.
    const char *missing;
    // Its line in the help text.
    const char *help;
    // Runs it once the command line is parsed; returns the exit code.
    int (*run)(QCoreApplication &application, const options_t &options);

    QString word() const { return QString::fromLatin1(name); }
    // The word with its arguments, as the help shows it: "explain ITEM VALUE".
    QString synopsis() const;
    QStringList argumentNames() const { return split(arguments); }

    // Every row in help order; the script run comes first.
    static const QList<subcommand_t> &all();
    // The script run, when the command line names no subcommand.
    static const subcommand_t &scriptRun();
    // The row a word selects, or nullptr.
    static const subcommand_t *find(const QString &word);

private:
    static QStringList split(const char *names);
};

} // namespace lockhost

#endif
