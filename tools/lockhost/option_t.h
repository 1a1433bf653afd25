#ifndef LOCKHOST_OPTION_T_H
#define LOCKHOST_OPTION_T_H

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

namespace lockhost {

struct subcommand_t;

// One row of lockhost's options: the parser, the help, the refusals and the
// "needs" faults all read the table, so an option is added in one place.
struct option_t
{
    // Its names by a blank apart, the long one last: "o output".
    const char *names;
    // The value's name in the help; empty when it takes no value.
    const char *valueName;
    // The value when it is not given.
    QString defaultValue;
    // Its text in the help.
    QString help;
    // The words of the subcommands that refuse it ("takes no --NAME").
    QStringList refusedBy;
    // The word of the only subcommand that takes it; empty: not one alone.
    const char *only;
    // The option it needs ("--NAME needs --OTHER"); empty: none. A subcommand
    // that refuses the other takes it alone.
    const char *needs;

    // The longest --knx-reread, a day.
    static constexpr int kLongestReread = 86400;

    QString longName() const;
    bool takesValue() const { return *valueName; }
    bool isRefusedBy(const subcommand_t &command) const;
    QCommandLineOption commandLineOption() const;

    // Every row, in the help's order.
    static const QList<option_t> &all();
    // The row whose long name this is, or nullptr.
    static const option_t *find(const QString &longName);
    // The rows that need @p other, in the table's order.
    static QList<const option_t *> needing(const char *other);
};

} // namespace lockhost

#endif
