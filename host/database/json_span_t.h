#ifndef DATABASE_JSON_SPAN_T_H
#define DATABASE_JSON_SPAN_T_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

namespace database {

/**
 * Positions in a JSON text that a parser has already accepted: where white
 * space, a string or a whole value ends, and the text of a string. For the
 * readers that keep the user's own text instead of a document tree: the key
 * positions of a load, and an import that writes its changes into the text.
 * Stateless; a position at or past the end of the text stays there.
 */
struct json_span_t
{
    /** JSON's white space. */
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    /** The first position from @p pos that is no white space. */
    static qsizetype skipSpace(const QByteArray &text, qsizetype pos)
    {
        while (pos < text.size() && isSpace(text.at(pos)))
            ++pos;
        return pos;
    }

    /**
     * One past the closing quote of the string whose opening quote is at
     * @p pos; past the end of the text (size() + 1) when it has none.
     */
    static qsizetype stringEnd(const QByteArray &text, qsizetype pos)
    {
        for (++pos; pos < text.size() && text.at(pos) != '"'; ++pos) {
            if (text.at(pos) == '\\')
                ++pos;
        }
        return pos + 1;
    }

    /** One past the scalar (number, true, false, null) that starts at @p pos. */
    static qsizetype scalarEnd(const QByteArray &text, qsizetype pos)
    {
        while (pos < text.size() && !isSpace(text.at(pos)) && text.at(pos) != ',' && text.at(pos) != ']'
               && text.at(pos) != '}')
            ++pos;
        return pos;
    }

    /** One past the value that starts at @p pos: a string, a scalar, or an object or array with all it holds. */
    static qsizetype valueEnd(const QByteArray &text, qsizetype pos)
    {
        if (pos < text.size() && text.at(pos) == '"')
            return stringEnd(text, pos);
        if (pos >= text.size() || (text.at(pos) != '{' && text.at(pos) != '['))
            return scalarEnd(text, pos);
        int depth = 0;
        while (pos < text.size()) {
            const char c = text.at(pos);
            if (c == '"') {
                pos = stringEnd(text, pos);
                continue;
            }
            ++pos;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
        return pos;
    }

    /** The text of the string from @p start to @p end, its quotes included, with its escapes resolved. */
    static QString decoded(const QByteArray &text, qsizetype start, qsizetype end)
    {
        const char *raw = text.constData() + start;
        const qsizetype size = end - start;
        if (!QByteArray::fromRawData(raw, size).contains('\\'))
            return QString::fromUtf8(raw + 1, size - 2);
        return QJsonDocument::fromJson('[' + QByteArray(raw, size) + ']').array().at(0).toString();
    }
};

} // namespace database

#endif
