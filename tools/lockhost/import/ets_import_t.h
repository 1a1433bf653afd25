#ifndef LOCKHOST_ETS_IMPORT_T_H
#define LOCKHOST_ETS_IMPORT_T_H

#include "import/ets_export_t.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QTextStream;

namespace lockhost {

/** What `lockhost import` is asked to do. */
struct import_options_t
{
    enum class match_t {
        name, ///< an item matches the group name equal to its name (case and surrounding white space ignored)
        id,   ///< an item matches the group name equal to its id, the same way
    };

    /** The installation file whose items get the `knx` field (--installation). */
    QString installationPath;
    /** The ETS group-address export, CSV or XML (the positional argument). */
    QString exportPath;
    /** --match name|id; name when not given. */
    match_t match = match_t::name;
    /** -o: the file to write the new installation to, atomically; empty: the output stream. */
    QString outputPath;
    /** --json: the report as one JSON object per line instead of text. */
    bool json = false;
};

/** One line of the import report. */
struct import_finding_t
{
    Q_GADGET
public:
    enum class kind_t {
        matched,                 ///< the item got the address and dpt; dptKept says whether the file's dpt stayed
        no_datapoint_type,       ///< the item's address has no datapoint type: the item gets no knx field
        main_type_only,          ///< the address gives a main type only: dpt is that type
        several_datapoint_types, ///< the address gives several types: dpt is the first
        no_address,              ///< no group name matches the item
        unused_address,          ///< no item matches the address
        ambiguous_name,          ///< the item matches several addresses: it gets none of them
    };
    Q_ENUM(kind_t)

    kind_t kind = kind_t::no_address;
    /** The item, empty for unused_address. */
    QString idItem;
    /** The item's name, its id when it has none; empty for unused_address. */
    QString itemName;
    /** The addresses concerned, one but for ambiguous_name. */
    QList<ets_address_t> addresses;
    /** For matched: the item's dpt after the import. */
    QString dpt;
    /** For matched: the export gives the main type of the file's dpt, so the file's subtype stayed. */
    bool dptKept = false;

    /** The kind's name as the JSON form gives it, e.g. "unused_address". */
    static QString kindName(kind_t kind);
    /** One line for people, ending in a line break. */
    QByteArray text() const;
    /** One JSON object with a "kind", on one line ending in a line break. */
    QByteArray json() const;
};

/**
 * Matches an ETS export's group addresses to an installation's items and
 * builds the new installation: each matched item gets `knx` = {"ga", "dpt"},
 * keeping what else its `knx` held (such as "status"). A dpt with a subtype
 * ("1.001") stays when the export gives only its main type ("1").
 *
 * The changes are written into the installation's own text, so everything
 * else, the key order and the layout among it, stays byte for byte; new
 * members follow the layout of their neighbours. A plain value class: any
 * thread, no logging.
 */
class ets_import_t
{
public:
    /**
     * Reads the installation JSON from data (fileName only names it in the
     * error). Returns false when it is not JSON ("FILE:LINE: message") or has
     * no "items" array of objects with a text "id" ("FILE: message"); error()
     * says which. Never throws.
     */
    bool readInstallation(const QByteArray &data, const QString &fileName);
    /** Reads the installation file at path; an unreadable file gives false and "FILE: message". */
    bool readInstallationFile(const QString &path);

    /**
     * Matches the addresses to the items read before and sets the `knx`
     * fields. Items in file order, each matched item reported as matched
     * before its notes; an item whose key matches several addresses gets
     * none. Calling it again starts from the document as read.
     */
    void match(const QList<ets_address_t> &addresses, import_options_t::match_t how);

    /** The installation with the knx fields set, as toJson() reads; parses that text on each call. */
    QJsonDocument document() const;
    /**
     * The report: the items in file order (matched, with their datapoint
     * notes; without address or type; ambiguous), then the unused addresses.
     */
    const QList<import_finding_t> &findings() const { return m_findings; }
    /** How many items got a knx field. */
    int matchedItems() const { return m_matched; }
    /** How many items the installation has. */
    int items() const;
    /** After a failed read or save: the message, naming the file; empty otherwise. */
    const QString &error() const { return m_error; }

    /** The installation's text with the changes written in, as it is saved. */
    const QByteArray &toJson() const { return m_text; }
    /**
     * Writes the document to path atomically (files::atomic_file_t): the file
     * is either the old one or the complete new one, also on a full disk.
     * Returns false and sets error() to a line naming the file (or its folder)
     * and the reason when it cannot.
     */
    bool save(const QString &path);

private:
    // What match() reads of an item, in file order: the installation's document is not kept.
    struct item_t
    {
        QString id;
        // The name, or the id where there is none.
        QString name;
        // The "dpt" of its "knx" field; empty without one.
        QString dpt;
    };

    QByteArray m_readText;
    QList<item_t> m_items;
    QByteArray m_text;
    QList<import_finding_t> m_findings;
    int m_matched = 0;
    QString m_error;
};

/**
 * Runs `lockhost import`: reads the installation and the export, matches,
 * writes the new installation to options.outputPath, or to out when that is
 * empty, and the report to out when the installation goes to a file, else to
 * err (text, or with options.json one JSON object per line). Bad input, in
 * either file, is written to err as "FILE:LINE: message" (or "FILE: message")
 * and nothing else is written. Call from the program's main thread.
 * Returns 0 when the new installation was written, 2 on bad input or when
 * the output cannot be written.
 */
int runImport(const import_options_t &options, QTextStream &out, QTextStream &err);

} // namespace lockhost

#endif
