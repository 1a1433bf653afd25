#include "installation_rules_t.h"

#include <QLatin1StringView>

#include <iterator>
#include <limits>

namespace database {
namespace detail {

namespace {

constexpr QLatin1StringView kRootKeys[] = {QLatin1StringView("items"), QLatin1StringView("elements")};
constexpr QLatin1StringView kItemKeys[] = {QLatin1StringView("id"),         QLatin1StringView("name"),
                                           QLatin1StringView("value"),      QLatin1StringView("store"),
                                           QLatin1StringView("knx"),        QLatin1StringView("priority"),
                                           QLatin1StringView("held"),       QLatin1StringView("mqtt"),
                                           QLatin1StringView("reapply_on"), QLatin1StringView("reapply_delay"),
                                           QLatin1StringView("threshold"),  QLatin1StringView("release_delay")};
constexpr QLatin1StringView kElementKeys[] = {QLatin1StringView("id"), QLatin1StringView("flags"),
                                              QLatin1StringView("function_map"), QLatin1StringView("lock_ui_map")};

// A half-open range into one of the static tables; both pointers are null when there are no known
// keys.
struct key_list_t
{
    const QLatin1StringView *begin;
    const QLatin1StringView *end;
};

key_list_t keysOf(installation_rules_t::object_t object)
{
    switch (object) {
    case installation_rules_t::object_t::root:
        return {std::begin(kRootKeys), std::end(kRootKeys)};
    case installation_rules_t::object_t::item:
        return {std::begin(kItemKeys), std::end(kItemKeys)};
    case installation_rules_t::object_t::element:
        return {std::begin(kElementKeys), std::end(kElementKeys)};
    // The null range makes the loops over it run zero times, so any key of such an object gets -1
    // from keyIndex().
    case installation_rules_t::object_t::other:
        break;
    }
    return {nullptr, nullptr};
}

QString expected(installation_rules_t::object_t object)
{
    const key_list_t keys = keysOf(object);
    QString names;
    // The separator goes in front of every name but the first, giving "items, elements" for the
    // root.
    for (const QLatin1StringView *key = keys.begin; key != keys.end; ++key)
        names += (names.isEmpty() ? QString() : QStringLiteral(", ")) + *key;
    return names;
}

// Tells whether a key can stand in a dotted path without quotes: "a1" can, while "1a", "a-b" and
// the empty key cannot.
bool isPlainAscii(QStringView key)
{
    if (key.isEmpty())
        return false;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        if (!letter && (i == 0 || c < u'0' || c > u'9'))
            return false;
    }
    return true;
}

} // namespace

// Comparing raw bytes is enough because the known names are pure ASCII, which has the same bytes
// in Latin-1 and UTF-8. The match is exact, including case.
int installation_rules_t::keyIndex(object_t object, QByteArrayView utf8Key)
{
    const key_list_t keys = keysOf(object);
    for (const QLatin1StringView *key = keys.begin; key != keys.end; ++key)
        if (utf8Key == QByteArrayView(key->data(), key->size()))
            return int(key - keys.begin);
    return -1;
}

int installation_rules_t::keyIndex(object_t object, QStringView key)
{
    const key_list_t keys = keysOf(object);
    for (const QLatin1StringView *known = keys.begin; known != keys.end; ++known)
        if (key == *known)
            return int(known - keys.begin);
    return -1;
}

QString installation_rules_t::unknownKey(object_t object)
{
    // All three messages are built on the first call, whichever object is asked for; C++ makes
    // this initialisation safe across threads.
    static const QString root = QStringLiteral("unknown key (expected %1)").arg(expected(object_t::root));
    static const QString item = QStringLiteral("unknown key of an item (expected %1)").arg(expected(object_t::item));
    static const QString element =
        QStringLiteral("unknown key of an element (expected %1)").arg(expected(object_t::element));
    switch (object) {
    case object_t::root:
        return root;
    case object_t::item:
        return item;
    case object_t::element:
        return element;
    case object_t::other:
        break;
    }
    return QString();
}

QString installation_rules_t::duplicateKey()
{
    static const QString message = QStringLiteral("duplicate key (the last value counts)");
    return message;
}

// Appends a key to a path: "id" under "items[3]" gives items[3].id, and "a b" gives items[3]["a
// b"]. An empty parent adds no leading dot.
QString installation_rules_t::keyPath(const QString &parent, const QString &key)
{
    if (isPlainAscii(key))
        return parent.isEmpty() ? key : parent + QLatin1Char('.') + key;
    // Escaped as JSON escapes them, so that a key's control characters cannot break or forge a warning's line.
    QString escaped;
    escaped.reserve(key.size() + 2);
    for (const QChar c : key) {
        switch (c.unicode()) {
        case u'\\':
            escaped += QLatin1String("\\\\");
            break;
        case u'"':
            escaped += QLatin1String("\\\"");
            break;
        case u'\n':
            escaped += QLatin1String("\\n");
            break;
        case u'\r':
            escaped += QLatin1String("\\r");
            break;
        case u'\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    return parent + QStringLiteral("[\"") + escaped + QStringLiteral("\"]");
}

QString installation_rules_t::indexPath(const QString &parent, qsizetype index)
{
    return parent + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

// Accepts only whole numbers from 0 to 4294967295; otherwise flags keeps its old value.
bool installation_rules_t::flagsFromNumber(double value, quint32 &flags)
{
    // The range tests must come before the cast, since converting an out-of-range double to an
    // integer is undefined. The last test rejects fractions: 1.5 casts to 1, which differs.
    if (value < 0 || value > double(std::numeric_limits<quint32>::max()) || value != quint32(value))
        return false;
    flags = quint32(value);
    return true;
}

} // namespace detail
} // namespace database
