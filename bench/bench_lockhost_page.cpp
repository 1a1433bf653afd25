// The commissioning page's cost, each figure against a baseline of the same run, as medians of alternating runs:
// the item table of 10,000 items against a static page of the same table, the graph's layout against dot alone on
// the same DOT, and lockhost's CPU under 1,000 telegrams a second with a page open against none.
#include "child_process.h"
#include "inspect/graph_t.h"
#include "inspect/lock_model_t.h"
#include "knxd_instance.h"
#include "process_cpu.h"
#include "smoke.h"
#include "web/devtools_client.h"
#include "web/graph_layout_t.h"
#include "web/lockhost_page.h"

#include <database_t.h>
#include <installation_loader_t.h>
#include <lock_t.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSignalSpy>
#include <QTcpServer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

const int kRounds = benchAmount(5, 1);
constexpr int kWait = 120000;
// Far past the goal of 500 ms: a telegram not shown by then counts as this long.
constexpr int kShownWait = 10000;
const int kFloodTelegrams = benchAmount(10000, 500);
// A figure that could not be measured fails the run.
bool g_failed = false;

// Sorts its own copy, so the caller's list keeps its order of rounds. The list must not be empty.
// With 5 values it takes index 2; an even count would give the upper of the two middle values.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// items plain items and lockers that lock perLocker of them each; with knx, the items at 1/0/0 on, the lockers at
// 2/0/0 on.
QByteArray installation(int items, int lockers, int perLocker, bool knx)
{
    QByteArray text = "{\"items\":[";
    for (int i = 0; i < items; ++i) {
        text += (i ? "," : "") + QByteArray("{\"id\":\"item_") + QByteArray::number(i) + "\",\"name\":\"Item "
            + QByteArray::number(i) + "\",\"value\":0";
        if (knx)
            // 1/0/0 to 1/7/255, then main groups 10 on: clear of the lockers' 2/0/x.
            text += ",\"knx\":{\"ga\":\"" + QByteArray::number(i < 2048 ? 1 : 9 + i / 2048) + '/'
                + QByteArray::number(i / 256 % 8) + '/' + QByteArray::number(i % 256) + "\",\"dpt\":\"1.001\"}";
        text += '}';
    }
    for (int l = 0; l < lockers; ++l)
        text += ",{\"id\":\"locker_" + QByteArray::number(l) + "\",\"name\":\"Locker " + QByteArray::number(l)
            + "\",\"value\":0"
            + (knx ? QByteArray(",\"knx\":{\"ga\":\"2/0/" + QByteArray::number(l) + "\",\"dpt\":\"1.005\"}")
                   : QByteArray())
            + '}';
    text += "],\"elements\":[";
    for (int l = 0; l < lockers; ++l) {
        QByteArray functions = "\"lock_ui\":\"locker_" + QByteArray::number(l) + '"';
        QByteArray values;
        for (int k = 0; k < perLocker; ++k) {
            const QByteArray key = 'f' + QByteArray::number(k);
            functions += ",\"" + key + "\":\"item_" + QByteArray::number((l * perLocker + k) % items) + '"';
            values += QByteArray(k ? "," : "") + '"' + key + "\":1";
        }
        text += (l ? "," : "") + QByteArray("{\"id\":\"element_") + QByteArray::number(l)
            + "\",\"flags\":192,\"function_map\":{" + functions + "},\"lock_ui_map\":{" + values + "}}";
    }
    return text + "]}";
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    // The file object closes on return, so the content is written out before the caller hands the
    // path to another process. An existing file of that name is replaced.
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
}

// The static page: the same table as the page's item table, written into the HTML.
QByteArray staticTable(int items)
{
    // The table carries the id items-table because loadMs finds the rows of both pages by it.
    QByteArray html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>static</title></head><body>"
                      "<table id=\"items-table\"><thead><tr><th>Id</th><th>Name</th><th>Group addresses</th>"
                      "<th>DPT</th><th>Value</th><th>Changed</th><th>Source</th><th>Held by</th></tr></thead><tbody>";
    for (int i = 0; i < items; ++i)
        html += "<tr><td>item_" + QByteArray::number(i) + "</td><td>Item " + QByteArray::number(i)
            + "</td><td></td><td></td><td>0</td><td></td><td></td><td></td></tr>";
    return html + "</tbody></table></body></html>";
}

void blank(devtools_client_t &browser)
{
    browser.navigate(QStringLiteral("about:blank"));
    browser.waitUntil(QStringLiteral("location.href === 'about:blank'"));
}

// The page's time to interactive: from the navigation's start to its mark "ready" (first rows shown, WebSocket open),
// by the browser's own clock.
double readyMs(devtools_client_t &browser, const QString &url)
{
    blank(browser);
    browser.navigate(url);
    browser.waitUntil(QStringLiteral("performance.getEntriesByName('ready').length > 0"), kWait);
    return browser.evaluate(QStringLiteral("performance.getEntriesByName('ready')[0].startTime")).toDouble();
}

// The static page's load event, from the navigation's start, with every row in the table.
double loadedMs(devtools_client_t &browser, const QString &url, int rows)
{
    blank(browser);
    browser.navigate(url);
    browser.waitUntil(QStringLiteral("(() => { const t = document.getElementById('items-table'); "
                                     "const n = performance.getEntriesByType('navigation')[0]; return !!t && "
                                     "t.tBodies[0].rows.length === %1 && !!n && n.loadEventEnd > 0; })()")
                          .arg(rows),
                      kWait);
    return browser.evaluate(QStringLiteral("performance.getEntriesByType('navigation')[0].loadEventEnd")).toDouble();
}

// One key typed into the item filter: from the debounce's end to the next frame, by the page's own marks.
double keystrokeMs(devtools_client_t &browser, const QString &text)
{
    browser.evaluate(QStringLiteral("{ performance.clearMarks('filter-start'); performance.clearMarks('filter-shown'); "
                                    "const f = document.getElementById('items-filter'); f.value = '%1'; "
                                    "f.dispatchEvent(new Event('input')); }")
                         .arg(text));
    browser.waitUntil(QStringLiteral("performance.getEntriesByName('filter-shown').length > 0"), kWait);
    return browser
        .evaluate(QStringLiteral("performance.getEntriesByName('filter-shown')[0].startTime - "
                                 "performance.getEntriesByName('filter-start')[0].startTime"))
        .toDouble();
}

void tableFigure(const QTemporaryDir &dir)
{
    const int kItems = benchAmount(10000, 200);
    lockhost_page_t lockhost;
    // 9,900 items and 100 lockers of 25 each: more nodes than the page lays out, so no layout runs meanwhile.
    const QString path = writeFile(dir, QStringLiteral("table.json"), installation(kItems - 100, 100, 25, false));
    if (!lockhost.start(
            {QStringLiteral("--installation"), path, QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}, kWait)) {
        std::fprintf(stderr, "lockhost does not start: %s\n", lockhost.err().constData());
        g_failed = true;
        return;
    }
    QHttpServer server;
    const QByteArray html = staticTable(kItems);
    server.route(QStringLiteral("/"), [&html] { return QHttpServerResponse("text/html", html); });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    devtools_client_t browser;
    QString error;
    if (!browser.start(lockhost.url().toString().chopped(1), error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        g_failed = true;
        return;
    }
    const QString staticUrl = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    readyMs(browser, lockhost.url().toString()); // warm-up of both
    loadedMs(browser, staticUrl, kItems);
    QList<double> page;
    QList<double> plain;
    QList<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        page.append(readyMs(browser, lockhost.url().toString()));
        plain.append(loadedMs(browser, staticUrl, kItems));
        ratios.append(page.last() / plain.last());
    }
    std::printf("item table, %d items: page ready after %.0f ms, static page loaded after %.0f ms (medians); ratio "
                "%.2fx (median of %d pairs; goal 2x)\n",
                kItems, median(page), median(plain), median(ratios), kRounds);
    readyMs(browser, lockhost.url().toString());
    QList<double> keys;
    const QString typed = QStringLiteral("Item 4321");
    for (qsizetype i = 1; i <= typed.size(); ++i)
        keys.append(keystrokeMs(browser, typed.left(i)));
    std::printf("item filter, %d items: a key's rows shown %.1f ms after the debounce (median of %lld keys; goal "
                "100 ms)\n",
                kItems, median(keys), qlonglong(keys.size()));
}

void graphFigure(const QTemporaryDir &dir)
{
    database::installation_t content;
    QString error;
    QJsonParseError syntax{};
    if (!database::installation_loader_t::parse(installation(1200, 120, 10, false), content, error, syntax)) {
        std::fprintf(stderr, "no installation: %s\n", qPrintable(error));
        g_failed = true;
        return;
    }
    database::database_t database;
    database.loadInstallation(content);
    lock_engine::lock_t engine(&database);
    engine.start(true);
    const lockhost::lock_model_t model(engine, database);
    QHash<QString, QByteArray> ids;
    const QByteArray dot = lockhost::graph_t::dot(model, &ids);
    const QString dotFile = writeFile(dir, QStringLiteral("graph.dot"), dot);
    QList<double> layout;
    QList<double> plain;
    QList<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        lockhost::graph_layout_t graph;
        QSignalSpy done(&graph, &lockhost::graph_layout_t::laidOut);
        graph.setModel(model);
        done.wait(kWait);
        QByteArray svg;
        graph.layout(QString(), svg);
        layout.append(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        QProcess process;
        test::dieWithParent(process);
        process.setStandardInputFile(dotFile);
        process.start(QStringLiteral("dot"), {QStringLiteral("-Tsvg")});
        process.waitForFinished(kWait);
        process.readAllStandardOutput();
        plain.append(double(clock.nsecsElapsed()) / 1e6);
        ratios.append(layout.last() / plain.last());
    }
    std::printf("graph layout, %lld nodes: page's layout %.0f ms, dot alone %.0f ms (medians); ratio %.2fx (median "
                "of %d pairs; goal 1.2x)\n",
                qlonglong(ids.size()), median(layout), median(plain), median(ratios), kRounds);
}

// A run that cannot be set up returns these defaults. shownMs stays -1 in runs without a page;
// with a page it is the delay of the last telegram or, if it did not appear, kShownWait.
struct flood_t
{
    double cpuMs = 0;
    double shownMs = -1;
};

// 1,000 telegrams a second for 10 s at 100 items, then one to the last item; with page, chromium shows the page.
flood_t flood(const QString &installationPath, bool http, bool page)
{
    flood_t result;
    knxd_instance_t knxd;
    QString error;
    if (!knxd.start(error)) {
        g_failed = true;
        return result;
    }
    lockhost_page_t lockhost;
    QStringList arguments{QStringLiteral("--installation"), installationPath, QStringLiteral("--knx"), knxd.url(),
                          QStringLiteral("--no-read")};
    if (http)
        arguments += {QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")};
    // Without the page there is no URL to wait for: the link tells when it is up.
    if (!lockhost.start(arguments, kWait, http)) {
        g_failed = true;
        return result;
    }
    const QDeadlineTimer linked(kWait);
    while (!lockhost.err().contains("[KNX link] Connected to ") && !linked.hasExpired())
        QTest::qWait(5);
    std::unique_ptr<devtools_client_t> browser;
    if (page) {
        browser = std::make_unique<devtools_client_t>();
        if (!browser->start(lockhost.url().toString().chopped(1), error)) {
            g_failed = true;
            return result;
        }
        browser->navigate(lockhost.url().toString());
        browser->waitUntil(QStringLiteral("document.getElementById('connection').textContent === 'live'"), kWait);
    }
    knx_peer_t peer(knxd.url());
    const double before = processCpuSeconds(lockhost.pid());
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    while (sent < kFloodTelegrams) {
        const qint64 due = clock.elapsed() + 1;
        while (sent < kFloodTelegrams && sent < clock.elapsed() + 1) {
            const quint16 ga = quint16((1 << 11) | (sent % 100));
            peer.send(ga, QByteArray::fromHex(sent / 100 % 2 ? "0081" : "0080"));
            ++sent;
        }
        while (clock.elapsed() < due)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const qint64 sendTime = clock.elapsed();
    // The last one, to the last locker: 2/0/1 = 1.
    peer.send(quint16((2 << 11) | 1), QByteArray::fromHex("0081"));
    QElapsedTimer shown;
    shown.start();
    if (browser
        && browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr')).slice(0, 50)"
                                             ".some(r => r.cells[1].textContent === 'rx' && "
                                             "r.cells[3].textContent === '2/0/1')"),
                              kShownWait))
        result.shownMs = double(shown.nsecsElapsed()) / 1e6;
    QTest::qWait(200);
    result.cpuMs = (processCpuSeconds(lockhost.pid()) - before) * 1000.0;
    if (result.shownMs < 0 && page)
        result.shownMs = kShownWait;
    std::fprintf(stderr, "flood: --http %d, page %d: %.0f ms CPU, sending took %.1f s, shown after %.0f ms\n", http,
                 page, result.cpuMs, double(sendTime) / 1000.0, result.shownMs);
    return result;
}

// From a locker's telegram to the engine's first request, by lockhost's own stamps (its --json lines): once while
// a page of the installation loads, once without.
double firstRequestMs(const QString &installationPath, bool pageLoading)
{
    knxd_instance_t knxd;
    QString error;
    if (!knxd.start(error)) {
        std::fprintf(stderr, "knxd does not start: %s\n", qPrintable(error));
        g_failed = true;
        return -1;
    }
    lockhost_page_t lockhost;
    if (!lockhost.start({QStringLiteral("--installation"), installationPath, QStringLiteral("--knx"), knxd.url(),
                         QStringLiteral("--no-read"), QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")},
                        kWait)) {
        std::fprintf(stderr, "lockhost does not start: %s\n", lockhost.err().constData());
        g_failed = true;
        return -1;
    }
    const QDeadlineTimer linked(kWait);
    while (!lockhost.err().contains("[KNX link] Connected to ") && !linked.hasExpired())
        QTest::qWait(5);
    std::unique_ptr<devtools_client_t> browser;
    if (pageLoading) {
        browser = std::make_unique<devtools_client_t>();
        if (!browser->start(lockhost.url().toString().chopped(1), error)) {
            g_failed = true;
            return -1;
        }
        browser->navigate(lockhost.url().toString());
        // The WebSocket is open: the snapshot is being built.
        browser->waitUntil(QStringLiteral("document.getElementById('connection').textContent === 'live'"), kWait);
    }
    knx_peer_t peer(knxd.url());
    const qsizetype before = lockhost.out().size();
    peer.send(quint16((2 << 11) | 0), QByteArray::fromHex("0081"));
    qint64 heard = -1;
    qint64 requested = -1;
    const QDeadlineTimer deadline(kWait);
    while ((heard < 0 || requested < 0) && !deadline.hasExpired()) {
        QTest::qWait(5);
        for (const QByteArray &line : lockhost.out().mid(before).split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (heard < 0 && object.value(QLatin1String("rx")).toString() == QLatin1String("2/0/0"))
                heard = qint64(object.value(QLatin1String("t_ms")).toDouble());
            if (requested < 0 && object.value(QLatin1String("locker")).toString() == QLatin1String("locker_0"))
                requested = qint64(object.value(QLatin1String("t_ms")).toDouble());
        }
    }
    if (heard < 0 || requested < 0) {
        std::fprintf(stderr, "no request seen: %s\n", lockhost.out().right(400).constData());
        g_failed = true;
        return -1;
    }
    return double(requested - heard);
}

void requestFigure(const QTemporaryDir &dir)
{
    const int kItems = benchAmount(10000, 200);
    const QString path = writeFile(dir, QStringLiteral("request.json"), installation(kItems - 2, 2, 10, true));
    QList<double> loading;
    QList<double> idle;
    for (int round = 0; round < kRounds; ++round) {
        loading.append(firstRequestMs(path, true));
        idle.append(firstRequestMs(path, false));
    }
    std::printf("a locker's first request, %d items: %.0f ms after its telegram while a page loads, %.0f ms without "
                "(medians of %d, by lockhost's stamps; goal 60 ms)\n",
                kItems, median(loading), median(idle), kRounds);
}

void floodFigure(const QTemporaryDir &dir)
{
    // The page shows 10,000 items; the telegrams go to the first 100.
    const QString path =
        writeFile(dir, QStringLiteral("flood.json"), installation(benchAmount(10000, 100), 2, 10, true));
    QList<double> bare;
    QList<double> served;
    QList<double> open;
    QList<double> shown;
    QList<double> ratioBare;
    QList<double> ratioServed;
    for (int round = 0; round < kRounds; ++round) {
        bare.append(flood(path, false, false).cpuMs);
        served.append(flood(path, true, false).cpuMs);
        const flood_t withPage = flood(path, true, true);
        open.append(withPage.cpuMs);
        shown.append(withPage.shownMs);
        ratioBare.append(open.last() / bare.last());
        ratioServed.append(open.last() / served.last());
    }
    std::printf("1,000 telegrams/s for 10 s: lockhost CPU %.0f ms without --http, %.0f ms with --http and no page, "
                "%.0f ms with one page open (medians); page open / without --http %.2fx, / no page %.2fx (medians of "
                "%d rounds; goal 1.3x); last telegram shown after %.0f ms (median; goal 500 ms)\n",
                median(bare), median(served), median(open), median(ratioBare), median(ratioServed), kRounds,
                median(shown));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    const QStringList only = QCoreApplication::arguments().mid(1);
    if (only.isEmpty() || only.contains(QStringLiteral("graph")))
        graphFigure(dir);
    if (only.isEmpty() || only.contains(QStringLiteral("table")))
        tableFigure(dir);
    if (only.isEmpty() || only.contains(QStringLiteral("request")))
        requestFigure(dir);
    if (only.isEmpty() || only.contains(QStringLiteral("flood")))
        floodFigure(dir);
    std::fflush(stdout);
    return g_failed ? 1 : 0;
}
