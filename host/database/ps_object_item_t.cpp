#include "ps_object_item_t.h"

#include "object_lock_t.h"

#include <QJsonDocument>

#include <limits>

namespace database {
namespace persistent {
namespace dbs {

ps_object_item_t::knx_field_t::knx_field_t(const QJsonObject &object) : m_object(object) { }

ps_object_item_t::knx_field_t ps_object_item_t::knx_field_t::fromJson(const QByteArray &text)
{
    return fromJson(text, 0, text.size());
}

ps_object_item_t::knx_field_t ps_object_item_t::knx_field_t::fromJson(const QByteArray &texts, qsizetype offset,
                                                                      qsizetype size)
{
    knx_field_t field;
    if (offset < 0 || size <= 0 || offset > texts.size() - size || offset + size > std::numeric_limits<qint32>::max())
        return field;
    field.m_texts = texts;
    field.m_offset = qint32(offset);
    field.m_size = qint32(size);
    return field;
}

QJsonObject ps_object_item_t::knx_field_t::toObject() const
{
    if (m_size == 0)
        return m_object;
    return QJsonDocument::fromJson(QByteArray::fromRawData(m_texts.constData() + m_offset, m_size)).object();
}

ps_object_item_t::ps_object_item_t(const QString &id, const QString &name) : m_id(id), m_name(name) { }

QString ps_object_item_t::getName() const
{
    const detail::object_lock_t lock(this);
    return m_name;
}

void ps_object_item_t::setName(const QString &name)
{
    // Swapped in for ThreadSanitizer's sake, as in rt_object_item_t::setValue.
    QString next = name;
    const detail::object_lock_t lock(this);
    m_name.swap(next);
}

QJsonObject ps_object_item_t::getKnx() const { return getKnxField().toObject(); }

ps_object_item_t::knx_field_t ps_object_item_t::getKnxField() const
{
    const detail::object_lock_t lock(this);
    return m_knx;
}

void ps_object_item_t::setKnx(const QJsonObject &knx) { setKnx(knx_field_t(knx)); }

void ps_object_item_t::setKnx(const knx_field_t &knx)
{
    knx_field_t next = knx;
    const detail::object_lock_t lock(this);
    std::swap(m_knx, next);
}

} // namespace dbs
} // namespace persistent
} // namespace database
