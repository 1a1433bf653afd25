#ifndef MQTT_TOPIC_T_H
#define MQTT_TOPIC_T_H

#include "mqtt_export.h"

#include <QByteArray>
#include <QString>

namespace mqtt {

/**
 * How item ids become one topic level and back. An id is written as its UTF-8
 * bytes with "%", "/", "+", "#", a leading "$" and the control characters
 * (0x00 to 0x1F and 0x7F) percent-encoded as "%XX" with upper-case hex
 * digits; every other byte stands for itself. Stateless; logs nothing.
 */
class MQTT_EXPORT topic_t
{
public:
    /** The topic level for @p id; empty for an empty id. */
    static QByteArray encodeId(const QString &id);
    /**
     * The id a topic level stands for. False for an empty level, a "%" not
     * followed by two hex digits, a byte that encodeId() would have encoded,
     * an escape that encodeId() would not have written (a plain character
     * escaped, lower-case hex digits), or bytes that are no UTF-8; @p id is
     * then left alone.
     */
    static bool decodeId(const QByteArray &level, QString &id);
    /**
     * True when @p topic is a topic one may publish to and use as a prefix:
     * not empty, no "+" or "#", no leading "$", no trailing "/", no empty
     * level, no NUL.
     */
    static bool isPlainTopic(const QByteArray &topic);
    /**
     * @p text with every character other than A-Z, a-z, 0-9, "_" and "-"
     * as "_": the form of client ids and of Home Assistant's unique ids.
     */
    static QString reduced(const QString &text);
};

} // namespace mqtt

#endif
