#ifndef LOCKHOST_COMMAND_PARSER_T_H
#define LOCKHOST_COMMAND_PARSER_T_H

#include <QByteArrayView>
#include <QString>

namespace lockhost {

struct command_t
{
    enum class kind_t { none, set, wait, bulk, enable, disable, maps, quit, explain, held };
    enum class store_t { realtime, persistent, elements };

    kind_t kind = kind_t::none;
    QString item;
    QString value;
    int milliseconds = 0;
    store_t store = store_t::realtime;
};

struct parsed_command_t
{
    // Without an error, command.kind is none for blank and comment lines.
    command_t command;
    QString error;

    bool ok() const { return error.isEmpty(); }
};

// Turns one script line into a command. Total: any bytes give either a command
// or an error text, never more than the line's own size in work.
class command_parser_t
{
public:
    static constexpr int maxWait = 86400000;

    static parsed_command_t parse(QByteArrayView line);
    // A piece of user text fit for a one-line message: control characters
    // escaped, long texts cut.
    static QString quoted(const QString &text);
    // Whether a script line can name the id, quoted where it holds blanks:
    // not when it holds a line break, a NUL or a lone surrogate.
    static bool addressable(const QString &id);
};

} // namespace lockhost

#endif
