#ifndef LOCKHOST_AUDIT_COMMAND_T_H
#define LOCKHOST_AUDIT_COMMAND_T_H

#include "audit/audit_row_t.h"
#include "options_t.h"

#include <QByteArray>
#include <QString>

QT_BEGIN_NAMESPACE
class QCoreApplication;
QT_END_NAMESPACE

namespace lockhost {

// lockhost audit: the changes an audit file holds, oldest first, as lines for people, JSON lines or CSV.
class audit_command_t
{
public:
    enum class format_t { text, json, csv };

    static int run(QCoreApplication &application, const options_t &options);

    // WHEN as a span back from now (1h, 30m, 2d, 45s) or an ISO time (local unless it names its offset) into
    // ms since the epoch; false for anything else.
    static bool readWhen(const QString &text, qint64 now, qint64 &ms);
    // What the cause says, for people: "engine: wind_alarm (storm_warning -> wind_alarm)".
    static QString causeText(const audit_row_t &row);
    // One row in the format; for CSV without the header line (csvHeader()).
    static QByteArray rowLine(const audit_row_t &row, format_t format);
    static QByteArray csvHeader();
};

} // namespace lockhost

#endif
