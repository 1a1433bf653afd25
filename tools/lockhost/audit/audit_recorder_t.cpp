#include "audit/audit_recorder_t.h"

#include "audit/audit_row_t.h"
#include "audit/audit_writer_t.h"

#include <change_cause_t.h>
#include <database_t.h>

#include <QDateTime>

namespace lockhost {

namespace {

using kind_t = database::change_cause_t::kind_t;

// What the bus or a watchdog did happened in a shadow run too.
bool isOwnDoing(kind_t kind)
{
    return kind != kind_t::bus_write && kind != kind_t::bus_response && kind != kind_t::read_answer
        && kind != kind_t::failsafe;
}

} // namespace

audit_recorder_t::audit_recorder_t(database::database_t *stores, audit_writer_t *audit, bool shadowRun,
                                   std::function<qint64()> now, QObject *parent)
    : QObject(parent)
    , database(stores)
    , writer(audit)
    , shadow(shadowRun)
    , clock(now ? std::move(now) : [] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // Each row shares its cause's name rather than making its own.
    for (std::size_t kind = 0; kind < kindNames.size(); ++kind)
        kindNames[kind] = database::change_cause_t::kindName(kind_t(kind));
    seed();
    database::realtime::realtime_t *realtime = database->getRealtime();
    // Direct: the cause is declared only while the write runs.
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItem, this, &audit_recorder_t::onChanged,
            Qt::DirectConnection);
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItems, this, &audit_recorder_t::seed,
            Qt::DirectConnection);
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeDatabase, this, &audit_recorder_t::seed,
            Qt::DirectConnection);
}

void audit_recorder_t::seed()
{
    values.clear();
    const database::realtime::dbs::rt_items_t *items = database->getRealtime()->items();
    for (const QString &id : items->ids())
        if (const database::realtime::dbs::rt_object_item_t *item = items->list(id))
            values.insert(id, item->getValue());
}

void audit_recorder_t::onChanged(const QJsonObject &packet, const QString &id)
{
    audit_row_t row;
    row.ms = clock();
    row.item = id;
    row.after = packet.value(QLatin1String("value")).toString();
    QString &known = values[id];
    row.before = std::exchange(known, row.after);
    const database::change_cause_t *cause = database::change_cause_t::current();
    const kind_t kind = cause ? cause->kind : kind_t::none;
    row.cause =
        std::size_t(kind) < kindNames.size() ? kindNames[std::size_t(kind)] : database::change_cause_t::kindName(kind);
    if (cause) {
        row.source = cause->source;
        row.chain = cause->chain;
    }
    row.shadow = shadow && isOwnDoing(kind);
    writer->add(std::move(row));
}

} // namespace lockhost
