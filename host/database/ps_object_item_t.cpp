/*
 * Stores an item's name and "knx" field in compact shared forms and turns them into Qt types when
 * read. Getters copy or convert the stored value under the item's lock; setters prepare the new
 * value first and swap it in under the lock. Copies of either form share one buffer, whose last
 * holder frees it.
 */
#include "ps_object_item_t.h"

#include "object_lock_t.h"

#include <QJsonDocument>

#include <atomic>
#include <cstring>
#include <new>

namespace database {
namespace persistent {
namespace dbs {

ps_object_item_t::knx_field_t::knx_field_t(const QJsonObject &object)
{
    // An empty object stays without text, which toObject() answers without parsing.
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
    // Written as a subtraction because offset + size could overflow. With 10 bytes, offset 8 and
    // size 3, 8 > 7 gives an empty field.
    if (offset < 0 || size <= 0 || offset > texts.size() - size)
        return field;
    field.m_text = texts;
    // Narrows this field's own view only; the shared buffer and its other holders are untouched,
    // and nothing is copied.
    QByteArray::DataPointer &slice = field.m_text.data_ptr();
    slice.setBegin(slice.data() + offset);
    slice.size = size;
    return field;
}

QJsonObject ps_object_item_t::knx_field_t::toObject() const
{
    if (m_text.isEmpty())
        return QJsonObject();
    // Wraps the bytes without copying; m_text outlives the parse. A text that fails to parse gives
    // a null document, whose object is empty.
    return QJsonDocument::fromJson(QByteArray::fromRawData(m_text.constData(), m_text.size())).object();
}

namespace {

// Surrogates lie above 0xff, so a character outside the basic plane makes the name wide.
bool fitsLatin1(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

} // namespace

struct ps_object_item_t::name_t::block_t
{
    // The top bit marks UTF-16 and the lower 31 hold the length in code units: a wide name of 3 is
    // stored as 0x80000003.
    static constexpr quint32 kWide = 1u << 31;

    std::atomic<quint32> holders;
    quint32 sizeAndWide;

    qsizetype size() const { return qsizetype(sizeAndWide & ~kWide); }
    bool wide() const { return (sizeAndWide & kWide) != 0; }
    const char *payload() const { return reinterpret_cast<const char *>(this + 1); }
    size_t bytes() const { return size_t(size()) * (wide() ? sizeof(char16_t) : 1); }
};

ps_object_item_t::name_t::name_t(const QString &text)
{
    // Beyond 2^31 characters the size would not fit beside the bit: such a name is kept null.
    if (text.isNull() || quint64(text.size()) >= block_t::kWide)
        return;
    const bool wide = !fitsLatin1(text);
    const size_t bytes = size_t(text.size()) * (wide ? sizeof(char16_t) : 1);
    void *raw = ::operator new(sizeof(block_t) + bytes);
    // The creator is the first holder. An empty but non-null text also gets a block, which keeps
    // it distinct from null.
    m_block = new (raw) block_t{{1}, quint32(text.size()) | (wide ? block_t::kWide : 0u)};
    char *to = reinterpret_cast<char *>(m_block + 1);
    if (wide) {
        std::memcpy(to, text.utf16(), bytes);
        return;
    }
    for (const QChar c : text)
        *to++ = char(c.unicode());
}

ps_object_item_t::name_t::name_t(const name_t &other) noexcept : m_block(other.m_block)
{
    // Relaxed is enough: the caller already holds the block through other, so it cannot be freed
    // meanwhile.
    if (m_block)
        m_block->holders.fetch_add(1, std::memory_order_relaxed);
}

ps_object_item_t::name_t &ps_object_item_t::name_t::operator=(const name_t &other) noexcept
{
    // Takes the new share before dropping the old one, so self-assignment is harmless; copy
    // releases the old block on return.
    name_t copy(other);
    std::swap(m_block, copy.m_block);
    return *this;
}

ps_object_item_t::name_t &ps_object_item_t::name_t::operator=(name_t &&other) noexcept
{
    std::swap(m_block, other.m_block);
    return *this;
}

ps_object_item_t::name_t::~name_t()
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
    // Acquire-release ordering makes the other holders' use of the block finish before it is
    // freed.
    if (!m_block || m_block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    m_block->~block_t();
    ::operator delete(m_block);
}

QString ps_object_item_t::name_t::toString() const
{
    if (!m_block)
        return QString();
    if (m_block->wide())
        return QString(reinterpret_cast<const QChar *>(m_block->payload()), m_block->size());
    return QString::fromLatin1(m_block->payload(), m_block->size());
}

bool ps_object_item_t::name_t::equals(const QString &text) const
{
    const qsizetype size = m_block ? m_block->size() : 0;
    if (size != text.size())
        return false;
    if (size == 0)
        return true;
    if (m_block->wide())
        return std::memcmp(m_block->payload(), text.utf16(), m_block->bytes()) == 0;
    return QLatin1StringView(m_block->payload(), size) == text;
}

bool ps_object_item_t::name_t::equals(const name_t &other) const
{
    // Covers shared blocks and two null names without comparing characters.
    if (m_block == other.m_block)
        return true;
    const qsizetype size = m_block ? m_block->size() : 0;
    const qsizetype otherSize = other.m_block ? other.m_block->size() : 0;
    if (size != otherSize)
        return false;
    if (size == 0)
        return true;
    // A text is held as Latin-1 whenever it fits, so the same text is always held the same way.
    return m_block->sizeAndWide == other.m_block->sizeAndWide
        && std::memcmp(m_block->payload(), other.m_block->payload(), m_block->bytes()) == 0;
}

// The name is taken by value so that a caller handing over its own copy frees it here.
ps_object_item_t::ps_object_item_t(const QString &id, QString name) : m_id(id), m_name(name) { }

ps_object_item_t::ps_object_item_t(const QString &id, data content)
    : m_id(id)
    , m_name(std::move(content.name))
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
    {
        // The inner scope ends the lock before the call below, which locks the same mutex again
        // and would otherwise deadlock.
        const detail::object_lock_t lock(this);
        // equals() treats null and empty as the same, so the null check lets a change between them
        // through.
        if (m_name.equals(name) && m_name.isNull() == name.isNull())
            return;
    }
    setName(name_t(name));
}

void ps_object_item_t::setName(const name_t &name)
{
    // The old name is freed outside the lock; only the swap needs it.
    name_t next = name;
    const detail::object_lock_t lock(this);
    std::swap(m_name, next);
}

// Parses a copy of the field after the lock is released, so a long text does not hold up other
// threads.
QJsonObject ps_object_item_t::getKnx() const { return getKnxField().toObject(); }

ps_object_item_t::knx_field_t ps_object_item_t::getKnxField() const
{
    const detail::object_lock_t lock(this);
    return m_knx;
}

void ps_object_item_t::setKnx(const QJsonObject &knx) { setKnx(knx_field_t(knx)); }

void ps_object_item_t::setKnx(const knx_field_t &knx)
{
    // Declared before the lock, so it is destroyed after the unlock and the old text is released
    // outside it.
    knx_field_t next = knx;
    const detail::object_lock_t lock(this);
    std::swap(m_knx, next);
}

} // namespace dbs
} // namespace persistent
} // namespace database
