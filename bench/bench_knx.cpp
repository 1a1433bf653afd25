// The KNX bridge against bare libeibclient, on a knxd of the run's own:
// - latency: a locker telegram sent into knxd until the first request telegram
//   comes out of it, against the round trip of a plain libeibclient echo
//   between two connections, median and worst of each;
// - flood: 10,000 telegrams to a mapped non-locker address within a second,
//   how many reach the store, and the bridge thread's CPU time against knxd's;
// - 1,000 lockers changing at once: the time until the engine's 1,000 requests
//   are accepted, against the same engine storing them without a bus, and what
//   the bus carries in the first second against the send queue's rate;
// - the send queue's rate against its limit, at 20, 100 and 1,000 a second,
//   beside the same telegrams written to the link without a queue;
// - after a reconnect, the delay until the first kept request goes out,
//   against the time the reads of the lockers take, with devices that answer
//   and without;
// - lockhost's stop on SIGTERM during a 1,000-locker burst while knxd is
//   stopped (SIGSTOP, as a stuck interface holds it), against the same stop
//   with knxd running; goal 100 ms.
#include "bench_main.h"
#include "knxd_instance.h"
#include "lockhost_process.h"
#include "process_cpu.h"
#include "smoke.h"

#include <bridge_t.h>
#include <database_t.h>
#include <link_t.h>
#include <lock_t.h>
#include <send_queue_t.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const int kRounds = benchAmount(200, 5);
const int kFlood = benchAmount(10000, 1000);
constexpr quint16 kLocker = 0x0801;   // 1/0/1
constexpr quint16 kGoverned = 0x1001; // 2/0/1
constexpr quint16 kCounter = 0x1801;  // 3/0/1
constexpr quint16 kPing = 0x3801;     // 7/0/1
constexpr quint16 kPong = 0x3802;     // 7/0/2

// Both elements name the same locker and the same blind but map "move" to 1 and to 0, since
// knx_latency expects a request to the blind for either change of the locker. No element uses
// "counter", so the flood fills the store without asking anything of the engine.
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

// Both values are in telegrams a second.
struct rate_figure
{
    int limit = 0;
    double measured = 0;
};

struct figures
{
    double pingMedian = 0, pingWorst = 0, lockMedian = 0, lockWorst = 0;
    int floodApplied = 0;
    double floodSeconds = 0, bridgeCpu = 0, processCpu = 0, knxdCpu = 0;
    double thousandBaseMs = 0, thousandBusMs = 0;
    int thousandFirstSecond = 0, thousandUnsent = 0;
    std::vector<rate_figure> rates;
    double unpacedRate = 0;
    double readsAnsweredMs = 0, firstKeptAnsweredMs = 0, readsSilentMs = 0, firstKeptSilentMs = 0;
    std::vector<double> stopRunningMs, stopPausedMs;
} g_figures;

// With CLOCK_THREAD_CPUTIME_ID the result is that of the calling thread, so the call has to be
// made on the thread being measured.
double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Returns nullptr when either the connection or the group socket fails, and closes the half-open
// connection in the second case. The caller owns the result and must pass it to EIBClose. The 0
// asks for a socket that receives as well as sends.
EIBConnection *openGroup(const QString &url)
{
    EIBConnection *eib = EIBSocketURL(url.toLocal8Bit().constData());
    if (eib && EIBOpen_GroupSocket(eib, 0) < 0) {
        EIBClose(eib);
        return nullptr;
    }
    return eib;
}

// The second APDU byte carries the service in its top bits and a small value below them: 0x00
// reads, 0x40 responds, 0x80 writes. So {0x00, 0x81} writes 1 and {0x00, 0x40} responds with 0.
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
        // EIBGetGroup_Src would block until a whole telegram is there, so it is called only once
        // this reports one complete; otherwise the deadline could not be kept.
        int state = EIB_Poll_Complete(eib);
        if (state < 0)
            return false;
        // The descriptor may turn readable with only part of a telegram, so the loop goes back to
        // EIB_Poll_Complete instead of reading. The wait ends after 10 ms at the latest to look at
        // the deadline again.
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
        // Telegrams to other addresses are taken off the connection and dropped, so a later
        // waitFor on it will not see them.
        if (dest == destination)
            return true;
    }
    return false;
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double millis(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One telegram a listener heard, with the time it came.
struct heard_t
{
    clock_type::time_point at;
    quint16 destination;
    std::vector<uint8_t> apdu;
    // The top two bits of the second byte are 00 for a read, 01 for a response and 10 for a write:
    // 0x81 & 0xC0 is 0x80, so a write of 1 is no read. An APDU shorter than two bytes counts as no
    // read.
    bool isRead() const { return apdu.size() >= 2 && (apdu[1] & 0xC0) == 0; }
};

// A second client of knxd on a thread of its own: it records what it hears
// until stopped, and answers each read of an address in answer with 0.
class listener_t
{
public:
    // The socket is opened before the constructor returns, so the listener is connected by the
    // time the caller sends. The thread starts in the body, not in the initializer list, because
    // m_stop, m_mutex and m_heard are declared after m_thread and must exist before run() uses
    // them. If the socket fails, no thread starts and heard() stays empty.
    listener_t(const QString &url, std::vector<quint16> answer = {}) : m_answer(std::move(answer))
    {
        m_eib = openGroup(url);
        if (m_eib)
            m_thread = std::thread([this] { run(); });
    }
    // run() uses m_eib until it returns, so the thread is joined before the connection is closed.
    // It sees m_stop after a poll of at most 5 ms.
    ~listener_t()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_eib)
            EIBClose(m_eib);
    }
    listener_t(const listener_t &) = delete;
    listener_t &operator=(const listener_t &) = delete;

    bool isOpen() const { return m_eib != nullptr; }
    // Returns a copy taken under the lock, so a caller can walk through it while the thread goes
    // on appending.
    std::vector<heard_t> heard() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard;
    }
    std::size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard.size();
    }

private:
    void run()
    {
        while (!m_stop) {
            const int state = EIB_Poll_Complete(m_eib);
            // A lost connection ends the recording without a report: what was heard stays, and a
            // caller waiting for more runs into its own timeout.
            if (state < 0)
                return;
            if (state == 0) {
                pollfd fd{EIB_Poll_FD(m_eib), POLLIN, 0};
                ::poll(&fd, 1, 5);
                continue;
            }
            uint8_t buffer[64];
            eibaddr_t source = 0;
            eibaddr_t dest = 0;
            const int length = EIBGetGroup_Src(m_eib, int(sizeof buffer), buffer, &source, &dest);
            if (length < 0)
                return;
            // The time is taken before the answer is sent and before the lock is waited for, so
            // neither delays it.
            heard_t h{clock_type::now(), dest, std::vector<uint8_t>(buffer, buffer + length)};
            // m_answer does not change after construction and m_eib is used by this thread alone
            // while it runs, so neither needs the mutex.
            if (h.isRead() && std::find(m_answer.begin(), m_answer.end(), dest) != m_answer.end())
                send(m_eib, dest, {0x00, 0x40});
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_heard.push_back(std::move(h));
        }
    }

    std::vector<quint16> m_answer;
    EIBConnection *m_eib = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<heard_t> m_heard;
};

// Runs the event loop until done() holds or timeoutMs pass.
template<typename Done>
bool spinUntil(Done done, int timeoutMs)
{
    // done() is called on this thread between rounds of events, so it may read plain variables
    // that slots on this thread change.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    QEventLoop loop;
    while (!done() && clock_type::now() < deadline)
        loop.processEvents(QEventLoop::WaitForMoreEvents, 5);
    // Asked once more, so a condition met during the last round counts even when the deadline has
    // passed.
    return done();
}

// Takes the samples by value and sorts its own copy. With 200 samples the median is samples[100],
// the upper of the two middle ones. Without samples both outputs keep their old values.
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
    // Work that blocks in waitFor cannot run on this thread, whose event loop has to keep serving
    // the link, the bridge and the engine meanwhile.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    // The worker only sets a flag, and the timer looks at it every 5 ms. A quit() called before
    // exec() would be lost, while the flag is still set at the next timeout. The up to 5 ms added
    // fall outside the samples, which the worker times itself.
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

// The order of the members matters: they are destroyed from the last to the first, so the engine
// and the bridge go before the link and the database they point to, and knxd goes last.
struct bed
{
    knxd_instance_t knxd;
    database::database_t db;
    std::unique_ptr<knx::link_t> link;
    std::unique_ptr<knx::bridge_t> bridge;
    std::unique_ptr<lock_engine::lock_t> engine;

    // On false the error has already been given to state, and the caller only has to return.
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
        // Connected before start(), so that a request made while the engine starts also reaches
        // the bridge.
        QObject::connect(
            engine.get(), &lock_engine::lock_t::execFromLockFunction, bridge.get(),
            [this](const QString &, const QString &item, const QString &value) { bridge->execute(item, value); });
        engine->start(true);
        link->open();
        QEventLoop loop;
        QObject::connect(link.get(), &knx::link_t::connectedChanged, &loop, &QEventLoop::quit);
        // With the loop as its context the timer is dropped when the loop is destroyed, so it
        // cannot fire into a dead object after a quick connection.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        // The loop may have been ended by the signal or by the 5 s timer; only the link's own
        // state decides which of them it was.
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
            // The echoer ends as soon as 200 ms pass without a ping. The rest between rounds must
            // therefore stay well below that, as its 70 ms do, or the later pings would get no
            // answer.
            std::thread echoer([&] {
                while (ok && !stop && waitFor(echo, kPing, 200))
                    send(echo, kPong, {0x00, 0x81});
            });
            for (int i = 0; ok && i < kRounds; ++i) {
                const auto t0 = clock_type::now();
                // The round trip passes knxd twice, to the echoer and back. A timed-out round also
                // adds a sample, but it clears ok, and then no sample is used.
                ok = send(a, kPing, {0x00, 0x81}) && waitFor(a, kPong, 2000);
                ping.push_back(micros(clock_type::now() - t0));
                // The same rest as the lock rounds below, so both wake from the same idle.
                std::this_thread::sleep_for(std::chrono::milliseconds(70));
            }
            // An echoer already waiting for a ping notices the flag only when its waitFor ends, so
            // the join can take up to 200 ms.
            stop = true;
            echoer.join();
            // The locker alternates; each change gives one request, after which
            // the engine pauses 50 ms before it takes the next change.
            for (int i = 0; ok && i < kRounds; ++i) {
                const auto t0 = clock_type::now();
                // Round 0 sends 0x80 | 1 = 0x81, round 1 sends 0x80, and so on. The locker is
                // loaded as 0, so the first telegram is a change as well, and each round can
                // expect a request.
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
        // The bridge works in this thread's event loop, so this thread's clock gives its CPU time,
        // with the loop and the polling timer below included.
        const double own0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        double senderCpu = 0;
        const auto t0 = clock_type::now();
        bool sent = true;
        std::atomic<bool> senderDone{false};
        std::thread sender([&] {
            EIBConnection *eib = EIBSocketURL(b.knxd.url().toLocal8Bit().constData());
            // The 1 opens the socket for writing only, so knxd does not have to deliver telegrams
            // to a sender that never reads.
            sent = eib && EIBOpen_GroupSocket(eib, 1) >= 0;
            // Telegram i is due at t0 + i * 100 us, the last one at 1 s. Being absolute times, a
            // late send does not push back those after it. The LL is needed because 10,000 *
            // 1,000,000 does not fit in 32 bits.
            for (int i = 1; sent && i <= kFlood; ++i) {
                // Spread evenly over one second.
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000LL / kFlood));
                // The two-byte value follows the service byte, high byte first: i = 10000 is
                // 0x2710 and goes out as 0x27, 0x10. Counting from 1 makes every telegram differ
                // from the stored 0 and from the one before it.
                const uint8_t apdu[] = {0x00, 0x80, uint8_t(i >> 8), uint8_t(i & 0xFF)};
                sent = EIBSendGroup(eib, kCounter, int(sizeof apdu), apdu) >= 0;
            }
            if (eib)
                EIBClose(eib);
            // A thread's CPU clock starts at zero with the thread, so this reading is its whole
            // use. It has to be taken here, on the sender itself.
            senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            senderDone = true;
        });
        QEventLoop loop;
        QTimer poll;
        // If telegrams are lost, applied never reaches kFlood and the 10 s limit ends the run;
        // floodSeconds is then a little over 10 and says nothing about speed.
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
        // Shows 10000 when the last telegram sent is also the last one stored.
        state.counters["last_value"] =
            b.db.getRealtime()->items()->list(QStringLiteral("counter"))->getValue().toDouble();
        state.counters["bridge_cpu_ms"] = g_figures.bridgeCpu * 1e3;
        state.counters["process_cpu_ms"] = g_figures.processCpu * 1e3;
        state.counters["knxd_cpu_ms"] = g_figures.knxdCpu * 1e3;
    }
}
BENCHMARK(knx_flood)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kLockers = 1000;

// 1,000 lockers at group addresses 1-1,000, each locking one item at 2,001-3,000.
QByteArray thousandLockers()
{
    QByteArray json = R"({"items": [)";
    // The addresses are plain numbers here: i = 1 gives "lk1" at 1 and "g1" at 2001. The comma
    // goes in front of each pair but the first, so the array has no trailing one.
    for (int i = 1; i <= kLockers; ++i)
        json += QStringLiteral(R"(%1{"id": "lk%2", "value": 0, "knx": {"ga": "%2", "dpt": "1.005"}},)"
                               R"({"id": "g%2", "value": 0, "knx": {"ga": "%3", "dpt": "1.008"}})")
                    .arg(i > 1 ? QStringLiteral(",") : QString())
                    .arg(i)
                    .arg(2000 + i)
                    .toUtf8();
    json += R"(], "elements": [)";
    for (int i = 1; i <= kLockers; ++i)
        json += QStringLiteral(R"(%1{"id": "e%2", "flags": 192, "function_map": {"lock_ui": "lk%2", "move": "g%2"},)"
                               R"("lock_ui_map": {"move": 1}})")
                    .arg(i > 1 ? QStringLiteral(",") : QString())
                    .arg(i)
                    .toUtf8();
    return json + "]}";
}

// On false the parser's error is already in state and db has not been touched.
bool loadInto(database::database_t &db, const QByteArray &json, benchmark::State &state)
{
    database::installation_t installation;
    QString error;
    if (!database::installation_loader_t::parse(json, installation, error)) {
        state.SkipWithError(qPrintable(error));
        return false;
    }
    db.loadInstallation(installation);
    return true;
}

// Sets every locker to 1 and runs the event loop until the engine has made one request per locker; the ms it took.
double changeAllLockers(database::database_t &db, const int &requests)
{
    // The clock starts before the values are set, so storing the 1,000 locker values counts in the
    // run with the bus and in the one without alike.
    const auto t0 = clock_type::now();
    for (int i = 1; i <= kLockers; ++i)
        db.getRealtime()->setValue(QStringLiteral("lk%1").arg(i), QStringLiteral("1"));
    // requests refers to the caller's counter, which its slot raises while the events run here.
    // The lockers must still be 0 at the call, so each database serves for one call. If requests
    // stay away, the result is the 30 s waited.
    spinUntil([&] { return requests >= kLockers; }, 30000);
    return millis(clock_type::now() - t0);
}

void knx_thousand_lockers(benchmark::State &state)
{
    for (auto _ : state) {
        // The baseline: the engine alone, its requests set in the store as the run without a bus does.
        {
            // The block ends the baseline's engine and database before knxd starts, so they take
            // no time from the second run.
            database::database_t db;
            if (!loadInto(db, thousandLockers(), state))
                return;
            lock_engine::lock_t engine(&db);
            int requests = 0;
            QObject::connect(&engine, &lock_engine::lock_t::execFromLockFunction,
                             [&](const QString &, const QString &item, const QString &value) {
                                 ++requests;
                                 db.getRealtime()->setValue(item, value);
                             });
            engine.start(true);
            g_figures.thousandBaseMs = changeAllLockers(db, requests);
        }
        knxd_instance_t knxd;
        QString error;
        database::database_t db;
        if (!knxd.start(error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        if (!loadInto(db, thousandLockers(), state))
            return;
        knx::link_t link(knxd.url());
        knx::bridge_t bridge(&db, &link);
        if (!bridge.load(error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        lock_engine::lock_t engine(&db);
        int requests = 0;
        QObject::connect(&engine, &lock_engine::lock_t::execFromLockFunction,
                         [&](const QString &, const QString &item, const QString &value) {
                             ++requests;
                             bridge.execute(item, value);
                         });
        engine.start(true);
        link.open();
        if (!spinUntil([&] { return link.isConnected(); }, 5000)) {
            state.SkipWithError("no connection to knxd");
            return;
        }
        listener_t listener(knxd.url());
        const auto t0 = clock_type::now();
        g_figures.thousandBusMs = changeAllLockers(db, requests);
        // Read as soon as the last request is accepted, so it is the backlog at that moment and
        // not at the end of the second.
        g_figures.thousandUnsent = bridge.unsent();
        // Waits for what is left of the first second; if the changes took longer than that, it
        // returns at once.
        spinUntil([&] { return clock_type::now() - t0 >= std::chrono::seconds(1); }, 2000);
        g_figures.thousandFirstSecond = 0;
        // Counts whatever was heard, without looking at address or kind, and leaves out what came
        // later than 1 s after t0.
        for (const heard_t &h : listener.heard())
            if (h.at - t0 < std::chrono::seconds(1))
                ++g_figures.thousandFirstSecond;
        state.counters["base_ms"] = g_figures.thousandBaseMs;
        state.counters["bus_ms"] = g_figures.thousandBusMs;
        state.counters["first_second"] = g_figures.thousandFirstSecond;
        state.counters["unsent"] = g_figures.thousandUnsent;
    }
}
BENCHMARK(knx_thousand_lockers)->Iterations(1)->Unit(benchmark::kMillisecond);

// Telegrams a second between the first and the last of what the listener heard.
double measuredRate(const std::vector<heard_t> &heard)
{
    if (heard.size() < 2)
        return 0;
    // n telegrams span n - 1 gaps: 61 telegrams over 3 s are 60 / 3 = 20 a second. Dividing 61 by
    // 3 would show a rate above the limit.
    return double(heard.size() - 1) / (millis(heard.back().at - heard.front().at) / 1000.0);
}

// raw is the 16-bit address as a plain number; a larger value would be cut off by the cast. The
// callers pass 1 to 1,000.
knx::telegram_t writeTo(int raw)
{
    knx::telegram_t telegram;
    telegram.destination = knx::group_address_t(quint16(raw));
    telegram.small = true;
    telegram.data = QByteArray(1, '\x01');
    return telegram;
}

void knx_queue_rate(benchmark::State &state)
{
    for (auto _ : state) {
        knxd_instance_t knxd;
        QString error;
        if (!knxd.start(error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        knx::link_t link(knxd.url());
        link.open();
        if (!spinUntil([&] { return link.isConnected(); }, 5000)) {
            state.SkipWithError("no connection to knxd");
            return;
        }
        // The baseline: 1,000 telegrams written to the link at once, no queue.
        {
            listener_t listener(knxd.url());
            for (int i = 1; i <= 1000; ++i)
                link.send(writeTo(i), error);
            spinUntil([&] { return listener.count() >= 1000; }, 10000);
            g_figures.unpacedRate = measuredRate(listener.heard());
        }
        g_figures.rates.clear();
        for (const int limit : {20, 100, 1000}) {
            knx::send_queue_t queue(&link);
            queue.setRate(limit);
            listener_t listener(knxd.url());
            // Three seconds' worth, and no fewer than 60.
            const int count = benchAmount(std::max(60, std::min(3 * limit, 1000)), 5);
            for (int i = 1; i <= count; ++i)
                queue.enqueue(writeTo(i), QString());
            spinUntil([&] { return listener.count() >= std::size_t(count); }, 20000);
            g_figures.rates.push_back({limit, measuredRate(listener.heard())});
            state.counters[QStringLiteral("rate_%1").arg(limit).toStdString()] = g_figures.rates.back().measured;
        }
        state.counters["unpaced"] = g_figures.unpacedRate;
    }
}
BENCHMARK(knx_queue_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kReadLockers = 5;
// Must be at least 1: the benchmark waits for a kept request, and the JSON below relies on an item
// following the lockers.
constexpr int kKept = 10;

// Lockers at 1/0/1-1/0/5, each locking one blind at 2/0/x; kKept more items for the kept requests.
QByteArray reconnectInstallation()
{
    QByteArray json = R"({"items": [)";
    // Each pair ends with a comma, which is valid only because the kept items come after it.
    for (int i = 1; i <= kReadLockers; ++i)
        json += QStringLiteral(R"({"id": "lk%1", "value": 0, "knx": {"ga": "1/0/%1", "dpt": "1.005"}},)"
                               R"({"id": "b%1", "value": 0, "knx": {"ga": "2/0/%1", "dpt": "1.008"}},)")
                    .arg(i)
                    .toUtf8();
    for (int i = 1; i <= kKept; ++i)
        json += QStringLiteral(R"(%1{"id": "k%2", "value": 0, "knx": {"ga": "3/0/%2", "dpt": "1.001"}})")
                    .arg(i > 1 ? QStringLiteral(",") : QString())
                    .arg(i)
                    .toUtf8();
    return json + "]}";
}

// From the reconnect: until the last read, and until the first kept request; in ms.
bool reconnectDelay(benchmark::State &state, bool answering, double &reads, double &firstKept)
{
    knxd_instance_t knxd;
    QString error;
    database::database_t db;
    if (!knxd.start(error) || !loadInto(db, reconnectInstallation(), state)) {
        state.SkipWithError(qPrintable(error));
        return false;
    }
    knx::link_t link(knxd.url());
    knx::bridge_t bridge(&db, &link);
    if (!bridge.load(error)) {
        state.SkipWithError(qPrintable(error));
        return false;
    }
    QList<QString> lockers;
    for (int i = 1; i <= kReadLockers; ++i)
        lockers.append(QStringLiteral("lk%1").arg(i));
    // Set before the link opens, so the list is already in place at the first connection.
    bridge.setReadItems(lockers);
    clock_type::time_point connectedAt;
    // Runs on every connection, so after the restart connectedAt holds the time of the reconnect
    // and no longer that of the first connection.
    QObject::connect(&link, &knx::link_t::connectedChanged, [&](bool connected) {
        if (connected)
            connectedAt = clock_type::now();
    });
    link.open();
    if (!spinUntil([&] { return link.isConnected(); }, 5000)) {
        state.SkipWithError("no connection to knxd");
        return false;
    }
    knxd.kill();
    // The requests below are meant to meet a closed link, so the loss of the connection has to be
    // noticed before they are made.
    spinUntil([&] { return !link.isConnected(); }, 5000);
    for (int i = 1; i <= kKept; ++i)
        bridge.execute(QStringLiteral("k%1").arg(i), QStringLiteral("1"));
    // The link was given the URL once, when it was built, so the restarted knxd must be reachable
    // under the same one.
    if (!knxd.start(error)) {
        state.SkipWithError(qPrintable(error));
        return false;
    }
    std::vector<quint16> answer;
    // 0x0800 + i is 1/0/i, the address of "lk" i. When not answering, the list stays empty and the
    // listener only records.
    for (int i = 1; answering && i <= kReadLockers; ++i)
        answer.push_back(quint16(0x0800 + i));
    // Opened before the event loop runs again, so that it is listening when the link comes back
    // and the reads go out.
    listener_t listener(knxd.url(), answer);
    // Any telegram that is not a read is taken for a kept request, whatever its address.
    const auto keptHeard = [&] {
        for (const heard_t &h : listener.heard())
            if (!h.isRead())
                return true;
        return false;
    };
    if (!spinUntil(keptHeard, 15000)) {
        state.SkipWithError("no kept request after the reconnect");
        return false;
    }
    // Both start at the reconnect, so reads comes out as 0 if no read was heard before the first
    // kept request.
    clock_type::time_point lastRead = connectedAt;
    clock_type::time_point first = connectedAt;
    for (const heard_t &h : listener.heard()) {
        // Shifting off the sub group leaves main and middle group: 0x0801 >> 8 is 0x08, which
        // holds for every 1/0/x.
        if (h.isRead() && h.destination >> 8 == 0x08) {
            lastRead = h.at;
        } else if (!h.isRead()) {
            first = h.at;
            // Stops at the first kept request, so reads sent after it do not move lastRead.
            break;
        }
    }
    reads = millis(lastRead - connectedAt);
    firstKept = millis(first - connectedAt);
    return true;
}

void knx_reconnect(benchmark::State &state)
{
    for (auto _ : state) {
        // When the first run fails the second is not started; the failing run has already told
        // state why.
        if (!reconnectDelay(state, true, g_figures.readsAnsweredMs, g_figures.firstKeptAnsweredMs)
            || !reconnectDelay(state, false, g_figures.readsSilentMs, g_figures.firstKeptSilentMs))
            return;
        state.counters["answered_reads_ms"] = g_figures.readsAnsweredMs;
        state.counters["answered_first_kept_ms"] = g_figures.firstKeptAnsweredMs;
        state.counters["silent_reads_ms"] = g_figures.readsSilentMs;
        state.counters["silent_first_kept_ms"] = g_figures.firstKeptSilentMs;
    }
}
BENCHMARK(knx_reconnect)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000 lockers, each locking one item on the bus.
QByteArray burstInstallation()
{
    QByteArray items;
    QByteArray elements;
    for (int i = 1; i <= kLockers; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QByteArray at = QByteArray::number(i / 256) + '/' + QByteArray::number(i % 256);
        const QByteArray comma = i > 1 ? QByteArray(",") : QByteArray();
        items += comma + R"({"id": "L)" + n + R"(", "value": 0, "knx": {"ga": "1/)" + at
            + R"(", "dpt": "1.005"}}, {"id": "B)" + n + R"(", "value": 0, "knx": {"ga": "2/)" + at
            + R"(", "dpt": "1.008"}})";
        elements += comma + R"({"id": "E)" + n + R"(", "flags": 192, "function_map": {"lock_ui": "L)" + n
            + R"(", "a": "B)" + n + R"("}, "lock_ui_map": {"a": 1}})";
    }
    return QByteArray(R"({"items": [)") + items + R"(], "elements": [)" + elements + "]}";
}

// lockhost on knxd, all lockers set at once; SIGTERM once every locker has run, knxd stopped or not; the ms
// from the signal to lockhost's end, -1 when it did not end.
double stopDuringBurst(knxd_instance_t &knxd, const QString &installation, bool paused)
{
    lockhost_process_t lockhost;
    lockhost.start({QStringLiteral("--json"), QStringLiteral("--installation"), installation, QStringLiteral("--knx"),
                    knxd.url(), QStringLiteral("--no-read"), QStringLiteral("--knx-rate"), QStringLiteral("1000")});
    if (!spinUntil([&] { return lockhost.connected(); }, 10000))
        return -1;
    QByteArray burst;
    for (int i = 1; i <= kLockers; ++i)
        burst += "set L" + QByteArray::number(i) + " 1\n";
    lockhost.write(burst);
    const auto requests = [&] {
        const QList<QByteArray> lines = lockhost.outLines();
        return std::count_if(lines.cbegin(), lines.cend(),
                             [](const QByteArray &line) { return line.contains(R"("locker":"L)"); });
    };
    spinUntil([&] { return requests() > 0; }, 10000);
    if (paused)
        knxd.pause();
    spinUntil([&] { return requests() >= kLockers; }, 10000);
    const double ms = double(lockhost.stop(SIGTERM));
    knxd.resume();
    return lockhost.exitCode() == 0 ? ms : -1;
}

void knx_stop_while_paused(benchmark::State &state)
{
    for (auto _ : state) {
        knxd_instance_t knxd;
        QString error;
        QTemporaryDir dir;
        if (!knxd.start(error) || !dir.isValid()) {
            state.SkipWithError(error.isEmpty() ? "no temporary folder" : qPrintable(error));
            return;
        }
        const QString installation = dir.filePath(QStringLiteral("burst.json"));
        QFile file(installation);
        if (!file.open(QIODevice::WriteOnly) || file.write(burstInstallation()) < 0) {
            state.SkipWithError("cannot write the installation");
            return;
        }
        file.close();
        g_figures.stopRunningMs.clear();
        g_figures.stopPausedMs.clear();
        // Taken in turns, so that a busy moment of the machine falls on both.
        for (int round = 0; round < benchAmount(5, 1); ++round) {
            const double running = stopDuringBurst(knxd, installation, false);
            const double paused = stopDuringBurst(knxd, installation, true);
            if (running < 0 || paused < 0) {
                state.SkipWithError("lockhost did not stop with exit 0");
                return;
            }
            g_figures.stopRunningMs.push_back(running);
            g_figures.stopPausedMs.push_back(paused);
        }
        double median = 0, worst = 0;
        medianAndWorst(g_figures.stopPausedMs, median, worst);
        state.counters["stop_paused_ms"] = median;
        medianAndWorst(g_figures.stopRunningMs, median, worst);
        state.counters["stop_running_ms"] = median;
    }
}
BENCHMARK(knx_stop_while_paused)->Iterations(1)->Unit(benchmark::kMillisecond);

// After the run: each figure against its baseline, measured in the same run.
void printRatios()
{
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
    if (g_figures.thousandBusMs > 0)
        std::printf("%d lockers changing at once: requests accepted in %.0f ms (%.2fx the engine alone storing them, "
                    "%.0f ms); %d telegrams in the first second (%.2fx the rate of %d), %d left in the queue\n",
                    kLockers, g_figures.thousandBusMs, g_figures.thousandBusMs / g_figures.thousandBaseMs,
                    g_figures.thousandBaseMs, g_figures.thousandFirstSecond,
                    double(g_figures.thousandFirstSecond) / knx::send_queue_t::kDefaultRate,
                    knx::send_queue_t::kDefaultRate, g_figures.thousandUnsent);
    for (const rate_figure &rate : g_figures.rates)
        std::printf("send queue at %d a second: %.2f measured (%.3fx the limit; the link without a queue: %.0f a "
                    "second, %.1fx)\n",
                    rate.limit, rate.measured, rate.measured / rate.limit, g_figures.unpacedRate,
                    g_figures.unpacedRate / rate.limit);
    if (g_figures.firstKeptAnsweredMs > 0)
        std::printf("first kept request after a reconnect, %d lockers read: %.0f ms with answers (%.2fx the reads' "
                    "%.0f ms), %.0f ms without (%.2fx the reads' %.0f ms)\n",
                    kReadLockers, g_figures.firstKeptAnsweredMs,
                    g_figures.firstKeptAnsweredMs / g_figures.readsAnsweredMs, g_figures.readsAnsweredMs,
                    g_figures.firstKeptSilentMs, g_figures.firstKeptSilentMs / g_figures.readsSilentMs,
                    g_figures.readsSilentMs);
    if (!g_figures.stopPausedMs.empty()) {
        double pausedMedian = 0, pausedWorst = 0, runningMedian = 0, runningWorst = 0;
        medianAndWorst(g_figures.stopPausedMs, pausedMedian, pausedWorst);
        medianAndWorst(g_figures.stopRunningMs, runningMedian, runningWorst);
        std::printf("SIGTERM during a burst of %d lockers with knxd stopped: lockhost ends in %.0f ms median, %.0f ms "
                    "worst (%.2fx the same stop with knxd running, %.0f ms median; goal 100 ms)\n",
                    kLockers, pausedMedian, pausedWorst, runningMedian > 0 ? pausedMedian / runningMedian : 0.0,
                    runningMedian);
    }
}

} // namespace

int main(int argc, char **argv) { return benchMain(argc, argv, {nullptr, {}, printRatios}); }
