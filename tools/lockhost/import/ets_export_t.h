#ifndef LOCKHOST_ETS_EXPORT_T_H
#define LOCKHOST_ETS_EXPORT_T_H

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>

namespace lockhost {

/** One group address of an ETS export, as the export names it. */
struct ets_address_t
{
    /** The group name, surrounding white space removed. */
    QString name;
    /** The address as ETS writes it, for example "1/2/3" or "1/20". */
    QString address;
    /** The datapoint type in dotted form ("1.001", or "9" for a main type only); empty when the export gives none. */
    QString dpt;
    /** The datapoint type text as the export gives it ("DPST-1-1", "DPT-9 DPST-1-8"). */
    QString dptText;
    /** The export gives a main type only ("DPT-9"). */
    bool mainTypeOnly = false;
    /** The export gives several types; dpt holds the first. */
    bool severalTypes = false;
    /** The line of the export that the address stands on, from 1. */
    int line = 0;
};

/**
 * Reads an ETS group-address export: the CSV exports ("1/1" with one name
 * column, or three-level with the columns Main, Middle and Sub), separated by
 * tabs, commas or semicolons, quoted or not, in UTF-8 or Windows-1252, and the
 * XML export. The format, the separator and the encoding are taken from the
 * content. Rows of main and middle groups are skipped.
 *
 * A plain value class: any thread, no Qt event loop, no logging.
 */
class ets_export_t
{
public:
    enum class format_t {
        none,        ///< nothing read yet, or refused
        csv_1_1,     ///< CSV, one "Group name" column
        csv_3_level, ///< CSV, the name in the "Main", "Middle" or "Sub" column of its level
        xml,         ///< GroupRange / GroupAddress XML
    };
    enum class encoding_t { utf8, windows1252 };

    /**
     * Reads the export from data; fileName only names it in the error.
     * Returns false on bad input (not an export, a missing header line, broken
     * quoting or XML, an address that is malformed or out of range, an unknown
     * datapoint type); error() then says "FILE:LINE: message" and addresses()
     * is empty. Never throws.
     */
    bool read(const QByteArray &data, const QString &fileName);
    /**
     * Reads the file at path, a regular file of at most input_file_t::kEtsExportLimit bytes; a file that cannot
     * be read gives false and "FILE: message".
     */
    bool readFile(const QString &path);

    /** The group addresses in export order, main and middle groups left out. */
    const QList<ets_address_t> &addresses() const { return m_addresses; }
    /** The format of the last read; none after a refusal. */
    format_t format() const { return m_format; }
    /** How the bytes were decoded; XML is decoded as its declaration says. */
    encoding_t encoding() const { return m_encoding; }
    /** The CSV separator: tab, ',' or ';'; null for XML. */
    QChar separator() const { return m_separator; }
    /** After a refusal: "FILE:LINE: message"; empty otherwise. */
    const QString &error() const { return m_error; }

    /**
     * The dotted datapoint type for one ETS type text: "DPST-1-1" gives
     * "1.001", "DPT-9" gives "9" and sets mainTypeOnly. Returns the empty text
     * for anything else.
     */
    static QString dptFromEts(const QString &text, bool *mainTypeOnly = nullptr);
    /**
     * Whether text is a group address as ETS writes it: three levels
     * 0-31/0-7/0-255 or two levels 0-31/0-2047, decimal digits only.
     */
    static bool isGroupAddress(const QString &text);

private:
    bool readCsv(const QString &text, const QString &fileName);
    bool readXml(const QByteArray &data, const QString &fileName);
    bool fail(const QString &fileName, int line, const QString &message);
    bool addAddress(ets_address_t address, const QString &fileName);

    QList<ets_address_t> m_addresses;
    format_t m_format = format_t::none;
    encoding_t m_encoding = encoding_t::utf8;
    QChar m_separator;
    QString m_error;
};

} // namespace lockhost

#endif
