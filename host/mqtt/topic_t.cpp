#include "topic_t.h"

#include <QStringDecoder>

namespace mqtt {

namespace {

bool mustEncode(char c, bool first)
{
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '%' || c == '/' || c == '+' || c == '#' || (first && c == '$');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

QByteArray topic_t::encodeId(const QString &id)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = id.toUtf8();
    QByteArray level;
    level.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (!mustEncode(c, i == 0)) {
            level.append(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        level.append('%').append(kHex[byte >> 4]).append(kHex[byte & 0xF]);
    }
    return level;
}

bool topic_t::decodeId(const QByteArray &level, QString &id)
{
    if (level.isEmpty())
        return false;
    QByteArray utf8;
    utf8.reserve(level.size());
    for (qsizetype i = 0; i < level.size(); ++i) {
        const char c = level.at(i);
        if (c != '%') {
            if (mustEncode(c, i == 0))
                return false;
            utf8.append(c);
            continue;
        }
        const int high = i + 2 < level.size() ? hexValue(level.at(i + 1)) : -1;
        const int low = high >= 0 ? hexValue(level.at(i + 2)) : -1;
        if (low < 0)
            return false;
        utf8.append(char(high * 16 + low));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(utf8);
    // One id, one topic: an escape encodeId() would not write (%61, %2f, %20) could pass a broker's ACL that
    // names the item's own topic.
    if (decoder.hasError() || encodeId(text) != level)
        return false;
    id = text;
    return true;
}

bool topic_t::isPlainTopic(const QByteArray &topic)
{
    return !topic.isEmpty() && !topic.contains('+') && !topic.contains('#') && !topic.startsWith('$')
        && !topic.endsWith('/') && !topic.startsWith('/') && !topic.contains("//") && !topic.contains('\0');
}

QString topic_t::reduced(const QString &text)
{
    // Works on UTF-16 units, so a surrogate pair becomes two underscores, and different texts can
    // give the same result.
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'
              || u == u'-'))
            c = QLatin1Char('_');
    }
    return out;
}

} // namespace mqtt
