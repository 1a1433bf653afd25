#include "installation_reader_t.h"

#include "hash_slots_t.h"
#include "installation_rules_t.h"
#include "scalar_text_t.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <iterator>
#include <climits>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace database {

namespace {

using rules = detail::installation_rules_t;
using knx_field_t = persistent::dbs::ps_object_item_t::knx_field_t;

// Qt's parser refuses nesting deeper than 1024; from here on the reader leaves the text to it.
constexpr int kMaxDepth = 512;
// Equal strings up to this size share one text: map keys, lock values, item values.
constexpr qsizetype kSharedTextSize = 32;
// The "knx" fields share buffers of about this size, each handed to its fields once full.
constexpr qsizetype kKnxBufferSize = 64 * 1024;
// A text being consumed is handed back in steps of at least this many bytes.
constexpr quintptr kReleaseStep = 1024 * 1024;

// A string as it stands in the text: the bytes between its quotes.
struct raw_string_t
{
    const char *begin = nullptr;
    qsizetype size = 0;
    bool escaped = false;
    bool ascii = true;

    QByteArrayView bytes() const { return QByteArrayView(begin, size); }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence that starts at p with a byte of
// 0x80 or above; 0 where there is none (Qt's parser refuses the text then).
int utf8Sequence(const uchar *p, const uchar *end)
{
    const uchar lead = p[0];
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (end - p < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return length;
}

bool hasLoneSurrogate(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return true;
    }
    return false;
}

// A number's value as Qt's parser reads it: an integer through toLongLong(),
// anything else through toDouble(). False where that parser refuses the number.
bool numberValue(QByteArrayView number, bool integral, double &value)
{
    const bool negative = number.front() == '-';
    if (integral && number.size() - negative <= 15) {
        qint64 magnitude = 0;
        for (qsizetype i = negative; i < number.size(); ++i)
            magnitude = magnitude * 10 + (number.at(i) - '0');
        value = double(negative ? -magnitude : magnitude);
        return true;
    }
    const QByteArray text = QByteArray::fromRawData(number.data(), number.size());
    bool ok = false;
    if (integral) {
        const qlonglong whole = text.toLongLong(&ok);
        if (ok) {
            value = double(whole);
            return true;
        }
    }
    value = text.toDouble(&ok);
    return ok;
}

// Appends the text of a JSON value without the white space between its tokens.
void appendCompact(QByteArray &out, QByteArrayView text)
{
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char *to = out.data() + start;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (!inString && isSpace(c))
            continue;
        *to++ = c;
        if (inString && c == '\\')
            *to++ = text.at(++i);
        else if (c == '"')
            inString = !inString;
    }
    out.resize(to - out.constData());
}

// The keys of one object so far, to tell a key given twice. Keys compare as
// UTF-8 bytes; a key with escapes is decoded and encoded again first.
class key_set_t
{
public:
    // False when the key was there already.
    bool insert(QByteArrayView key)
    {
        if (m_many.isEmpty()) {
            for (const QByteArrayView seen : std::as_const(m_few))
                if (seen.size() == key.size() && std::memcmp(seen.data(), key.data(), key.size()) == 0)
                    return false;
            if (m_few.size() < kFew) {
                m_few.append(key);
                return true;
            }
            for (const QByteArrayView seen : std::as_const(m_few))
                m_many.insert(seen);
        }
        if (m_many.contains(key))
            return false;
        m_many.insert(key);
        return true;
    }

    // Keeps bytes made for a key as long as the set.
    QByteArrayView keep(QByteArray bytes)
    {
        m_kept.append(std::move(bytes));
        return m_kept.constLast();
    }

private:
    static constexpr qsizetype kFew = 16;
    QVarLengthArray<QByteArrayView, kFew> m_few;
    QSet<QByteArrayView> m_many;
    QList<QByteArray> m_kept;
};

// Ids, to tell one given twice and to hand out the stored text of one named
// again. The hash is that of the id's UTF-8 bytes, and a key is compared
// against the id itself, so that nothing here points into the text read.
class id_table_t
{
public:
    // Adds id, whose UTF-8 bytes are utf8; false when it is there already.
    bool insert(const QString &id, QByteArrayView utf8)
    {
        const quint32 hash = hashOf(utf8);
        if (m_index.find(hash, [this, &id](qsizetype index) { return m_ids.at(index) == id; }) >= 0)
            return false;
        m_index.add(hash, quint32(m_ids.size()), quint32(m_ids.size() + 1));
        m_ids.append(id);
        return true;
    }

    // The id whose UTF-8 bytes are utf8, or null; ascii tells that every byte is below 0x80.
    const QString *find(QByteArrayView utf8, bool ascii) const
    {
        const quint32 hash = hashOf(utf8);
        const qsizetype index = ascii
            ? m_index.find(hash, [this, utf8](qsizetype at) { return m_ids.at(at) == QLatin1StringView(utf8); })
            : m_index.find(hash, [this, utf8](qsizetype at) { return m_ids.at(at) == QString::fromUtf8(utf8); });
        return index < 0 ? nullptr : &m_ids.at(index);
    }

private:
    static quint32 hashOf(QByteArrayView utf8) { return quint32(qHash(utf8, QHashSeed::globalSeed())); }

    detail::hash_slots_t m_index;
    QList<QString> m_ids;
};

class reader_t
{
public:
    // With release, the pages of the text that the reading has left behind
    // are handed back to the system as it goes; json is then read only once.
    reader_t(const QByteArray &json, bool release)
        : m_begin(json.constData())
        , m_at(json.constData())
        , m_end(json.constData() + json.size())
        , m_releaseFrom(release ? m_begin : nullptr)
    {
    }

    bool read(installation_t &installation)
    {
        // Qt's parser takes the text's length as an int.
        if (m_end - m_begin > INT_MAX)
            return false;
        skipSpace();
        if (!at('{') || !readRoot())
            return false;
        skipSpace();
        if (m_at != m_end)
            return false;
        handOverKnxTexts();
        // The lists are not squeezed: that would copy each whole, while the
        // room they grew by is mostly never touched, and the stores take them soon.
        installation = std::move(m_out);
        return true;
    }

private:
    // The "knx" text of the persistent item to be appended next.
    void appendKnxText()
    {
        if (!m_knxTexts.isEmpty() && m_knxTexts.size() + m_knx.size() > kKnxBufferSize)
            handOverKnxTexts();
        if (m_knxTexts.isNull())
            m_knxTexts.reserve(kKnxBufferSize);
        m_knxFields.append({m_out.persistentItems.size(), m_knxTexts.size(), m_knx.size()});
        m_knxTexts.append(m_knx);
    }

    // The fields in the buffer being filled get their texts; the next field starts a new buffer.
    void handOverKnxTexts()
    {
        m_knxTexts.squeeze();
        for (const knx_text_t &field : std::as_const(m_knxFields))
            m_out.persistentItems[field.item].second.knx = knx_field_t::fromJson(m_knxTexts, field.offset, field.size);
        m_knxFields.clear();
        m_knxTexts = QByteArray();
    }

    // Where a persistent item's "knx" field lies in m_knxTexts.
    struct knx_text_t
    {
        qsizetype item = 0;
        qsizetype offset = 0;
        qsizetype size = 0;
    };

    // A key or an array index on the way to the value being read.
    struct segment_t
    {
        raw_string_t key;
        qsizetype index = -1;
    };

    bool at(char c) const { return m_at < m_end && *m_at == c; }

    void skipSpace()
    {
        const char *start = m_at;
        while (m_at < m_end && isSpace(*m_at))
            ++m_at;
        m_spaces += m_at != start;
    }

    bool literal(QByteArrayView word)
    {
        if (m_end - m_at < word.size() || QByteArrayView(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // A string from its opening quote; escapes outside JSON's set are left to Qt's parser.
    bool scanString(raw_string_t &string)
    {
        const char *p = m_at + 1;
        string = raw_string_t();
        string.begin = p;
        for (;;) {
            while (p < m_end && uchar(*p) < 0x80 && *p != '"' && *p != '\\')
                ++p;
            if (p >= m_end)
                return false;
            if (*p == '"')
                break;
            if (*p == '\\') {
                string.escaped = true;
                if (m_end - p < 2)
                    return false;
                switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    p += 2;
                    break;
                case 'u':
                    if (m_end - p < 6)
                        return false;
                    for (int i = 2; i < 6; ++i)
                        if (hexDigit(p[i]) < 0)
                            return false;
                    p += 6;
                    break;
                default:
                    return false;
                }
                continue;
            }
            const int length = utf8Sequence(reinterpret_cast<const uchar *>(p), reinterpret_cast<const uchar *>(m_end));
            if (length == 0)
                return false;
            string.ascii = false;
            p += length;
        }
        string.size = p - string.begin;
        m_at = p + 1;
        return true;
    }

    static QString decode(const raw_string_t &string)
    {
        if (!string.escaped)
            return string.ascii ? QString::fromLatin1(string.begin, string.size)
                                : QString::fromUtf8(string.begin, string.size);
        QString text;
        text.reserve(string.size);
        const char *p = string.begin;
        const char *end = string.begin + string.size;
        while (p < end) {
            const char *run = p;
            while (p < end && *p != '\\')
                ++p;
            if (p != run)
                text += QString::fromUtf8(run, p - run);
            if (p == end)
                break;
            const char escape = p[1];
            p += 2;
            switch (escape) {
            case 'b':
                text += QChar(u'\b');
                break;
            case 'f':
                text += QChar(u'\f');
                break;
            case 'n':
                text += QChar(u'\n');
                break;
            case 'r':
                text += QChar(u'\r');
                break;
            case 't':
                text += QChar(u'\t');
                break;
            case 'u': {
                // One UTF-16 unit per escape, as Qt's parser appends it: a pair of escapes makes a pair.
                char16_t unit = 0;
                for (int i = 0; i < 4; ++i)
                    unit = char16_t(unit << 4 | hexDigit(p[i]));
                text += QChar(unit);
                p += 4;
                break;
            }
            default:
                text += QLatin1Char(escape);
            }
        }
        return text;
    }

    // A number as JSON writes it; every other form is left to Qt's parser.
    bool scanNumber(double &value, QByteArrayView *token = nullptr)
    {
        const char *p = m_at;
        if (p < m_end && *p == '-')
            ++p;
        if (p < m_end && *p == '0') {
            ++p;
        } else if (p < m_end && isDigit(*p)) {
            while (p < m_end && isDigit(*p))
                ++p;
        } else {
            return false;
        }
        bool integral = true;
        if (p < m_end && *p == '.') {
            ++p;
            if (p >= m_end || !isDigit(*p))
                return false;
            while (p < m_end && isDigit(*p))
                ++p;
            integral = false;
        }
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < m_end && (*p == '+' || *p == '-'))
                ++p;
            if (p >= m_end || !isDigit(*p))
                return false;
            while (p < m_end && isDigit(*p))
                ++p;
            integral = false;
        }
        const QByteArrayView number(m_at, p - m_at);
        if (!numberValue(number, integral, value))
            return false;
        if (token)
            *token = number;
        m_at = p;
        return true;
    }

    // The members of an object, from its '{'. Each key is checked (given twice,
    // or unknown to kind: a warning; given twice at the top: declined, since the
    // earlier value is already read), then member(index of the key among those
    // of kind or -1, the key, the key's offset) reads the value.
    template<typename Member>
    bool members(rules::object_t kind, int depth, Member member)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skipSpace();
        if (at('}')) {
            ++m_at;
            return true;
        }
        key_set_t seen;
        for (;;) {
            if (!at('"'))
                return false;
            const qsizetype keyAt = m_at - m_begin;
            raw_string_t key;
            if (!scanString(key))
                return false;
            QByteArrayView utf8 = key.bytes();
            if (key.escaped) {
                const QString decoded = decode(key);
                if (hasLoneSurrogate(decoded))
                    return false;
                utf8 = seen.keep(decoded.toUtf8());
            }
            const int index = kind == rules::object_t::other ? -1 : rules::keyIndex(kind, utf8);
            if (!seen.insert(utf8)) {
                if (kind == rules::object_t::root)
                    return false;
                warn(key, keyAt, rules::duplicateKey());
            } else if (kind != rules::object_t::other && index < 0) {
                warn(key, keyAt, rules::unknownKey(kind));
            }
            skipSpace();
            if (!at(':'))
                return false;
            ++m_at;
            skipSpace();
            m_path.append({key, -1});
            const bool read = member(index, key, keyAt);
            m_path.removeLast();
            if (!read)
                return false;
            skipSpace();
            if (at('}')) {
                ++m_at;
                return true;
            }
            if (!at(','))
                return false;
            ++m_at;
            skipSpace();
        }
    }

    // The entries of an array, from its '['; entry(index) reads each.
    template<typename Entry>
    bool entries(int depth, Entry entry)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at;
        skipSpace();
        if (at(']')) {
            ++m_at;
            return true;
        }
        for (qsizetype index = 0;; ++index) {
            m_path.append({raw_string_t(), index});
            const bool read = entry(index);
            m_path.removeLast();
            if (!read)
                return false;
            skipSpace();
            if (at(']')) {
                ++m_at;
                return true;
            }
            if (!at(','))
                return false;
            ++m_at;
            skipSpace();
        }
    }

    // Any value, read for its warnings only.
    bool skipValue(int depth)
    {
        if (m_at >= m_end)
            return false;
        switch (*m_at) {
        case '{':
            return members(rules::object_t::other, depth + 1,
                           [this, depth](int, const raw_string_t &, qsizetype) { return skipValue(depth + 1); });
        case '[':
            return entries(depth + 1, [this, depth](qsizetype) { return skipValue(depth + 1); });
        case '"': {
            raw_string_t string;
            return scanString(string);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            double value = 0;
            return scanNumber(value);
        }
        }
    }

    // A value's text, without white space outside its strings; what it holds is left to Qt's parser.
    bool sliceValue(int depth, QByteArray &text)
    {
        const char *begin = m_at;
        const qsizetype spaces = m_spaces;
        if (!skipValue(depth))
            return false;
        const QByteArrayView slice(begin, m_at - begin);
        text.resize(0);
        if (spaces == m_spaces)
            text.append(slice);
        else
            appendCompact(text, slice);
        return true;
    }

    QString sharedText(const raw_string_t &string)
    {
        if (string.escaped || string.size > kSharedTextSize)
            return decode(string);
        const auto it = m_texts.constFind(string.bytes());
        if (it != m_texts.constEnd())
            return it.value();
        const QString text = decode(string);
        m_texts.insert(keptKey(string.bytes()), text);
        return text;
    }

    // A copy of key that lives as long as the reader, where the text may not.
    QByteArrayView keptKey(QByteArrayView key)
    {
        m_keptKeys.append(key.toByteArray());
        return m_keptKeys.constLast();
    }

    // A function's item: the text of that item's id where the id is known.
    QString itemText(const raw_string_t &string)
    {
        if (!string.escaped) {
            if (const QString *id = m_itemIds.find(string.bytes(), string.ascii))
                return *id;
        }
        return sharedText(string);
    }

    QString numberText(QByteArrayView token, double value)
    {
        const auto it = m_numberTexts.constFind(token);
        if (it != m_numberTexts.constEnd())
            return it.value();
        const QString text = scalar_text_t::fromNumber(value);
        m_numberTexts.insert(keptKey(token), text);
        return text;
    }

    // An item's value or a map entry: a string, number or boolean, as text.
    bool scalarText(QString &text, bool itemId)
    {
        if (at('"')) {
            raw_string_t string;
            if (!scanString(string))
                return false;
            text = itemId ? itemText(string) : sharedText(string);
            return true;
        }
        if (at('t') || at('f')) {
            const bool value = at('t');
            if (!literal(value ? QByteArrayView("true") : QByteArrayView("false")))
                return false;
            text = scalar_text_t::fromBool(value);
            return true;
        }
        double value = 0;
        QByteArrayView token;
        if (!scanNumber(value, &token))
            return false;
        text = numberText(token, value);
        return true;
    }

    bool idText(QString &id, raw_string_t &raw)
    {
        if (!at('"') || !scanString(raw) || raw.size == 0)
            return false;
        id = decode(raw);
        return true;
    }

    // Adds the id to ids, hashed by its UTF-8 bytes; false when it is there already,
    // or holds a lone surrogate, which has no UTF-8 form.
    static bool addId(id_table_t &ids, const QString &id, const raw_string_t &raw)
    {
        if (!raw.escaped)
            return ids.insert(id, raw.bytes());
        return !hasLoneSurrogate(id) && ids.insert(id, id.toUtf8());
    }

    bool readRoot()
    {
        return members(rules::object_t::root, 1, [this](int key, const raw_string_t &name, qsizetype) {
            // The top level's keys stay: they are compared with the next ones and named in warnings.
            if (m_releaseFrom)
                m_releaseFrom = std::max(m_releaseFrom, name.begin + name.size);
            switch (key) {
            case rules::rootItems:
                return at('[') && entries(2, [this](qsizetype) {
                           release();
                           return readItem(3);
                       });
            case rules::rootElements:
                return at('[') && entries(2, [this](qsizetype) {
                           release();
                           return readElement(3);
                       });
            default:
                return skipValue(1);
            }
        });
    }

    // Hands back the whole pages between the last top-level key and the item
    // or element about to be read: nothing read from them is pointed to any more.
    void release()
    {
#ifdef Q_OS_UNIX
        static const long pageSize = sysconf(_SC_PAGESIZE);
        if (!m_releaseFrom || pageSize <= 0 || (pageSize & (pageSize - 1)) != 0)
            return;
        const quintptr page = quintptr(pageSize);
        const quintptr from = (quintptr(m_releaseFrom) + page - 1) & ~(page - 1);
        const quintptr to = quintptr(m_at) & ~(page - 1);
        if (to < from + kReleaseStep)
            return;
        madvise(reinterpret_cast<void *>(from), size_t(to - from), MADV_DONTNEED);
        m_releaseFrom = m_begin + (to - quintptr(m_begin));
#endif
    }

    bool readItem(int depth)
    {
        enum class store_t { both, persistent, realtime };
        QString id;
        raw_string_t rawId;
        QString name;
        bool named = false;
        QString value;
        store_t store = store_t::both;
        qsizetype knxAt = -1;
        QByteArray settings[7];
        if (!at('{'))
            return false;
        const bool read = members(rules::object_t::item, depth, [&](int key, const raw_string_t &, qsizetype keyAt) {
            switch (key) {
            case rules::itemId:
                return idText(id, rawId);
            case rules::itemName: {
                raw_string_t string;
                if (!at('"') || !scanString(string))
                    return false;
                name = decode(string);
                named = true;
                return true;
            }
            case rules::itemValue:
                return scalarText(value, false);
            case rules::itemStore: {
                raw_string_t string;
                if (!at('"') || !scanString(string))
                    return false;
                const QString text = decode(string);
                if (text == QLatin1String("both"))
                    store = store_t::both;
                else if (text == QLatin1String("persistent"))
                    store = store_t::persistent;
                else if (text == QLatin1String("realtime"))
                    store = store_t::realtime;
                else
                    return false;
                return true;
            }
            case rules::itemKnx:
                knxAt = keyAt;
                return at('{') && sliceValue(depth, m_knx);
            case rules::itemPriority:
            case rules::itemHeld:
            case rules::itemMqtt:
            case rules::itemReapplyOn:
            case rules::itemReapplyDelay:
            case rules::itemThreshold:
            case rules::itemReleaseDelay:
                return sliceValue(depth, settings[key - rules::itemPriority]);
            default:
                return skipValue(depth);
            }
        });
        const bool persistent = store != store_t::realtime;
        const bool realtime = store != store_t::persistent;
        const bool hasKnx = knxAt >= 0;
        if (!read || id.isEmpty() || (hasKnx && !persistent) || !addId(m_itemIds, id, rawId))
            return false;
        if (hasKnx) {
            appendKnxText();
            m_out.knxOffsets.append({id, knxAt});
        }
        QJsonObject lockSettings;
        const QLatin1StringView settingKeys[] = {QLatin1StringView("priority"),      QLatin1StringView("held"),
                                                 QLatin1StringView("mqtt"),          QLatin1StringView("reapply_on"),
                                                 QLatin1StringView("reapply_delay"), QLatin1StringView("threshold"),
                                                 QLatin1StringView("release_delay")};
        static_assert(std::size(settingKeys) == std::size(settings));
        for (int i = 0; i < int(std::size(settings)); ++i)
            if (!settings[i].isNull())
                lockSettings.insert(settingKeys[i], valueOf(settings[i]));
        if (!lockSettings.isEmpty())
            m_out.lockSettings.insert(id, lockSettings);
        if (persistent)
            m_out.persistentItems.append({id, {named ? name : id, {}}});
        if (realtime)
            m_out.realtimeItems.append({id, value});
        return true;
    }

    // The value of a text that skipValue() took, as Qt's parser reads it.
    static QJsonValue valueOf(const QByteArray &text)
    {
        QByteArray array;
        array.reserve(text.size() + 2);
        array.append('[').append(text).append(']');
        return QJsonDocument::fromJson(array).array().at(0);
    }

    bool readMap(int depth, persistent::dbs::element_map_t &map, bool itemIds)
    {
        if (!at('{'))
            return false;
        m_entries.clear();
        const bool read = members(rules::object_t::other, depth + 1, [&](int, const raw_string_t &key, qsizetype) {
            QString text;
            if (!scalarText(text, itemIds))
                return false;
            m_entries.append({sharedText(key), QVariant(text)});
            return true;
        });
        if (!read)
            return false;
        map = persistent::dbs::element_map_t::fromEntries(m_entries.begin(), m_entries.end());
        return true;
    }

    bool readElement(int depth)
    {
        QString id;
        raw_string_t rawId;
        persistent::dbs::ps_object_element_t::data content;
        if (!at('{'))
            return false;
        const bool read = members(rules::object_t::element, depth, [&](int key, const raw_string_t &, qsizetype) {
            switch (key) {
            case rules::elementId:
                return idText(id, rawId);
            case rules::elementFlags: {
                double flags = 0;
                return scanNumber(flags) && rules::flagsFromNumber(flags, content.flags);
            }
            case rules::elementFunctionMap:
                return readMap(depth, content.function_map, true);
            case rules::elementLockUiMap:
                return readMap(depth, content.lock_ui_map, false);
            default:
                return skipValue(depth);
            }
        });
        if (!read || id.isEmpty() || !addId(m_elementIds, id, rawId))
            return false;
        m_out.elements.append({id, content});
        return true;
    }

    void warn(const raw_string_t &key, qsizetype offset, const QString &message)
    {
        QString path;
        for (const segment_t &segment : std::as_const(m_path))
            path =
                segment.index >= 0 ? rules::indexPath(path, segment.index) : rules::keyPath(path, decode(segment.key));
        m_out.warnings.append({rules::keyPath(path, decode(key)), offset, message});
    }

    const char *const m_begin;
    const char *m_at;
    const char *const m_end;
    // How often white space was passed over: a value's text without any needs no compacting.
    qsizetype m_spaces = 0;
    installation_t m_out;
    QVarLengthArray<segment_t, 8> m_path;
    id_table_t m_itemIds;
    id_table_t m_elementIds;
    // Where the text may be handed back from; null when it is kept whole.
    const char *m_releaseFrom;
    // By the bytes of their texts, kept in m_keptKeys.
    QHash<QByteArrayView, QString> m_texts;
    QHash<QByteArrayView, QString> m_numberTexts;
    QList<QByteArray> m_keptKeys;
    QByteArray m_knx;
    // The "knx" texts of the buffer being filled, and the fields that lie in it.
    QByteArray m_knxTexts;
    QList<knx_text_t> m_knxFields;
    // The entries of the map being read, before they are sorted into it.
    QVarLengthArray<persistent::dbs::element_map_t::entry_t, 16> m_entries;
};

} // namespace

bool installation_reader_t::read(const QByteArray &json, installation_t &installation)
{
    return reader_t(json, false).read(installation);
}

bool installation_reader_t::consume(QByteArray &&json, installation_t &installation)
{
    const QByteArray text = std::move(json);
    // A text shared with another holder is read as it is: its pages are not only ours.
    return reader_t(text, text.isDetached()).read(installation);
}

} // namespace database
