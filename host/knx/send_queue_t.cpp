#include "send_queue_t.h"

#include "link_t.h"

#include "logrecord.h"

#include <QPointer>

#include <algorithm>
#include <optional>

namespace knx {

namespace {

constexpr char kSource[] = "host/knx/send_queue_t";

QString serviceName(telegram_t::kind_t kind)
{
    switch (kind) {
    case telegram_t::kind_t::read:
        return QStringLiteral("GroupValueRead");
    case telegram_t::kind_t::response:
        return QStringLiteral("GroupValueResponse");
    case telegram_t::kind_t::write:
        break;
    }
    return QStringLiteral("GroupValueWrite");
}

// Stamped with the time the pace counts from, so that the log shows the pace
// without the lateness of whoever receives the telegram.
void logWritten(const telegram_t &telegram, qint64 at)
{
    const utility::logs::classlogs *service = utility::logs::classlogs::getInstance();
    if (!service || !service->accepts(utility::logs::Trace))
        return;
    QString stamp = QString::number(qAbs(at) / 1000) + QLatin1Char('.')
        + QString::number(qAbs(at) % 1000).rightJustified(3, QLatin1Char('0'));
    if (at < 0)
        stamp.prepend(QLatin1Char('-'));
    utility::logs::logRecord(kSource, utility::logs::Trace,
                             QStringLiteral("[KNX link] Wrote %1 to %2 at %3 ms")
                                 .arg(serviceName(telegram.kind), telegram.destination.toString(), stamp));
}

} // namespace

send_queue_t::send_queue_t(link_t *link, QObject *parent) : send_queue_t(link, timing::clock_source_t::real(), parent)
{
}

send_queue_t::send_queue_t(link_t *link, timing::clock_source_t &clock, QObject *parent)
    : QObject(parent)
    , m_link(link)
    , m_clock(&clock)
    , m_timer(clock, this)
{
    // Nothing before the queue's start holds the first telegram back.
    m_next = m_nextRead = m_clock->nowMicroseconds();
    connect(&m_timer, &timing::single_shot_t::timeout, this, &send_queue_t::pump);
    if (m_link) {
        connect(m_link, &link_t::connectedChanged, this, &send_queue_t::onConnectedChanged);
        connect(m_link, &link_t::writable, this, &send_queue_t::pump);
    }
}

send_queue_t::~send_queue_t() = default;

void send_queue_t::setRate(int telegramsPerSecond)
{
    m_rate = std::clamp(telegramsPerSecond, 1, kMaxRate);
    // In microseconds: 20 a second gives 50000. The clamp above rules out a division by zero.
    m_interval = 1000000 / m_rate;
}

void send_queue_t::setHeld(const QSet<group_address_t> &addresses)
{
    m_held = addresses;
    for (auto &[sequence, record] : m_entries) {
        const lane_t lane = laneFor(record.entry);
        if (record.lane == keptLane || lane == record.lane)
            continue;
        m_order.erase(orderOf(sequence, record));
        record.lane = lane;
        m_order.insert(orderOf(sequence, record));
    }
}

send_queue_t::accepted_t send_queue_t::enqueue(const telegram_t &telegram, const QString &item, int priority,
                                               bool resend)
{
    priority = std::clamp(priority, 0, 255);
    const bool connected = m_link && m_link->isConnected();
    const bool isWrite = telegram.kind == telegram_t::kind_t::write;
    if (!isWrite && !connected)
        return accepted_t::refused;
    resend = resend && isWrite;
    const quint32 key = slotKey(telegram);
    quint64 sequence = 0;
    std::optional<entry_t> droppedResend;
    auto found = m_index.constFind(key);
    if (found != m_index.constEnd() && isWrite && !resend && m_entries.at(found.value()).entry.resend) {
        // A newer value makes the queued re-send pointless; it goes by its own age, not the re-send's.
        const auto it = m_entries.find(found.value());
        droppedResend = it->second.entry;
        remove(it);
        found = m_index.constEnd();
    }
    if (found != m_index.constEnd()) {
        sequence = found.value();
        record_t &record = m_entries.at(sequence);
        if (resend && !record.entry.resend)
            return accepted_t::superseded;
        if (telegram.kind == telegram_t::kind_t::read
            || (telegram.kind == telegram_t::kind_t::response
                && record.entry.telegram.kind == telegram_t::kind_t::write))
            return record.lane == keptLane ? accepted_t::kept : accepted_t::waiting;
        const entry_t replaced = record.entry;
        m_order.erase(orderOf(sequence, record));
        record.entry = entry_t{telegram, item, !connected, priority, resend};
        // In place: in its lane, unless it no longer waits for a reconnect or is now held.
        if (!connected)
            record.lane = keptLane;
        else if (record.lane == keptLane)
            record.lane = laneFor(record.entry);
        else
            record.lane = std::min(record.lane, laneFor(record.entry));
        m_order.insert(orderOf(sequence, record));
        // The request it replaces will not go out: its sender hears of it.
        if (replaced.telegram.kind == telegram_t::kind_t::write) {
            const QPointer<send_queue_t> guard(this);
            Q_EMIT this->replaced(replaced);
            if (!guard)
                return accepted_t::waiting;
        }
    } else {
        makeRoom();
        sequence = ++m_sequence;
        record_t record{entry_t{telegram, item, !connected, priority, resend}, writeLane};
        record.lane = connected ? laneFor(record.entry) : keptLane;
        insert(sequence, std::move(record));
        if (droppedResend) {
            const QPointer<send_queue_t> guard(this);
            Q_EMIT replaced(*droppedResend);
            if (!guard)
                return accepted_t::waiting;
        }
    }
    if (!connected)
        return accepted_t::kept;
    if (m_pumping)
        return accepted_t::waiting;
    m_quiet = sequence;
    m_quietWritten = false;
    const QPointer<send_queue_t> guard(this);
    pump();
    if (!guard)
        return accepted_t::waiting;
    m_quiet = 0;
    return m_quietWritten ? accepted_t::written : accepted_t::waiting;
}

void send_queue_t::releaseKept()
{
    QList<quint64> kept;
    for (const order_t &order : m_order)
        if (order.lane == keptLane)
            kept.append(order.sequence);
    for (const quint64 sequence : std::as_const(kept)) {
        record_t &record = m_entries.at(sequence);
        m_order.erase(orderOf(sequence, record));
        record.lane = laneFor(record.entry);
        m_order.insert(orderOf(sequence, record));
    }
    pump();
}

QList<send_queue_t::entry_t> send_queue_t::dropKept(const QSet<group_address_t> &addresses)
{
    QList<entry_t> removed;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Taken before remove(), which invalidates only the iterator it erases. Walking m_entries
        // by sequence gives the result oldest first.
        const auto next = std::next(it);
        if (it->second.lane == keptLane && addresses.contains(it->second.entry.telegram.destination)) {
            removed.append(it->second.entry);
            remove(it);
        }
        it = next;
    }
    return removed;
}

qsizetype send_queue_t::writes() const
{
    return std::count_if(m_entries.cbegin(), m_entries.cend(),
                         [](const auto &pair) { return pair.second.entry.telegram.kind == telegram_t::kind_t::write; });
}

QList<send_queue_t::entry_t> send_queue_t::entries() const
{
    QList<entry_t> list;
    list.reserve(size());
    for (const order_t &order : m_order)
        list.append(m_entries.at(order.sequence).entry);
    return list;
}

void send_queue_t::onConnectedChanged(bool connected)
{
    if (connected) {
        pump();
        return;
    }
    m_timer.stop();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        record_t &record = it->second;
        if (record.entry.telegram.kind != telegram_t::kind_t::write) {
            remove(it);
        } else if (record.lane != keptLane) {
            m_order.erase(orderOf(it->first, record));
            record.entry.kept = true;
            record.lane = keptLane;
            m_order.insert(orderOf(it->first, record));
        }
        it = next;
    }
}

void send_queue_t::pump()
{
    // Slots of written() can lead back here; the outer loop goes on with whatever they queued.
    if (m_pumping)
        return;
    m_pumping = true;
    m_timer.stop();
    const QPointer<send_queue_t> guard(this);
    while (!m_order.empty() && m_link && m_link->isConnected() && sendHead(now())) {
        if (!guard)
            return;
    }
    m_pumping = false;
}

// Sends the first entry that is due; false when none is (the timer is then
// set), the rest is kept back, or the write failed.
bool send_queue_t::sendHead(qint64 now)
{
    auto head = m_order.cbegin();
    if (head->lane == keptLane)
        return false;
    // Writes may leave a little early; reads keep their gap to the microsecond.
    if (m_next - kSlack > now) {
        arm(m_next - kSlack - now);
        return false;
    }
    if (isRead(*head) && m_nextRead > now) {
        // A read waiting for its gap does not hold back the writes behind it.
        head = std::find_if(std::next(head), m_order.cend(),
                            [this](const order_t &order) { return order.lane == keptLane || !isRead(order); });
        if (head == m_order.cend() || head->lane == keptLane) {
            arm(m_nextRead - now);
            return false;
        }
    }
    // knxd has not taken the last telegram yet: the queue waits, merging and replacing meanwhile.
    if (!m_link->isWritable()) {
        m_link->awaitWritable();
        return false;
    }
    const auto it = m_entries.find(head->sequence);
    const bool read = isRead(*head);
    const quint64 sequence = head->sequence;
    const entry_t entry = it->second.entry;
    QString error;
    // A failed write reports the loss first: the entry is kept by then.
    if (!m_link->send(entry.telegram, error))
        return false;
    remove(it);
    logWritten(entry.telegram, now);
    // Up to kSlack early or late is taken from the schedule, so it neither drifts nor bursts.
    m_next = std::max(m_next, now - kSlack) + m_interval;
    if (read)
        m_nextRead = now + qint64(kReadGap) * 1000;
    if (sequence == m_quiet)
        m_quietWritten = true;
    else
        Q_EMIT written(entry);
    return true;
}

// Within the writes, a higher locker's requests first; the other lanes by age alone.
send_queue_t::order_t send_queue_t::orderOf(quint64 sequence, const record_t &record)
{
    return order_t{int(record.lane), record.lane == writeLane ? -record.entry.priority : 0, sequence};
}

void send_queue_t::arm(qint64 microseconds) { m_timer.startMicroseconds(microseconds); }

bool send_queue_t::isRead(const order_t &order) const
{
    return m_entries.at(order.sequence).entry.telegram.kind == telegram_t::kind_t::read;
}

send_queue_t::lane_t send_queue_t::laneFor(const entry_t &entry) const
{
    if (entry.telegram.kind != telegram_t::kind_t::write)
        return serviceLane;
    if (entry.resend)
        return resendLane;
    return m_held.contains(entry.telegram.destination) ? heldLane : writeLane;
}

void send_queue_t::insert(quint64 sequence, record_t record)
{
    m_index.insert(slotKey(record.entry.telegram), sequence);
    m_order.insert(orderOf(sequence, record));
    m_entries.emplace(sequence, std::move(record));
}

void send_queue_t::remove(std::map<quint64, record_t>::iterator it)
{
    m_order.erase(orderOf(it->first, it->second));
    m_index.remove(slotKey(it->second.entry.telegram));
    m_entries.erase(it);
}

void send_queue_t::makeRoom()
{
    if (m_entries.size() < std::size_t(kCapacity))
        return;
    // m_entries runs by age, so the first match is the oldest. Reads and answers count as not held
    // even when their address is, and kept writes can be chosen too.
    auto victim = std::find_if(m_entries.begin(), m_entries.end(), [this](const auto &pair) {
        const telegram_t &telegram = pair.second.entry.telegram;
        return telegram.kind != telegram_t::kind_t::write || !m_held.contains(telegram.destination);
    });
    if (victim == m_entries.end())
        victim = m_entries.begin();
    // Copied and removed before the signal, so a slot already sees the queue without it.
    const entry_t entry = victim->second.entry;
    remove(victim);
    Q_EMIT dropped(entry);
}

quint32 send_queue_t::slotKey(const telegram_t &telegram)
{
    // Bit 16 lies above the 16-bit address: 0x0A03 gives 0x0A03 for a write or an answer and
    // 0x10A03 for a read.
    return quint32(telegram.destination.raw()) | (telegram.kind == telegram_t::kind_t::read ? 0x10000u : 0u);
}

} // namespace knx
