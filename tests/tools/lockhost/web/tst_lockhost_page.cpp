#include "knxd_instance.h"
#include "web/devtools_client.h"
#include "web/lockhost_page.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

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
    void dryRunIsTheScriptsExplain();
    void exportEscapesFormulas();
    void largeGraphShowsNeighbourhood();
    void screenshots();

private:
    bool openPage();
    void showView(const char *name);

    QTemporaryDir m_dir;
    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<lockhost_page_t> m_lockhost;
    std::unique_ptr<devtools_client_t> m_browser;
};

namespace {

// Generous: lockhost may run under an emulator or a sanitizer.
constexpr int kWait = 60000;

// 21 lockers of 100 items each: more nodes than the page lays out at once.
QByteArray largeInstallation()
{
    QByteArray items;
    QByteArray elements;
    for (int l = 0; l < 21; ++l) {
        const QByteArray locker = "locker_" + QByteArray::number(l);
        items += "{\"id\":\"" + locker + "\",\"value\":0},";
        QByteArray functions = "\"lock_ui\":\"" + locker + '"';
        QByteArray values;
        for (int k = 0; k < 100; ++k) {
            const QByteArray item = "item_" + QByteArray::number(l * 100 + k);
            items += "{\"id\":\"" + item + "\",\"value\":0},";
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
    // The large graph needs no bus.
    if (QTest::currentTestFunction() == QLatin1String("largeGraphShowsNeighbourhood")) {
        const QString path = m_dir.filePath(QStringLiteral("large.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(largeInstallation());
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
    // The filter keeps the held item's row alone.
    m_browser->evaluate(QStringLiteral("const f = document.getElementById('items-filter'); f.value = 'rain_alarm ('; "
                                       "f.dispatchEvent(new Event('input'));"));
    QVERIFY(m_browser->waitUntil(
        QStringLiteral("document.getElementById('items-filter').dataset.applied === 'rain_alarm ('"), kWait));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.querySelectorAll('#items-table tbody tr').length")).toInt(),
             1);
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
