#include "ps_object_item_t.h"

#include "object_lock_t.h"

#include <QJsonDocument>

#include <cstring>

namespace database {
namespace persistent {
namespace dbs {

ps_object_item_t::knx_field_t::knx_field_t(const QJsonObject &object)
{
    if (!object.isEmpty())
        m_text = QJsonDocument(object).toJson(QJsonDocument::Compact);
}

ps_object_item_t::knx_field_t ps_object_item_t::knx_field_t::fromJson(const QByteArray &text)
{
    return fromJson(text, 0, text.size());
}

ps_object_item_t::knx_field_t ps_object_item_t::knx_field_t::fromJson(const QByteArray &texts, qsizetype offset,
                                                                      qsizetype size)
{
    knx_field_t field;
    if (offset < 0 || size <= 0 || offset > texts.size() - size)
        return field;
    field.m_text = texts;
    QByteArray::DataPointer &slice = field.m_text.data_ptr();
    slice.setBegin(slice.data() + offset);
    slice.size = size;
    return field;
}

QJsonObject ps_object_item_t::knx_field_t::toObject() const
{
    if (m_text.isEmpty())
        return QJsonObject();
    return QJsonDocument::fromJson(QByteArray::fromRawData(m_text.constData(), m_text.size())).object();
}

namespace {

bool fitsLatin1(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

} // namespace

ps_object_item_t::compact_text_t::compact_text_t(const QString &text)
{
    if (text.isNull())
        return;
    const header_t header{quint32(text.size()), fitsLatin1(text) ? 0u : 1u};
    const size_t bytes = header.wide ? size_t(text.size()) * sizeof(char16_t) : size_t(text.size());
    m_block.reset(new char[sizeof(header_t) + bytes]);
    std::memcpy(m_block.get(), &header, sizeof(header_t));
    char *to = m_block.get() + sizeof(header_t);
    if (header.wide) {
        std::memcpy(to, text.utf16(), bytes);
        return;
    }
    for (const QChar c : text)
        *to++ = char(c.unicode());
}

ps_object_item_t::compact_text_t::header_t ps_object_item_t::compact_text_t::header() const
{
    header_t header{0, 0};
    std::memcpy(&header, m_block.get(), sizeof(header_t));
    return header;
}

QString ps_object_item_t::compact_text_t::toString() const
{
    if (!m_block)
        return QString();
    const header_t h = header();
    if (h.wide)
        return QString(reinterpret_cast<const QChar *>(payload()), qsizetype(h.size));
    return QString::fromLatin1(payload(), qsizetype(h.size));
}

bool ps_object_item_t::compact_text_t::equals(const QString &text) const
{
    if (!m_block || text.isNull())
        return !m_block && text.isNull();
    const header_t h = header();
    if (qsizetype(h.size) != text.size())
        return false;
    if (h.wide)
        return std::memcmp(payload(), text.utf16(), size_t(h.size) * sizeof(char16_t)) == 0;
    return QLatin1StringView(payload(), qsizetype(h.size)) == text;
}

// The name is taken by value so that a caller handing over its own copy frees it here.
ps_object_item_t::ps_object_item_t(const QString &id, QString name) : m_id(id), m_name(name) { }

ps_object_item_t::ps_object_item_t(const QString &id, data content)
    : m_id(id)
    , m_name(content.name)
    , m_knx(std::move(content.knx))
{
}

QString ps_object_item_t::getName() const
{
    const detail::object_lock_t lock(this);
    return m_name.toString();
}

void ps_object_item_t::setName(const QString &name)
{
    compact_text_t next;
    {
        const detail::object_lock_t lock(this);
        if (m_name.equals(name))
            return;
    }
    // Made and freed outside the lock; only the swap needs it.
    next = compact_text_t(name);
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
