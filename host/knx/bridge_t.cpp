#include "bridge_t.h"

#include <logrecord.h>
#include "link_t.h"

#include <change_cause_t.h>
#include <database_t.h>
#include <scalar_text_t.h>

#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <utility>

#include <cmath>

namespace knx {

namespace {

constexpr char kSource[] = "host/knx/bridge_t";
const QString kPrefix = QStringLiteral("[KNX bridge] ");

// The parser leaves its reason in error, and the last step wraps that same text with the key, so a
// caller gets one line that says which address is bad.
bool readAddress(const QJsonValue &value, const QString &key, group_address_t &address, QString &error)
{
    if (!value.isString()) {
        error = QStringLiteral("\"%1\" must be a group address text such as \"1/2/3\"").arg(key);
        return false;
    }
    if (!group_address_t::parse(value.toString(), address, error)) {
        error = QStringLiteral("\"%1\": %2").arg(key, error);
        return false;
    }
    return true;
}

// One day in seconds. Timers take milliseconds in an int, and 86400 * 1000 = 86,400,000 still
// fits.
constexpr int kLongestWatchdog = 86400;

// Both keys or neither: with both absent the target keeps its watchdog of 0, with one alone the
// field is refused. The target's datapoint type must be set before the call, as the fail-safe
// value is checked by encoding it. The target is written only after every check has passed.
bool readWatchdog(const QJsonObject &knx, bridge_t::target_t &target, QString &error)
{
    const QJsonValue watchdog = knx.value(QLatin1String("watchdog"));
    const QJsonValue failsafe = knx.value(QLatin1String("failsafe"));
    if (watchdog.isUndefined() && failsafe.isUndefined())
        return true;
    if (failsafe.isUndefined()) {
        error = QStringLiteral("\"watchdog\" needs a \"failsafe\" value to take when it runs out");
        return false;
    }
    if (watchdog.isUndefined()) {
        error = QStringLiteral("\"failsafe\" needs a \"watchdog\" (seconds) that runs out");
        return false;
    }
    // A value that is not a number becomes -1 and fails the range check. So 30 passes, 0 and 86401
    // are out of range, and 1.5 fails because its floor is 1.
    const double seconds = watchdog.toDouble(-1);
    if (!watchdog.isDouble() || seconds < 1 || seconds > kLongestWatchdog || seconds != std::floor(seconds)) {
        error = QStringLiteral("\"watchdog\" must be a whole number of seconds from 1 to %1").arg(kLongestWatchdog);
        return false;
    }
    QString text;
    if (!database::scalar_text_t::fromJson(failsafe, text)) {
        error = QStringLiteral("\"failsafe\" must be a string, number or boolean");
        return false;
    }
    QByteArray data;
    QString canonical;
    // Encoding and decoding again gives the text that a telegram with this value would give, so
    // the stored fail-safe value has the same form as values from the bus.
    if (!target.dpt.encode(text, data, error) || !target.dpt.decode(data, target.dpt.isSmall(), canonical, error)) {
        error = QStringLiteral("\"failsafe\": %1").arg(error);
        return false;
    }
    target.watchdog = int(seconds);
    target.failsafe = canonical;
    return true;
}

// Relies on hasGa, so the "ga" must have been read before. An explicit false is accepted without a
// "ga", since nothing has to be answered then.
bool readReadFlag(const QJsonObject &knx, bridge_t::target_t &target, QString &error)
{
    const QJsonValue read = knx.value(QLatin1String("read"));
    if (read.isUndefined())
        return true;
    if (!read.isBool()) {
        error = QStringLiteral("\"read\" must be true or false");
        return false;
    }
    if (read.toBool() && !target.hasGa) {
        error = QStringLiteral("\"read\" needs a \"ga\" to answer on");
        return false;
    }
    target.read = read.toBool();
    return true;
}

// A "knx" field's text read without a QJsonObject, in the plain form that
// installations give: keys "ga", "status", "dpt" and "read" once each, strings
// of printable ASCII without escapes, no white space. Where it finds anything
// else, or a field that bridge_t::readTarget() would refuse, it gives up and
// leaves the field to that function, so that the verdict and the reason are
// always that function's.
class plain_field_reader_t
{
public:
    // Walks the text once, reading one key and its value per round. For
    // {"ga":"1/2/3","dpt":"1.001"} seen goes from 0 to 1 and then to 5. The result is built aside,
    // so target is untouched when this returns false.
    bool read(QByteArrayView text, bridge_t::target_t &target)
    {
        m_text = text;
        m_at = 0;
        bridge_t::target_t result;
        int seen = 0;
        bool read = false;
        if (!next('{'))
            return false;
        do {
            QByteArrayView key;
            if (!string(key) || !next(':'))
                return false;
            const int bit = key == "ga" ? kGa
                : key == "status"       ? kStatus
                : key == "dpt"          ? kDpt
                : key == "read"         ? kRead
                                        : 0;
            // An unknown key gives 0 and a repeated one finds its bit already set; both end the
            // plain reading.
            if (bit == 0 || (seen & bit) != 0)
                return false;
            seen |= bit;
            bool good = false;
            switch (bit) {
            case kGa:
                good = address(result.ga);
                // Set even if the address was refused, which does no harm: the whole result is
                // then discarded.
                result.hasGa = true;
                break;
            case kStatus:
                good = addresses(result.status);
                break;
            case kDpt:
                good = datapoint(result.dpt);
                break;
            default:
                good = flag(read);
                break;
            }
            if (!good)
                return false;
        } while (next(','));
        // These checks wait for the end because keys may come in any order: "read" can stand
        // before the "ga" it needs. Comparing m_at with the size refuses text after the closing
        // brace.
        if (!next('}') || m_at != m_text.size() || (seen & kDpt) == 0 || (!result.hasGa && result.status.isEmpty())
            || (read && !result.hasGa))
            return false;
        result.read = read;
        target = result;
        return true;
    }

private:
    // One bit per key, so that a single int can tell which keys were seen.
    static constexpr int kGa = 1;
    static constexpr int kStatus = 2;
    static constexpr int kDpt = 4;
    static constexpr int kRead = 8;

    // Moves on only when the character matches. A failed call leaves the position alone, so
    // callers can use it to test for an optional character.
    bool next(char c)
    {
        if (m_at >= m_text.size() || m_text.at(m_at) != c)
            return false;
        ++m_at;
        return true;
    }

    // Gives a view into the text being read, not a copy, so it must not be kept beyond that text.
    // Text that ends before the closing quote fails in the last step, where no character is left.
    bool string(QByteArrayView &string)
    {
        if (!next('"'))
            return false;
        const qsizetype begin = m_at;
        for (; m_at < m_text.size() && m_text.at(m_at) != '"'; ++m_at)
            if (m_text.at(m_at) < 0x20 || m_text.at(m_at) > 0x7e || m_text.at(m_at) == '\\')
                return false;
        string = m_text.sliced(begin, m_at - begin);
        return next('"');
    }

    // The address in a buffer kept from one to the next, which saves an allocation each.
    bool address(group_address_t &address)
    {
        QByteArrayView bytes;
        if (!string(bytes))
            return false;
        m_buffer.resize(bytes.size());
        for (qsizetype i = 0; i < bytes.size(); ++i)
            m_buffer[i] = QLatin1Char(bytes.at(i));
        // This reason is thrown away. A refused address sends the field to readTarget(), which
        // parses it again and words the error.
        QString error;
        return group_address_t::parse(m_buffer, address, error);
    }

    // An empty array is accepted here; read() then insists on a "ga". After a comma another
    // address must follow, so a trailing comma fails.
    bool addresses(QList<group_address_t> &list)
    {
        if (!next('['))
            return false;
        if (next(']'))
            return true;
        do {
            group_address_t one;
            if (!address(one))
                return false;
            list.append(one);
        } while (next(','));
        return next(']');
    }

    // The few types of an installation parse once each.
    bool datapoint(datapoint_t &dpt)
    {
        QByteArrayView id;
        if (!string(id))
            return false;
        // A linear search over at most kTypes entries, compared by the text as written.
        for (const auto &[known, type] : std::as_const(m_types)) {
            if (known == id) {
                dpt = type;
                return true;
            }
        }
        QString error;
        if (!datapoint_t::parse(QString::fromLatin1(id), dpt, error))
            return false;
        // Once 16 types are kept, further ones are parsed each time, and the array never outgrows
        // its inline storage. The id is copied because the view points into the current item's
        // text, while the cache lives on for the next items.
        if (m_types.size() < kTypes)
            m_types.append({id.toByteArray(), dpt});
        return true;
    }

    // Checks only how the rest begins. Something like "truex" passes here, moves four characters
    // on and then fails in read(), which expects a comma or the closing brace.
    bool flag(bool &value)
    {
        const QByteArrayView rest = m_text.sliced(m_at);
        value = rest.startsWith("true");
        if (!value && !rest.startsWith("false"))
            return false;
        m_at += value ? 4 : 5;
        return true;
    }

    static constexpr qsizetype kTypes = 16;
    QByteArrayView m_text;
    qsizetype m_at = 0;
    QString m_buffer;
    QVarLengthArray<std::pair<QByteArray, datapoint_t>, kTypes> m_types;
};

enum class field_t { none, good, bad };

// One item's "knx" field: none, good (into target) or bad (with error).
field_t readField(plain_field_reader_t &plain, const database::persistent::dbs::ps_object_item_t &item,
                  bridge_t::target_t &target, QString &error)
{
    const database::persistent::dbs::ps_object_item_t::knx_field_t field = item.getKnxField();
    if (plain.read(field.text(), target))
        return field_t::good;
    const QJsonObject knx = field.toObject();
    if (knx.isEmpty())
        return field_t::none;
    return bridge_t::readTarget(knx, target, error) ? field_t::good : field_t::bad;
}

// Each persistent item's "knx" field in item order: each good one to good(index, id, target), each bad one to
// errors.
template<typename Good>
bool readEach(const database::database_t &database, QList<bridge_t::field_error_t> &errors, Good good)
{
    bool clean = true;
    plain_field_reader_t plain;
    const auto *realtime = database.getRealtime()->items();
    // Most items stand in both stores in the same order: a walk along the realtime ids spares most lookups.
    const QList<QString> realtimeIds = realtime->ids();
    qsizetype next = 0;
    const QList<database::persistent::dbs::ps_object_item_t *> items = database.getPersistent()->items()->inOrder();
    for (qsizetype index = 0; index < items.size(); ++index) {
        const QString id = items.at(index)->getId();
        const bool inStep = next < realtimeIds.size() && realtimeIds.at(next) == id;
        next += inStep;
        bridge_t::target_t target;
        QString error;
        switch (readField(plain, *items.at(index), target, error)) {
        case field_t::none:
            continue;
        case field_t::bad:
            errors.append({id, error});
            clean = false;
            continue;
        case field_t::good:
            break;
        }
        if (!inStep && !realtime->list(id)) {
            errors.append({id, QStringLiteral("needs the item's realtime value (\"store\": \"both\")")});
            clean = false;
        } else {
            good(index, id, target);
        }
    }
    return clean;
}

} // namespace

QString bridge_t::field_error_t::text() const { return QStringLiteral("item \"%1\": \"knx\" %2").arg(item, reason); }

struct bridge_t::watchdog_t
{
    watchdog_t(timing::clock_source_t &clock, QObject *parent, int length) : timer(clock, parent), seconds(length) { }

    timing::single_shot_t timer;
    int seconds;
    // The clock's reading at the item's last telegram, or when the bridge began to watch it.
    qint64 since = 0;
    // True from the time the watchdog ran out until the item is heard again. Meanwhile a reconnect
    // does not start the timer, so the fail-safe value is not applied a second time.
    bool failsafe = false;
};

bridge_t::bridge_t(database::database_t *database, link_t *link, QObject *parent)
    : bridge_t(database, link, timing::clock_source_t::real(), parent)
{
}

bridge_t::bridge_t(database::database_t *database, link_t *link, timing::clock_source_t &clock, QObject *parent)
    : QObject(parent)
    , m_database(database)
    , m_link(link)
    , m_clock(&clock)
    , m_queue(link, clock)
    , m_answerTimer(clock, this)
    , m_rereadTimer(clock, this)
    , m_floodTimer(clock, this)
{
    connect(&m_answerTimer, &timing::single_shot_t::timeout, this, &bridge_t::settle);
    connect(&m_rereadTimer, &timing::single_shot_t::timeout, this, &bridge_t::readAwaited);
    connect(&m_floodTimer, &timing::single_shot_t::timeout, this, &bridge_t::flushFloods);
    connect(&m_queue, &send_queue_t::written, this, &bridge_t::onWritten);
    connect(&m_queue, &send_queue_t::dropped, this, &bridge_t::onDropped);
    connect(&m_queue, &send_queue_t::replaced, this, [this](const send_queue_t::entry_t &entry) {
        Q_EMIT requestDropped(entry.item, QStringLiteral("replaced by a newer value"));
    });
    // After the queue's own slot, so that the queue has kept its writes when the bridge looks.
    if (m_link) {
        connect(m_link, &link_t::received, this, &bridge_t::onReceived);
        connect(m_link, &link_t::connectedChanged, this, &bridge_t::onConnectedChanged);
    }
}

// Defined here, where watchdog_t is complete: the header only declares it, and destroying the map
// of unique_ptr needs the full type.
bridge_t::~bridge_t() = default;

// The order matters: the type comes first because the fail-safe value is encoded with it, and the
// "ga" comes before the read flag that depends on it. Everything goes into a local result, so a
// refused field leaves target as it was.
bool bridge_t::readTarget(const QJsonObject &knx, target_t &target, QString &error)
{
    target_t result;
    static const QStringList known{QStringLiteral("ga"),       QStringLiteral("status"),   QStringLiteral("dpt"),
                                   QStringLiteral("watchdog"), QStringLiteral("failsafe"), QStringLiteral("read")};
    // Unknown keys are refused before anything else, so a misspelt "statsu" is reported instead of
    // silently ignored.
    for (auto it = knx.constBegin(); it != knx.constEnd(); ++it) {
        if (!known.contains(it.key())) {
            error = QStringLiteral("unknown key \"%1\" (known: \"%2\")")
                        .arg(it.key(), known.join(QStringLiteral("\", \"")));
            return false;
        }
    }
    const QJsonValue dpt = knx.value(QLatin1String("dpt"));
    if (!dpt.isString()) {
        error = QStringLiteral("\"dpt\" must be a datapoint type text such as \"1.001\"");
        return false;
    }
    if (!datapoint_t::parse(dpt.toString(), result.dpt, error)) {
        error = QStringLiteral("\"dpt\": %1").arg(error);
        return false;
    }
    const QJsonValue ga = knx.value(QLatin1String("ga"));
    // Only an absent key skips this. A "ga" of null is present, so it reaches readAddress() and is
    // refused as not being a string.
    if (!ga.isUndefined()) {
        if (!readAddress(ga, QStringLiteral("ga"), result.ga, error))
            return false;
        result.hasGa = true;
    }
    const QJsonValue status = knx.value(QLatin1String("status"));
    if (!status.isUndefined()) {
        if (!status.isArray()) {
            error = QStringLiteral("\"status\" must be an array of group addresses");
            return false;
        }
        const QJsonArray list = status.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            group_address_t address;
            // The key carries the index counted from 0, so a bad second address is reported as
            // "status[1]".
            if (!readAddress(list.at(i), QStringLiteral("status[%1]").arg(i), address, error))
                return false;
            result.status.append(address);
        }
    }
    // enqueueRead() relies on this: for an item without a "ga" it takes the first status address
    // unasked.
    if (!result.hasGa && result.status.isEmpty()) {
        error = QStringLiteral("no \"ga\" and no \"status\" address");
        return false;
    }
    if (!readWatchdog(knx, result, error) || !readReadFlag(knx, result, error))
        return false;
    target = result;
    return true;
}

bool bridge_t::readTargets(const database::database_t &database, QHash<QString, target_t> &targets,
                           QList<field_error_t> &errors)
{
    return readEach(database, errors,
                    [&targets](qsizetype, const QString &id, const target_t &target) { targets.insert(id, target); });
}

bool bridge_t::readTargets(const database::database_t &database, const target_sink_t &good,
                           QList<field_error_t> &errors)
{
    return readEach(database, errors, good);
}

bool bridge_t::readTarget(const database::database_t &database, const QString &item, target_t &target)
{
    const database::persistent::dbs::ps_object_item_t *stored = database.getPersistent()->items()->list(item);
    if (!stored)
        return false;
    plain_field_reader_t plain;
    target_t result;
    QString error;
    if (readField(plain, *stored, result, error) != field_t::good || !database.getRealtime()->items()->list(item))
        return false;
    target = result;
    return true;
}

QList<bridge_t::field_error_t> bridge_t::fieldErrors(const database::database_t &database)
{
    QList<field_error_t> errors;
    readEach(database, errors, [](qsizetype, const QString &, const target_t &) {});
    return errors;
}

// Everything is read and indexed in locals first and moved into place at the end, so a bad field
// leaves the running bridge with its old targets, index and watchdogs.
bool bridge_t::load(QStringList &errors)
{
    QHash<QString, target_t> found;
    QList<field_error_t> bad;
    if (!readTargets(*m_database, found, bad)) {
        for (const field_error_t &field : std::as_const(bad))
            errors.append(field.text());
        return false;
    }
    // By id, as the watchdogs are made in that order.
    QMap<QString, target_t> targets;
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        targets.insert(it.key(), it.value());
    // In item order, so that a telegram to a shared address updates the items as they are listed.
    QHash<group_address_t, QList<QString>> byAddress;
    for (const QString &id : m_database->getPersistent()->items()->ids()) {
        const auto it = found.constFind(id);
        if (it == found.constEnd())
            continue;
        QList<group_address_t> addresses = it->status;
        if (it->hasGa)
            addresses.prepend(it->ga);
        for (const group_address_t address : std::as_const(addresses)) {
            QList<QString> &list = byAddress[address];
            // An item's addresses are walked together: where it names one twice, it is that list's last.
            if (list.isEmpty() || list.constLast() != id)
                list.append(id);
        }
    }
    // From here on iterators into the old targets and index are invalid. That is why handlers that
    // emit signals copy an item's target or list first.
    m_targets = std::move(targets);
    m_byAddress = std::move(byAddress);
    // Must follow the move, as it reads m_targets. Each watchdog starts afresh, so a load also
    // forgets which items were on their fail-safe value.
    buildWatchdogs();
    return true;
}

bool bridge_t::load(QString &error)
{
    QStringList errors;
    if (load(errors))
        return true;
    // There is at least one entry here, because the reading only fails after it has appended an
    // error.
    error = errors.constFirst();
    return false;
}

bool bridge_t::target(const QString &item, target_t &target) const
{
    const auto it = m_targets.constFind(item);
    if (it == m_targets.constEnd())
        return false;
    target = it.value();
    return true;
}

// Only stored here; the list is used when the link next connects.
void bridge_t::setReadItems(const QList<QString> &items) { m_readItems = items; }

void bridge_t::setLockers(const QList<QString> &items) { m_lockers = QSet<QString>(items.cbegin(), items.cend()); }

// The items are turned into addresses with the targets loaded at the time of the call, so load()
// has to come first.
void bridge_t::setHeldItems(const QSet<QString> &items)
{
    QSet<group_address_t> addresses;
    for (const QString &item : items) {
        const auto it = m_targets.constFind(item);
        if (it != m_targets.constEnd() && it->hasGa)
            addresses.insert(it->ga);
    }
    m_queue.setHeld(addresses);
}

// The queue also carries the bridge's own reads and its answers to reads; only the writes stem
// from requests.
QList<telegram_t> bridge_t::pending() const
{
    QList<telegram_t> writes;
    for (const send_queue_t::entry_t &entry : m_queue.entries())
        if (entry.telegram.kind == telegram_t::kind_t::write)
            writes.append(entry.telegram);
    return writes;
}

bridge_t::outcome_t bridge_t::execute(const QString &item, const QString &value, int priority, bool resend)
{
    outcome_t outcome;
    const auto it = m_targets.constFind(item);
    if (it == m_targets.constEnd() || !it->hasGa) {
        outcome.mapped = it != m_targets.constEnd();
        outcome.reason =
            outcome.mapped ? QStringLiteral("the item has no \"ga\"") : QStringLiteral("the item has no \"knx\"");
        m_database->getRealtime()->setValue(item, value);
        return outcome;
    }
    const target_t target = it.value();
    outcome.mapped = true;
    outcome.ga = target.ga.toString();
    telegram_t telegram;
    telegram.destination = target.ga;
    telegram.small = target.dpt.isSmall();
    QString error;
    QString canonical;
    if (!target.dpt.encode(value, telegram.data, error)
        || !target.dpt.decode(telegram.data, telegram.small, canonical, error)) {
        outcome.reason = error;
        logLimited(QStringLiteral("request ") + outcome.ga,
                   QStringLiteral("Request for item \"%1\" (%2, DPT %3) not sent: %4")
                       .arg(item, outcome.ga, target.dpt.id(), error));
        return outcome;
    }
    if (m_listenOnly) {
        outcome.shadow = true;
        outcome.reason = QStringLiteral("shadow mode: not put on the bus");
        m_database->getRealtime()->setValue(item, lockerValue(item, target, canonical));
        return outcome;
    }
    switch (m_queue.enqueue(telegram, item, priority, resend)) {
    case send_queue_t::accepted_t::superseded:
        // The newer value that waits is what the item is to get.
        outcome.dropped = true;
        outcome.reason = QStringLiteral("a newer value for the address is queued");
        return outcome;
    case send_queue_t::accepted_t::written:
        outcome.sent = true;
        break;
    case send_queue_t::accepted_t::waiting:
        outcome.queued = true;
        outcome.reason = QStringLiteral("waiting for its turn at %1 telegrams a second").arg(m_queue.rate());
        break;
    case send_queue_t::accepted_t::kept:
    case send_queue_t::accepted_t::refused:
        outcome.queued = true;
        outcome.kept = true;
        outcome.reason = (m_link ? QStringLiteral("not connected to knxd") : QStringLiteral("no link to knxd"))
            + QStringLiteral("; kept until knxd is back");
        break;
    }
    m_database->getRealtime()->setValue(item, lockerValue(item, target, canonical));
    return outcome;
}

void bridge_t::releaseKept(const QSet<QString> &sentAnew)
{
    QSet<group_address_t> addresses;
    for (const QString &item : sentAnew) {
        const auto it = m_targets.constFind(item);
        if (it != m_targets.constEnd() && it->hasGa)
            addresses.insert(it->ga);
    }
    // Dropping comes before releasing. The other way round the old request would go out first, and
    // the bus would see the outdated value before the new one.
    const QList<send_queue_t::entry_t> removed = m_queue.dropKept(addresses);
    const QPointer<bridge_t> guard(this);
    for (const send_queue_t::entry_t &entry : removed) {
        Q_EMIT requestDropped(entry.item, QStringLiteral("sent anew after the reads"));
        // A slot may have deleted the bridge; after that no member may be touched, not even to
        // release the rest.
        if (!guard)
            return;
    }
    m_queue.releaseKept();
}

void bridge_t::onReceived(const telegram_t &telegram)
{
    const auto it = m_byAddress.constFind(telegram.destination);
    if (it == m_byAddress.constEnd())
        return;
    // A slot may reload the bridge.
    const QList<QString> items = it.value();
    if (telegram.kind == telegram_t::kind_t::read) {
        answerRead(telegram, items);
        return;
    }
    const QPointer<bridge_t> guard(this);
    for (const QString &item : items) {
        const auto found = m_targets.constFind(item);
        if (found == m_targets.constEnd())
            continue;
        const target_t target = found.value();
        heard(item);
        QString text;
        QString error;
        const bool decoded = m_lockers.contains(item)
            ? target.dpt.decodeLocker(telegram.data, telegram.small, text, error)
            : target.dpt.decode(telegram.data, telegram.small, text, error);
        if (!decoded) {
            logLimited(QStringLiteral("telegram ") + telegram.destination.toString(),
                       QStringLiteral("Telegram to %1 for item \"%2\" (DPT %3) ignored: %4")
                           .arg(telegram.destination.toString(), item, target.dpt.id(), error));
            continue;
        }
        const database::realtime::dbs::rt_object_item_t *stored = m_database->getRealtime()->items()->list(item);
        const bool changed = !stored || stored->getValue() != text;
        {
            // For those who record why a value changed.
            using cause_t = database::change_cause_t;
            const cause_t::kind_t kind = telegram.kind == telegram_t::kind_t::write ? cause_t::kind_t::bus_write
                : m_awaited.contains(item)                                          ? cause_t::kind_t::read_answer
                                                                                    : cause_t::kind_t::bus_response;
            const cause_t::scope_t cause({kind, telegram_t::individualText(telegram.source), {}});
            m_database->getRealtime()->setValue(item, text);
        }
        noteAnswer(item, changed);
        if (!guard)
            return;
        Q_EMIT applied(telegram, item, text);
        if (!guard)
            return;
    }
}

// The first item with "read": true and this "ga" answers with its value.
void bridge_t::answerRead(const telegram_t &read, const QList<QString> &items)
{
    if (m_listenOnly)
        return;
    for (const QString &item : items) {
        const auto it = m_targets.constFind(item);
        if (it == m_targets.constEnd() || !it->read || it->ga != read.destination)
            continue;
        const database::realtime::dbs::rt_object_item_t *stored = m_database->getRealtime()->items()->list(item);
        telegram_t answer;
        answer.kind = telegram_t::kind_t::response;
        answer.destination = it->ga;
        answer.small = it->dpt.isSmall();
        QString error;
        if (!stored || !it->dpt.encode(stored->getValue(), answer.data, error)) {
            logLimited(QStringLiteral("answer ") + read.destination.toString(),
                       QStringLiteral("Read of %1 for item \"%2\" (DPT %3) not answered: %4")
                           .arg(read.destination.toString(), item, it->dpt.id(),
                                stored ? error : QStringLiteral("no realtime value")));
            return;
        }
        m_queue.enqueue(answer, item);
        return;
    }
}

void bridge_t::onConnectedChanged(bool connected)
{
    m_answerTimer.stop();
    m_rereadTimer.stop();
    m_settled = false;
    m_awaited.clear();
    m_confirmed.clear();
    m_changed.clear();
    m_readsWaiting.clear();
    // Silence goes on counting from the last telegram; the watchdogs start again once the start-up has settled.
    for (auto &[item, watchdog] : m_watchdogs)
        watchdog->timer.stop();
    if (!connected)
        return;
    QSet<group_address_t> asked;
    for (const QString &item : std::as_const(m_readItems))
        if (enqueueRead(item, asked))
            m_awaited.insert(item);
    if (!m_link->isConnected())
        return;
    if (m_awaited.isEmpty())
        settle();
    else if (m_readsWaiting.isEmpty())
        m_answerTimer.start(m_answerWait);
}

// Queues a read of item unless it has none or its address is in asked; true when the item is to answer.
bool bridge_t::enqueueRead(const QString &item, QSet<group_address_t> &asked)
{
    const auto it = m_targets.constFind(item);
    if (it == m_targets.constEnd() || it->read || m_listenOnly)
        return false;
    telegram_t read;
    read.kind = telegram_t::kind_t::read;
    read.destination = it->hasGa ? it->ga : it->status.constFirst();
    if (asked.contains(read.destination))
        return true;
    asked.insert(read.destination);
    if (m_queue.enqueue(read, item) == send_queue_t::accepted_t::waiting)
        m_readsWaiting.insert(read.destination);
    return true;
}

void bridge_t::readAwaited()
{
    if (m_awaited.isEmpty())
        return;
    if (m_rereadMilliseconds > 0)
        m_rereadTimer.start(m_rereadMilliseconds);
    QSet<group_address_t> asked;
    QList<QString> items(m_awaited.cbegin(), m_awaited.cend());
    std::sort(items.begin(), items.end());
    for (const QString &item : std::as_const(items))
        enqueueRead(item, asked);
}

void bridge_t::onWritten(const send_queue_t::entry_t &entry)
{
    if (entry.telegram.kind == telegram_t::kind_t::write) {
        Q_EMIT requestWritten(entry.item, entry.kept);
        return;
    }
    if (entry.telegram.kind != telegram_t::kind_t::read || !m_readsWaiting.remove(entry.telegram.destination))
        return;
    if (m_readsWaiting.isEmpty() && !m_settled)
        m_answerTimer.start(m_answerWait);
}

void bridge_t::onDropped(const send_queue_t::entry_t &entry)
{
    // The fixed key puts all drops under one limit, whatever their address, so a full queue does
    // not flood the log.
    logLimited(QStringLiteral("queue full"),
               QStringLiteral("Send queue full (%1 telegrams): the oldest, for item \"%2\" to %3, dropped")
                   .arg(send_queue_t::kCapacity)
                   .arg(entry.item, entry.telegram.destination.toString()));
    if (entry.telegram.kind == telegram_t::kind_t::write)
        Q_EMIT requestDropped(entry.item, QStringLiteral("the send queue was full"));
}

// Before the start-up is settled an item whose value a telegram changed is
// left out: the engine runs its lock for the change already.
void bridge_t::noteAnswer(const QString &item, bool changed)
{
    // True for an item's first answer only, which also keeps it from entering m_confirmed twice.
    const bool awaited = m_awaited.remove(item);
    if (!m_settled && changed) {
        m_changed.insert(item);
        // An item may first confirm its value and then change before the start-up is settled. It
        // is taken out again, as it must not be reported as unchanged.
        m_confirmed.removeAll(item);
    } else if (!m_settled && awaited) {
        m_confirmed.append(item);
    }
    if (!awaited)
        return;
    if (!m_settled) {
        if (m_awaited.isEmpty())
            settle();
        return;
    }
    if (m_awaited.isEmpty())
        m_rereadTimer.stop();
    // A late answer is reported alone and at once; a changed value is left to the store's own
    // change signal.
    if (!changed)
        Q_EMIT confirmed({item});
}

void bridge_t::settle()
{
    if (m_settled || !m_link || !m_link->isConnected())
        return;
    m_settled = true;
    m_answerTimer.stop();
    const QStringList items = std::exchange(m_confirmed, {});
    const QPointer<bridge_t> guard(this);
    Q_EMIT confirmed(items);
    if (!guard)
        return;
    m_queue.releaseKept();
    if (!m_awaited.isEmpty() && m_rereadMilliseconds > 0)
        m_rereadTimer.start(m_rereadMilliseconds);
    resumeWatchdogs();
}

// A watchdog whose item was not heard within its period, outage included, runs out at once.
void bridge_t::resumeWatchdogs()
{
    QStringList due;
    for (auto &[item, watchdog] : m_watchdogs) {
        if (watchdog->failsafe)
            continue;
        if (remaining(*watchdog) > 0)
            startWatchdog(*watchdog);
        else
            due.append(item);
    }
    const QPointer<bridge_t> guard(this);
    for (const QString &item : std::as_const(due)) {
        // A slot may reload the bridge or lose the link.
        if (!guard || !m_settled)
            return;
        onWatchdog(item);
    }
}

void bridge_t::buildWatchdogs()
{
    m_watchdogs.clear();
    for (auto it = m_targets.constBegin(); it != m_targets.constEnd(); ++it) {
        if (it->watchdog <= 0)
            continue;
        auto watchdog = std::make_unique<watchdog_t>(*m_clock, this, it->watchdog);
        watchdog->since = m_clock->now();
        const QString item = it.key();
        connect(&watchdog->timer, &timing::single_shot_t::timeout, this, [this, item] { onWatchdog(item); });
        if (m_settled)
            startWatchdog(*watchdog);
        m_watchdogs.emplace(item, std::move(watchdog));
    }
}

qint64 bridge_t::remaining(const watchdog_t &watchdog) const
{
    return watchdog.since + qint64(watchdog.seconds) * m_watchdogSecond - m_clock->now();
}

void bridge_t::startWatchdog(watchdog_t &watchdog) { watchdog.timer.start(qMax<qint64>(0, remaining(watchdog))); }

void bridge_t::heard(const QString &item)
{
    const auto it = m_watchdogs.find(item);
    if (it == m_watchdogs.end())
        return;
    it->second->since = m_clock->now();
    const bool wasFailsafe = std::exchange(it->second->failsafe, false);
    if (m_settled)
        startWatchdog(*it->second);
    if (wasFailsafe)
        Q_EMIT failsafeChanged(item, false);
}

void bridge_t::onWatchdog(const QString &item)
{
    const auto it = m_watchdogs.find(item);
    const auto target = m_targets.constFind(item);
    if (it == m_watchdogs.end() || target == m_targets.constEnd())
        return;
    it->second->failsafe = true;
    Q_EMIT failsafeChanged(item, true);
    const QString value = lockerValue(item, target.value(), target->failsafe);
    // In the watchdog's own seconds, which the item's field names.
    const double silent = double(m_clock->now() - it->second->since) / double(m_watchdogSecond);
    utility::logs::logRecord(
        kSource, utility::logs::Error,
        kPrefix
            + QStringLiteral("Watchdog of item \"%1\" ran out: no telegram for %2 s; set to its fail-safe value \"%3\"")
                  .arg(item, QString::number(silent, 'f', 1), value));
    const database::change_cause_t::scope_t cause({database::change_cause_t::kind_t::failsafe, {}, {}});
    m_database->getRealtime()->setValue(item, value);
}

// A locker of DPT 2.x keeps its control bit, as its telegrams give it.
QString bridge_t::lockerValue(const QString &item, const target_t &target, const QString &value) const
{
    if (!m_lockers.contains(item))
        return value;
    QByteArray data;
    QString text;
    QString error;
    // Goes through the telegram form once, as only decodeLocker() gives the control bit. If either
    // step fails, the value is used unchanged.
    if (!target.dpt.encode(value, data, error) || !target.dpt.decodeLocker(data, target.dpt.isSmall(), text, error))
        return value;
    return text;
}

void bridge_t::logLimited(const QString &key, const QString &message, const char *function, unsigned int line)
{
    const qint64 now = m_clock->now();
    const auto it = m_floods.find(key);
    if (it != m_floods.end() && now < it->until) {
        ++it->suppressed;
        return;
    }
    if (it != m_floods.end())
        flushFloods();
    m_floods.insert(key, flood_t{now + m_floodWindow, 0, message, ++m_floodSequence});
    utility::logs::logRecord(kSource, utility::logs::Error, kPrefix + message, function, line);
    if (!m_floodTimer.isActive())
        m_floodTimer.start(m_floodWindow);
}

// Ends the windows that are over, each with a record counting what it left out.
void bridge_t::flushFloods()
{
    const qint64 now = m_clock->now();
    QList<flood_t> ended;
    qint64 next = -1;
    for (auto it = m_floods.begin(); it != m_floods.end();) {
        if (it->until > now) {
            next = next < 0 ? it->until : qMin(next, it->until);
            ++it;
            continue;
        }
        if (it->suppressed > 0)
            ended.append(it.value());
        it = m_floods.erase(it);
    }
    std::sort(ended.begin(), ended.end(), [](const flood_t &a, const flood_t &b) { return a.sequence < b.sequence; });
    for (const flood_t &flood : std::as_const(ended))
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 kPrefix
                                     + QStringLiteral("%1 more like this within a second, not logged: %2")
                                           .arg(flood.suppressed)
                                           .arg(flood.message));
    if (next >= 0)
        m_floodTimer.start(int(next - now));
}

} // namespace knx
