#include "datapoint_types.h"
#include "knxd_instance.h"

#include <bridge_t.h>
#include <change_cause_t.h>
#include <database_t.h>
#include <event_wait.h>
#include <link_t.h>
#include <lock_t.h>
#include <recording_log.h>
#include <simulated_clock_t.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using knx::bridge_t;
using knx::group_address_t;
using knx::link_t;
using knx::telegram_t;

namespace {

// What must eventually hold: ten seconds, for a machine loaded far beyond its processors.
constexpr int kWait = 10000;
// The start-up's wait for answers where a test runs on the real clock and only needs the order it gives.
constexpr int kShortAnswerWait = 100;
// The engine keeps 50 ms between a run's requests on its precise timer; stamped
// here as they reach the bridge, in whole ms, with a millisecond more for rounding.
// A burst would show gaps of a millisecond or two.
constexpr qint64 kLeastRunGap = 48;

// Blinds locked by the wind alarm, which the storm warning sets (a chained lock);
// a central address shared by two lights; an item heard only on a status address.
const char kInstallation[] = R"({
  "items": [
    {"id": "storm_warning", "value": 0, "knx": {"ga": "1/0/0", "dpt": "1.005"}},
    {"id": "wind_alarm", "value": 0, "knx": {"ga": "1/0/1", "dpt": "1.005"}},
    {"id": "blind_living_move", "value": 0, "knx": {"ga": "2/0/1", "status": ["2/0/2"], "dpt": "1.008"}},
    {"id": "blind_kitchen_move", "value": 0, "knx": {"ga": "2/1/1", "dpt": "1.008"}},
    {"id": "heating_mode", "value": "comfort", "knx": {"ga": "3/0/1", "dpt": "20.102"}},
    {"id": "dimmer", "value": 0, "knx": {"ga": "4/0/1", "status": ["4/0/2"], "dpt": "5.001"}},
    {"id": "light_a", "value": 0, "knx": {"ga": "5/0/1", "status": ["5/0/9"], "dpt": "1.001"}},
    {"id": "light_b", "value": 0, "knx": {"ga": "5/0/2", "status": ["5/0/9"], "dpt": "1.001"}},
    {"id": "temperature", "value": 20, "knx": {"status": ["6/0/1"], "dpt": "9.001"}},
    {"id": "plain", "value": 0}
  ],
  "elements": [
    {"id": "blind_living", "flags": 192, "function_map": {"lock_ui": "wind_alarm", "move": "blind_living_move"},
     "lock_ui_map": {"move": 1}},
    {"id": "blind_kitchen", "flags": 192, "function_map": {"lock_ui": "wind_alarm", "move": "blind_kitchen_move"},
     "lock_ui_map": {"move": 1}},
    {"id": "storm_on", "flags": 192, "function_map": {"lock_ui": "storm_warning", "alarm": "wind_alarm"},
     "lock_ui_map": {"alarm": 1}}
  ]
})";

// The database is filled only when the whole text parses. A bad "knx" field does not fail here; it
// comes to light when a bridge loads, which refusesBadFields() relies on.
bool load(database::database_t &db, const QByteArray &json, QString &error)
{
    database::installation_t installation;
    if (!database::installation_loader_t::parse(json, installation, error))
        return false;
    db.loadInstallation(installation);
    return true;
}

// The item must be one of the loaded installation's realtime items, because the result of list()
// is dereferenced.
QString value(const database::database_t &db, const QString &item)
{
    return db.getRealtime()->items()->list(item)->getValue();
}

// What a peer heard, as "ga apdu" texts.
QStringList heardTexts(const knx_peer_t &peer)
{
    // The first two bytes of an APDU hold the service: 0000 is a read, 0040 an answer, 0080 a
    // write. A value of up to six bits sits in the low bits of the second byte, so 0081 writes a
    // 1; a larger one follows in bytes of its own, as in 008033.
    QStringList texts;
    for (const knx_peer_t::heard &h : peer.received())
        texts.append(knx::group_address_t(h.destination).toString() + QLatin1Char(' ')
                     + QString::fromLatin1(h.apdu.toHex()));
    return texts;
}

} // namespace

class tst_bridge_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void refusesBadFields_data();
    void refusesBadFields();
    void listsEveryBadField();
    void readsTargetsOneByOne();
    void readsWatchdogAndReadFlag_data();
    void readsWatchdogAndReadFlag();
    void readsFieldTextAsItsObject_data();
    void readsFieldTextAsItsObject();
    void appliesTelegrams_data();
    void appliesTelegrams();
    void storeChangesOnlyOnNewValue();
    void ignoresWhatItCannotUse();
    void executeWrites_data();
    void executeWrites();
    void executeRefusesUnencodable();
    void executeWithoutAddress();
    void keepsNewestWhileKnxdIsAway();
    void lockerWriteGivesPacedRequests();
    void locksAsGroupsocketlistenSeesThem_data();
    void locksAsGroupsocketlistenSeesThem();
    void readsAtStartApplyDueLock();
    void knxdLostInTheMiddleOfALock();
    void requestsWaitTheirTurn();
    void heldItemsGoFirst();
    void higherLockerFirstAndReplacedDropped();
    void fullQueueRecord();
    void floodRecordsLimited_data();
    void floodRecordsLimited();
    void confirmsWhatTheBusTold_data();
    void confirmsWhatTheBusTold();
    void rereadsUntilAnswered_data();
    void rereadsUntilAnswered();
    void slotDropsKeptSentAnew();
    void answersReads_data();
    void answersReads();
    void listenOnlyPutsNothingOnTheBus();
    void declaresWhyItSetsAValue();
    void watchdogRunsOut_data();
    void watchdogRunsOut();
    void watchdogKeptAliveByValues_data();
    void watchdogKeptAliveByValues();
    void watchdogCountsSilenceAcrossReconnects_data();
    void watchdogCountsSilenceAcrossReconnects();
    void watchdogWaitsForTheStartUp_data();
    void watchdogWaitsForTheStartUp();
    void forcedOperationAsLocker_data();
    void forcedOperationAsLocker();

private:
    void connectBridge();
    // Replaces the database and the bridge with ones for json, on the same link; the bridge on clock.
    void useInstallation(const QByteArray &json, timing::clock_source_t &clock = timing::clock_source_t::real());
    // Moves the simulated clock on, then lets the telegrams and posted events through.
    void advance(qint64 milliseconds);
    // Lets the send queue hand all it holds to knxd; a queue on the simulated clock gets its turns as the
    // clock moves to its next timer, so only where nothing else is armed on it.
    bool drainQueue();
    // The engine's requests carried out by the bridge, each stamped on the real clock as it comes.
    void attachEngine(lock_engine::lock_t &engine, QList<qint64> *stamps = nullptr);

    // Declared first: the bridges made on it go before it.
    timing::simulated_clock_t m_clock;

    // The bridge keeps plain pointers to the database and the link. Declared last, it is destroyed
    // first, and so never outlives either.
    std::unique_ptr<knxd_instance_t> m_knxd;
    std::unique_ptr<database::database_t> m_db;
    std::unique_ptr<link_t> m_link;
    std::unique_ptr<bridge_t> m_bridge;
};

void tst_bridge_t::init()
{
    m_db = std::make_unique<database::database_t>();
    QString error;
    QVERIFY2(load(*m_db, kInstallation, error), qPrintable(error));
    m_knxd = std::make_unique<knxd_instance_t>();
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    m_link = std::make_unique<link_t>(m_knxd->url());
    // A knxd started again is found within a tenth of a second.
    m_link->setRetryIntervals(50, 200);
    m_bridge = std::make_unique<bridge_t>(m_db.get(), m_link.get());
    m_bridge->setAnswerWait(kShortAnswerWait);
    QVERIFY2(m_bridge->load(error), qPrintable(error));
}

// The bridge goes before the link and the database it points to, and the link before its knxd, so
// that the link does not see a lost connection while the test is being taken down.
void tst_bridge_t::cleanup()
{
    m_bridge.reset();
    m_link.reset();
    m_knxd.reset();
    m_db.reset();
}

void tst_bridge_t::useInstallation(const QByteArray &json, timing::clock_source_t &clock)
{
    m_bridge.reset();
    m_db = std::make_unique<database::database_t>();
    QString error;
    QVERIFY2(load(*m_db, json, error), qPrintable(error));
    m_bridge = std::make_unique<bridge_t>(m_db.get(), m_link.get(), clock);
    if (&clock != &m_clock)
        m_bridge->setAnswerWait(kShortAnswerWait);
    QVERIFY2(m_bridge->load(error), qPrintable(error));
}

void tst_bridge_t::advance(qint64 milliseconds)
{
    m_clock.advance(milliseconds);
    QCoreApplication::processEvents();
}

bool tst_bridge_t::drainQueue()
{
    return waitFor(
        [this] {
            if (m_bridge->sendQueue().size() > 0 && m_clock.armed() > 0)
                m_clock.advanceToNext();
            return m_bridge->sendQueue().size() == 0;
        },
        kWait);
}

void tst_bridge_t::attachEngine(lock_engine::lock_t &engine, QList<qint64> *stamps)
{
    connect(&engine, &lock_engine::lock_t::execFromLockFunction, m_bridge.get(),
            [this, stamps](const QString &, const QString &item, const QString &request) {
                if (stamps)
                    stamps->append(timing::clock_source_t::real().now());
                m_bridge->execute(item, request);
            });
}

void tst_bridge_t::connectBridge()
{
    // The spy exists before open(), and wait() counts only signals that come while it waits. The
    // helper thus needs the link to report its connection from the event loop, not from inside
    // open().
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    m_link->open();
    QVERIFY(connected.wait(kWait));
}

void tst_bridge_t::refusesBadFields_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("message");

    const QString prefix = QStringLiteral(R"(item "a": "knx" )");
    QTest::newRow("bad ga") << R"({"id":"a","knx":{"ga":"1/8/3","dpt":"1.001"}})"
                            << prefix
            + R"("ga": bad group address "1/8/3": a three-level group address is main/middle/sub, 0-31/0-7/0-255)";
    QTest::newRow("ga as a number") << R"({"id":"a","knx":{"ga":2563,"dpt":"1.001"}})"
                                    << prefix + R"("ga" must be a group address text such as "1/2/3")";
    QTest::newRow("bad status entry") << R"({"id":"a","knx":{"ga":"1/2/3","status":["1/2/4","x"],"dpt":"1.001"}})"
                                      << prefix
            + R"("status[1]": bad group address "x": a group address number must be from 0 to 65535)";
    QTest::newRow("status not a list") << R"({"id":"a","knx":{"status":"1/2/4","dpt":"1.001"}})"
                                       << prefix + R"("status" must be an array of group addresses)";
    QTest::newRow("unknown dpt")
        << QStringLiteral(R"({"id":"a","knx":{"ga":"1/2/3","dpt":"%1"}})").arg(test::unknownDpt())
        << prefix
            + QStringLiteral(R"("dpt": unknown datapoint type "%1" (supported: %2))")
                  .arg(test::unknownDpt(), knx::datapoint_t::supported());
    QTest::newRow("no dpt") << R"({"id":"a","knx":{"ga":"1/2/3"}})"
                            << prefix + R"("dpt" must be a datapoint type text such as "1.001")";
    QTest::newRow("no address") << R"({"id":"a","knx":{"dpt":"1.001","status":[]}})"
                                << prefix + R"(no "ga" and no "status" address)";
    QTest::newRow("misspelt key") << R"({"id":"a","knx":{"ga":"1/2/3","stauts":["1/2/4"],"dpt":"1.001"}})"
                                  << prefix
            + R"(unknown key "stauts" (known: "ga", "status", "dpt", "watchdog", "failsafe", "read"))";
    QTest::newRow("watchdog without failsafe")
        << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":60}})"
        << prefix + R"("watchdog" needs a "failsafe" value to take when it runs out)";
    QTest::newRow("failsafe without watchdog") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","failsafe":1}})"
                                               << prefix + R"("failsafe" needs a "watchdog" (seconds) that runs out)";
    const QString badWatchdog = prefix + R"("watchdog" must be a whole number of seconds from 1 to 86400)";
    QTest::newRow("watchdog zero") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":0,"failsafe":1}})"
                                   << badWatchdog;
    QTest::newRow("watchdog over a day")
        << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":86401,"failsafe":1}})" << badWatchdog;
    QTest::newRow("watchdog fraction") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":1.5,"failsafe":1}})"
                                       << badWatchdog;
    QTest::newRow("watchdog as text") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":"60","failsafe":1}})"
                                      << badWatchdog;
    QTest::newRow("failsafe the type cannot take")
        << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":60,"failsafe":2}})"
        << prefix + R"("failsafe": "2" is not "0" or "1")";
    QTest::newRow("failsafe a list") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","watchdog":60,"failsafe":[1]}})"
                                     << prefix + R"("failsafe" must be a string, number or boolean)";
    QTest::newRow("read not a boolean") << R"({"id":"a","knx":{"ga":"1/2/3","dpt":"1.001","read":1}})"
                                        << prefix + R"("read" must be true or false)";
    QTest::newRow("read without ga") << R"({"id":"a","knx":{"status":["1/2/3"],"dpt":"1.001","read":true}})"
                                     << prefix + R"("read" needs a "ga" to answer on)";
    QTest::newRow("no realtime value") << R"({"id":"a","store":"persistent","knx":{"ga":"1/2/3","dpt":"1.001"}})"
                                       << prefix + R"(needs the item's realtime value ("store": "both"))";
}

// Puts a good item in front of the bad one, to show that a single bad field makes the whole load
// fail.
void tst_bridge_t::refusesBadFields()
{
    QFETCH(QString, item);
    QFETCH(QString, message);

    database::database_t db;
    QString error;
    QVERIFY2(
        load(db,
             QStringLiteral(R"({"items":[{"id":"good","knx":{"ga":"1/1/1","dpt":"1.001"}},%1]})").arg(item).toUtf8(),
             error),
        qPrintable(error));
    // Loading reads only the database, so no link is needed.
    bridge_t bridge(&db, nullptr);
    QStringList errors;
    QVERIFY(!bridge.load(errors));
    QCOMPARE(errors, QStringList{message});
    bridge_t::target_t target;
    // After a failed load even the good item has no target: the bridge takes over all the targets
    // or none.
    QVERIFY(!bridge.target(QStringLiteral("good"), target));
}

// A load does not stop at the first bad field. The reasons come in the order of the items in the
// text, here c, a, b, which is neither sorted by name nor grouped by kind of error.
void tst_bridge_t::listsEveryBadField()
{
    database::database_t db;
    QString error;
    QVERIFY2(load(db, R"({"items":[
        {"id":"c","knx":{"ga":"2/8/3","dpt":"1.001"}},
        {"id":"good","knx":{"ga":"1/1/1","dpt":"1.001"}},
        {"id":"a","knx":{"ga":"1/2/3","dpt":"1.0088"}},
        {"id":"b","store":"persistent","knx":{"ga":"1/2/4","dpt":"1.001"}}]})",
                  error),
             qPrintable(error));
    bridge_t bridge(&db, nullptr);
    QStringList errors;
    QVERIFY(!bridge.load(errors));
    QCOMPARE(errors.size(), 3);
    // Only the start is compared, as the rest of the message is covered by the rows of
    // refusesBadFields().
    QVERIFY2(errors.at(0).startsWith(QStringLiteral(R"(item "c": "knx" "ga": bad group address "2/8/3")")),
             qPrintable(errors.at(0)));
    QVERIFY2(errors.at(1).startsWith(QStringLiteral(R"(item "a": "knx" "dpt": unknown datapoint type "1.0088")")),
             qPrintable(errors.at(1)));
    QCOMPARE(errors.at(2), QStringLiteral(R"(item "b": "knx" needs the item's realtime value ("store": "both"))"));
    bridge_t::target_t target;
    QVERIFY(!bridge.target(QStringLiteral("good"), target));
}

// Read as they come or one by one, the targets are those of the whole read: in the store's order, and by id.
void tst_bridge_t::readsTargetsOneByOne()
{
    database::database_t db;
    QString error;
    QVERIFY2(load(db, R"({"items":[
        {"id":"c","knx":{"ga":"2/8/3","dpt":"1.001"}},
        {"id":"good","knx":{"ga":"1/1/1","status":["1/1/2","1/1/4"],"dpt":"5.001"}},
        {"id":"plain"},
        {"id":"b","store":"persistent","knx":{"ga":"1/2/4","dpt":"1.001"}},
        {"id":"watched","knx":{"status":["1/1/3"],"dpt":"1.005","watchdog":60,"failsafe":1}}]})",
                  error),
             qPrintable(error));
    QHash<QString, bridge_t::target_t> whole;
    QList<bridge_t::field_error_t> wholeErrors;
    QVERIFY(!bridge_t::readTargets(db, whole, wholeErrors));
    QCOMPARE(whole.size(), 2);

    const auto same = [](const bridge_t::target_t &a, const bridge_t::target_t &b) {
        return a.hasGa == b.hasGa && a.ga == b.ga && a.status == b.status && a.dpt == b.dpt && a.watchdog == b.watchdog
            && a.failsafe == b.failsafe && a.read == b.read;
    };
    QList<std::pair<qsizetype, QString>> streamed;
    bool sameTargets = true;
    QList<bridge_t::field_error_t> errors;
    QVERIFY(!bridge_t::readTargets(
        db,
        [&](qsizetype index, const QString &id, const bridge_t::target_t &target) {
            streamed.append({index, id});
            sameTargets = sameTargets && same(target, whole.value(id));
        },
        errors));
    const QList<std::pair<qsizetype, QString>> expected{{1, QStringLiteral("good")}, {4, QStringLiteral("watched")}};
    QCOMPARE(streamed, expected);
    QVERIFY(sameTargets);
    QCOMPARE(errors.size(), wholeErrors.size());
    for (qsizetype i = 0; i < errors.size(); ++i)
        QCOMPARE(errors.at(i).text(), wholeErrors.at(i).text());

    for (const char *id : {"c", "good", "plain", "b", "watched", "absent"}) {
        bridge_t::target_t target;
        const bool found = bridge_t::readTarget(db, QString::fromLatin1(id), target);
        QVERIFY2(found == whole.contains(QString::fromLatin1(id)), id);
        QVERIFY2(!found || same(target, whole.value(QString::fromLatin1(id))), id);
    }
}

// The expected fail-safe value is the text the database would hold, not the one written in the
// field: true becomes "1", and the number 0 becomes "0".
void tst_bridge_t::readsWatchdogAndReadFlag_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("watchdog");
    QTest::addColumn<QString>("failsafe");
    QTest::addColumn<bool>("read");

    // Without a watchdog the target has 0 seconds and an empty fail-safe text. Since a configured
    // watchdog is at least 1, the 0 cannot be mistaken for one.
    QTest::newRow("neither") << R"({"ga":"1/2/3","dpt":"1.001"})" << 0 << QString() << false;
    QTest::newRow("boolean failsafe") << R"({"ga":"1/2/3","dpt":"1.005","watchdog":600,"failsafe":true})" << 600 << "1"
                                      << false;
    QTest::newRow("longest watchdog") << R"({"status":["1/2/3"],"dpt":"1.005","watchdog":86400,"failsafe":0})" << 86400
                                      << "0" << false;
    // The value takes the form a telegram would give it, so "21.50" is kept as "21.5". In the next
    // row the alias "night" turns into "economy" in the same way.
    QTest::newRow("failsafe in canonical text")
        << R"({"ga":"1/2/3","dpt":"9.001","watchdog":1,"failsafe":"21.50"})" << 1 << "21.5" << false;
    QTest::newRow("failsafe by name") << R"({"ga":"1/2/3","dpt":"20.102","watchdog":30,"failsafe":"night"})" << 30
                                      << "economy" << false;
    QTest::newRow("read") << R"({"ga":"1/2/3","dpt":"1.001","read":true})" << 0 << QString() << true;
    // Only a true "read" needs a "ga" to answer on; an explicit false is the same as leaving the
    // key out.
    QTest::newRow("read false without ga")
        << R"({"status":["1/2/3"],"dpt":"1.001","read":false})" << 0 << QString() << false;
}

void tst_bridge_t::readsWatchdogAndReadFlag()
{
    QFETCH(QString, field);
    QFETCH(int, watchdog);
    QFETCH(QString, failsafe);
    QFETCH(bool, read);

    bridge_t::target_t target;
    QString error;
    // readTarget() is static and works on one field alone, so neither a database nor a bridge is
    // made.
    QVERIFY2(bridge_t::readTarget(QJsonDocument::fromJson(field.toUtf8()).object(), target, error), qPrintable(error));
    QCOMPARE(target.watchdog, watchdog);
    QCOMPARE(target.failsafe, failsafe);
    QCOMPARE(target.read, read);
}

// Besides good and bad fields the rows hold JSON that is legal but unusual, such as an escaped
// slash, extra white space or a repeated key. There, reading the text and reading a parsed object
// could most easily come to different results.
void tst_bridge_t::readsFieldTextAsItsObject_data()
{
    QTest::addColumn<QByteArray>("field");

    QTest::newRow("plain, with status addresses")
        << QByteArray(R"({"ga":"1/2/3","status":["1/2/4","31/7/255"],"dpt":"5.001"})");
    QTest::newRow("two-level and number forms") << QByteArray(R"({"ga":"1/2047","status":["65535"],"dpt":"9"})");
    QTest::newRow("read") << QByteArray(R"({"dpt":"1.001","ga":"1/2/3","read":true})");
    QTest::newRow("read false, status only") << QByteArray(R"({"status":["1/2/3"],"dpt":"1.001","read":false})");
    QTest::newRow("empty status beside a ga") << QByteArray(R"({"ga":"1/2/3","status":[],"dpt":"1.001"})");
    // Both forms must settle on the same one of the two addresses.
    QTest::newRow("a key twice") << QByteArray(R"({"ga":"1/2/3","dpt":"1.001","ga":"1/2/4"})");
    QTest::newRow("an escape") << QByteArray(R"({"ga":"1\/2\/3","dpt":"1.001"})");
    QTest::newRow("white space") << QByteArray(R"({ "ga" : "1/2/3", "dpt":"1.001" })");
    QTest::newRow("a watchdog") << QByteArray(R"({"ga":"1/2/3","dpt":"1.005","watchdog":60,"failsafe":1})");
    QTest::newRow("an empty object") << QByteArray("{}");
    // QJsonDocument refuses text after the object, so the object form is an empty object here. The
    // text form has to lead to the same result and must not take the good part in front.
    QTest::newRow("text after the object") << QByteArray(R"({"ga":"1/2/3","dpt":"1.001"}x)");
    // The two escapes are one letter in UTF-8. The literal is split before the "f" because a hex
    // escape runs on over every hex digit that follows, and would swallow it.
    QTest::newRow("unknown key, not ASCII") << QByteArray("{\"ga\":\"1/2/3\",\"dpt\":\"1.001\",\"r\xc3\xa9"
                                                          "f\":\"x\"}");
    QTest::newRow("broadcast address") << QByteArray(R"({"ga":"0/0/0","dpt":"1.001"})");
    QTest::newRow("a fourth level") << QByteArray(R"({"ga":"1/2/3/4","dpt":"1.001"})");
    QTest::newRow("a bad status entry") << QByteArray(R"({"ga":"1/2/3","status":["1/2/4","x"],"dpt":"1.001"})");
    QTest::newRow("read without ga") << QByteArray(R"({"status":["1/2/3"],"dpt":"1.001","read":true})");
    QTest::newRow("no dpt") << QByteArray(R"({"ga":"1/2/3"})");
    QTest::newRow("a main type that needs its subtype") << QByteArray(R"({"ga":"1/2/3","dpt":"17"})");
    QTest::newRow("a number for an address") << QByteArray(R"({"ga":2563,"dpt":"1.001"})");
    QTest::newRow("no address") << QByteArray(R"({"dpt":"1.001"})");
}

// The same field held as its text and as its object: the same target or the same reason.
void tst_bridge_t::readsFieldTextAsItsObject()
{
    QFETCH(QByteArray, field);
    using knx_field_t = database::persistent::dbs::ps_object_item_t::knx_field_t;

    // Index 0 is the field held as text, index 1 the field held as a parsed object.
    QHash<QString, bridge_t::target_t> targets[2];
    QList<bridge_t::field_error_t> errors[2];
    const knx_field_t held[2] = {knx_field_t::fromJson(field), knx_field_t(QJsonDocument::fromJson(field).object())};
    for (int i = 0; i < 2; ++i) {
        database::installation_t installation;
        // The installation is put together by hand, so that the field gets in exactly as held. The
        // realtime item must be there too, or its absence would be an error of its own and hide
        // the one under test.
        installation.persistentItems = {{QStringLiteral("a"), {QStringLiteral("a"), held[i]}}};
        installation.realtimeItems = {{QStringLiteral("a"), QStringLiteral("0")}};
        database::database_t db;
        db.loadInstallation(installation);
        const bool clean = bridge_t::readTargets(db, targets[i], errors[i]);
        // readTargets() returns true just when it has found no error, and fieldErrors() must find
        // as many for the same database.
        QCOMPARE(clean, errors[i].isEmpty());
        QCOMPARE(bridge_t::fieldErrors(db).size(), errors[i].size());
    }
    // Makes sure the first field really is held as text; otherwise the comparisons below would set
    // two objects side by side and prove nothing.
    QVERIFY(!held[0].text().isEmpty());
    QCOMPARE(targets[0].keys(), targets[1].keys());
    QCOMPARE(errors[0].size(), errors[1].size());
    if (!errors[0].isEmpty())
        QCOMPARE(errors[0].constFirst().text(), errors[1].constFirst().text());
    // A refused field gives no target. The return also guards the constBegin() calls below, which
    // need a filled hash.
    if (targets[0].isEmpty())
        return;
    const bridge_t::target_t &text = targets[0].constBegin().value();
    const bridge_t::target_t &object = targets[1].constBegin().value();
    QCOMPARE(text.hasGa, object.hasGa);
    QCOMPARE(text.ga, object.ga);
    QCOMPARE(text.status, object.status);
    QCOMPARE(text.dpt.id(), object.dpt.id());
    QCOMPARE(text.watchdog, object.watchdog);
    QCOMPARE(text.failsafe, object.failsafe);
    QCOMPARE(text.read, object.read);
}

// groupswrite sends a short value inside the second APDU byte, groupwrite sends the value in bytes
// of its own. Which one a row uses follows from the size of its datapoint type.
void tst_bridge_t::appliesTelegrams_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("expected");

    QTest::newRow("write to ga") << QStringList{"groupswrite", "1/0/1", "1"} << QStringList{"wind_alarm"} << "1";
    QTest::newRow("status address") << QStringList{"groupswrite", "2/0/2", "1"} << QStringList{"blind_living_move"}
                                    << "1";
    // 5/0/9 is a status address of both lights, so one telegram must give two applied signals, in
    // the order of the items.
    QTest::newRow("central address updates all")
        << QStringList{"groupswrite", "5/0/9", "1"} << QStringList{"light_a", "light_b"} << "1";
    // The byte runs from 0 to 255 for 0 to 100 percent, so ff is 100.
    QTest::newRow("percent") << QStringList{"groupwrite", "4/0/2", "ff"} << QStringList{"dimmer"} << "100";
    QTest::newRow("HVAC mode") << QStringList{"groupwrite", "3/0/1", "04"} << QStringList{"heating_mode"} << "frost";
    // 0c33 has the exponent 1 and the mantissa 0x433 = 1075, and 0.01 * 1075 * 2 is 21.5. The item
    // has no "ga"; a status address is enough to set it.
    QTest::newRow("float on a status-only item")
        << QStringList{"groupwrite", "6/0/1", "0c", "33"} << QStringList{"temperature"} << "21.5";
}

void tst_bridge_t::appliesTelegrams()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, items);
    QFETCH(QString, expected);

    connectBridge();
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    // The URL changes with each knxd and so cannot stand in the rows. Put in behind the command,
    // it moves the group address to index 2, where the last line of the test looks for it.
    arguments.insert(1, m_knxd->url());
    QCOMPARE(knxtool(arguments), 0);
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), items.size(), kWait);
    for (qsizetype i = 0; i < items.size(); ++i) {
        // The applied signal carries the telegram, the item and the new value, in this order.
        QCOMPARE(applied.at(i).at(1).toString(), items.at(i));
        QCOMPARE(applied.at(i).at(2).toString(), expected);
        QCOMPARE(value(*m_db, items.at(i)), expected);
    }
    QCOMPARE(applied.first().first().value<telegram_t>().destination.toString(), arguments.at(2));
}

// Tells the two signals apart: applied comes for each telegram that was understood,
// onRealtimeChangeItem only when the stored value becomes a different one.
void tst_bridge_t::storeChangesOnlyOnNewValue()
{
    connectBridge();
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    QSignalSpy changed(m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem);
    for (const char *percent : {"80", "80", "00"})
        QCOMPARE(knxtool({"groupwrite", m_knxd->url(), "4/0/1", QString::fromLatin1(percent)}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 3, kWait);
    // From the initial 0 the first telegram is a change, the second repeats it, and the third goes
    // back to 0: three applied, two changed.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(0).at(1).toString(), QStringLiteral("dimmer"));
    QCOMPARE(value(*m_db, QStringLiteral("dimmer")), QStringLiteral("0"));
}

void tst_bridge_t::ignoresWhatItCannotUse()
{
    recording_log_t log;
    connectBridge();
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    QSignalSpy changed(m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem);
    // Three telegrams of no use: two bytes for a one-byte type, an address no item has, and a
    // read, which carries no value. Only the first deserves a log message; the other two are
    // ordinary traffic on a shared bus.
    QCOMPARE(knxtool({"groupwrite", m_knxd->url(), "4/0/2", "01", "02"}), 0);
    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "9/7/9", "1"}), 0);
    QCOMPARE(knxtool({"groupread", m_knxd->url(), "1/0/1"}), 0);
    // A last good telegram shows that the ones before it have been handled.
    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "1/0/1", "1"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    QCOMPARE(applied.first().at(1).toString(), QStringLiteral("wind_alarm"));
    // One change, that of the last good telegram, so none of the three before it touched the
    // store.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(log.messages(2),
             QStringList{QStringLiteral("[KNX bridge] Telegram to 4/0/2 for item \"dimmer\" (DPT 5.001) ignored: "
                                        "payload 01 02 does not fit datapoint type 5.001, which needs 1 byte(s)")});
    QCOMPARE(value(*m_db, QStringLiteral("dimmer")), QStringLiteral("0"));
}

// "heard" is the text that heardTexts() makes of the telegram, "stored" the value the database
// must have after the request.
void tst_bridge_t::executeWrites_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("heard");
    QTest::addColumn<QString>("stored");

    QTest::newRow("bit in the APCI") << "blind_living_move"
                                     << "1"
                                     << "2/0/1 0081"
                                     << "1";
    // 50 percent of 255 is 127.5, rounded up to 128, which is 80 in hex. It follows the two bytes
    // 0080 of the write.
    QTest::newRow("percent as a data byte") << "dimmer"
                                            << "50"
                                            << "4/0/1 008080"
                                            << "50";
    QTest::newRow("HVAC name") << "heating_mode"
                               << "frost"
                               << "3/0/1 008004"
                               << "frost";
    // The alias is sent as the same byte as "frost" and also stored as "frost", so a request and a
    // telegram for the same mode leave the same text.
    QTest::newRow("HVAC alias stored canonically") << "heating_mode"
                                                   << "building_protection"
                                                   << "3/0/1 008004"
                                                   << "frost";
}

void tst_bridge_t::executeWrites()
{
    QFETCH(QString, item);
    QFETCH(QString, request);
    QFETCH(QString, heard);
    QFETCH(QString, stored);

    // The peer is connected before the request goes out, because knxd does not keep telegrams for
    // clients that join later.
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    connectBridge();
    // Nothing is ahead in the queue, so execute() hands the telegram to knxd within the call: sent
    // is true and queued false.
    const bridge_t::outcome_t outcome = m_bridge->execute(item, request);
    QVERIFY(outcome.mapped);
    QVERIFY2(outcome.sent, qPrintable(outcome.reason));
    QVERIFY(!outcome.queued);
    QCOMPARE(outcome.ga, heard.section(QLatin1Char(' '), 0, 0));
    // Checked before any wait: execute() stores the value itself and does not depend on hearing
    // its own telegram back.
    QCOMPARE(value(*m_db, item), stored);
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer), QStringList{heard}, kWait);
}

// A request whose value does not fit the type must have no effect besides its reason and one log
// message: nothing stored, queued or sent.
void tst_bridge_t::executeRefusesUnencodable()
{
    recording_log_t log;
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QSignalSpy changed(m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem);
    const bridge_t::outcome_t outcome = m_bridge->execute(QStringLiteral("blind_living_move"), QStringLiteral("frost"));
    QVERIFY(outcome.mapped);
    QVERIFY(!outcome.sent);
    QVERIFY(!outcome.queued);
    QCOMPARE(outcome.reason, QStringLiteral(R"("frost" is not "0" or "1")"));
    QCOMPARE(
        log.messages(2),
        QStringList{QStringLiteral(
            R"([KNX bridge] Request for item "blind_living_move" (2/0/1, DPT 1.008) not sent: "frost" is not "0" or "1")")});
    QCOMPARE(value(*m_db, QStringLiteral("blind_living_move")), QStringLiteral("0"));
    // A sent request after it is the first thing the peer hears.
    QVERIFY(m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("100")).sent);
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer), QStringList{"4/0/1 0080ff"}, kWait);
    // The one change is the dimmer's, so the refused request gave no change signal either.
    QCOMPARE(changed.size(), 1);
}

// The link is never opened here. An item without an address to send to still gets its value
// stored; mapped tells whether it has a "knx" field at all.
void tst_bridge_t::executeWithoutAddress()
{
    const bridge_t::outcome_t plain = m_bridge->execute(QStringLiteral("plain"), QStringLiteral("7"));
    QVERIFY(!plain.mapped);
    QVERIFY(!plain.sent);
    QCOMPARE(plain.reason, QStringLiteral(R"(the item has no "knx")"));
    QCOMPARE(value(*m_db, QStringLiteral("plain")), QStringLiteral("7"));

    const bridge_t::outcome_t statusOnly = m_bridge->execute(QStringLiteral("temperature"), QStringLiteral("19"));
    QVERIFY(statusOnly.mapped);
    QVERIFY(!statusOnly.sent);
    QVERIFY(statusOnly.ga.isEmpty());
    QCOMPARE(statusOnly.reason, QStringLiteral(R"(the item has no "ga")"));
    QCOMPARE(value(*m_db, QStringLiteral("temperature")), QStringLiteral("19"));
    // Neither request waits for knxd, although there is no connection: without a "ga" there is no
    // telegram to keep.
    QVERIFY(m_bridge->pending().isEmpty());
}

void tst_bridge_t::keepsNewestWhileKnxdIsAway()
{
    m_bridge->setReadItems({"wind_alarm", "storm_warning", "temperature", "plain"});
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    {
        knx_peer_t first(m_knxd->url());
        m_link->open();
        QVERIFY(connected.wait(kWait));
        QTRY_COMPARE_WITH_TIMEOUT(heardTexts(first), QStringList({"1/0/1 0000", "1/0/0 0000", "6/0/1 0000"}), kWait);
    }

    m_knxd->kill();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWait);
    const QList<std::pair<QString, QString>> requests = {
        {"blind_living_move", "1"}, {"dimmer", "20"}, {"blind_living_move", "0"}, {"heating_mode", "economy"}};
    for (const auto &request : requests) {
        const bridge_t::outcome_t outcome = m_bridge->execute(request.first, request.second);
        QVERIFY(!outcome.sent);
        QVERIFY(outcome.queued);
        QCOMPARE(outcome.reason, QStringLiteral("not connected to knxd; kept until knxd is back"));
        QCOMPARE(value(*m_db, request.first), request.second);
    }
    QCOMPARE(m_bridge->pending().size(), 3);

    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    // The peer is on before the link's next attempt, which needs the event loop.
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 3, kWait);
    // The reads, and once nobody answers them, the newest value of each address, in the place of its first.
    QTRY_COMPARE_WITH_TIMEOUT(
        heardTexts(peer),
        QStringList({"1/0/1 0000", "1/0/0 0000", "6/0/1 0000", "2/0/1 0080", "4/0/1 008033", "3/0/1 008003"}), kWait);
    QVERIFY(m_bridge->pending().isEmpty());
}

void tst_bridge_t::lockerWriteGivesPacedRequests()
{
    lock_engine::lock_t engine(m_db.get());
    QList<qint64> stamps;
    attachEngine(engine, &stamps);
    engine.start(true);
    knx_peer_t peer(m_knxd->url());
    connectBridge();

    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), "1/0/0", "1"}), 0);
    // The peer hears knxtool's write too, then the bridge's.
    const QStringList expected = {"1/0/0 0081", "1/0/1 0081", "2/0/1 0081", "2/1/1 0081"};
    waitFor([&] { return heardTexts(peer) == expected; });
    QCOMPARE(heardTexts(peer), expected);
    // The chained lock's two requests follow the engine's pace.
    QCOMPARE(stamps.size(), 3);
    const qint64 gap = stamps.at(2) - stamps.at(1);
    QVERIFY2(gap >= kLeastRunGap, qPrintable(QString::number(gap)));
    QCOMPARE(value(*m_db, QStringLiteral("blind_kitchen_move")), QStringLiteral("1"));
}

void tst_bridge_t::locksAsGroupsocketlistenSeesThem_data()
{
    QTest::addColumn<QString>("locker");
    QTest::addColumn<QStringList>("writes");

    // The texts are the ends of lines that knxtool prints, with the value as a byte in hex.
    QTest::newRow("wind alarm locks both blinds") << "1/0/1" << QStringList{"2/0/1: 01", "2/1/1: 01"};
    QTest::newRow("storm warning chains to the wind alarm")
        << "1/0/0" << QStringList{"1/0/1: 01", "2/0/1: 01", "2/1/1: 01"};
}

void tst_bridge_t::locksAsGroupsocketlistenSeesThem()
{
    QFETCH(QString, locker);
    QFETCH(QStringList, writes);

    lock_engine::lock_t engine(m_db.get());
    QList<qint64> stamps;
    attachEngine(engine, &stamps);
    engine.start(true);
    connectBridge();
    knx_listener_t listener(m_knxd->url());
    knx_peer_t probe(m_knxd->url());
    // groupsocketlisten says nothing when it is ready: it is once it hears a probe.
    QTRY_VERIFY_WITH_TIMEOUT((probe.send(0xFFFF, QByteArray::fromHex("0080")), !listener.lines().isEmpty()), kWait);
    // Probes still on their way are left out.
    const auto heard = [&listener] {
        QList<knx_listener_t::line> lines = listener.lines();
        lines.removeIf([](const knx_listener_t::line &l) { return l.text.contains(QLatin1String(" to 31/7/255:")); });
        return lines;
    };

    QCOMPARE(knxtool({"groupswrite", m_knxd->url(), locker, "1"}), 0);
    waitFor([&] { return heard().size() == writes.size() + 1; });
    QCOMPARE(heard().size(), writes.size() + 1);
    const QList<knx_listener_t::line> lines = heard();
    QVERIFY2(lines.first().text.endsWith(QStringLiteral(" to %1: 01").arg(locker)), qPrintable(lines.first().text));
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const QString &text = lines.at(i + 1).text;
        QVERIFY2(text.startsWith(QLatin1String("Write from ")) && text.endsWith(QStringLiteral(" to ") + writes.at(i)),
                 qPrintable(text));
    }
    // One engine run's requests, 50 ms apart.
    QCOMPARE(stamps.size(), writes.size());
    const qint64 gap = stamps.constLast() - stamps.at(stamps.size() - 2);
    QVERIFY2(gap >= kLeastRunGap, qPrintable(QString::number(gap)));
}

void tst_bridge_t::readsAtStartApplyDueLock()
{
    lock_engine::lock_t engine(m_db.get());
    attachEngine(engine);
    engine.start(true);
    QList<QString> lockers = engine.getLockMapOn().keys() + engine.getLockMapOff().keys();
    m_bridge->setReadItems(lockers);
    knx_peer_t peer(m_knxd->url());
    connectBridge();

    // The wind alarm's device answers the read: the alarm is on.
    QTRY_VERIFY_WITH_TIMEOUT(heardTexts(peer).contains(QStringLiteral("1/0/1 0000")), kWait);
    peer.clear();
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0041")));
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer), QStringList({"2/0/1 0081", "2/1/1 0081"}), kWait);
    QCOMPARE(value(*m_db, QStringLiteral("wind_alarm")), QStringLiteral("1"));
}

void tst_bridge_t::knxdLostInTheMiddleOfALock()
{
    lock_engine::lock_t engine(m_db.get());
    attachEngine(engine);
    engine.start(true);
    m_bridge->setReadItems(engine.getLockMapOn().keys());
    // Fast enough that the requests need not wait for the reads' gap.
    m_bridge->sendQueue().setRate(knx::send_queue_t::kMaxRate);
    connectBridge();

    // knxd dies right after the first of the lock's two requests.
    bool killed = false;
    connect(m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
            [this, &killed](const QJsonObject &, const QString &item) {
                if (item == QLatin1String("blind_living_move") && !killed) {
                    killed = true;
                    m_knxd->kill();
                }
            });
    QVERIFY(m_bridge->execute(QStringLiteral("wind_alarm"), QStringLiteral("1")).sent);

    QTRY_VERIFY_WITH_TIMEOUT(killed, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_bridge->pending().size(), 1, kWait);
    QCOMPARE(m_bridge->pending().first().destination.toString(), QStringLiteral("2/1/1"));
    QCOMPARE(value(*m_db, QStringLiteral("blind_kitchen_move")), QStringLiteral("1"));

    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    knx_peer_t peer(m_knxd->url());
    QVERIFY(peer.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(heardTexts(peer), QStringList({"1/0/0 0000", "1/0/1 0000", "2/1/1 0081"}), kWait);
    QVERIFY(m_link->isConnected());
}

// Three requests in a row with the default rate of 20 a second, so one telegram each 50 ms: the
// first goes at once, the others wait.
void tst_bridge_t::requestsWaitTheirTurn()
{
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QSignalSpy written(m_bridge.get(), &bridge_t::requestWritten);
    const bridge_t::outcome_t first = m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("10"));
    const bridge_t::outcome_t second = m_bridge->execute(QStringLiteral("blind_living_move"), QStringLiteral("1"));
    // The dimmer's first value is already with knxd, so this one replaces nothing and gets a place
    // of its own behind the blind.
    const bridge_t::outcome_t third = m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("20"));
    QVERIFY(first.sent);
    for (const bridge_t::outcome_t &waiting : {second, third}) {
        // queued without kept means waiting for its turn on a live connection; kept is for
        // requests made while there is none.
        QVERIFY(!waiting.sent && waiting.queued && !waiting.kept);
        QCOMPARE(waiting.reason, QStringLiteral("waiting for its turn at 20 telegrams a second"));
    }
    // The store has the values at once, so the engine sees its requests' changes come back.
    QCOMPARE(value(*m_db, QStringLiteral("blind_living_move")), QStringLiteral("1"));
    QCOMPARE(value(*m_db, QStringLiteral("dimmer")), QStringLiteral("20"));
    QCOMPARE(m_bridge->unsent(), 2);

    QVERIFY(waitFor([&] { return peer.received().size() == 3; }));
    // 10 percent of 255 is 25.5, rounded up to 26 = 1a in hex; 20 percent is 51 = 33.
    QCOMPARE(heardTexts(peer), QStringList({"4/0/1 00801a", "2/0/1 0081", "4/0/1 008033"}));
    // requestWritten reports only requests that had to wait. The first was answered by sent in its
    // own outcome. The second argument is false because neither was kept for want of a connection.
    QCOMPARE(written.size(), 2);
    QCOMPARE(written.at(0), QVariantList({QStringLiteral("blind_living_move"), false}));
    QCOMPARE(written.at(1), QVariantList({QStringLiteral("dimmer"), false}));
    QCOMPARE(m_bridge->unsent(), 0);
}

// Requests for held items overtake the others that wait, while the rest keep their order.
void tst_bridge_t::heldItemsGoFirst()
{
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    // "temperature" has no "ga" and so never has a request to put first; naming such an item here
    // does no harm.
    m_bridge->setHeldItems({QStringLiteral("blind_kitchen_move"), QStringLiteral("temperature")});
    for (const char *item : {"dimmer", "heating_mode", "blind_living_move", "blind_kitchen_move"})
        m_bridge->execute(QLatin1String(item), QStringLiteral("1"));
    QVERIFY(waitFor([&] { return peer.received().size() == 4; }));
    // The dimmer was sent within its own execute(), so nothing could overtake it (1 percent is
    // 2.55, rounded to 3). The kitchen blind, asked for last, then goes ahead of the two already
    // waiting.
    QCOMPARE(heardTexts(peer), QStringList({"4/0/1 008003", "2/1/1 0081", "3/0/1 008001", "2/0/1 0081"}));
}

// A priority-200 locker's request passes the lower ones waiting; a waiting
// request that a newer value replaces gets its dropped report.
void tst_bridge_t::higherLockerFirstAndReplacedDropped()
{
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QSignalSpy dropped(m_bridge.get(), &bridge_t::requestDropped);
    QSignalSpy written(m_bridge.get(), &bridge_t::requestWritten);
    QVERIFY(m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("10")).sent);
    QVERIFY(m_bridge->execute(QStringLiteral("heating_mode"), QStringLiteral("1")).queued);
    QVERIFY(m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("20")).queued);
    QVERIFY(m_bridge->execute(QStringLiteral("blind_living_move"), QStringLiteral("1"), 200).queued);
    QVERIFY(dropped.isEmpty());
    QVERIFY(m_bridge->execute(QStringLiteral("dimmer"), QStringLiteral("10")).queued);
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first(), QVariantList({QStringLiteral("dimmer"), QStringLiteral("replaced by a newer value")}));

    QVERIFY(waitFor([&] { return peer.received().size() == 4; }));
    QCOMPARE(heardTexts(peer), QStringList({"4/0/1 00801a", "2/0/1 0081", "3/0/1 008001", "4/0/1 00801a"}));
    QCOMPARE(written.size(), 3);
    QCOMPARE(dropped.size(), 1);
}

void tst_bridge_t::fullQueueRecord()
{
    // One item more than the queue holds, without a link: every request is kept.
    QByteArray json = R"({"items": [)";
    for (int i = 1; i <= knx::send_queue_t::kCapacity + 2; ++i)
        json += QStringLiteral(R"(%1{"id": "i%2", "value": 0, "knx": {"ga": "%2", "dpt": "1.001"}})")
                    .arg(i > 1 ? QStringLiteral(",") : QString())
                    .arg(i)
                    .toUtf8();
    json += "]}";
    database::database_t db;
    QString error;
    QVERIFY2(load(db, json, error), qPrintable(error));
    bridge_t bridge(&db, nullptr, m_clock);
    QVERIFY2(bridge.load(error), qPrintable(error));
    bridge.setHeldItems({QStringLiteral("i1")});
    QSignalSpy dropped(&bridge, &bridge_t::requestDropped);
    recording_log_t log;
    for (int i = 1; i <= knx::send_queue_t::kCapacity; ++i)
        QVERIFY(bridge.execute(QStringLiteral("i%1").arg(i), QStringLiteral("1")).kept);
    QVERIFY(log.messages(2).isEmpty());

    const QString first =
        QStringLiteral("[KNX bridge] Send queue full (10000 telegrams): the oldest, for item \"i2\" to 0/0/2, dropped");
    QVERIFY(bridge.execute(QStringLiteral("i10001"), QStringLiteral("1")).kept);
    QCOMPARE(log.messages(2), QStringList{first});
    const qint64 firstAt = m_clock.now();
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first(), QVariantList({QStringLiteral("i2"), QStringLiteral("the send queue was full")}));
    QCOMPARE(bridge.unsent(), knx::send_queue_t::kCapacity);
    // The held item's request stays, and the next drop within the second is only counted.
    QVERIFY(bridge.execute(QStringLiteral("i10002"), QStringLiteral("1")).kept);
    QCOMPARE(dropped.last().first().toString(), QStringLiteral("i3"));
    QCOMPARE(bridge.pending().constFirst().destination.raw(), quint16(1));
    QCOMPARE(log.messages(2), QStringList{first});
    // The count comes when the window of the first record ends, kFloodWindow ms after it.
    m_clock.advance(bridge_t::kFloodWindow - 1);
    QCOMPARE(log.messages(2).size(), 1);
    m_clock.advance(1);
    QCOMPARE(m_clock.now(), firstAt + bridge_t::kFloodWindow);
    QCOMPARE(log.messages(2).size(), 2);
    QCOMPARE(log.messages(2).last(),
             QStringLiteral("[KNX bridge] 1 more like this within a second, not logged: Send queue full (10000 "
                            "telegrams): the oldest, for item \"i2\" to 0/0/2, dropped"));
}

void tst_bridge_t::floodRecordsLimited_data()
{
    // setFloodWindow(), 0 to leave it at kFloodWindow.
    QTest::addColumn<int>("window");
    QTest::newRow("a second") << 0;
    QTest::newRow("a window of 30 ms, for tests") << 30;
}

void tst_bridge_t::floodRecordsLimited()
{
    QFETCH(int, window);

    useInstallation(kInstallation, m_clock);
    if (window > 0)
        m_bridge->setFloodWindow(window);
    else
        window = bridge_t::kFloodWindow;
    QCOMPARE(m_bridge->floodWindow(), window);
    recording_log_t log;
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    // Wrong lengths for the dimmer's status address and the temperature.
    for (int i = 0; i < 30; ++i)
        QVERIFY(peer.send(0x2002, QByteArray::fromHex("00800102")));
    for (int i = 0; i < 10; ++i)
        QVERIFY(peer.send(0x3001, QByteArray::fromHex("008001")));
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0081")));
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    const QString dimmer = QStringLiteral("Telegram to 4/0/2 for item \"dimmer\" (DPT 5.001) ignored: payload 01 02 "
                                          "does not fit datapoint type 5.001, which needs 1 byte(s)");
    const QString temperature = QStringLiteral("Telegram to 6/0/1 for item \"temperature\" (DPT 9.001) ignored: "
                                               "payload 01 does not fit datapoint type 9.001, which needs 2 byte(s)");
    const QString prefix = QStringLiteral("[KNX bridge] ");
    QCOMPARE(log.messages(2), QStringList({prefix + dimmer, prefix + temperature}));

    // All came at one reading of the clock: both windows end a window later, in the order they began.
    advance(window - 1);
    QCOMPARE(log.messages(2).size(), 2);
    advance(1);
    QCOMPARE(log.messages(2).mid(2),
             QStringList({prefix + QStringLiteral("29 more like this within a second, not logged: ") + dimmer,
                          prefix + QStringLiteral("9 more like this within a second, not logged: ") + temperature}));
    // Once the second is over the next one is logged again, and alone it needs no count; the good
    // telegram after it shows it was handled.
    QVERIFY(peer.send(0x2002, QByteArray::fromHex("00800102")));
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0080")));
    QVERIFY(waitFor([&] { return applied.size() == 2; }, kWait));
    QCOMPARE(log.messages(2).size(), 5);
    QCOMPARE(log.messages(2).last(), prefix + dimmer);
    advance(window * 2);
    QCOMPARE(log.messages(2).size(), 5);
}

void tst_bridge_t::confirmsWhatTheBusTold_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("confirmed");
    // The wait after the last read when an item does not answer (0: none, all answered); -1 in the set
    // wait's place leaves it at kAnswerWait.
    QTest::addColumn<int>("answerWait");
    QTest::addColumn<int>("waits");

    const int none = -1;
    QTest::newRow("both answer their file values: at once")
        << QStringList{"1/0/1 0040", "1/0/0 0040"} << QStringList{"wind_alarm", "storm_warning"} << none << 0;
    QTest::newRow("a write tells as much as an answer")
        << QStringList{"1/0/0 0080", "1/0/1 0040"} << QStringList{"storm_warning", "wind_alarm"} << none << 0;
    QTest::newRow("an answer that changes the value is the engine's")
        << QStringList{"1/0/1 0041", "1/0/0 0040"} << QStringList{"storm_warning"} << none << 0;
    QTest::newRow("confirmed, then changed before the end: left out")
        << QStringList{"1/0/1 0040", "1/0/1 0081", "1/0/0 0040"} << QStringList{"storm_warning"} << none << 0;
    QTest::newRow("one silent: the other after the wait")
        << QStringList{"1/0/0 0040"} << QStringList{"storm_warning"} << none << bridge_t::kAnswerWait;
    QTest::newRow("none answers") << QStringList() << QStringList() << none << bridge_t::kAnswerWait;
    QTest::newRow("one silent, a shorter wait set")
        << QStringList{"1/0/1 0040"} << QStringList{"wind_alarm"} << 150 << 150;
}

void tst_bridge_t::confirmsWhatTheBusTold()
{
    QFETCH(QStringList, answers);
    QFETCH(QStringList, confirmed);
    QFETCH(int, answerWait);
    QFETCH(int, waits);

    useInstallation(kInstallation, m_clock);
    if (answerWait >= 0)
        m_bridge->setAnswerWait(answerWait);
    m_bridge->setReadItems({"wind_alarm", "storm_warning"});
    QSignalSpy spy(m_bridge.get(), &bridge_t::confirmed);
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QVERIFY(drainQueue());
    QVERIFY(waitFor([&] { return peer.received().size() == 2; }, kWait));
    // The clock stands where the last read went out.
    const qint64 lastRead = m_clock.now();
    for (const QString &answer : std::as_const(answers)) {
        group_address_t address;
        QString error;
        QVERIFY(group_address_t::parse(answer.section(QLatin1Char(' '), 0, 0), address, error));
        QVERIFY(peer.send(address.raw(), QByteArray::fromHex(answer.section(QLatin1Char(' '), 1).toLatin1())));
    }
    QVERIFY(waitFor([&] { return applied.size() == answers.size(); }, kWait));
    if (waits > 0) {
        QVERIFY(spy.isEmpty());
        advance(waits - 1);
        QVERIFY(spy.isEmpty());
        advance(1);
    }
    QCOMPARE(spy.size(), 1);
    QCOMPARE(m_clock.now(), lastRead + waits);
    QCOMPARE(spy.first().first().toStringList(), confirmed);
    advance(bridge_t::kAnswerWait * 2);
    QCOMPARE(spy.size(), 1);
}

void tst_bridge_t::rereadsUntilAnswered_data()
{
    // Seconds for setRereadInterval(), or -1; milliseconds for setRereadIntervalMilliseconds(), or -1.
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<int>("interval");

    QTest::newRow("every kRereadInterval seconds unless set") << -1 << -1 << bridge_t::kRereadInterval * 1000;
    QTest::newRow("every second") << 1 << -1 << 1000;
    QTest::newRow("every 250 ms") << -1 << 250 << 250;
}

void tst_bridge_t::rereadsUntilAnswered()
{
    QFETCH(int, seconds);
    QFETCH(int, milliseconds);
    QFETCH(int, interval);

    useInstallation(kInstallation, m_clock);
    m_bridge->setReadItems({"wind_alarm", "storm_warning"});
    if (seconds >= 0)
        m_bridge->setRereadInterval(seconds);
    if (milliseconds >= 0)
        m_bridge->setRereadIntervalMilliseconds(milliseconds);
    QCOMPARE(m_bridge->rereadIntervalMilliseconds(), interval);
    QSignalSpy confirmed(m_bridge.get(), &bridge_t::confirmed);
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QVERIFY(drainQueue());
    QVERIFY(waitFor([&] { return peer.received().size() == 2; }, kWait));
    const qint64 settledAt = m_clock.now() + bridge_t::kAnswerWait;
    QVERIFY(peer.send(0x0800, QByteArray::fromHex("0040")));
    QVERIFY(waitFor([&] { return applied.size() == 1; }, kWait));
    // The start-up waits for the wind alarm, then reads it again every interval from the end of the wait.
    advance(bridge_t::kAnswerWait);
    QCOMPARE(confirmed.size(), 1);
    QCOMPARE(confirmed.first().first().toStringList(), QStringList{"storm_warning"});
    for (qsizetype reread = 1; reread <= 3; ++reread) {
        advance(settledAt + reread * interval - 1 - m_clock.now());
        // A read handed to knxd a millisecond early would be on its way by now.
        QVERIFY(!waitFor([&] { return peer.received().size() > 1 + reread; }, 50));
        advance(1);
        QVERIFY(waitFor([&] { return peer.received().size() == 2 + reread; }, kWait));
    }
    QCOMPARE(heardTexts(peer), QStringList({"1/0/1 0000", "1/0/0 0000", "1/0/1 0000", "1/0/1 0000", "1/0/1 0000"}));

    // A later answer is confirmed on its own, and the reads stop.
    QVERIFY(peer.send(0x0801, QByteArray::fromHex("0040")));
    QVERIFY(waitFor([&] { return confirmed.size() == 2; }, kWait));
    QCOMPARE(confirmed.last().first().toStringList(), QStringList{"wind_alarm"});
    advance(interval * 3);
    QVERIFY(!waitFor([&] { return peer.received().size() > 5; }, 50));
    QCOMPARE(m_bridge->sendQueue().size(), 0);
}

void tst_bridge_t::slotDropsKeptSentAnew()
{
    lock_engine::lock_t engine(m_db.get());
    attachEngine(engine);
    engine.start(true);
    QSignalSpy dropped(m_bridge.get(), &bridge_t::requestDropped);
    QSignalSpy written(m_bridge.get(), &bridge_t::requestWritten);
    connect(m_bridge.get(), &bridge_t::confirmed, this,
            [this] { m_bridge->releaseKept({QStringLiteral("blind_living_move")}); });
    // Before the first connection: the wind alarm's lock is kept.
    QVERIFY(m_bridge->execute(QStringLiteral("wind_alarm"), QStringLiteral("1")).kept);
    QVERIFY(waitFor([&] { return m_bridge->unsent() == 3; }));

    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QVERIFY(waitFor([&] { return peer.received().size() == 2; }));
    QCOMPARE(heardTexts(peer), QStringList({"1/0/1 0081", "2/1/1 0081"}));
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first(),
             QVariantList({QStringLiteral("blind_living_move"), QStringLiteral("sent anew after the reads")}));
    QCOMPARE(written.size(), 2);
    QCOMPARE(written.at(0), QVariantList({QStringLiteral("wind_alarm"), true}));
}

namespace {

// An item only this host drives, answering reads; one that does not; a value in two bytes.
const char kAnswering[] = R"({"items": [
    {"id": "away", "value": 1, "knx": {"ga": "7/0/1", "status": ["7/0/4"], "dpt": "1.001", "read": true}},
    {"id": "light", "value": 1, "knx": {"ga": "7/0/2", "dpt": "1.001"}},
    {"id": "setpoint", "value": 21.5, "knx": {"ga": "7/0/3", "dpt": "9.001", "read": true}}
]})";

} // namespace

// The raw addresses are 7/0/1 to 7/0/4, main group 7 being 7 * 2048 = 0x3800. 7/0/4 is the status
// address of "away", on which the bridge does not answer although it does on the "ga".
void tst_bridge_t::answersReads_data()
{
    QTest::addColumn<quint16>("address");
    QTest::addColumn<QStringList>("answer");

    QTest::newRow("an item with read: its value") << quint16(0x3801) << QStringList{"7/0/1 0041"};
    // 21.5 goes out as 0c33, the same two bytes that appliesTelegrams_data() takes in.
    QTest::newRow("a value in data bytes") << quint16(0x3803) << QStringList{"7/0/3 00400c33"};
    QTest::newRow("an item without read: nothing") << quint16(0x3802) << QStringList();
    QTest::newRow("the status address of an item with read: nothing") << quint16(0x3804) << QStringList();
}

// Checks both sides of "read": such an item is answered for when others ask, and is left out of
// the bridge's own reads at the start.
void tst_bridge_t::answersReads()
{
    QFETCH(quint16, address);
    QFETCH(QStringList, answer);

    useInstallation(kAnswering);
    // The items that answer are not read themselves.
    m_bridge->setReadItems({"away", "light", "setpoint"});
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QVERIFY(waitFor([&] { return !peer.received().isEmpty(); }));
    QCOMPARE(heardTexts(peer), QStringList{"7/0/2 0000"});
    peer.clear();

    QVERIFY(peer.send(address, QByteArray::fromHex("0000")));
    // A write heard after it shows the read was handled.
    QVERIFY(peer.send(0x3802, QByteArray::fromHex("0080")));
    // The light's value changes only when the write behind the read has been handled, so an answer
    // to the read must already be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(value(*m_db, QStringLiteral("light")), QStringLiteral("0"), kWait);
    // That nothing is sent can only be shown by waiting a little; 200 ms are enough as the read is
    // known to be handled.
    if (!answer.isEmpty())
        QVERIFY(waitFor([&] { return !peer.received().isEmpty(); }));
    else
        QVERIFY(!waitFor([&] { return !peer.received().isEmpty(); }, 200));
    QCOMPARE(heardTexts(peer), answer);
}

void tst_bridge_t::listenOnlyPutsNothingOnTheBus()
{
    useInstallation(kAnswering);
    m_bridge->setListenOnly(true);
    m_bridge->setReadItems({"light"});
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    // No read at the start, no answer to a read, no write: only what the peer sends is on the bus.
    const bridge_t::outcome_t outcome = m_bridge->execute(QStringLiteral("light"), QStringLiteral("0"));
    QVERIFY(outcome.shadow && outcome.mapped && !outcome.sent && !outcome.queued);
    QCOMPARE(outcome.ga, QStringLiteral("7/0/2"));
    QCOMPARE(value(*m_db, QStringLiteral("light")), QStringLiteral("0"));
    QVERIFY(peer.send(0x3801, QByteArray::fromHex("0000")));
    QVERIFY(peer.send(0x3802, QByteArray::fromHex("0081")));
    QTRY_COMPARE_WITH_TIMEOUT(value(*m_db, QStringLiteral("light")), QStringLiteral("1"), kWait);
    QVERIFY(!waitFor([&] { return !peer.received().isEmpty(); }, 200));
    QCOMPARE(m_bridge->unsent(), 0);
}

void tst_bridge_t::declaresWhyItSetsAValue()
{
    useInstallation(kAnswering);
    m_bridge->setReadItems({"light"});
    QStringList causes;
    connect(
        m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem, this,
        [&causes](const QJsonObject &packet, const QString &id) {
            const database::change_cause_t *cause = database::change_cause_t::current();
            causes.append(id + QLatin1Char('=') + packet.value(QLatin1String("value")).toString() + QLatin1Char(' ')
                          + (cause ? database::change_cause_t::kindName(cause->kind) + QLatin1Char(' ') + cause->source
                                   : QStringLiteral("none")));
        },
        Qt::DirectConnection);
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QVERIFY(waitFor([&] { return !peer.received().isEmpty(); }));
    // The peer answers the read, then writes, then responds unasked; its address is the source of each.
    QVERIFY(peer.send(0x3802, QByteArray::fromHex("0040")));
    QVERIFY(peer.send(0x3802, QByteArray::fromHex("0081")));
    QVERIFY(peer.send(0x3802, QByteArray::fromHex("0040")));
    QTRY_COMPARE_WITH_TIMEOUT(causes.size(), 3, kWait);
    static const QRegularExpression individual(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+$"));
    const QString source = causes.constFirst().section(QLatin1Char(' '), 2);
    QVERIFY2(individual.match(source).hasMatch(), qPrintable(causes.join(QLatin1String(", "))));
    QCOMPARE(
        causes,
        (QStringList{QStringLiteral("light=0 read-answer ") + source, QStringLiteral("light=1 bus-write ") + source,
                     QStringLiteral("light=0 bus-response ") + source}));
}

namespace {

// A wind sensor that must be heard every second, or the wind alarm is on.
const char kWatched[] = R"({"items": [
    {"id": "wind", "value": 0, "knx": {"status": ["8/0/1"], "dpt": "1.005", "watchdog": 1, "failsafe": true}},
    {"id": "blind", "value": 0, "knx": {"ga": "8/1/1", "dpt": "1.008"}}
]})";

} // namespace

void tst_bridge_t::watchdogRunsOut_data()
{
    // setWatchdogSecond(), 0 to leave it.
    QTest::addColumn<int>("second");

    QTest::newRow("a second of 1000 ms") << 0;
    QTest::newRow("a second of 40 ms, for tests") << 40;
}

void tst_bridge_t::watchdogRunsOut()
{
    QFETCH(int, second);

    useInstallation(kWatched, m_clock);
    if (second > 0)
        m_bridge->setWatchdogSecond(second);
    const int length = second > 0 ? second : 1000;
    QCOMPARE(m_bridge->watchdogSecond(), length);
    recording_log_t log;
    knx_peer_t peer(m_knxd->url());
    QSignalSpy failsafe(m_bridge.get(), &bridge_t::failsafeChanged);
    QSignalSpy written(&m_bridge->sendQueue(), &knx::send_queue_t::written);
    connectBridge();
    QSignalSpy changed(m_db->getRealtime(), &database::realtime::realtime_t::onRealtimeChangeItem);
    // One second from the connection.
    advance(length - 1);
    QVERIFY(log.messages(2).isEmpty());
    advance(1);
    QCOMPARE(
        log.messages(2),
        QStringList{QStringLiteral(
            R"([KNX bridge] Watchdog of item "wind" ran out: no telegram for 1.0 s; set to its fail-safe value "1")")});
    QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("1"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(failsafe.size(), 1);
    QCOMPARE(failsafe.first(), QVariantList({QStringLiteral("wind"), true}));
    // No telegram: it stays in the fail-safe state, and nothing went on the bus.
    advance(length * 5);
    QCOMPARE(log.messages(2).size(), 1);
    QCOMPARE(failsafe.size(), 1);
    QCOMPARE(m_bridge->sendQueue().size(), 0);
    QVERIFY(written.isEmpty());
    QVERIFY(peer.received().isEmpty());

    // A telegram ends it, and the watchdog runs again from that telegram.
    QVERIFY(peer.send(0x4001, QByteArray::fromHex("0080")));
    QTRY_COMPARE_WITH_TIMEOUT(value(*m_db, QStringLiteral("wind")), QStringLiteral("0"), kWait);
    QCOMPARE(failsafe.size(), 2);
    QCOMPARE(failsafe.last(), QVariantList({QStringLiteral("wind"), false}));
    advance(length - 1);
    QCOMPARE(log.messages(2).size(), 1);
    advance(1);
    QCOMPARE(log.messages(2).size(), 2);
    QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("1"));
}

// All three telegrams reach the same address; what counts is whether they carry a value. A read
// only asks for one, so it tells nothing about the sensor.
void tst_bridge_t::watchdogKeptAliveByValues_data()
{
    QTest::addColumn<QByteArray>("apdu");
    QTest::addColumn<bool>("runsOut");

    QTest::newRow("writes keep it alive") << QByteArray::fromHex("0080") << false;
    QTest::newRow("answers keep it alive") << QByteArray::fromHex("0040") << false;
    QTest::newRow("reads do not") << QByteArray::fromHex("0000") << true;
}

void tst_bridge_t::watchdogKeptAliveByValues()
{
    QFETCH(QByteArray, apdu);
    QFETCH(bool, runsOut);

    useInstallation(kWatched, m_clock);
    recording_log_t log;
    knx_peer_t peer(m_knxd->url());
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    connectBridge();
    const qint64 connectedAt = m_clock.now();
    // A telegram every 900 ms, each followed by a write to the blind, which shows it was handled.
    qint64 lastHeard = connectedAt;
    for (int beat = 1; beat <= (runsOut ? 1 : 3); ++beat) {
        advance(900);
        QVERIFY(log.messages(2).isEmpty());
        QVERIFY(peer.send(0x4001, apdu));
        QVERIFY(peer.send(0x4101, QByteArray::fromHex("0080")));
        QVERIFY(waitFor([&] { return applied.size() == beat * (runsOut ? 1 : 2); }, kWait));
        lastHeard = m_clock.now();
    }
    if (runsOut) {
        // Reads leave it alone: it runs out one second after the connection.
        advance(connectedAt + 999 - m_clock.now());
        QVERIFY(log.messages(2).isEmpty());
        advance(1);
        QCOMPARE(log.messages(2).size(), 1);
    } else {
        QVERIFY(log.messages(2).isEmpty());
        QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("0"));
        // One second after the last telegram.
        advance(lastHeard + 999 - m_clock.now());
        QVERIFY(log.messages(2).isEmpty());
        advance(1);
        QCOMPARE(log.messages(2).size(), 1);
    }
    QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("1"));
}

void tst_bridge_t::watchdogCountsSilenceAcrossReconnects_data()
{
    // From the connection on, ms the link stays up, then down, then up, ...; it is up after the last.
    QTest::addColumn<QList<qint64>>("phases");
    // When a telegram from the sensor comes (in an up phase), -1 for none.
    QTest::addColumn<qint64>("heardAt");
    QTest::addColumn<qint64>("firesAt");
    QTest::addColumn<QString>("silence");

    QTest::newRow("link drops every half period")
        << QList<qint64>{300, 100, 400, 100} << qint64(-1) << qint64(1000) << "1.0";
    QTest::newRow("period over while down: at the reconnect")
        << QList<qint64>{500, 1000} << qint64(-1) << qint64(1500) << "1.5";
    QTest::newRow("a period from the last telegram") << QList<qint64>{500, 400} << qint64(300) << qint64(1300) << "1.0";
    QTest::newRow("long outage") << QList<qint64>{200, 5000} << qint64(-1) << qint64(5200) << "5.2";
}

void tst_bridge_t::watchdogCountsSilenceAcrossReconnects()
{
    QFETCH(QList<qint64>, phases);
    QFETCH(qint64, heardAt);
    QFETCH(qint64, firesAt);
    QFETCH(QString, silence);

    useInstallation(kWatched, m_clock);
    recording_log_t log;
    auto peer = std::make_unique<knx_peer_t>(m_knxd->url());
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    connectBridge();
    const qint64 connectedAt = m_clock.now();
    const auto records = [&log] { return log.messages(2).filter(QStringLiteral("Watchdog")).size(); };
    // Moves the clock to at ms after the connection, checking that the watchdog ran out at firesAt and not before.
    const auto moveTo = [&](qint64 at) {
        while (m_clock.now() - connectedAt < at) {
            const qint64 now = m_clock.now() - connectedAt;
            const qint64 step = now < firesAt - 1 ? qMin(at, firesAt - 1) - now : at - now;
            advance(step);
            QCOMPARE(records(), m_clock.now() - connectedAt >= firesAt && m_link->isConnected() ? 1 : 0);
        }
    };
    qint64 at = 0;
    bool up = true;
    for (const qint64 phase : std::as_const(phases)) {
        if (up && heardAt >= at && heardAt < at + phase) {
            moveTo(heardAt);
            QVERIFY(peer->send(0x4001, QByteArray::fromHex("0080")));
            QVERIFY(waitFor([&] { return applied.size() == 1; }, kWait));
        }
        moveTo(at + phase);
        if (QTest::currentTestFailed())
            return;
        at += phase;
        connected.clear();
        if (up) {
            peer.reset();
            m_knxd->kill();
        } else {
            QString error;
            QVERIFY2(m_knxd->start(error), qPrintable(error));
        }
        QVERIFY(connected.wait(kWait));
        up = !up;
        QCOMPARE(m_link->isConnected(), up);
        // Nothing runs out while the link is down.
        QCOMPARE(records(), !up || at < firesAt ? 0 : 1);
    }
    QVERIFY(up);
    moveTo(firesAt);
    QCOMPARE(log.messages(2).filter(QStringLiteral("Watchdog")),
             QStringList{QStringLiteral(R"([KNX bridge] Watchdog of item "wind" ran out: no telegram for %1 s; )"
                                        R"(set to its fail-safe value "1")")
                             .arg(silence)});
    QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("1"));
}

void tst_bridge_t::watchdogWaitsForTheStartUp_data()
{
    // ms after the reconnect at which the sensor answers the read; -1: it does not.
    QTest::addColumn<qint64>("answerAt");
    // ms after the reconnect at which the watchdog runs out.
    QTest::addColumn<qint64>("firesAt");

    QTest::newRow("no answer: at once when the wait is over") << qint64(-1) << qint64(300);
    QTest::newRow("an answer in the start-up: a period from it") << qint64(100) << qint64(1100);
}

// The sensor is read at each connection; the start-up waits 300 ms for its answer.
void tst_bridge_t::watchdogWaitsForTheStartUp()
{
    QFETCH(qint64, answerAt);
    QFETCH(qint64, firesAt);

    useInstallation(kWatched, m_clock);
    m_bridge->setReadItems({"wind"});
    m_bridge->setAnswerWait(300);
    recording_log_t log;
    const auto records = [&log] { return log.messages(2).filter(QStringLiteral("Watchdog")).size(); };
    QSignalSpy connected(m_link.get(), &link_t::connectedChanged);
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    connectBridge();
    QVERIFY(drainQueue());
    advance(500);
    QCOMPARE(records(), 0);
    connected.clear();
    m_knxd->kill();
    QVERIFY(connected.wait(kWait));
    // A second and a half without the sensor, but the start-up has not settled yet.
    advance(1000);
    QString error;
    QVERIFY2(m_knxd->start(error), qPrintable(error));
    QVERIFY(connected.wait(kWait));
    QVERIFY(m_link->isConnected());
    QVERIFY(drainQueue());
    const qint64 reconnectedAt = m_clock.now();
    QCOMPARE(records(), 0);
    if (answerAt >= 0) {
        knx_peer_t peer(m_knxd->url());
        advance(answerAt);
        QVERIFY(peer.send(0x4001, QByteArray::fromHex("0040")));
        QVERIFY(waitFor([&] { return applied.size() == 1; }, kWait));
    }
    advance(reconnectedAt + firesAt - 1 - m_clock.now());
    QCOMPARE(records(), 0);
    advance(1);
    QCOMPARE(records(), 1);
    QCOMPARE(value(*m_db, QStringLiteral("wind")), QStringLiteral("1"));
}

namespace {

// A locker sent as a forced operation (DPT 2.001), its lock on a blind.
const char kForced[] = R"({"items": [
    {"id": "forced", "value": 0, "knx": {"ga": "9/0/1", "dpt": "2.001"}},
    {"id": "blind", "value": 0, "knx": {"ga": "9/1/1", "dpt": "1.008"}}
  ],
  "elements": [
    {"id": "e", "flags": 192, "function_map": {"lock_ui": "forced", "move": "blind"}, "lock_ui_map": {"move": 1}}
  ]})";

} // namespace

// The type has two bits, the upper one for forcing and the lower one for the value. For a locker
// only the forcing decides: 0083 and 0082 both force and give "1", 0081 and 0080 do not and give
// "0", whatever the lower bit says.
void tst_bridge_t::forcedOperationAsLocker_data()
{
    QTest::addColumn<QByteArray>("apdu");
    QTest::addColumn<QString>("stored");

    QTest::newRow("forced on: the on side") << QByteArray::fromHex("0083") << "1";
    QTest::newRow("forced off: the on side too") << QByteArray::fromHex("0082") << "1";
    QTest::newRow("no forcing, value 1: off") << QByteArray::fromHex("0081") << "0";
    QTest::newRow("no forcing, value 0: off") << QByteArray::fromHex("0080") << "0";
}

void tst_bridge_t::forcedOperationAsLocker()
{
    QFETCH(QByteArray, apdu);
    QFETCH(QString, stored);

    useInstallation(kForced);
    // Tells the bridge that this item is a locker, which is the case the rows describe.
    m_bridge->setLockers({"forced"});
    // A value that no telegram can give, so that a stored "0" must come from the telegram and not
    // from the installation.
    m_db->getRealtime()->setValue(QStringLiteral("forced"), QStringLiteral("x"));
    knx_peer_t peer(m_knxd->url());
    connectBridge();
    QSignalSpy applied(m_bridge.get(), &bridge_t::applied);
    // 0x4801 is 9/0/1.
    QVERIFY(peer.send(0x4801, apdu));
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    QCOMPARE(value(*m_db, QStringLiteral("forced")), stored);
}

// Gives the tests a QCoreApplication, whose event loop the socket notifiers, processes and timers
// need, without asking for a display.
QTEST_GUILESS_MAIN(tst_bridge_t)
#include "tst_bridge_t.moc"
