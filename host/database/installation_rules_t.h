#ifndef DATABASE_INSTALLATION_RULES_T_H
#define DATABASE_INSTALLATION_RULES_T_H

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace database {
namespace detail {

/**
 * What the two readers of an installation file share (the one-pass
 * installation_reader_t and the QJsonDocument path of installation_loader_t),
 * so that both take the same keys and values and word and place their
 * warnings alike. Stateless; callable from any thread.
 */
class installation_rules_t
{
public:
    /** The kinds of object whose keys are checked; the keys of any other object are free. */
    enum class object_t { root, item, element, other };
    /** The root's keys, in the order of kRootKeys. */
    enum root_key_t { rootItems, rootElements };
    /** An item's keys, in the order of kItemKeys. */
    enum item_key_t {
        itemId,
        itemName,
        itemValue,
        itemStore,
        itemKnx,
        itemPriority,
        itemHeld,
        itemMqtt,
        itemReapplyOn,
        itemReapplyDelay,
        itemThreshold,
        itemReleaseDelay
    };
    /** An element's keys, in the order of kElementKeys. */
    enum element_key_t { elementId, elementFlags, elementFunctionMap, elementLockUiMap };

    /**
     * The index of a key among those of its kind of object (a root_key_t,
     * item_key_t or element_key_t); -1 for a key it does not know, and for
     * every key of an object of kind other.
     */
    static int keyIndex(object_t object, QByteArrayView utf8Key);
    /** As keyIndex(), for a decoded key. */
    static int keyIndex(object_t object, QStringView key);
    /** The warning for a key that keyIndex() does not know, naming the keys expected. */
    static QString unknownKey(object_t object);
    /** The warning for a key that an object has twice or more. */
    static QString duplicateKey();
    /** The JSON path of a key below parent: parent.key, or parent["key"] for a key that is no plain name. */
    static QString keyPath(const QString &parent, const QString &key);
    /** The JSON path of an array entry: parent[index]. */
    static QString indexPath(const QString &parent, qsizetype index);

    /** An element's flags from the number given; false when it is no whole number from 0 to 4294967295. */
    static bool flagsFromNumber(double value, quint32 &flags);
};

} // namespace detail
} // namespace database

#endif
