#ifndef DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H
#define DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H

#include "database_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace database {
namespace detail {
template<typename Object>
class object_table_t;
} // namespace detail

namespace persistent {
namespace dbs {

/**
 * One configured item. Its table keeps it alive as long as the database lives,
 * so a pointer handed out stays valid; its name may change under a reader.
 * From any thread: the accessors take the item's lock.
 */
class DATABASE_EXPORT ps_object_item_t
{
public:
    /**
     * An item's "knx" field as it is stored: a JSON object kept as its compact
     * text until it is read, at about a sixth of a QJsonObject's memory; the
     * fields read from one file share buffers of texts. It converts
     * implicitly from and to QJsonObject, so it stands where one did; each
     * conversion to QJsonObject parses the text again (about a microsecond
     * for a "knx" field). A value type: copies share the text; reentrant.
     */
    class DATABASE_EXPORT knx_field_t
    {
    public:
        /** An empty object. */
        knx_field_t() = default;
        /** Holds object, as its compact text. */
        knx_field_t(const QJsonObject &object);
        /**
         * Holds the text of one JSON object, to be read by QJsonDocument::fromJson()
         * when asked for; a text that is no JSON object reads as an empty object.
         */
        static knx_field_t fromJson(const QByteArray &text);
        /**
         * As fromJson(text), for the size bytes of texts from offset on; texts
         * is shared, not copied, so that many fields can hold parts of one
         * buffer. A range outside texts reads as an empty object.
         */
        static knx_field_t fromJson(const QByteArray &texts, qsizetype offset, qsizetype size);

        /** The object. */
        QJsonObject toObject() const;
        /** The object; see toObject(). */
        operator QJsonObject() const { return toObject(); }
        /**
         * The text the field is held as (see fromJson()), not read; for a
         * field made from a QJsonObject, that object's compact text. Valid as
         * long as the field or a copy of it lives.
         */
        QByteArrayView text() const { return QByteArrayView(m_text.constData(), m_text.size()); }
        /** True for the same object, whichever way each is held. */
        bool operator==(const knx_field_t &other) const { return toObject() == other.toObject(); }
        /** True for different objects. */
        bool operator!=(const knx_field_t &other) const { return !(*this == other); }

    private:
        // Shares the buffer it lies in but begins and ends where the field
        // does, so it is not terminated: only ever read through text().
        QByteArray m_text;
    };

    /** An item's content as an installation gives it. */
    struct data
    {
        /** The item's name. */
        QString name;
        /** Its "knx" field; empty without one. */
        knx_field_t knx;

        /** True for the same name and the same "knx" object. */
        bool operator==(const data &other) const { return name == other.name && knx == other.knx; }
        /** True where name or "knx" object differ. */
        bool operator!=(const data &other) const { return !(*this == other); }
    };

    /** An item of that id and name. */
    ps_object_item_t(const QString &id, QString name);
    /** An item of that id and content. */
    ps_object_item_t(const QString &id, data content);

    /** The item's id; fixed for its lifetime. */
    QString getId() const { return m_id; }
    /** The item's name. */
    QString getName() const;
    /** Renames the item. */
    void setName(const QString &name);
    /**
     * The item's "knx" field as the installation file gives it (see libknx's
     * bridge_t for its content); empty without one. Safe from any thread;
     * parses the stored text on each call.
     */
    QJsonObject getKnx() const;
    /** The item's "knx" field as it is held, not read; safe from any thread. */
    knx_field_t getKnxField() const;
    /** Replaces the "knx" field; safe from any thread while others read it. */
    void setKnx(const QJsonObject &knx);
    /** As setKnx(const QJsonObject &), keeping the field as it is held. */
    void setKnx(const knx_field_t &knx);

private:
    friend class detail::object_table_t<ps_object_item_t>;
    const QString &id() const { return m_id; }

    // A text in one small heap block, Latin-1 where every character fits and
    // UTF-16 otherwise, made into a QString when read: a name takes its pointer
    // and some 32 bytes of heap, where a QString takes 24 bytes and 64 of heap.
    // A null text stays null. Guarded by the item's lock.
    class compact_text_t
    {
    public:
        compact_text_t() = default;
        explicit compact_text_t(const QString &text);

        QString toString() const;
        bool equals(const QString &text) const;
        void swap(compact_text_t &other) noexcept { m_block.swap(other.m_block); }

    private:
        struct header_t
        {
            quint32 size;
            quint32 wide;
        };

        header_t header() const;
        const char *payload() const { return m_block.get() + sizeof(header_t); }

        std::unique_ptr<char[]> m_block;
    };

    const QString m_id;
    compact_text_t m_name;
    knx_field_t m_knx;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
