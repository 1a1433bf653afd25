#include "run/hold_report_t.h"

#include "json_writer_t.h"
#include "output_t.h"

namespace lockhost {

QByteArray hold_report_t::text(const lock_engine::lock_t::hold_state_t &state)
{
    QByteArray out = "held " + output_t::plainText(state.idItem) + ": ";
    if (state.holders.isEmpty())
        out += "free";
    for (qsizetype i = 0; i < state.holders.size(); ++i) {
        const lock_engine::lock_holds_t::holder_t &holder = state.holders.at(i);
        if (i > 0)
            out += ", ";
        out += output_t::plainText(holder.idLocker) + " (" + QByteArray::number(holder.priority)
            + ") = " + output_t::plainText(holder.value);
        if (i == 0)
            out += " effective";
        if (holder.releaseAt != lock_engine::lock_holds_t::kNoRelease)
            out += " release pending";
    }
    if (state.overridden)
        out += ", overridden";
    return out + '\n';
}

QByteArray hold_report_t::json(const lock_engine::lock_t::hold_state_t &state, qint64 milliseconds)
{
    QList<json_writer_t> lockers;
    for (const lock_engine::lock_holds_t::holder_t &holder : state.holders) {
        json_writer_t locker;
        locker.text("locker", holder.idLocker).number("priority", holder.priority).text("value", holder.value);
        if (holder.releaseAt != lock_engine::lock_holds_t::kNoRelease)
            locker.flag("release_pending", true);
        lockers.append(locker);
    }
    json_writer_t line;
    line.text("kind", QStringLiteral("held")).number("t_ms", milliseconds).text("item", state.idItem);
    line.objects("lockers", lockers);
    if (state.holders.isEmpty())
        line.null("effective");
    else
        line.text("effective", state.holders.first().idLocker);
    return line.flag("overridden", state.overridden).line();
}

} // namespace lockhost
