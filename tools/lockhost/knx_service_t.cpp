#include "knx_service_t.h"

#include "json_writer_t.h"
#include "output_t.h"
#include "script_reader_t.h"
#include "session_t.h"

#include <database_t.h>
#include <lock_t.h>

#include <QCoreApplication>
#include <QSet>

#include <algorithm>

namespace lockhost {

knx_service_t::knx_service_t(database::database_t *database, output_t *output, const QString &url, QObject *parent)
    : QObject(parent)
    , m_database(database)
    , m_output(output)
    , m_link(url)
    , m_bridge(database, &m_link)
{
    connect(&m_bridge, &knx::bridge_t::applied, this, &knx_service_t::onApplied);
}

knx_service_t::~knx_service_t() = default;

bool knx_service_t::load(QString &error) { return m_bridge.load(error); }

void knx_service_t::attach(lock_engine::lock_t *engine, bool readLockers)
{
    connect(engine, &lock_engine::lock_t::execFromLockFunction, this, &knx_service_t::execute);
    if (!readLockers)
        return;
    QSet<QString> lockers;
    for (const QString &locker : engine->getLockMapOn().keys())
        lockers.insert(locker);
    for (const QString &locker : engine->getLockMapOff().keys())
        lockers.insert(locker);
    QList<QString> sorted(lockers.cbegin(), lockers.cend());
    std::sort(sorted.begin(), sorted.end());
    m_bridge.setReadItems(sorted);
}

void knx_service_t::holdRun(script_reader_t *reader, session_t *session)
{
    // The session ends at the end of its input; here only quit ends it.
    disconnect(reader, &script_reader_t::finished, session, nullptr);
}

void knx_service_t::open() { m_link.open(); }

void knx_service_t::execute(const QString &locker, const QString &item, const QString &value)
{
    const knx::bridge_t::outcome_t outcome = m_bridge.execute(item, value);
    m_output->startClock();
    m_output->write(requestLine(m_output->isJson(), m_output->elapsed(), locker, item, value, outcome));
}

void knx_service_t::onApplied(const knx::telegram_t &telegram, const QString &item, const QString &value)
{
    m_output->startClock();
    m_output->write(receivedLine(m_output->isJson(), m_output->elapsed(), telegram, item, value));
}

QByteArray knx_service_t::requestLine(bool json, qint64 milliseconds, const QString &locker, const QString &item,
                                      const QString &value, const knx::bridge_t::outcome_t &outcome)
{
    if (json) {
        json_writer_t line = output_t::requestObject(milliseconds, locker, item, value);
        if (outcome.ga.isEmpty())
            line.null("ga");
        else
            line.text("ga", outcome.ga);
        line.flag("sent", outcome.sent);
        if (!outcome.sent)
            line.text("reason", outcome.reason);
        return line.line();
    }
    QByteArray line = output_t::requestText(milliseconds, locker, item, value);
    line.chop(1);
    if (outcome.sent)
        line += "  [" + output_t::plainText(outcome.ga) + " sent]";
    else if (outcome.ga.isEmpty())
        line += "  [not on the bus: " + output_t::plainText(outcome.reason) + ']';
    else
        line += "  [" + output_t::plainText(outcome.ga) + " not sent: " + output_t::plainText(outcome.reason) + ']';
    return line + '\n';
}

QByteArray knx_service_t::receivedLine(bool json, qint64 milliseconds, const knx::telegram_t &telegram,
                                       const QString &item, const QString &value)
{
    // The destination is a group address and the source an individual one, so each has its own way
    // to become text.
    const QString address = telegram.destination.toString();
    const QString source = knx::telegram_t::individualText(telegram.source);
    if (json)
        return json_writer_t()
            .number("t_ms", milliseconds)
            .text("rx", address)
            .text("src", source)
            .text("item", item)
            .text("value", value)
            .line();
    return output_t::offsetText(milliseconds) + "  rx " + output_t::plainText(address) + " from "
        + output_t::plainText(source) + ": " + output_t::plainText(item) + " = " + output_t::plainText(value) + '\n';
}

} // namespace lockhost
