#include "run/command_parser_t.h"

#include <QStringDecoder>
#include <QStringList>

namespace lockhost {

namespace {

constexpr qsizetype kQuoteLimit = 60;

struct token_t
{
    QString text;
    qsizetype start = 0; // where the token begins in the line
    bool quoted = false;
};

// Splits a line into words and "quoted texts" (\" and \\ inside stand for " and \).
// A # that begins a word starts a comment: end is where the commands's text ends.
bool tokenize(const QString &line, QList<token_t> &tokens, qsizetype &end, QString &error)
{
    const qsizetype size = line.size();
    qsizetype i = 0;
    end = size;
    while (true) {
        while (i < size && line.at(i).isSpace())
            ++i;
        if (i == size)
            break;
        if (line.at(i) == QLatin1Char('#')) {
            end = i;
            break;
        }
        token_t token;
        token.start = i;
        if (line.at(i) == QLatin1Char('"')) {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < size) {
                const QChar c = line.at(i);
                if (c == QLatin1Char('"')) {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == QLatin1Char('\\') && i + 1 < size
                    && (line.at(i + 1) == QLatin1Char('"') || line.at(i + 1) == QLatin1Char('\\'))) {
                    token.text += line.at(i + 1);
                    i += 2;
                    continue;
                }
                token.text += c;
                ++i;
            }
            if (!closed) {
                error = QStringLiteral("the quote at column %1 is not closed").arg(token.start + 1);
                return false;
            }
            if (i < size && !line.at(i).isSpace()) {
                error = QStringLiteral("a blank must follow the quote closed at column %1").arg(i);
                return false;
            }
        } else {
            while (i < size && !line.at(i).isSpace())
                ++i;
            token.text = line.mid(token.start, i - token.start);
        }
        tokens.append(token);
    }
    while (end > 0 && line.at(end - 1).isSpace())
        --end;
    return true;
}

parsed_command_t failure(const QString &error)
{
    parsed_command_t result;
    result.error = error;
    return result;
}

parsed_command_t success(command_t::kind_t kind)
{
    parsed_command_t result;
    result.command.kind = kind;
    return result;
}

bool parseMilliseconds(const QString &text, int &milliseconds)
{
    if (text.isEmpty())
        return false;
    qint64 number = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + (c.unicode() - '0');
        if (number > command_parser_t::maxWait)
            return false;
    }
    milliseconds = int(number);
    return true;
}

} // namespace

parsed_command_t command_parser_t::parse(QByteArrayView line)
{
    if (line.contains('\0'))
        return failure(QStringLiteral("the line holds a NUL byte"));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError())
        return failure(QStringLiteral("the line is not valid UTF-8"));

    QList<token_t> tokens;
    qsizetype end = 0;
    QString error;
    if (!tokenize(text, tokens, end, error))
        return failure(error);
    if (tokens.isEmpty())
        return success(command_t::kind_t::none);

    QStringList parts;
    for (const token_t &token : std::as_const(tokens))
        parts.append(token.text);
    const QString name = tokens.first().quoted ? QStringLiteral("\"") + parts.first() : parts.first();
    const qsizetype arguments = parts.size() - 1;

    if (name == QLatin1String("set") || name == QLatin1String("explain")) {
        if (arguments < 2)
            return failure(QStringLiteral("%1: expected an item and a value").arg(name));
        parsed_command_t result =
            success(name == QLatin1String("set") ? command_t::kind_t::set : command_t::kind_t::explain);
        result.command.item = parts.at(1);
        const token_t &value = tokens.at(2);
        if (value.quoted) {
            if (arguments > 2)
                return failure(QStringLiteral("%1: unexpected text after the quoted value").arg(name));
            result.command.value = value.text;
        } else {
            // An unquoted value is the rest of the line, so texts with spaces can be set.
            result.command.value = text.mid(value.start, end - value.start);
        }
        return result;
    }
    if (name == QLatin1String("wait")) {
        if (arguments != 1)
            return failure(QStringLiteral("wait: expected one number of milliseconds"));
        parsed_command_t result = success(command_t::kind_t::wait);
        if (!parseMilliseconds(parts.at(1), result.command.milliseconds))
            return failure(
                QStringLiteral("wait: %1 is not a whole number from 0 to %2").arg(quoted(parts.at(1))).arg(maxWait));
        return result;
    }
    if (name == QLatin1String("held")) {
        if (arguments > 1)
            return failure(QStringLiteral("held: expected at most one item"));
        parsed_command_t result = success(command_t::kind_t::held);
        if (arguments == 1)
            result.command.item = parts.at(1);
        return result;
    }
    if (name == QLatin1String("bulk")) {
        if (arguments != 1)
            return failure(QStringLiteral("bulk: expected one of realtime, persistent, elements"));
        parsed_command_t result = success(command_t::kind_t::bulk);
        const QString &store = parts.at(1);
        if (store == QLatin1String("realtime"))
            result.command.store = command_t::store_t::realtime;
        else if (store == QLatin1String("persistent"))
            result.command.store = command_t::store_t::persistent;
        else if (store == QLatin1String("elements"))
            result.command.store = command_t::store_t::elements;
        else
            return failure(QStringLiteral("bulk: unknown store %1, expected one of realtime, persistent, elements")
                               .arg(quoted(store)));
        return result;
    }

    static const struct
    {
        const char *name;
        command_t::kind_t kind;
    } plain[] = {
        {"enable", command_t::kind_t::enable},
        {"disable", command_t::kind_t::disable},
        {"maps", command_t::kind_t::maps},
        {"quit", command_t::kind_t::quit},
    };
    for (const auto &entry : plain) {
        if (name == QLatin1String(entry.name)) {
            if (arguments != 0)
                return failure(QStringLiteral("%1: takes no arguments").arg(name));
            return success(entry.kind);
        }
    }
    return failure(QStringLiteral("unknown command %1").arg(quoted(name)));
}

bool command_parser_t::addressable(const QString &id)
{
    for (qsizetype i = 0; i < id.size(); ++i) {
        const QChar c = id.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.isNull())
            return false;
        if (c.isHighSurrogate() && i + 1 < id.size() && id.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return !id.isEmpty();
}

QString command_parser_t::quoted(const QString &text)
{
    QString result = QStringLiteral("'");
    const qsizetype end = qMin(text.size(), kQuoteLimit);
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format
            || c.category() == QChar::Other_Control)
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else if (c.isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate())
            result += text.mid(i++, 2);
        else if (c.isSurrogate())
            result += QChar::ReplacementCharacter;
        else
            result += c;
    }
    result += QLatin1Char('\'');
    if (text.size() > kQuoteLimit)
        result += QStringLiteral("...");
    return result;
}

} // namespace lockhost
