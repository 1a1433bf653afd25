// The KNX bridge against bare libeibclient, on a knxd of the run's own:
// - latency: a locker telegram sent into knxd until the first request telegram
//   comes out of it, against the round trip of a plain libeibclient echo
//   between two connections, median and worst of each;
// - flood: 10,000 telegrams to a mapped non-locker address within a second,
//   how many reach the store, and the bridge thread's CPU time against knxd's.
#include "knxd_instance.h"

#include <bridge_t.h>
#include <database_t.h>
#include <link_t.h>
#include <lock_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr int kFlood = 10000;
constexpr quint16 kLocker = 0x0801;   // 1/0/1
constexpr quint16 kGoverned = 0x1001; // 2/0/1
constexpr quint16 kCounter = 0x1801;  // 3/0/1
constexpr quint16 kPing = 0x3801;     // 7/0/1
constexpr quint16 kPong = 0x3802;     // 7/0/2

const char kInstallation[] = R"({
  "items": [
    {"id": "wind_alarm", "value": 0, "knx": {"ga": "1/0/1", "dpt": "1.005"}},
    {"id": "blind", "value": 0, "knx": {"ga": "2/0/1", "dpt": "1.008"}},
    {"id": "counter", "value": 0, "knx": {"ga": "3/0/1", "dpt": "7.001"}}
  ],
  "elements": [
    {"id": "on", "flags": 192, "function_map": {"lock_ui": "wind_alarm", "move": "blind"}, "lock_ui_map": {"move": 1}},
    {"id": "off", "flags": 64, "function_map": {"lock_ui": "wind_alarm", "move": "blind"}, "lock_ui_map": {"move": 0}}
  ]
})";

struct figures
{
    double pingMedian = 0, pingWorst = 0, lockMedian = 0, lockWorst = 0;
    int floodApplied = 0;
    double floodSeconds = 0, bridgeCpu = 0, processCpu = 0, knxdCpu = 0;
} g_figures;

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// utime + stime of a process, from /proc.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

EIBConnection *openGroup(const QString &url)
{
    EIBConnection *eib = EIBSocketURL(url.toLocal8Bit().constData());
    if (eib && EIBOpen_GroupSocket(eib, 0) < 0) {
        EIBClose(eib);
        return nullptr;
    }
    return eib;
}

bool send(EIBConnection *eib, quint16 destination, std::initializer_list<uint8_t> apdu)
{
    const std::vector<uint8_t> bytes(apdu);
    return EIBSendGroup(eib, destination, int(bytes.size()), bytes.data()) >= 0;
}

// Blocks until a telegram to destination arrives, at most timeoutMs.
bool waitFor(EIBConnection *eib, quint16 destination, int timeoutMs)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    while (clock_type::now() < deadline) {
        int state = EIB_Poll_Complete(eib);
        if (state < 0)
            return false;
        if (state == 0) {
            pollfd fd{EIB_Poll_FD(eib), POLLIN, 0};
            ::poll(&fd, 1, 10);
            continue;
        }
        uint8_t buffer[64];
        eibaddr_t source = 0;
        eibaddr_t dest = 0;
        if (EIBGetGroup_Src(eib, int(sizeof buffer), buffer, &source, &dest) < 0)
            return false;
        if (dest == destination)
            return true;
    }
    return false;
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void medianAndWorst(std::vector<double> samples, double &median, double &worst)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    median = samples[samples.size() / 2];
    worst = samples.back();
}

// Runs the event loop until work, on a thread of its own, is done.
void runWhile(const std::function<void()> &work)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    worker.join();
}

struct bed
{
    knxd_instance_t knxd;
    database::database_t db;
    std::unique_ptr<knx::link_t> link;
    std::unique_ptr<knx::bridge_t> bridge;
    std::unique_ptr<lock_engine::lock_t> engine;

    bool start(benchmark::State &state)
    {
        QString error;
        database::installation_t installation;
        if (!knxd.start(error) || !database::installation_loader_t::parse(kInstallation, installation, error)) {
            state.SkipWithError(qPrintable(error));
            return false;
        }
        db.loadInstallation(installation);
        link = std::make_unique<knx::link_t>(knxd.url());
        bridge = std::make_unique<knx::bridge_t>(&db, link.get());
        if (!bridge->load(error)) {
            state.SkipWithError(qPrintable(error));
            return false;
        }
        engine = std::make_unique<lock_engine::lock_t>(&db);
        QObject::connect(
            engine.get(), &lock_engine::lock_t::execFromLockFunction, bridge.get(),
            [this](const QString &, const QString &item, const QString &value) { bridge->execute(item, value); });
        engine->start(true);
        link->open();
        QEventLoop loop;
        QObject::connect(link.get(), &knx::link_t::connectedChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        if (!link->isConnected()) {
            state.SkipWithError("no connection to knxd");
            return false;
        }
        return true;
    }
};

void knx_latency(benchmark::State &state)
{
    for (auto _ : state) {
        bed b;
        if (!b.start(state))
            return;
        std::vector<double> ping;
        std::vector<double> lock;
        bool ok = true;
        runWhile([&] {
            EIBConnection *a = openGroup(b.knxd.url());
            EIBConnection *echo = openGroup(b.knxd.url());
            ok = a && echo;
            std::atomic<bool> stop{false};
            std::thread echoer([&] {
                while (ok && !stop && waitFor(echo, kPing, 200))
                    send(echo, kPong, {0x00, 0x81});
            });
            for (int i = 0; ok && i < kRounds; ++i) {
                const auto t0 = clock_type::now();
                ok = send(a, kPing, {0x00, 0x81}) && waitFor(a, kPong, 2000);
                ping.push_back(micros(clock_type::now() - t0));
                // The same rest as the lock rounds below, so both wake from the same idle.
                std::this_thread::sleep_for(std::chrono::milliseconds(70));
            }
            stop = true;
            echoer.join();
            // The locker alternates; each change gives one request, after which
            // the engine pauses 50 ms before it takes the next change.
            for (int i = 0; ok && i < kRounds; ++i) {
                const auto t0 = clock_type::now();
                ok = send(a, kLocker, {0x00, uint8_t(0x80 | ((i + 1) & 1))}) && waitFor(a, kGoverned, 2000);
                lock.push_back(micros(clock_type::now() - t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(70));
            }
            if (a)
                EIBClose(a);
            if (echo)
                EIBClose(echo);
        });
        if (!ok) {
            state.SkipWithError("a telegram did not come back");
            return;
        }
        medianAndWorst(ping, g_figures.pingMedian, g_figures.pingWorst);
        medianAndWorst(lock, g_figures.lockMedian, g_figures.lockWorst);
        state.counters["ping_median_us"] = g_figures.pingMedian;
        state.counters["ping_worst_us"] = g_figures.pingWorst;
        state.counters["lock_median_us"] = g_figures.lockMedian;
        state.counters["lock_worst_us"] = g_figures.lockWorst;
    }
}
BENCHMARK(knx_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

void knx_flood(benchmark::State &state)
{
    for (auto _ : state) {
        bed b;
        if (!b.start(state))
            return;
        int applied = 0;
        QObject::connect(b.bridge.get(), &knx::bridge_t::applied, [&applied] { ++applied; });
        const double knxd0 = processCpuSeconds(b.knxd.pid());
        const double own0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        double senderCpu = 0;
        const auto t0 = clock_type::now();
        bool sent = true;
        std::atomic<bool> senderDone{false};
        std::thread sender([&] {
            EIBConnection *eib = EIBSocketURL(b.knxd.url().toLocal8Bit().constData());
            sent = eib && EIBOpen_GroupSocket(eib, 1) >= 0;
            for (int i = 1; sent && i <= kFlood; ++i) {
                // Spread evenly over one second.
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000LL / kFlood));
                const uint8_t apdu[] = {0x00, 0x80, uint8_t(i >> 8), uint8_t(i & 0xFF)};
                sent = EIBSendGroup(eib, kCounter, int(sizeof apdu), apdu) >= 0;
            }
            if (eib)
                EIBClose(eib);
            senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            senderDone = true;
        });
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if ((senderDone && applied == kFlood) || clock_type::now() - t0 > std::chrono::seconds(10))
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        sender.join();
        const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        g_figures.floodApplied = applied;
        g_figures.floodSeconds = seconds;
        g_figures.bridgeCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own0;
        // The process as lockhost would be: all of it but the sending thread.
        g_figures.processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - senderCpu;
        g_figures.knxdCpu = processCpuSeconds(b.knxd.pid()) - knxd0;
        if (!sent)
            state.SkipWithError("sending failed");
        state.counters["applied"] = applied;
        state.counters["last_value"] =
            b.db.getRealtime()->items()->list(QStringLiteral("counter"))->getValue().toDouble();
        state.counters["bridge_cpu_ms"] = g_figures.bridgeCpu * 1e3;
        state.counters["process_cpu_ms"] = g_figures.processCpu * 1e3;
        state.counters["knxd_cpu_ms"] = g_figures.knxdCpu * 1e3;
    }
}
BENCHMARK(knx_flood)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nRatios to the baselines of this run:\n");
    if (g_figures.pingMedian > 0)
        std::printf(
            "locker telegram to first request: median %.0f us (%.2fx the libeibclient echo round trip, %.0f us), "
            "worst %.0f us (%.2fx, %.0f us)\n",
            g_figures.lockMedian, g_figures.lockMedian / g_figures.pingMedian, g_figures.pingMedian,
            g_figures.lockWorst, g_figures.lockWorst / g_figures.pingWorst, g_figures.pingWorst);
    if (g_figures.floodSeconds > 0)
        std::printf(
            "flood of %d telegrams: %d applied (%d lost) in %.2f s; process CPU %.0f ms (bridge thread %.0f ms), "
            "%.2fx knxd's %.0f ms\n",
            kFlood, g_figures.floodApplied, kFlood - g_figures.floodApplied, g_figures.floodSeconds,
            g_figures.processCpu * 1e3, g_figures.bridgeCpu * 1e3,
            g_figures.knxdCpu > 0 ? g_figures.processCpu / g_figures.knxdCpu : 0.0, g_figures.knxdCpu * 1e3);
    benchmark::Shutdown();
    return 0;
}
