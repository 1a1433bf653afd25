#include "import/ets_export_t.h"

#include "input_file_t.h"
#include "output_t.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <iterator>

namespace lockhost {

namespace {

struct record_t
{
    QStringList fields;
    int line = 0;
};

// 0x80-0x9F of Windows-1252; the five bytes it leaves undefined keep their C1 code points.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromWindows1252(const QByteArray &data)
{
    QString text(data.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data.at(i));
        text[i] = (byte >= 0x80 && byte < 0xA0) ? QChar(kWindows1252High[byte - 0x80]) : QChar(char16_t(byte));
    }
    return text;
}

// Splits CSV text into records. A quoted field may hold separators, doubled
// quotes and line breaks; anything else around quotes is broken quoting.
class csv_reader_t
{
public:
    csv_reader_t(const QString &text, QChar separator) : m_text(text), m_separator(separator) { }

    // Reads the next record that is not blank; false at the end or on an error.
    bool next(record_t &record)
    {
        while (pos < m_text.size()) {
            record = record_t{{}, line};
            if (!readRecord(record.fields))
                return false;
            if (record.fields.size() > 1 || !record.fields.constFirst().trimmed().isEmpty())
                return true;
        }
        return false;
    }

    bool failed() const { return !error.isEmpty(); }
    QString error;
    int errorLine = 0;

private:
    bool atLineEnd() const { return pos >= m_text.size() || m_text.at(pos) == u'\n' || m_text.at(pos) == u'\r'; }

    void skipLineEnd()
    {
        if (pos < m_text.size() && m_text.at(pos) == u'\r')
            ++pos;
        if (pos < m_text.size() && m_text.at(pos) == u'\n')
            ++pos;
        ++line;
    }

    bool broken(int at, const QString &message)
    {
        error = message;
        errorLine = at;
        pos = m_text.size();
        return false;
    }

    bool readRecord(QStringList &fields)
    {
        for (;;) {
            QString field;
            if (!readField(field))
                return false;
            fields.append(field);
            if (atLineEnd()) {
                skipLineEnd();
                return true;
            }
            ++pos; // the separator
        }
    }

    bool readField(QString &field)
    {
        qsizetype start = pos;
        while (start < m_text.size() && m_text.at(start) == u' ' && m_separator != u' ')
            ++start;
        if (start < m_text.size() && m_text.at(start) == u'"')
            return readQuoted(start + 1, field);
        while (!atLineEnd() && m_text.at(pos) != m_separator) {
            if (m_text.at(pos) == u'"')
                return broken(line, QStringLiteral("broken quoting: a quote inside an unquoted field"));
            field.append(m_text.at(pos++));
        }
        return true;
    }

    bool readQuoted(qsizetype from, QString &field)
    {
        const int opened = line;
        pos = from;
        for (;;) {
            if (pos >= m_text.size())
                return broken(opened, QStringLiteral("broken quoting: a quoted field that is never closed"));
            const QChar c = m_text.at(pos++);
            if (c == u'"') {
                if (pos < m_text.size() && m_text.at(pos) == u'"') {
                    field.append(u'"');
                    ++pos;
                    continue;
                }
                break;
            }
            if (c == u'\n' || (c == u'\r' && (pos >= m_text.size() || m_text.at(pos) != u'\n')))
                ++line;
            field.append(c);
        }
        while (!atLineEnd() && m_text.at(pos) == u' ' && m_separator != u' ')
            ++pos;
        if (!atLineEnd() && m_text.at(pos) != m_separator)
            return broken(line, QStringLiteral("broken quoting: text after the closing quote of a field"));
        return true;
    }

    const QString &m_text;
    const QChar m_separator;
    qsizetype pos = 0;
    int line = 1;
};

struct header_t
{
    ets_export_t::format_t format = ets_export_t::format_t::none;
    qsizetype fields = 0;
    qsizetype address = -1;
    qsizetype dpt = -1;
    // The name columns, highest level first.
    QList<qsizetype> names;
};

header_t readHeader(const QStringList &fields)
{
    const auto column = [&](QLatin1String name) {
        for (qsizetype i = 0; i < fields.size(); ++i)
            if (fields.at(i).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return qsizetype(-1);
    };
    header_t header;
    header.fields = fields.size();
    header.address = column(QLatin1String("Address"));
    header.dpt = column(QLatin1String("DatapointType"));
    const qsizetype groupName = column(QLatin1String("Group name"));
    const qsizetype levels[] = {column(QLatin1String("Main")), column(QLatin1String("Middle")),
                                column(QLatin1String("Sub"))};
    if (header.address < 0)
        return header;
    if (groupName >= 0) {
        header.format = ets_export_t::format_t::csv_1_1;
        header.names = {groupName};
    } else if (levels[0] >= 0 && levels[1] >= 0 && levels[2] >= 0) {
        header.format = ets_export_t::format_t::csv_3_level;
        header.names = {levels[0], levels[1], levels[2]};
    }
    return header;
}

const QRegularExpression &addressShape()
{
    static const QRegularExpression shape(QStringLiteral("\\A[0-9]+/[0-9]+(/[0-9]+)?\\z"));
    return shape;
}

const QRegularExpression &groupRowShape()
{
    // A main group "1/-/-" or "1/-", a middle group "1/2/-".
    static const QRegularExpression shape(QStringLiteral("\\A[0-9]+/(-|-/-|[0-9]+/-)\\z"));
    return shape;
}

bool inRange(const QString &part, uint maximum)
{
    bool ok = false;
    const uint value = part.size() <= 5 ? part.toUInt(&ok) : maximum + 1;
    return ok && value <= maximum;
}

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

} // namespace

bool ets_export_t::isGroupAddress(const QString &text)
{
    if (!addressShape().match(text).hasMatch())
        return false;
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() == 3)
        return inRange(parts.at(0), 31) && inRange(parts.at(1), 7) && inRange(parts.at(2), 255);
    return inRange(parts.at(0), 31) && inRange(parts.at(1), 2047);
}

QString ets_export_t::dptFromEts(const QString &text, bool *mainTypeOnly)
{
    static const QRegularExpression shape(QStringLiteral("\\A(DPST|DPT)-([0-9]{1,5})(?:-([0-9]{1,5}))?\\z"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = shape.match(text.trimmed());
    if (!match.hasMatch())
        return QString();
    const bool subtype = match.captured(1).compare(QLatin1String("DPST"), Qt::CaseInsensitive) == 0;
    if (subtype != match.hasCaptured(3))
        return QString();
    const uint main = match.captured(2).toUInt();
    if (main == 0 || main > 65535)
        return QString();
    if (mainTypeOnly)
        *mainTypeOnly = !subtype;
    if (!subtype)
        return QString::number(main);
    const uint sub = match.captured(3).toUInt();
    if (sub > 65535)
        return QString();
    return QString::number(main) + QLatin1Char('.') + QStringLiteral("%1").arg(sub, 3, 10, QLatin1Char('0'));
}

bool ets_export_t::readFile(const QString &path)
{
    QByteArray data;
    if (!input_file_t::read(path, data, m_error, input_file_t::kEtsExportLimit)) {
        m_addresses.clear();
        m_format = format_t::none;
        return false;
    }
    return read(data, path);
}

bool ets_export_t::read(const QByteArray &data, const QString &fileName)
{
    m_addresses.clear();
    m_format = format_t::none;
    m_encoding = encoding_t::utf8;
    m_separator = QChar();
    m_error.clear();

    QByteArray bytes = data;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QByteArray start = bytes.trimmed().left(1);
    if (start == "<") {
        if (!readXml(bytes, fileName))
            return false;
        m_format = format_t::xml;
        return true;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        m_encoding = encoding_t::windows1252;
        text = fromWindows1252(bytes);
    }
    return readCsv(text, fileName);
}

bool ets_export_t::fail(const QString &fileName, int line, const QString &message)
{
    m_addresses.clear();
    m_format = format_t::none;
    m_separator = QChar();
    // Control characters escaped, also in the XML reader's messages, so the message stays on its line.
    m_error = fileName + QLatin1Char(':') + QString::number(line) + QStringLiteral(": ")
        + QString::fromUtf8(output_t::plainText(message));
    return false;
}

bool ets_export_t::addAddress(ets_address_t address, const QString &fileName)
{
    if (address.address.isEmpty())
        return fail(fileName, address.line, QStringLiteral("a row without a group address"));
    if (!isGroupAddress(address.address)) {
        if (addressShape().match(address.address).hasMatch())
            return fail(fileName, address.line,
                        QStringLiteral("group address ") + address.address
                            + QStringLiteral(" is out of range (0-31/0-7/0-255 or 0-31/0-2047)"));
        return fail(fileName, address.line, quoted(address.address) + QStringLiteral(" is not a group address"));
    }
    static const QRegularExpression typeSeparators(QStringLiteral("[\\s,;]+"));
    const QStringList types = address.dptText.split(typeSeparators, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < types.size(); ++i) {
        bool mainOnly = false;
        const QString dpt = dptFromEts(types.at(i), &mainOnly);
        if (dpt.isEmpty())
            return fail(fileName, address.line, QStringLiteral("unknown datapoint type ") + quoted(types.at(i)));
        if (i == 0) {
            address.dpt = dpt;
            address.mainTypeOnly = mainOnly;
        }
    }
    address.severalTypes = types.size() > 1;
    address.dptText = address.dptText.trimmed();
    m_addresses.append(address);
    return true;
}

bool ets_export_t::readCsv(const QString &text, const QString &fileName)
{
    header_t header;
    record_t record;
    int headerLine = 1;
    for (const QChar separator : {QChar(u'\t'), QChar(u';'), QChar(u',')}) {
        csv_reader_t reader(text, separator);
        if (reader.next(record)) {
            headerLine = record.line;
            header = readHeader(record.fields);
            if (header.format != format_t::none) {
                m_separator = separator;
                break;
            }
        } else if (!reader.failed()) {
            return fail(fileName, 1, QStringLiteral("empty file, not an ETS group-address export"));
        }
    }
    if (header.format == format_t::none) {
        static const QRegularExpression anyAddress(
            QStringLiteral("(^|[\\s\"';,])[0-9]+/([0-9]+|-)(/([0-9]+|-))?($|[\\s\"';,])"));
        const QString first = text.section(QLatin1Char('\n'), headerLine - 1, headerLine - 1);
        if (anyAddress.match(first).hasMatch())
            return fail(fileName, headerLine,
                        QStringLiteral("missing header line (\"Group name\", \"Address\", ... or \"Main\", \"Middle\", "
                                       "\"Sub\", \"Address\", ...)"));
        return fail(fileName, headerLine, QStringLiteral("not an ETS group-address export"));
    }

    csv_reader_t reader(text, m_separator);
    reader.next(record);
    const qsizetype needed = header.address + 1;
    while (reader.next(record)) {
        const QStringList &fields = record.fields;
        if (fields.size() < needed || fields.size() > header.fields)
            return fail(fileName, record.line,
                        QStringLiteral("%1 fields where the header line has %2").arg(fields.size()).arg(header.fields));
        const QString address = fields.at(header.address).trimmed();
        if (groupRowShape().match(address).hasMatch())
            continue;
        ets_address_t entry;
        entry.address = address;
        entry.line = record.line;
        for (const qsizetype column : std::as_const(header.names))
            if (column < fields.size() && !fields.at(column).trimmed().isEmpty())
                entry.name = fields.at(column).trimmed();
        if (header.dpt >= 0 && header.dpt < fields.size())
            entry.dptText = fields.at(header.dpt);
        if (!addAddress(entry, fileName))
            return false;
    }
    if (reader.failed())
        return fail(fileName, reader.errorLine, reader.error);
    m_format = header.format;
    return true;
}

bool ets_export_t::readXml(const QByteArray &data, const QString &fileName)
{
    QXmlStreamReader xml(data);
    bool root = true;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const int line = int(xml.lineNumber());
        if (root) {
            if (xml.name() != QLatin1String("GroupAddress-Export"))
                return fail(fileName, line, QStringLiteral("not an ETS group-address export"));
            root = false;
            continue;
        }
        if (xml.name() != QLatin1String("GroupAddress"))
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        if (!attributes.hasAttribute(QLatin1String("Address")))
            return fail(fileName, line, QStringLiteral("a GroupAddress without an Address attribute"));
        ets_address_t entry;
        entry.name = attributes.value(QLatin1String("Name")).toString().trimmed();
        entry.address = attributes.value(QLatin1String("Address")).toString().trimmed();
        entry.dptText = attributes.value(QLatin1String("DPTs")).toString();
        entry.line = line;
        if (!addAddress(entry, fileName))
            return false;
    }
    if (xml.hasError())
        return fail(fileName, int(xml.lineNumber()), xml.errorString());
    if (root)
        return fail(fileName, int(xml.lineNumber()), QStringLiteral("not an ETS group-address export"));
    return true;
}

} // namespace lockhost
