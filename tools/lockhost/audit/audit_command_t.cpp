#include "audit/audit_command_t.h"

#include "exit_code_t.h"
#include "json_writer_t.h"
#include "output_t.h"
#include "runner_t.h"

#include <change_cause_t.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace lockhost {

namespace {

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QStringList chainFrom(const QString &text)
{
    QStringList chain;
    for (const QJsonValue &value : QJsonDocument::fromJson(text.toUtf8()).array())
        chain.append(value.toString());
    return chain;
}

QByteArray csvField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r')) {
        bytes.replace("\"", "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

// The file's rows that the options select, oldest first; false with the fault printed.
class reader_t
{
public:
    explicit reader_t(const QString &path) : name(QStringLiteral("lockhost-audit-reader")), file(path) { }
    ~reader_t()
    {
        query = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    bool select(const options_t &options, qint64 since, qint64 until, QString &error)
    {
        if (!QFileInfo(file).isFile()) {
            error = QStringLiteral("no such file");
            return false;
        }
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
            error = QStringLiteral("Qt's SQLite driver is not installed (Debian: libqt6sql6-sqlite)");
            return false;
        }
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            error = db.lastError().text();
            return false;
        }
        QStringList where;
        QVariantList values;
        if (!options.auditItem.isEmpty()) {
            where.append(QStringLiteral("item = ?"));
            values.append(options.auditItem);
        }
        if (since >= 0) {
            where.append(QStringLiteral("t_ms >= ?"));
            values.append(since);
        }
        if (until >= 0) {
            where.append(QStringLiteral("t_ms <= ?"));
            values.append(until);
        }
        if (!options.auditCause.isEmpty()) {
            where.append(QStringLiteral("cause = ?"));
            values.append(options.auditCause);
        }
        query = QSqlQuery(db);
        query.setForwardOnly(true);
        const QString text = QStringLiteral("SELECT t_ms, item, old, new, cause, source, chain, shadow FROM changes")
            + (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND ")))
            + QStringLiteral(" ORDER BY t_ms, id");
        if (!query.prepare(text)) {
            error = notAudit(query.lastError());
            return false;
        }
        for (const QVariant &value : std::as_const(values))
            query.addBindValue(value);
        if (!query.exec()) {
            error = notAudit(query.lastError());
            return false;
        }
        return true;
    }

    bool next(audit_row_t &row)
    {
        if (!query.next())
            return false;
        row.ms = query.value(0).toLongLong();
        row.item = query.value(1).toString();
        row.before = query.value(2).toString();
        row.after = query.value(3).toString();
        row.cause = query.value(4).toString();
        row.source = query.value(5).toString();
        row.chain = chainFrom(query.value(6).toString());
        row.shadow = query.value(7).toInt() != 0;
        return true;
    }

    // A failure while reading on, after the first rows.
    QString failure() const { return query.lastError().isValid() ? query.lastError().text() : QString(); }

private:
    static QString notAudit(const QSqlError &error)
    {
        const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
        return text.contains(QLatin1String("no such table")) ? QStringLiteral("not an audit file (%1)").arg(text)
                                                             : text;
    }

    QString name;
    QString file;
    QSqlDatabase db;
    QSqlQuery query;
};

} // namespace

bool audit_command_t::readWhen(const QString &text, qint64 now, qint64 &ms)
{
    static const QRegularExpression span(QStringLiteral("^([0-9]{1,9})([smhd])$"));
    const QRegularExpressionMatch match = span.match(text);
    if (match.hasMatch()) {
        const qint64 count = match.captured(1).toLongLong();
        const QChar unit = match.captured(2).at(0);
        const qint64 unitMs = unit == QLatin1Char('s') ? 1000
            : unit == QLatin1Char('m')                 ? 60000
            : unit == QLatin1Char('h')                 ? 3600000
                                                       : 86400000;
        ms = now - count * unitMs;
        return true;
    }
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return false;
    ms = time.toMSecsSinceEpoch();
    return true;
}

QString audit_command_t::causeText(const audit_row_t &row)
{
    using kind_t = database::change_cause_t::kind_t;
    kind_t kind = kind_t::none;
    if (row.cause == QLatin1String(audit_row_t::kDropped))
        return QStringLiteral("audit: %1 changes left out, the queue was full").arg(row.after);
    database::change_cause_t::kindFromName(row.cause, kind);
    QString text;
    switch (kind) {
    case kind_t::bus_write:
        text = QStringLiteral("bus: write from %1").arg(row.source);
        break;
    case kind_t::bus_response:
        text = QStringLiteral("bus: response from %1").arg(row.source);
        break;
    case kind_t::read_answer:
        text = QStringLiteral("bus: answer from %1 to lockhost's read").arg(row.source);
        break;
    case kind_t::failsafe:
        text = QStringLiteral("watchdog: fail-safe value");
        break;
    case kind_t::engine:
        text = QStringLiteral("engine: %1").arg(row.source);
        if (row.chain.size() > 1)
            text += QStringLiteral(" (%1)").arg(row.chain.join(QStringLiteral(" -> ")));
        break;
    case kind_t::restore:
        text = QStringLiteral("restore: %1, after another sender's write").arg(row.source);
        break;
    case kind_t::reapply:
        text = QStringLiteral("re-apply: %1").arg(row.source);
        break;
    case kind_t::end:
        text = QStringLiteral("end behaviour: the last lock ended (%1)").arg(row.source);
        break;
    case kind_t::script:
        text = QStringLiteral("script");
        break;
    case kind_t::page:
        text = QStringLiteral("page: %1").arg(row.source);
        break;
    case kind_t::mqtt:
        text = QStringLiteral("mqtt: %1").arg(row.source);
        break;
    case kind_t::none:
        text = QStringLiteral("unknown");
        break;
    }
    return row.shadow ? text + QStringLiteral(" [shadow]") : text;
}

QByteArray audit_command_t::rowLine(const audit_row_t &row, format_t format)
{
    switch (format) {
    case format_t::json: {
        json_writer_t line;
        line.text("time",
                  QDateTime::fromMSecsSinceEpoch(row.ms)
                      .toOffsetFromUtc(QDateTime::fromMSecsSinceEpoch(row.ms).offsetFromUtc())
                      .toString(Qt::ISODateWithMs))
            .number("t_ms", row.ms)
            .text("item", row.item)
            .text("old", row.before)
            .text("new", row.after)
            .text("cause", row.cause);
        if (!row.source.isEmpty())
            line.text("source", row.source);
        if (!row.chain.isEmpty())
            line.texts("chain", row.chain);
        if (row.shadow)
            line.flag("shadow", true);
        return line.line();
    }
    case format_t::csv:
        return csvField(timeText(row.ms)) + ',' + QByteArray::number(row.ms) + ',' + csvField(row.item) + ','
            + csvField(row.before) + ',' + csvField(row.after) + ',' + csvField(row.cause) + ',' + csvField(row.source)
            + ',' + csvField(row.chain.join(QStringLiteral(" -> "))) + ',' + (row.shadow ? "1" : "0") + '\n';
    case format_t::text:
        break;
    }
    if (row.cause == QLatin1String(audit_row_t::kDropped))
        return timeText(row.ms).toUtf8() + "  " + output_t::plainText(causeText(row)) + '\n';
    return timeText(row.ms).toUtf8() + "  " + output_t::plainText(row.item) + "  " + output_t::plainText(row.before)
        + " -> " + output_t::plainText(row.after) + "  " + output_t::plainText(causeText(row)) + '\n';
}

QByteArray audit_command_t::csvHeader() { return "time,t_ms,item,old,new,cause,source,chain,shadow\n"; }

int audit_command_t::run(QCoreApplication &, const options_t &options)
{
    const format_t format = options.json ? format_t::json : options.csv ? format_t::csv : format_t::text;
    reader_t reader(options.audit);
    QString error;
    if (!reader.select(options, options.auditSinceMs, options.auditUntilMs, error)) {
        output_t::printError(QStringLiteral("lockhost: audit %1: %2").arg(options.audit, error));
        return exit_code_t::badInput;
    }
    output_t output(stdout, options.json);
    if (format == format_t::csv)
        output.write(csvHeader());
    audit_row_t row;
    while (!output.failed() && reader.next(row))
        output.write(rowLine(row, format));
    const QString failure = reader.failure();
    if (!failure.isEmpty()) {
        output_t::printError(QStringLiteral("lockhost: audit %1: %2").arg(options.audit, failure));
        return runner_t::finish(output, exit_code_t::badInput);
    }
    return runner_t::finish(output, exit_code_t::success);
}

} // namespace lockhost
