#include "run/hold_end_t.h"

#include <QStringList>

namespace lockhost {

using end_t = lock_engine::lock_holds_t::end_t;

const QList<hold_end_t> &hold_end_t::all()
{
    static const QList<hold_end_t> table{
        {"off_map", end_t::off_map, false}, {"none", end_t::none, false},  {"previous", end_t::previous, false},
        {"tracked", end_t::tracked, false}, {"value", end_t::value, true},
    };
    return table;
}

const hold_end_t *hold_end_t::find(const QString &name)
{
    for (const hold_end_t &row : all())
        if (name == QLatin1String(row.name))
            return &row;
    return nullptr;
}

const hold_end_t &hold_end_t::of(end_t end)
{
    for (const hold_end_t &row : all())
        if (row.end == end)
            return row;
    // A behaviour without a row is a fault of the table, which the reader's test catches.
    return all().constFirst();
}

QString hold_end_t::names()
{
    QStringList names;
    for (const hold_end_t &row : all())
        names.append(QLatin1String(row.name));
    return names.join(QStringLiteral(", "));
}

} // namespace lockhost
