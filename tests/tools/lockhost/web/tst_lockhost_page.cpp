#include "knxd_instance.h"
#include "web/devtools_client.h"
#include "web/lockhost_page.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The commissioning page in a real browser: chromium on lockhost --knx --http, with a knxd of the test's own.
// Every case fails on a console error, an uncaught exception, a CSP violation or a request off the page's origin.
class tst_lockhost_page : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void telegramShownEverywhere();
    void heldItemShowsItsLockers();
    void legendBesideTheValues();
    void dryRunIsTheScriptsExplain();
    void exportEscapesFormulas();
    void largeGraphShowsNeighbourhood();
    void graphZoomAndSearch();
    void filterAtTenThousand();
    void busBadgeFollowsTheLink();
    void recordingSavedAndLoaded();
    void reloadRelaysTheGraph();
    void screenshots();

private:
    bool openPage();
    void showView(const char *name);
    void saveScreenshot(const char *name);

    QTemporaryDir m_dir;
    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<lockhost_page_t> m_lockhost;
    std::unique_ptr<devtools_client_t> m_browser;
};

namespace {

// Generous: lockhost may run under an emulator or a sanitizer.
constexpr int kWait = 60000;

// lockers lockers of perLocker items each ("item_N", named "Item N"); 21 of 100: more nodes than the page lays out
// at once.
QByteArray largeInstallation(int lockers = 21, int perLocker = 100)
{
    QByteArray items;
    QByteArray elements;
    for (int l = 0; l < lockers; ++l) {
        const QByteArray locker = "locker_" + QByteArray::number(l);
        items += "{\"id\":\"" + locker + "\",\"value\":0},";
        QByteArray functions = "\"lock_ui\":\"" + locker + '"';
        QByteArray values;
        for (int k = 0; k < perLocker; ++k) {
            const QByteArray number = QByteArray::number(l * perLocker + k);
            const QByteArray item = "item_" + number;
            items += "{\"id\":\"" + item + "\",\"name\":\"Item " + number + "\",\"value\":0,\"knx\":{\"ga\":\"5/"
                + QByteArray::number((l * perLocker + k) / 256) + '/' + QByteArray::number((l * perLocker + k) % 256)
                + "\",\"dpt\":\"9.001\"}},";
            functions += ",\"f" + QByteArray::number(k) + "\":\"" + item + '"';
            values += QByteArray(k ? "," : "") + "\"f" + QByteArray::number(k) + "\":1";
        }
        elements += QByteArray(l ? "," : "") + "{\"id\":\"e" + QByteArray::number(l)
            + "\",\"flags\":192,\"function_map\":{" + functions + "},\"lock_ui_map\":{" + values + "}}";
    }
    items.chop(1);
    return "{\"items\":[" + items + "],\"elements\":[" + elements + "]}";
}
} // namespace

void tst_lockhost_page::initTestCase()
{
    if (devtools_client_t::program().isEmpty()) {
        if (qgetenv("CI") == "true")
            QFAIL("chromium is not installed (scripts/install-deps.sh installs it)");
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    }
    QVERIFY(QDir().mkpath(QStringLiteral(LOCKHOST_PAGE_ARTEFACTS)));
}

void tst_lockhost_page::init()
{
    QString error;
    m_lockhost = std::make_unique<lockhost_page_t>();
    // The large installations need no bus.
    const QByteArray function = QTest::currentTestFunction();
    const QHash<QByteArray, std::pair<int, int>> large{{"largeGraphShowsNeighbourhood", {21, 100}},
                                                       {"graphZoomAndSearch", {20, 99}},
                                                       {"filterAtTenThousand", {10, 1000}}};
    if (large.contains(function)) {
        const QString path = m_dir.filePath(QStringLiteral("large.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(largeInstallation(large.value(function).first, large.value(function).second));
        file.close();
        QVERIFY2(m_lockhost->start(
                     {QStringLiteral("--installation"), path, QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")},
                     kWait),
                 m_lockhost->err().constData());
    } else {
        m_knxd = std::make_unique<knxd_instance_t>();
        QVERIFY2(m_knxd->start(error), qPrintable(error));
        QVERIFY2(m_lockhost->start({QStringLiteral("--installation"), QFINDTESTDATA("../fixtures/page.json"),
                                    QStringLiteral("--knx"), m_knxd->url(), QStringLiteral("--http"),
                                    QStringLiteral("127.0.0.1:0")},
                                   kWait),
                 m_lockhost->err().constData());
        QTRY_VERIFY_WITH_TIMEOUT(m_lockhost->err().contains("[KNX link] Connected to "), kWait);
    }
    m_browser = std::make_unique<devtools_client_t>();
    QString origin = m_lockhost->url().toString();
    origin.chop(1);
    QVERIFY2(m_browser->start(origin, error, kWait), qPrintable(error));
    QVERIFY(openPage());
}

void tst_lockhost_page::cleanup()
{
    if (m_browser)
        QVERIFY2(m_browser->faults().isEmpty(), qPrintable(m_browser->faults().join(QLatin1Char('\n'))));
    m_browser.reset();
    // A sanitizer's report ends it with another code.
    if (m_lockhost)
        QCOMPARE(m_lockhost->stop(), 0);
    m_lockhost.reset();
    m_knxd.reset();
}

bool tst_lockhost_page::openPage()
{
    m_browser->navigate(m_lockhost->url().toString());
    // A large graph waits for a locker to be chosen.
    return m_browser->waitUntil(QStringLiteral("document.getElementById('connection').textContent === 'live' && "
                                               "(!!document.querySelector('#graph svg') || "
                                               "document.getElementById('graph-note').textContent.includes('large'))"),
                                kWait);
}

void tst_lockhost_page::showView(const char *name)
{
    m_browser->evaluate(
        QStringLiteral("document.querySelector('#tabs button[data-view=\"%1\"]').click()").arg(QLatin1String(name)));
}

void tst_lockhost_page::telegramShownEverywhere()
{
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/1"), QStringLiteral("1")}), 0);
    // The monitor shows the telegram with its item's name, and the graph the wind alarm's new value.
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr')).some(r => "
                       "r.cells[1].textContent === 'rx' && r.cells[3].textContent === '1/0/1' && "
                       "r.cells[5].textContent === 'Wind alarm' && r.cells[7].textContent === '1')"),
        kWait));
    QVERIFY(m_browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#graph g.node')).some(g => "
                                                "g.querySelector('title').textContent === 'wind_alarm' && "
                                                "g.classList.contains('active') && "
                                                "g.querySelector('text.live').textContent === '= 1')"),
                                 kWait));
    // What lockhost sent for it is in the monitor too.
    QVERIFY(m_browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr')).some(r "
                                                "=> r.cells[1].textContent === 'tx' && r.cells[3].textContent === "
                                                "'2/0/1')"),
                                 kWait));
}

void tst_lockhost_page::heldItemShowsItsLockers()
{
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/1"), QStringLiteral("1")}), 0);
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/2"), QStringLiteral("1")}), 0);
    showView("items");
    const QString cell =
        QStringLiteral("document.querySelector('#items-table tr[data-id=\"blind\"]').cells[7].textContent");
    // The effective locker first.
    QVERIFY2(m_browser->waitUntil(cell + QStringLiteral(" === 'wind_alarm (200) = 1 effective, rain_alarm (100) = 1'"),
                                  kWait),
             qPrintable(m_browser->evaluate(cell).toString()));
    // The wind ends: its lock holds on for its release delay, and says so.
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/1"), QStringLiteral("0")}), 0);
    QVERIFY2(m_browser->waitUntil(
                 cell + QStringLiteral(" === 'wind_alarm (200) = 1 effective release pending, rain_alarm (100) = 1'"),
                 kWait),
             qPrintable(m_browser->evaluate(cell).toString()));
    // The filter keeps the held item's row alone.
    m_browser->evaluate(QStringLiteral("const f = document.getElementById('items-filter'); f.value = 'rain_alarm ('; "
                                       "f.dispatchEvent(new Event('input'));"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('items-filter').dataset.applied === 'rain_alarm ('"), kWait));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#items-table tbody tr').length")).toInt(),
             1);
}

void tst_lockhost_page::legendBesideTheValues()
{
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("document.querySelectorAll('#graph svg text.live').length > 0"), kWait));
    const QString legend = QStringLiteral("Array.from(document.querySelectorAll('#graph-legend li'))"
                                          ".map(l => l.textContent).join('|')");
    const QStringList entries = m_browser->evaluate(legend).toString().split(QLatin1Char('|'));
    for (const char *entry : {"locker", "item", "held"})
        QVERIFY2(entries.contains(QLatin1String(entry)), qPrintable(entries.join(QLatin1Char('|'))));
    // Outside the layer that pans and zooms: no legend of dot's left under the nodes' values.
    QCOMPARE(
        m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph svg g.graph > text').length")).toInt(),
        0);
    QVERIFY(m_browser
                ->evaluate(QStringLiteral("!document.getElementById('graph').contains("
                                          "document.getElementById('graph-legend'))"))
                .toBool());
    // Each value with its node, in the fitted view; and wherever the view goes, the legend stays on top.
    const QString check = QStringLiteral(
        "(() => { const svg = document.querySelector('#graph svg').getBoundingClientRect();"
        " const values = Array.from(document.querySelectorAll('#graph svg text.live'));"
        " const legend = document.getElementById('graph-legend'); const l = legend.getBoundingClientRect();"
        " const onTop = [[l.left + 1, l.top + 1], [l.right - 1, l.top + 1], [l.left + 1, l.bottom - 1],"
        "   [l.right - 1, l.bottom - 1], [(l.left + l.right) / 2, (l.top + l.bottom) / 2]]"
        "   .every(([x, y]) => legend.contains(document.elementFromPoint(x, y)));"
        " return {withNodes: values.every(v => v.parentNode.matches('g.node')),"
        "   inView: values.every(v => { const r = v.getBoundingClientRect(); return r.top >= svg.top &&"
        "     r.bottom <= svg.bottom && r.left >= svg.left && r.right <= svg.right; }), onTop}; })()");
    QJsonObject shown = m_browser->evaluate(check).toObject();
    QVERIFY(shown.value(QLatin1String("withNodes")).toBool());
    QVERIFY(shown.value(QLatin1String("inView")).toBool());
    QVERIFY(shown.value(QLatin1String("onTop")).toBool());
    for (int i = 0; i < 4; ++i)
        m_browser->evaluate(QStringLiteral("document.getElementById('graph-zoom-in').click()"));
    QVERIFY(m_browser->evaluate(check).toObject().value(QLatin1String("onTop")).toBool());
}

void tst_lockhost_page::dryRunIsTheScriptsExplain()
{
    m_browser->evaluate(QStringLiteral("document.getElementById('dry-locker').value = 'rain_alarm'; "
                                       "document.getElementById('dry-value').value = '1'; "
                                       "document.getElementById('dry-run').click();"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("!!document.getElementById('dry-result').dataset.done"), kWait));
    const QJsonArray shown = m_browser
                                 ->evaluate(QStringLiteral("Array.from(document.querySelectorAll('#dry-result li'))"
                                                           ".map(li => JSON.parse(li.textContent))"))
                                 .toArray();
    QVERIFY(!shown.isEmpty());

    const qsizetype before = m_lockhost->out().size();
    m_lockhost->write("explain rain_alarm 1\n");
    QJsonArray script;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            script = QJsonArray();
            for (const QByteArray &line : m_lockhost->out().mid(before).split('\n'))
                if (!line.isEmpty())
                    script.append(QJsonDocument::fromJson(line).object());
            return script.size() >= shown.size();
        }(),
        kWait);
    QCOMPARE(script, shown);
}

void tst_lockhost_page::exportEscapesFormulas()
{
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/2"), QStringLiteral("1")}), 0);
    showView("monitor");
    // The rain alarm's name is markup and a formula: shown as text, exported as text.
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody td')).some(c => "
                                            "c.textContent === '=Rain alarm <b>now</b>')"),
                             kWait));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#mon-table b').length")).toInt(), 0);
    m_browser->evaluate(QStringLiteral("window.exported = null; const make = URL.createObjectURL; "
                                       "URL.createObjectURL = b => { b.text().then(t => { window.exported = t; }); "
                                       "return make(b); }; document.getElementById('mon-export').click();"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("window.exported !== null"), kWait));
    const QStringList lines =
        m_browser->evaluate(QStringLiteral("window.exported")).toString().split(QStringLiteral("\r\n"));
    QCOMPARE(lines.first(),
             QStringLiteral("\"time\",\"dir\",\"sender\",\"address\",\"service\",\"item\",\"dpt\",\"value\",\"raw\""));
    QVERIFY2(lines.filter(QStringLiteral(",\"'=Rain alarm <b>now</b>\",")).size() == 1,
             qPrintable(lines.join(QLatin1Char('\n'))));
}

void tst_lockhost_page::largeGraphShowsNeighbourhood()
{
    // The locker chosen first is the first one; choosing another shows its neighbourhood instead.
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('graph-note').textContent === 'Neighbourhood of locker_0'"), kWait));
    m_browser->evaluate(QStringLiteral("const s = document.getElementById('dry-locker'); s.value = 'locker_7'; "
                                       "s.dispatchEvent(new Event('change'));"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('graph-note').textContent === 'Neighbourhood of locker_7'"), kWait));
    // The locker and its 100 items, with their live values.
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph svg g.node').length")).toInt(), 101);
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph svg text.live').length")).toInt(),
             101);
    QVERIFY(m_browser
                ->evaluate(QStringLiteral("Array.from(document.querySelectorAll('#graph svg g.node title'))"
                                          ".some(t => t.textContent === 'item_799')"))
                .toBool());
}

void tst_lockhost_page::graphZoomAndSearch()
{
    // 2,000 nodes, laid out whole.
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph svg g.node').length")).toInt(),
             2000);
    const QString viewWidth = QStringLiteral("document.querySelector('#graph svg').viewBox.baseVal.width");
    const double fitted = m_browser->evaluate(viewWidth).toDouble();
    QVERIFY(fitted > 0);
    m_browser->evaluate(QStringLiteral("document.getElementById('graph-zoom-in').click()"));
    QVERIFY(m_browser->evaluate(viewWidth).toDouble() < fitted);
    m_browser->evaluate(QStringLiteral("document.getElementById('graph-fit').click()"));
    QCOMPARE(m_browser->evaluate(viewWidth).toDouble(), fitted);
    // Found by its name: marked, in the middle of the view, and large enough to read.
    m_browser->evaluate(QStringLiteral("const s = document.getElementById('graph-search'); s.value = 'Item 1234'; "
                                       "s.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));"));
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("document.querySelectorAll('#graph g.node.found').length === 1"), kWait));
    const QJsonObject shown =
        m_browser
            ->evaluate(
                QStringLiteral("(() => { const svg = document.querySelector('#graph svg'); "
                               "const node = document.querySelector('#graph g.node.found'); "
                               "const r = node.getBoundingClientRect(); const box = svg.getBoundingClientRect(); "
                               "return {title: node.querySelector('title').textContent, width: r.width, "
                               "onScreen: r.left >= box.left && r.right <= box.right && r.top >= box.top && "
                               "r.bottom <= box.bottom}; })()"))
            .toObject();
    QCOMPARE(shown.value(QLatin1String("title")).toString().section(QLatin1Char(' '), 0, 0),
             QStringLiteral("item_1234"));
    QVERIFY(shown.value(QLatin1String("onScreen")).toBool());
    // At the fitted scale 2,000 nodes are specks; found, one is a box to read.
    QVERIFY2(shown.value(QLatin1String("width")).toDouble() >= 40,
             qPrintable(QString::number(shown.value(QLatin1String("width")).toDouble())));
    m_browser->evaluate(
        QStringLiteral("{ const s = document.getElementById('graph-search'); s.value = 'no such thing'; "
                       "s.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); }"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('graph-found').textContent === 'no such thing is not in the graph'"),
        kWait));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph g.node.found').length")).toInt(), 0);
}

void tst_lockhost_page::filterAtTenThousand()
{
    showView("items");
    const QString rows = QStringLiteral("document.querySelectorAll('#items-table tbody tr:not(.spacer)').length");
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('items-count').textContent === '10010 of 10010 items'"), kWait));
    QVERIFY(m_browser->evaluate(rows).toInt() <= 200);
    saveScreenshot("items-10000");
    // Scrolled far down, the rows there are shown, still no more than 200.
    m_browser->evaluate(QStringLiteral("const s = document.getElementById('items-scroll'); s.scrollTop = 24 * 8000; "
                                       "s.dispatchEvent(new Event('scroll'));"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("!!document.querySelector('#items-table tr[data-id=\"item_7990\"]')"),
                                 kWait));
    QVERIFY(m_browser->evaluate(rows).toInt() <= 200);
    // Typed a key at a time: the rows of the name, and only those.
    m_browser->evaluate(
        QStringLiteral("const f = document.getElementById('items-filter'); "
                       "for (const c of 'Item 432') { f.value += c; f.dispatchEvent(new Event('input')); }"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('items-filter').dataset.applied === 'Item 432'"), kWait));
    const QStringList ids =
        m_browser
            ->evaluate(QStringLiteral("Array.from(document.querySelectorAll('#items-table tbody tr:not(.spacer)'))"
                                      ".map(r => r.dataset.id)"))
            .toVariant()
            .toStringList();
    QStringList expected{QStringLiteral("item_432")};
    for (int i = 4320; i < 4330; ++i)
        expected.append(QStringLiteral("item_%1").arg(i));
    QCOMPARE(ids, expected);
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.getElementById('items-count').textContent")).toString(),
             QStringLiteral("11 of 10010 items"));
    // The value carries its unit.
    QCOMPARE(m_browser
                 ->evaluate(QStringLiteral(
                     "document.querySelector('#items-table tr[data-id=\"item_432\"]').cells[4].textContent"))
                 .toString(),
             QStringLiteral("0 °C"));
    // The chosen locker's neighbourhood, found and zoomed to an item, for the docs.
    showView("graph");
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('graph-note').textContent === 'Neighbourhood of locker_0'"), kWait));
    m_browser->evaluate(QStringLiteral("{ const s = document.getElementById('graph-search'); s.value = 'item_12'; "
                                       "s.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); }"));
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("document.querySelectorAll('#graph g.node.found').length === 1"), kWait));
    saveScreenshot("graph-10000");
}

void tst_lockhost_page::saveScreenshot(const char *name)
{
    const QByteArray png = m_browser->screenshot();
    QVERIFY(png.startsWith("\x89PNG"));
    QFile file(QStringLiteral(LOCKHOST_PAGE_ARTEFACTS "/page-%1.png").arg(QLatin1String(name)));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(png), png.size());
}

void tst_lockhost_page::busBadgeFollowsTheLink()
{
    const QString badge = QStringLiteral("document.getElementById('bus')");
    QVERIFY(m_browser->waitUntil(badge + QStringLiteral(".textContent === 'bus connected' && ") + badge
                                     + QStringLiteral(".classList.contains('ok')"),
                                 kWait));
    m_knxd->kill();
    QVERIFY2(m_browser->waitUntil(badge + QStringLiteral(".textContent === 'bus down' && ") + badge
                                      + QStringLiteral(".classList.contains('bad')"),
                                  kWait),
             m_lockhost->err().right(2000).constData());
    // The page's log shows what standard error shows, with its time: the loss, not the quieted start-up probes.
    QVERIFY(m_browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#log-lines li')).some(li => "
                                                "li.textContent.includes('[KNX link] Connection to') && "
                                                "/^\\d{4}-\\d{2}-\\d{2} \\d{2}:/.test(li.querySelector('.time')"
                                                ".textContent))"),
                                 kWait));
    QVERIFY(!m_lockhost->err().contains("getprop could not be started"));
    QVERIFY(
        !m_browser
             ->evaluate(QStringLiteral("document.getElementById('log-lines').textContent.includes('getprop could not "
                                       "be started')"))
             .toBool());
    // The page itself is still live: only the bus is down.
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.getElementById('connection').textContent")).toString(),
             QStringLiteral("live"));
}

void tst_lockhost_page::recordingSavedAndLoaded()
{
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/1"), QStringLiteral("1")}), 0);
    QCOMPARE(knxtool({QStringLiteral("groupread"), m_knxd->url(), QStringLiteral("1/0/2")}), 0);
    showView("monitor");
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr')).some(r => "
                                            "r.cells[4].textContent === 'read' && r.cells[3].textContent === "
                                            "'1/0/2')"),
                             kWait));
    // A read names its item too, and shows no value.
    QVERIFY(m_browser
                ->evaluate(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr')).some(r => "
                                          "r.cells[4].textContent === 'read' && r.cells[5].textContent === "
                                          "'=Rain alarm <b>now</b>' && r.cells[6].textContent === '1.005' && "
                                          "r.cells[7].textContent === '')"))
                .toBool());
    // The time carries the date.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}$"))
                .match(m_browser
                           ->evaluate(QStringLiteral("document.querySelector('#mon-table tbody tr').cells[0]"
                                                     ".textContent"))
                           .toString())
                .hasMatch());
    m_browser->evaluate(QStringLiteral("window.saved = null; const make = URL.createObjectURL; "
                                       "URL.createObjectURL = b => { b.text().then(t => { window.saved = t; }); "
                                       "return make(b); }; document.getElementById('mon-save').click();"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("window.saved !== null"), kWait));
    const QString saved = m_browser->evaluate(QStringLiteral("window.saved")).toString();
    QList<QJsonObject> lines;
    for (const QString &line : saved.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.append(QJsonDocument::fromJson(line.toUtf8()).object());
    // As lockhost --json prints a telegram heard, with the payload.
    const auto written = std::find_if(lines.cbegin(), lines.cend(), [](const QJsonObject &o) {
        return o.value(QLatin1String("rx")).toString() == QLatin1String("1/0/1");
    });
    QVERIFY2(written != lines.cend(), qPrintable(saved));
    QCOMPARE(written->keys(),
             (QStringList{QStringLiteral("item"), QStringLiteral("raw"), QStringLiteral("rx"), QStringLiteral("src"),
                          QStringLiteral("t_ms"), QStringLiteral("value")}));
    QCOMPARE(written->value(QLatin1String("item")).toString(), QStringLiteral("wind_alarm"));
    QCOMPARE(written->value(QLatin1String("value")).toString(), QStringLiteral("1"));
    QVERIFY(written->value(QLatin1String("t_ms")).isDouble());
    QVERIFY(!written->value(QLatin1String("raw")).toString().isEmpty());
    QCOMPARE(saved.count(QStringLiteral("\"src\"")), lines.size());

    // Loaded back: the same rows, marked as a recording, the bus's rows aside.
    const QString load =
        QStringLiteral("(text => { const input = document.getElementById('mon-load'); const t = new DataTransfer(); "
                       "t.items.add(new File([text], 'recording.jsonl')); input.files = t.files; "
                       "input.dispatchEvent(new Event('change')); })");
    m_browser->evaluate(load + QStringLiteral("(window.saved)"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('mon-table').dataset.loaded === '%1'").arg(lines.size()), kWait));
    QVERIFY(m_browser
                ->evaluate(QStringLiteral("Array.from(document.querySelectorAll('#mon-table tbody tr.loaded')).some(r "
                                          "=> r.cells[3].textContent === '1/0/1' && r.cells[5].textContent === "
                                          "'Wind alarm' && r.cells[7].textContent === '1' && "
                                          "r.cells[8].textContent !== '')"))
                .toBool());
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#mon-table tbody tr:not(.loaded)').length"))
                 .toInt(),
             0);
    // A file that is no recording loads nothing and says why.
    m_browser->evaluate(load + QStringLiteral("('{\"t_ms\":1,\"rx\":\"1/0/1\"}\\nnot json\\n')"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("document.getElementById('mon-count').textContent === "
                                                "'recording.jsonl: line 1 is no telegram heard (t_ms, rx, src, item, "
                                                "value, raw); nothing loaded'"),
                                 kWait));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.getElementById('mon-table').dataset.loaded")).toString(),
             QString::number(lines.size()));
}

void tst_lockhost_page::reloadRelaysTheGraph()
{
    const int before =
        m_browser->evaluate(QStringLiteral("Number(document.getElementById('graph').dataset.layouts)")).toInt();
    QVERIFY(before >= 1);
    // The elements change: the engine rebuilds its maps, and the page lays its graph out anew.
    m_lockhost->write("bulk elements\n");
    QVERIFY(m_browser->waitUntil(QStringLiteral("Number(document.getElementById('graph').dataset.layouts) > %1 && "
                                                "!!document.querySelector('#graph svg') && "
                                                "document.getElementById('connection').textContent === 'live'")
                                     .arg(before),
                                 kWait));
    QVERIFY(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#graph svg g.node').length")).toInt() > 0);
}

void tst_lockhost_page::screenshots()
{
    QCOMPARE(knxtool({QStringLiteral("groupswrite"), m_knxd->url(), QStringLiteral("1/0/1"), QStringLiteral("1")}), 0);
    QVERIFY(
        m_browser->waitUntil(QStringLiteral("document.querySelectorAll('#mon-table tbody tr').length >= 2"), kWait));
    m_browser->evaluate(QStringLiteral("document.getElementById('dry-locker').value = 'wind_alarm'; "
                                       "document.getElementById('dry-value').value = '0'; "
                                       "document.getElementById('dry-run').click();"));
    QVERIFY(m_browser->waitUntil(QStringLiteral("!!document.getElementById('dry-result').dataset.done"), kWait));
    for (const char *view : {"graph", "items", "monitor", "status"}) {
        showView(view);
        const QByteArray png = m_browser->screenshot();
        QVERIFY(png.startsWith("\x89PNG"));
        QFile file(QStringLiteral(LOCKHOST_PAGE_ARTEFACTS "/page-%1.png").arg(QLatin1String(view)));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(png), png.size());
    }
}

QTEST_GUILESS_MAIN(tst_lockhost_page)
#include "tst_lockhost_page.moc"
