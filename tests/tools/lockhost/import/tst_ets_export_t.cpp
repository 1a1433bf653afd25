#include "import/ets_export_t.h"

#include <QFile>
#include <QTest>

using lockhost::ets_address_t;
using lockhost::ets_export_t;

using format_t = ets_export_t::format_t;
using encoding_t = ets_export_t::encoding_t;

class tst_ets_export_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void datapointTypes_data();
    void datapointTypes();
    void groupAddresses_data();
    void groupAddresses();
    void unreadableFile();
};

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(QFINDTESTDATA(QStringLiteral("../fixtures/ets/") + name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// address|name|dpt|line, with "(main only)" and "(several)" where the export says so.
QStringList described(const QList<ets_address_t> &addresses)
{
    QStringList lines;
    for (const ets_address_t &a : addresses)
        lines.append(a.address + QLatin1Char('|') + a.name + QLatin1Char('|') + a.dpt + QLatin1Char('|')
                     + QString::number(a.line) + (a.mainTypeOnly ? QStringLiteral(" (main only)") : QString())
                     + (a.severalTypes ? QStringLiteral(" (several)") : QString()));
    return lines;
}

} // namespace

void tst_ets_export_t::reads_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<format_t>("format");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<encoding_t>("encoding");
    QTest::addColumn<QStringList>("expected");

    // Every variant holds the same project: a main and two middle groups around three addresses.
    const QStringList project{QStringLiteral("1/1/1|Küche Licht|1.001|4"), QStringLiteral("1/1/2|Wind alarm|1.005|5"),
                              QStringLiteral("1/2/3|Temperatur Wohnen|9|7 (main only)")};
    const QChar tab(u'\t');
    const QChar semicolon(u';');
    const QChar comma(u',');
    QTest::newRow("1/1, tab, quoted") << "one_level_tab.csv" << format_t::csv_1_1 << tab << encoding_t::utf8 << project;
    QTest::newRow("1/1, semicolon, quoted")
        << "one_level_semicolon.csv" << format_t::csv_1_1 << semicolon << encoding_t::utf8 << project;
    QTest::newRow("1/1, comma, quoted") << "one_level_comma.csv" << format_t::csv_1_1 << comma << encoding_t::utf8
                                        << project;
    QTest::newRow("1/1, semicolon, unquoted")
        << "one_level_semicolon_unquoted.csv" << format_t::csv_1_1 << semicolon << encoding_t::utf8 << project;
    QTest::newRow("1/1, ETS 5 code page, CRLF")
        << "one_level_windows1252.csv" << format_t::csv_1_1 << semicolon << encoding_t::windows1252 << project;
    QTest::newRow("three-level, tab, quoted")
        << "three_level_tab.csv" << format_t::csv_3_level << tab << encoding_t::utf8 << project;
    QTest::newRow("three-level, semicolon, quoted")
        << "three_level_semicolon.csv" << format_t::csv_3_level << semicolon << encoding_t::utf8 << project;
    QTest::newRow("three-level, comma, unquoted")
        << "three_level_comma_unquoted.csv" << format_t::csv_3_level << comma << encoding_t::utf8 << project;
    QTest::newRow("three-level, UTF-8 byte order mark, CRLF")
        << "three_level_utf8_bom_crlf.csv" << format_t::csv_3_level << tab << encoding_t::utf8 << project;
    QTest::newRow("Windows-1252 bytes 0x80-0x9F")
        << "windows1252_punctuation.csv" << format_t::csv_1_1 << semicolon << encoding_t::windows1252
        << QStringList{QStringLiteral("3/0/1|Markise \u2013 Süd|1.008|2")};
    QTest::newRow("quotes: separator and doubled quotes in a name, a line break in a field, space around a field")
        << "quoted_specials.csv" << format_t::csv_1_1 << comma << encoding_t::utf8
        << QStringList{QStringLiteral("2/0/1|Blind \"east\", kitchen|1.008|3"),
                       QStringLiteral("2/0/2|Wind alarm|1.005|5 (several)")};
    QTest::newRow("two-level addresses, main group \"0/-\" skipped")
        << "two_level.csv" << format_t::csv_1_1 << tab << encoding_t::utf8
        << QStringList{QStringLiteral("0/1|Alles aus|1.001|3"), QStringLiteral("31/2047|Szene|17.001|4")};
    QTest::newRow("XML: nested ranges, several types, main type only, no type")
        << "export.xml" << format_t::xml << QChar() << encoding_t::utf8
        << QStringList{QStringLiteral("1/1/1|Küche Licht|1.001|5"), QStringLiteral("1/1/2|Wind alarm|1.005|6"),
                       QStringLiteral("1/2/3|Temperatur Wohnen|9|9 (main only)"),
                       QStringLiteral("1/2/4|Szene & Licht|18.001|10 (several)"), QStringLiteral("1/2/5|Reserve||11")};
}

void tst_ets_export_t::reads()
{
    QFETCH(QString, fixture);
    QFETCH(format_t, format);
    QFETCH(QChar, separator);
    QFETCH(encoding_t, encoding);
    QFETCH(QStringList, expected);

    ets_export_t source;
    QVERIFY2(source.read(::fixture(fixture), fixture), qPrintable(source.error()));
    QCOMPARE(source.error(), QString());
    QCOMPARE(source.format(), format);
    QCOMPARE(source.separator(), separator);
    QCOMPARE(source.encoding(), encoding);
    QCOMPARE(described(source.addresses()), expected);
}

void tst_ets_export_t::refuses_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty file") << "empty.csv"
                                << "empty.csv:1: empty file, not an ETS group-address export";
    QTest::newRow("not an export") << "not_an_export.txt"
                                   << "not_an_export.txt:1: not an ETS group-address export";
    QTest::newRow("rows without the header line") << "missing_header.csv"
                                                  << "missing_header.csv:1: missing header line (\"Group name\", "
                                                     "\"Address\", ... or \"Main\", \"Middle\", \"Sub\", "
                                                     "\"Address\", ...)";
    QTest::newRow("quoted field never closed: the line it opens on")
        << "unclosed_quote.csv"
        << "unclosed_quote.csv:2: broken quoting: a quoted field that is never closed";
    QTest::newRow("text after a closing quote")
        << "text_after_quote.csv"
        << "text_after_quote.csv:3: broken quoting: text after the closing quote of a field";
    QTest::newRow("quote inside an unquoted field")
        << "quote_in_unquoted.csv"
        << "quote_in_unquoted.csv:2: broken quoting: a quote inside an unquoted field";
    QTest::newRow("middle group 8 of a three-level address")
        << "address_out_of_range.csv"
        << "address_out_of_range.csv:4: group address 1/8/1 is out of range (0-31/0-7/0-255 or 0-31/0-2047)";
    QTest::newRow("dotted address") << "address_malformed.csv"
                                    << "address_malformed.csv:2: \"1.1.2\" is not a group address";
    QTest::newRow("line break inside a quoted address stays escaped in the one-line message")
        << "address_line_break.csv"
        << "address_line_break.csv:2: \"1/1/2\\u000a3\" is not a group address";
    QTest::newRow("datapoint type without subtype number") << "unknown_dpt.csv"
                                                           << "unknown_dpt.csv:2: unknown datapoint type \"DPST-1\"";
    QTest::newRow("more fields than the header line") << "too_many_fields.csv"
                                                      << "too_many_fields.csv:2: 8 fields where the header line has 7";
    QTest::newRow("XML: sub group 256")
        << "xml_out_of_range.xml"
        << "xml_out_of_range.xml:4: group address 0/0/256 is out of range (0-31/0-7/0-255 or 0-31/0-2047)";
    QTest::newRow("XML: unclosed GroupRange") << "xml_broken.xml"
                                              << "xml_broken.xml:5: Opening and ending tag mismatch.";
    QTest::newRow("XML: the reader's message with a line break stays on one line")
        << "xml_line_break_in_message.xml"
        << "xml_line_break_in_message.xml:2: utf\\u000a8 is an invalid encoding name.";
    QTest::newRow("XML: another document") << "xml_wrong_root.xml"
                                           << "xml_wrong_root.xml:2: not an ETS group-address export";
    QTest::newRow("XML: GroupAddress without Address")
        << "xml_no_address.xml"
        << "xml_no_address.xml:3: a GroupAddress without an Address attribute";
}

void tst_ets_export_t::refuses()
{
    QFETCH(QString, fixture);
    QFETCH(QString, error);

    ets_export_t source;
    const QByteArray data = ::fixture(fixture);
    QVERIFY(!data.isEmpty() || fixture == QLatin1String("empty.csv"));
    QVERIFY(!source.read(data, fixture));
    QCOMPARE(source.error(), error);
    QVERIFY(source.addresses().isEmpty());
    QCOMPARE(source.format(), format_t::none);

    // A refusal drops what an earlier read gave.
    QVERIFY(source.read(::fixture(QStringLiteral("one_level_tab.csv")), QStringLiteral("ok.csv")));
    QVERIFY(!source.read(data, fixture));
    QVERIFY(source.addresses().isEmpty());
}

void tst_ets_export_t::datapointTypes_data()
{
    QTest::addColumn<QString>("ets");
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<bool>("mainTypeOnly");

    QTest::newRow("subtype padded to three digits") << "DPST-1-1"
                                                    << "1.001" << false;
    QTest::newRow("two-digit type") << "DPST-14-56"
                                    << "14.056" << false;
    QTest::newRow("four-digit subtype") << "DPST-20-1000"
                                        << "20.1000" << false;
    QTest::newRow("main type only") << "DPT-9"
                                    << "9" << true;
    QTest::newRow("lower case, white space") << " dpst-5-1 "
                                             << "5.001" << false;
    QTest::newRow("DPST without subtype") << "DPST-5"
                                          << "" << false;
    QTest::newRow("DPT with subtype") << "DPT-5-1"
                                      << "" << false;
    QTest::newRow("type 0") << "DPT-0"
                            << "" << false;
    QTest::newRow("dotted form is not what ETS writes") << "5.001"
                                                        << "" << false;
    QTest::newRow("number too long") << "DPST-1-123456"
                                     << "" << false;
}

void tst_ets_export_t::datapointTypes()
{
    QFETCH(QString, ets);
    QFETCH(QString, dpt);
    QFETCH(bool, mainTypeOnly);

    bool mainOnly = false;
    QCOMPARE(ets_export_t::dptFromEts(ets, &mainOnly), dpt);
    QCOMPARE(mainOnly, mainTypeOnly);
}

void tst_ets_export_t::groupAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    QTest::newRow("three-level lowest") << "0/0/0" << true;
    QTest::newRow("three-level highest") << "31/7/255" << true;
    QTest::newRow("main 32") << "32/0/0" << false;
    QTest::newRow("middle 8") << "0/8/0" << false;
    QTest::newRow("sub 256") << "0/0/256" << false;
    QTest::newRow("two-level highest") << "31/2047" << true;
    QTest::newRow("two-level sub 2048") << "1/2048" << false;
    QTest::newRow("leading zeros as ETS may keep them") << "01/02/003" << true;
    QTest::newRow("free-level number") << "1234" << false;
    QTest::newRow("four levels") << "1/1/1/1" << false;
    QTest::newRow("sign") << "1/-1/1" << false;
    QTest::newRow("space inside") << "1/ 1/1" << false;
    QTest::newRow("trailing line break") << "1/1/1\n" << false;
    QTest::newRow("huge number") << "1/1/99999999999" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_ets_export_t::groupAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(ets_export_t::isGroupAddress(address), valid);
}

void tst_ets_export_t::unreadableFile()
{
    ets_export_t source;
    const QString path = QStringLiteral("/nonexistent/export.csv");
    QVERIFY(!source.readFile(path));
    QVERIFY2(source.error().startsWith(path + QStringLiteral(": ")), qPrintable(source.error()));
}

QTEST_GUILESS_MAIN(tst_ets_export_t)
#include "tst_ets_export_t.moc"
