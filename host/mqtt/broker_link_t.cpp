#include "broker_link_t.h"

#include <logrecord.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mqtt {

namespace {

constexpr char kSource[] = "host/mqtt/broker_link_t";
const QString kPrefix = QStringLiteral("[MQTT link] ");
// How long one turn of the network loop waits, and so how soon the thread sees a stop.
constexpr int kPollMs = 50;
constexpr int kQos = 1;

// The library must be initialised before the first client is made; call_once keeps this to one
// call however many links are constructed, on whatever threads.
void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// MOSQ_ERR_ERRNO only says that a system call failed, so the text then comes from errno. The
// caller passes a saved copy because later calls may overwrite errno.
QString reasonText(int code, int savedErrno)
{
    if (code == MOSQ_ERR_ERRNO && savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return QString::fromUtf8(mosquitto_strerror(code));
}

} // namespace

struct broker_link_t::loop_t
{
    struct event_t
    {
        enum class kind_t { connected, lost, failed, message, oversized };
        kind_t kind;
        QByteArray topic;
        QByteArray payload;
        bool retained = false;
        qsizetype size = 0;
        QString reason;
        // libmosquitto's own lines about the failure (OpenSSL's verify reason, say).
        QStringList details;
    };

    explicit loop_t(broker_link_t *link, const settings_t &linkSettings) : owner(link), settings(linkSettings)
    {
        initialiseLibrary();
        const QByteArray id = settings.clientId.toUtf8();
        // With a null id the library makes one up, which it accepts only together with a clean
        // session (true). The last argument is the object pointer that the callbacks cast back.
        // The result may be null; open() checks for it.
        mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    }
    ~loop_t()
    {
        // The thread uses mosq until it ends, so it is joined before the client is destroyed.
        stopThread();
        if (mosq)
            mosquitto_destroy(mosq);
    }

    // Schedules deliver() only when the queue was empty. If three events arrive before the owner's
    // event loop turns, the first schedules the call and that one call takes all three.
    void post(event_t event)
    {
        bool first = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            first = events.empty();
            events.push_back(std::move(event));
        }
        if (first)
            QMetaObject::invokeMethod(owner, &broker_link_t::deliver, Qt::QueuedConnection);
    }

    bool stopping()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }

    // May be called again: once the thread is joined, or if it was never started, there is nothing
    // left to join. The deadline is set together with stop, so finish() never sees one without the
    // other.
    void stopThread()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWait);
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

    static void onConnect(mosquitto *, void *object, int code)
    {
        auto *self = static_cast<loop_t *>(object);
        if (code != 0) {
            self->refusal = code;
            return;
        }
        std::vector<QByteArray> subscriptions;
        {
            const std::lock_guard<std::mutex> lock(self->mutex);
            subscriptions = self->filters;
        }
        for (const QByteArray &filter : subscriptions)
            mosquitto_subscribe(self->mosq, nullptr, filter.constData(), kQos);
        self->accepted = true;
        self->connected = true;
        self->post({event_t::kind_t::connected, {}, {}, false, 0, {}, {}});
    }

    static void onDisconnect(mosquitto *, void *object, int code)
    {
        auto *self = static_cast<loop_t *>(object);
        if (!self->connected.exchange(false) || self->stopping())
            return;
        const QString reason = code == 0 ? QStringLiteral("disconnected") : reasonText(code, errno);
        self->post({event_t::kind_t::lost, {}, {}, false, 0, reason, {}});
    }

    static void onMessage(mosquitto *, void *object, const mosquitto_message *message)
    {
        auto *self = static_cast<loop_t *>(object);
        const QByteArray topic(message->topic);
        if (message->payloadlen > kMaxPayload) {
            self->post({event_t::kind_t::oversized, topic, {}, false, message->payloadlen, {}, {}});
            return;
        }
        self->post({event_t::kind_t::message,
                    topic,
                    QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
                    message->retain,
                    0,
                    {},
                    {}});
    }

    static void onLog(mosquitto *, void *object, int level, const char *text)
    {
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || !text)
            return;
        auto *self = static_cast<loop_t *>(object);
        const std::lock_guard<std::mutex> lock(self->mutex);
        // Bounded: a broker that fails the same way keeps saying so.
        if (self->details.size() < 8)
            self->details.append(QString::fromUtf8(text));
    }

    QStringList takeDetails()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QStringList taken;
        taken.swap(details);
        return taken;
    }

    static void onPublish(mosquitto *, void *object, int mid)
    {
        auto *self = static_cast<loop_t *>(object);
        const std::lock_guard<std::mutex> lock(self->mutex);
        // At QoS 1 this means the broker has acknowledged the message. The id is kept because the
        // acknowledgement can arrive before close() has stored stopMid.
        self->acked.insert(mid);
    }

    // The link's thread: connect, run the network loop until it fails or a stop comes, wait, again.
    void run()
    {
        const QByteArray host = settings.host.toUtf8();
        while (!stopping()) {
            refusal = 0;
            accepted = false;
            takeDetails();
            int code = mosquitto_connect_async(mosq, host.constData(), settings.port, settings.keepAlive);
            int savedErrno = errno;
            while (code == MOSQ_ERR_SUCCESS) {
                if (stopping()) {
                    finish();
                    return;
                }
                code = mosquitto_loop(mosq, kPollMs, 1);
                savedErrno = errno;
            }
            if (connected.exchange(false) && !stopping())
                post({event_t::kind_t::lost, {}, {}, false, 0, reasonText(code, savedErrno), takeDetails()});
            else if (!accepted)
                post(
                    {event_t::kind_t::failed,
                     {},
                     {},
                     false,
                     0,
                     refusal != 0 ? QString::fromUtf8(mosquitto_connack_string(refusal)) : reasonText(code, savedErrno),
                     takeDetails()});
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(retryInterval.load()), [this] { return stop; });
        }
    }

    // Lets the last message reach the broker, within the stop's deadline, then says goodbye.
    void finish()
    {
        const auto due = [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            // Done when there is no last message (stopMid is -1), when it is acknowledged, or when
            // time is up.
            return stopMid < 0 || acked.count(stopMid) > 0 || std::chrono::steady_clock::now() >= stopDeadline;
        };
        while (!due())
            if (mosquitto_loop(mosq, 10, 1) != MOSQ_ERR_SUCCESS)
                return;
        // Cleared first, so that the disconnect asked for here is not taken for a loss.
        connected = false;
        if (mosquitto_disconnect(mosq) != MOSQ_ERR_SUCCESS)
            return;
        // Gives the goodbye up to 100 ms to go out; the loop fails sooner if the connection
        // closes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < end)
            if (mosquitto_loop(mosq, 10, 1) != MOSQ_ERR_SUCCESS)
                return;
    }

    broker_link_t *owner;
    const settings_t settings;
    mosquitto *mosq = nullptr;
    std::thread thread;
    std::atomic<bool> connected{false};
    std::atomic<int> retryInterval{kRetryInterval};
    // Written and read on the link's thread only.
    int refusal = 0;
    bool accepted = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<event_t> events;
    std::vector<QByteArray> filters;
    QStringList details;
    bool stop = false;
    int stopMid = -1;
    std::set<int> acked;
    std::chrono::steady_clock::time_point stopDeadline;
};

broker_link_t::broker_link_t(const settings_t &settings, QObject *parent)
    : QObject(parent)
    , m_loop(std::make_unique<loop_t>(this, settings))
{
}

// Joins while this object is still whole, since post() reaches it through owner.
broker_link_t::~broker_link_t() { m_loop->stopThread(); }

// Leaves out user and password, as the text goes into the log.
QString broker_link_t::url() const
{
    const settings_t &settings = m_loop->settings;
    return QStringLiteral("%1://%2:%3")
        .arg(settings.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), settings.host)
        .arg(settings.port);
}

void broker_link_t::setRetryInterval(int milliseconds) { m_loop->retryInterval = qMax(1, milliseconds); }

// The filter is stored first, so it also serves later connections; without a connection, storing
// it is all that happens.
void broker_link_t::subscribe(const QByteArray &filter)
{
    {
        const std::lock_guard<std::mutex> lock(m_loop->mutex);
        m_loop->filters.push_back(filter);
    }
    if (m_loop->connected)
        mosquitto_subscribe(m_loop->mosq, nullptr, filter.constData(), kQos);
}

bool broker_link_t::open(QString &error)
{
    mosquitto *mosq = m_loop->mosq;
    const settings_t &settings = m_loop->settings;
    const auto refuse = [&](const QString &what, int code) {
        error = QStringLiteral("%1: %2").arg(what, QString::fromUtf8(mosquitto_strerror(code)));
        return false;
    };
    if (!mosq)
        return refuse(QStringLiteral("cannot make a client"), MOSQ_ERR_NOMEM);
    mosquitto_threaded_set(mosq, true);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(mosq, 1, 1, false);
    mosquitto_connect_callback_set(mosq, &loop_t::onConnect);
    mosquitto_disconnect_callback_set(mosq, &loop_t::onDisconnect);
    mosquitto_message_callback_set(mosq, &loop_t::onMessage);
    mosquitto_publish_callback_set(mosq, &loop_t::onPublish);
    mosquitto_log_callback_set(mosq, &loop_t::onLog);
    // A status sent in reply to a message goes out at once, not after the last one's acknowledgement.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    int code = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty()) {
        code =
            mosquitto_username_pw_set(mosq, settings.user.toUtf8().constData(), settings.password.toUtf8().constData());
        if (code != MOSQ_ERR_SUCCESS)
            return refuse(QStringLiteral("credentials"), code);
    }
    if (!settings.willTopic.isEmpty()) {
        code = mosquitto_will_set(mosq, settings.willTopic.constData(), int(settings.willPayload.size()),
                                  settings.willPayload.constData(), kQos, true);
        if (code != MOSQ_ERR_SUCCESS)
            return refuse(QStringLiteral("last will"), code);
    }
    if (settings.tls) {
        const QByteArray caFile = settings.caFile.toLocal8Bit();
        const QByteArray caPath = settings.caPath.toLocal8Bit();
        code = mosquitto_tls_set(mosq, caFile.isEmpty() ? nullptr : caFile.constData(),
                                 caFile.isEmpty() ? caPath.constData() : nullptr, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS)
            return refuse(
                QStringLiteral("CA certificates %1").arg(caFile.isEmpty() ? settings.caPath : settings.caFile), code);
        // SSL_VERIFY_PEER; the host name is checked unless tls_insecure is set, which it never is.
        code = mosquitto_tls_opts_set(mosq, 1, "tlsv1.2", nullptr);
        if (code == MOSQ_ERR_SUCCESS)
            code = mosquitto_tls_insecure_set(mosq, false);
        if (code != MOSQ_ERR_SUCCESS)
            return refuse(QStringLiteral("TLS"), code);
    }
    m_loop->thread = std::thread([this] { m_loop->run(); });
    return true;
}

bool broker_link_t::isConnected() const { return m_connected; }

// True means that the library took the message, not that the broker has it. Without a connection
// nothing is queued for later.
bool broker_link_t::publish(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    if (!m_connected)
        return false;
    return mosquitto_publish(m_loop->mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), kQos,
                             retain)
        == MOSQ_ERR_SUCCESS;
}

void broker_link_t::close(const QByteArray &topic, const QByteArray &payload)
{
    if (m_connected && !topic.isEmpty()) {
        int mid = -1;
        if (mosquitto_publish(m_loop->mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), kQos,
                              true)
            == MOSQ_ERR_SUCCESS) {
            const std::lock_guard<std::mutex> lock(m_loop->mutex);
            // Stored before stopThread(), so finish() knows which acknowledgement to wait for.
            m_loop->stopMid = mid;
        }
    }
    m_loop->stopThread();
    m_connected = false;
    const std::lock_guard<std::mutex> lock(m_loop->mutex);
    // Events not yet delivered are dropped, and no connectedChanged is emitted for the close. A
    // deliver() still scheduled finds an empty queue.
    m_loop->events.clear();
}

void broker_link_t::logDetails(const QStringList &details, bool first)
{
    for (const QString &line : details)
        utility::logs::logRecord(kSource, first ? utility::logs::Warning : utility::logs::Trace,
                                 kPrefix + QStringLiteral("libmosquitto: ") + line);
}

void broker_link_t::deliver()
{
    std::deque<loop_t::event_t> events;
    {
        const std::lock_guard<std::mutex> lock(m_loop->mutex);
        events.swap(m_loop->events);
    }
    using kind_t = loop_t::event_t::kind_t;
    for (const loop_t::event_t &event : events) {
        switch (event.kind) {
        case kind_t::connected:
            m_connected = true;
            m_failedBefore = false;
            utility::logs::logRecord(kSource, utility::logs::Info, kPrefix + QStringLiteral("Connected to ") + url());
            Q_EMIT connectedChanged(true);
            break;
        case kind_t::lost:
            m_connected = false;
            utility::logs::logRecord(kSource, utility::logs::Error,
                                     kPrefix + QStringLiteral("Connection to %1 lost: %2").arg(url(), event.reason));
            logDetails(event.details, true);
            Q_EMIT connectedChanged(false);
            break;
        case kind_t::failed:
            utility::logs::logRecord(kSource, m_failedBefore ? utility::logs::Trace : utility::logs::Error,
                                     kPrefix + QStringLiteral("Cannot connect to %1: %2").arg(url(), event.reason));
            logDetails(event.details, !m_failedBefore);
            m_failedBefore = true;
            break;
        case kind_t::message:
            Q_EMIT received(event.topic, event.payload, event.retained);
            break;
        case kind_t::oversized:
            Q_EMIT oversized(event.topic, event.size);
            break;
        }
    }
}

} // namespace mqtt
