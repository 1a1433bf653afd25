// lockhost's broker service against bare libmosquitto, on a mosquitto of the
// run's own on a free loopback port:
// - throughput: 10,000 changes of non-locker items published by the service
//   and counted at a subscriber, against a plain libmosquitto publisher that
//   sends the same 10,000 (topic, payload, QoS 1, retained) messages; medians
//   of 5 rounds;
// - latency: a bus telegram into knxd until its item's state reaches the
//   subscriber, against a locker telegram until the engine's request comes out
//   of knxd (the bus-to-bus round of bench_knx); p99 of 200 rounds each.
#include "bench_main.h"
#include "bus/knx_service_t.h"
#include "knxd_instance.h"
#include "mosquitto_instance.h"
#include "mqtt/mqtt_service_t.h"
#include "output_t.h"
#include "smoke.h"

#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using clock_type = std::chrono::steady_clock;

const int kMessages = benchAmount(10000, 500);
constexpr int kItems = 100;
const int kRounds = benchAmount(5, 1);
const int kLatencyRounds = benchAmount(200, 5);
constexpr quint16 kLocker = 0x0801;   // 1/0/1
constexpr quint16 kGoverned = 0x1001; // 2/0/1
constexpr quint16 kCounter = 0x1801;  // 3/0/1

// The first two are in milliseconds, the four latencies in microseconds. Zero means that the
// benchmark did not run or was skipped, and main then leaves its line out.
struct figures
{
    double serviceMs = 0, bareMs = 0;
    double busToMqttP99 = 0, busToBusP99 = 0, busToMqttMedian = 0, busToBusMedian = 0;
} g_figures;

// A free port on loopback, for the broker.
int freePort()
{
    // Binding to port 0 makes the system pick a port, and getsockname tells which. The socket is
    // closed again so that the broker can bind the same number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns 0 for no values. With an even count it takes the upper middle one: of 200 values, index
// 100.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// With 200 values this is index 198, the second largest: a single outlier does not show, two do.
double p99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double millis(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A bare libmosquitto client on its own loop thread: subscribes, counts, keeps what came and when.
class bare_client_t
{
public:
    // The callbacks and m_filter have to be in place before the loop starts, because from then on
    // the callbacks run on the loop's thread. They are captureless, as a C interface demands, and
    // get the object through the user pointer.
    explicit bare_client_t(int port, const char *filter = nullptr)
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<bare_client_t *>(self)->onMessage(message);
        });
        // Subscribing from the connect callback puts it after the broker's acceptance and repeats
        // it after a reconnection, which a clean session needs.
        if (filter)
            mosquitto_connect_callback_set(m_mosq, [](mosquitto *mosq, void *self, int) {
                mosquitto_subscribe(mosq, nullptr, static_cast<bare_client_t *>(self)->m_filter.c_str(), 1);
            });
        if (filter)
            m_filter = filter;
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    // The order matters: disconnecting lets the loop thread finish, stopping without force waits
    // for it, and only then may the handle go. A callback could otherwise still reach a dying
    // object.
    ~bare_client_t()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    // QoS 1 and retained, to ask the same of the broker as the service does. The call does not
    // wait for delivery, so the rounds are timed at the subscriber.
    void publish(const QByteArray &topic, const QByteArray &payload)
    {
        mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1, true);
    }
    int count() const { return m_count; }
    // Call it when nothing is under way: a late message of the last round would count towards the
    // new one. keep turns on storing the messages themselves, not just their times.
    void reset(bool keep)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_keep = keep;
        m_kept.clear();
        m_times.clear();
    }
    std::vector<std::pair<QByteArray, QByteArray>> kept()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }
    // The arrival time noted on the loop thread, free of any delay until the main thread looks.
    // Without messages it is the clock's epoch.
    clock_type::time_point lastTime()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.empty() ? clock_type::time_point() : m_times.back();
    }

private:
    // Runs on the loop thread. The count rises last, while the lock is still held, so whoever sees
    // count() reach n also finds the n-th message's time and content.
    void onMessage(const mosquitto_message *message)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(clock_type::now());
        // Topic and payload are copied because libmosquitto frees the message after the callback.
        if (m_keep)
            m_kept.emplace_back(QByteArray(message->topic),
                                QByteArray(static_cast<const char *>(message->payload), message->payloadlen));
        ++m_count;
    }

    mosquitto *m_mosq = nullptr;
    std::string m_filter;
    std::atomic<int> m_count{0};
    // Guards m_keep, m_kept and m_times. m_count is atomic, so spin() can poll it without taking
    // the lock.
    std::mutex m_mutex;
    bool m_keep = false;
    std::vector<std::pair<QByteArray, QByteArray>> m_kept;
    std::vector<clock_type::time_point> m_times;
};

// Turns the event loop until the condition holds or 10 s passed.
template<typename condition_t>
bool spin(condition_t condition)
{
    // The condition is tested before any event is handled. processEvents does not sleep when
    // nothing is pending, so this polls busily and adds little to a measured latency.
    const auto end = clock_type::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (clock_type::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Items x0 to x99 have no group address, so their changes concern the broker alone. With bus, a
// locker, a governed item and a counter are added for the latency rounds.
QByteArray installationText(bool bus)
{
    QByteArray items;
    for (int i = 0; i < kItems; ++i)
        items += "{\"id\": \"x" + QByteArray::number(i) + "\", \"value\": 0},";
    // Two elements tie the same alarm to the same blind, one with 1 and one with 0. mqtt_latency
    // switches the alarm to and fro and waits for a telegram to the blind each time.
    if (bus)
        return R"({"items": [)" + items + R"(
            {"id": "wind_alarm", "value": 0, "knx": {"ga": "1/0/1", "dpt": "1.005"}},
            {"id": "blind", "value": 0, "knx": {"ga": "2/0/1", "dpt": "1.008"}},
            {"id": "counter", "value": 0, "knx": {"ga": "3/0/1", "dpt": "7.001"}}],
          "elements": [
            {"id": "on", "flags": 192, "function_map": {"lock_ui": "wind_alarm", "move": "blind"}, "lock_ui_map": {"move": 1}},
            {"id": "off", "flags": 64, "function_map": {"lock_ui": "wind_alarm", "move": "blind"}, "lock_ui_map": {"move": 0}}]})";
    // Each item ends in a comma. Here nothing follows the last one, so its comma has to go; with
    // bus, further items follow.
    items.chop(1);
    return R"({"items": [)" + items + R"(], "elements": []})";
}

// The broker, the database, the engine and the service, optionally on a knxd.
struct bed
{
    // Declared before the broker, whose initializer reads it. Members are destroyed in reverse, so
    // service and bus go before the engine and the database they were given, and the two servers
    // go last.
    int port = freePort();
    mosquitto_instance_t broker{port};
    knxd_instance_t knxd;
    database::database_t database;
    std::unique_ptr<lock_engine::lock_t> engine;
    std::unique_ptr<lockhost::output_t> output;
    std::unique_ptr<lockhost::knx_service_t> bus;
    std::unique_ptr<lockhost::mqtt_service_t> service;

    bool start(benchmark::State &state, bool onBus)
    {
        QString error;
        // mosquitto drops what waits for a subscriber beyond 1,000 messages by default; a burst of 10,000 would lose
        // some.
        broker.setExtra("max_queued_messages 0\n");
        if (!broker.start(error) || (onBus && !knxd.start(error))) {
            state.SkipWithError(error.toUtf8().constData());
            return false;
        }
        database::installation_t installation;
        database::installation_loader_t::parse(installationText(onBus), installation, error);
        database.loadInstallation(installation);
        // Output goes to /dev/null, so writing to a terminal does not enter the timings.
        output = std::make_unique<lockhost::output_t>(std::fopen("/dev/null", "w"), true);
        if (onBus) {
            bus = std::make_unique<lockhost::knx_service_t>(&database, output.get(), knxd.url());
            QStringList errors;
            bus->load(errors);
        }
        engine = std::make_unique<lock_engine::lock_t>(&database);
        engine->start(true);
        if (bus)
            bus->attach(engine.get(), false);
        mqtt::broker_link_t::settings_t settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = port;
        settings.clientId = QStringLiteral("lockhost-bench");
        // The topics start with this prefix; the subscribers' filters repeat it.
        service = std::make_unique<lockhost::mqtt_service_t>(&database, settings, QByteArrayLiteral("bench"));
        // bus is null in the throughput benchmark. The connections are opened after everything is
        // attached, so the first telegrams and states already meet the complete chain.
        service->attach(engine.get(), bus.get());
        if (bus)
            bus->open();
        if (!service->open(error)) {
            state.SkipWithError(error.toUtf8().constData());
            return false;
        }
        return true;
    }
};

void mqtt_throughput(benchmark::State &state)
{
    for (auto _ : state) {
        bed b;
        if (!b.start(state, false))
            return;
        // Declared after the bed, so it disconnects before the broker is torn down.
        bare_client_t subscriber(b.port, "bench/status/item/#");
        // The states published at the connection come first.
        if (!spin([&] { return subscriber.count() >= kItems; })) {
            state.SkipWithError("no states at the subscriber");
            return;
        }
        QCoreApplication::processEvents();
        std::vector<double> service;
        std::vector<double> bare;
        std::vector<std::pair<QByteArray, QByteArray>> messages;
        for (int round = 0; round < kRounds; ++round) {
            // Messages are stored in the first round alone; that one set is what the bare
            // publisher sends in each of its rounds.
            subscriber.reset(round == 0);
            const auto t0 = clock_type::now();
            // The values never repeat and never equal the initial 0, so each call is a real
            // change: x0 gets 1, 101, 201 and so on, and the second round begins at 10001.
            for (int i = 0; i < kMessages; ++i)
                b.database.getRealtime()->setValue(QStringLiteral("x%1").arg(i % kItems),
                                                   QString::number(round * kMessages + i + 1));
            if (!spin([&] { return subscriber.count() >= kMessages; })) {
                state.SkipWithError("the service's messages did not all arrive");
                return;
            }
            service.push_back(millis(subscriber.lastTime() - t0));
            if (round == 0)
                messages = subscriber.kept();
        }
        // The service stays connected, and broker and subscriber are the same, so the sender is
        // what differs between the two series.
        bare_client_t publisher(b.port);
        for (int round = 0; round < kRounds; ++round) {
            subscriber.reset(false);
            const auto t0 = clock_type::now();
            for (const auto &[topic, payload] : messages)
                publisher.publish(topic, payload);
            if (!spin([&] { return subscriber.count() >= kMessages; })) {
                state.SkipWithError("the bare publisher's messages did not all arrive");
                return;
            }
            bare.push_back(millis(subscriber.lastTime() - t0));
        }
        g_figures.serviceMs = median(service);
        g_figures.bareMs = median(bare);
        state.counters["service_ms"] = g_figures.serviceMs;
        state.counters["bare_ms"] = g_figures.bareMs;
    }
}
// A single iteration, because the body already repeats its rounds and reports their medians as
// counters.
BENCHMARK(mqtt_throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

void mqtt_latency(benchmark::State &state)
{
    for (auto _ : state) {
        bed b;
        if (!b.start(state, true))
            return;
        bare_client_t subscriber(b.port, "bench/status/item/counter");
        knx_peer_t peer(b.knxd.url());
        if (!peer.isOpen() || !spin([&] { return b.bus->isConnected() && subscriber.count() > 0; })) {
            state.SkipWithError("no connection to knxd or the broker");
            return;
        }
        std::vector<double> toMqtt;
        std::vector<double> toBus;
        for (int i = 0; i < kLatencyRounds; ++i) {
            const int before = subscriber.count();
            const auto t0 = clock_type::now();
            peer.send(kCounter, QByteArray::fromHex("008000") + char(i % 250 + 1));
            if (!spin([&] { return subscriber.count() > before; }))
                break;
            toMqtt.push_back(millis(subscriber.lastTime() - t0) * 1000);
            // The same rest as bench_knx's rounds, so both wake from the same idle.
            QThread::msleep(70);
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < kLatencyRounds; ++i) {
            const qsizetype heard = peer.received().size();
            const auto t0 = clock_type::now();
            peer.send(kLocker, QByteArray(1, '\0') + char(0x80 | ((i + 1) & 1)));
            if (!spin([&] {
                    const QList<knx_peer_t::heard> all = peer.received();
                    return std::any_of(all.cbegin() + heard, all.cend(),
                                       [](const knx_peer_t::heard &h) { return h.destination == kGoverned; });
                }))
                break;
            toBus.push_back(millis(clock_type::now() - t0) * 1000);
            QThread::msleep(70);
            QCoreApplication::processEvents();
        }
        if (toMqtt.size() < std::size_t(kLatencyRounds) || toBus.size() < std::size_t(kLatencyRounds)) {
            state.SkipWithError("a message did not come");
            return;
        }
        g_figures.busToMqttP99 = p99(toMqtt);
        g_figures.busToBusP99 = p99(toBus);
        g_figures.busToMqttMedian = median(toMqtt);
        g_figures.busToBusMedian = median(toBus);
        state.counters["bus_to_mqtt_p99_us"] = g_figures.busToMqttP99;
        state.counters["bus_to_bus_p99_us"] = g_figures.busToBusP99;
    }
}
BENCHMARK(mqtt_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

// After the run: each figure against its baseline, measured in the same run.
void printRatios()
{
    std::printf("\nRatios to the baselines of this run:\n");
    if (g_figures.serviceMs > 0)
        std::printf("10,000 item changes to a subscriber: median %.1f ms, %.2fx the rate of a bare libmosquitto "
                    "publisher of the same messages (%.1f ms)\n",
                    g_figures.serviceMs, g_figures.bareMs / g_figures.serviceMs, g_figures.bareMs);
    if (g_figures.busToBusP99 > 0)
        std::printf("bus telegram to its MQTT message: p99 %.0f us, median %.0f us; bus telegram to the lock's "
                    "telegram: p99 %.0f us, median %.0f us (p99 difference %+.2f ms)\n",
                    g_figures.busToMqttP99, g_figures.busToMqttMedian, g_figures.busToBusP99, g_figures.busToBusMedian,
                    (g_figures.busToMqttP99 - g_figures.busToBusP99) / 1000);
}

} // namespace

int main(int argc, char **argv) { return benchMain(argc, argv, {nullptr, {}, printRatios}); }
