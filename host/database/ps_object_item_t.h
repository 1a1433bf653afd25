#ifndef DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H
#define DATABASE_PERSISTENT_DBS_PS_OBJECT_ITEM_T_H

#include "database_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <utility>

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

    /**
     * An item's name as it is stored: one small heap block, Latin-1 where
     * every character fits and UTF-16 otherwise, made into a QString when
     * read. It takes a pointer and some 32 bytes of heap, where a QString
     * takes 24 bytes and 64 of heap. It converts implicitly from QString, so
     * it stands where one did; a null text stays null. A value type: copies
     * share the block; reentrant.
     */
    class DATABASE_EXPORT name_t
    {
    public:
        /** A null name. */
        name_t() = default;
        /** Holds text. */
        name_t(const QString &text);
        /** A copy, which shares other's block. */
        name_t(const name_t &other) noexcept;
        /** Takes other's block; other is left null. */
        name_t(name_t &&other) noexcept : m_block(std::exchange(other.m_block, nullptr)) { }
        /** Shares other's block. */
        name_t &operator=(const name_t &other) noexcept;
        /** Swaps the blocks with other. */
        name_t &operator=(name_t &&other) noexcept;
        /** Releases the block; the last holder frees it. */
        ~name_t();

        /** The text. */
        QString toString() const;
        /** True for a null text. */
        bool isNull() const { return m_block == nullptr; }
        /** True for the same text as text (a null and an empty text are the same, as for QString). */
        bool equals(const QString &text) const;
        /** True for the same text (a null and an empty text are the same, as for QString). */
        friend bool operator==(const name_t &a, const name_t &b) { return a.equals(b); }
        /** True for different texts. */
        friend bool operator!=(const name_t &a, const name_t &b) { return !a.equals(b); }

    private:
        // A count of holders, the size with a bit for UTF-16, then the characters.
        struct block_t;

        bool equals(const name_t &other) const;

        block_t *m_block = nullptr;
    };

    /** An item's content as an installation gives it. */
    struct data
    {
        /** The item's name. */
        name_t name;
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
    /** As setName(const QString &), keeping the name as it is held. */
    void setName(const name_t &name);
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

    const QString m_id;
    name_t m_name;
    knx_field_t m_knx;
};

} // namespace dbs
} // namespace persistent
} // namespace database

#endif
