#include "command_parser_t.h"

#include <QStringDecoder>
#include <QStringList>

namespace lockhost {

namespace {

constexpr qsizetype kQuoteLimit = 60;

QStringList words(const QString &text)
{
    QStringList result;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || text.at(i).isSpace();
        if (space && start >= 0) {
            result.append(text.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return result;
}

// The text after the first word, trimmed.
QString afterFirstWord(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && !text.at(i).isSpace())
        ++i;
    return text.mid(i).trimmed();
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

// Takes plain digits only, with no sign or blank. On failure milliseconds keeps its old value.
bool parseMilliseconds(const QString &text, int &milliseconds)
{
    if (text.isEmpty())
        return false;
    qint64 number = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + (c.unicode() - '0');
        // Checked after each digit, so a long row of digits stops here before number can overflow;
        // leading zeros do no harm, and 007 gives 7.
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

    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return success(command_t::kind_t::none);

    const QStringList parts = words(trimmed);
    const QString name = parts.first();
    const qsizetype arguments = parts.size() - 1;

    if (name == QLatin1String("set") || name == QLatin1String("explain")) {
        if (arguments < 2)
            return failure(QStringLiteral("%1: expected an item and a value").arg(name));
        parsed_command_t result =
            success(name == QLatin1String("set") ? command_t::kind_t::set : command_t::kind_t::explain);
        result.command.item = parts.at(1);
        // The value is the rest of the line, so texts with spaces can be set.
        result.command.value = afterFirstWord(afterFirstWord(trimmed));
        return result;
    }
    if (name == QLatin1String("wait")) {
        if (arguments != 1)
            return failure(QStringLiteral("wait: expected one number of milliseconds"));
        parsed_command_t result = success(command_t::kind_t::wait);
        if (!parseMilliseconds(parts.at(1), result.command.milliseconds))
            return failure(QStringLiteral("wait: %1 is not a whole number from 0 to %2")
                               .arg(quoted(parts.at(1)))
                               .arg(maxWait));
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

QString command_parser_t::quoted(const QString &text)
{
    QString result = QStringLiteral("'");
    // Counts UTF-16 units of the input, so escapes can make the result longer than the limit. A
    // pair split by the limit ends in a replacement character.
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
    // The dots stand outside the closing quote and so can't be taken for part of the text.
    if (text.size() > kQuoteLimit)
        result += QStringLiteral("...");
    return result;
}

} // namespace lockhost
