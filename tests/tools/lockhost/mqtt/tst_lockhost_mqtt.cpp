#include "child_process.h"
#include "event_wait.h"
#include "knxd_instance.h"
#include "lockhost_process.h"
#include "lockhost_run.h"
#include "mosquitto_instance.h"

#include <group_address_t.h>

#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {

constexpr int kWait = 10000;
// One second of lockhost's broker link and bus timers, in ms: its retries come some 50 ms apart.
const char kTimeScale[] = "LOCKHOST_TEST_TIME_SCALE_MS";
constexpr int kSecond = 50;
// The retained states of mqtt_locks.json: eight items, two of them lockers.
constexpr qsizetype kStates = 10;
// 1/0/1, where building A's wind sensor writes.
constexpr quint16 kWindAlarmAddress = 0x0801;

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

QJsonObject json(const QByteArray &payload) { return QJsonDocument::fromJson(payload).object(); }

// The request lines of lockhost's JSON output.
int requestCount(const QList<QByteArray> &lines)
{
    int count = 0;
    for (const QByteArray &line : lines)
        count += json(line).contains(QLatin1String("locker")) ? 1 : 0;
    return count;
}

// What a knxd peer heard on the blinds' addresses (2/0/x), as "ga apdu".
QStringList blindTelegrams(const knx_peer_t &peer)
{
    QStringList texts;
    for (const knx_peer_t::heard &h : peer.received()) {
        const QString ga = knx::group_address_t(h.destination).toString();
        if (ga.startsWith(QLatin1String("2/0/")))
            texts.append(ga + QLatin1Char(' ') + QString::fromLatin1(h.apdu.toHex()));
    }
    return texts;
}

const QStringList kBlindsUp{QStringLiteral("2/0/1 0081"), QStringLiteral("2/0/2 0081"), QStringLiteral("2/0/3 0081"),
                            QStringLiteral("2/0/4 0081")};

// Runs a program to its end; its exit code, or -1.
int runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    test::dieWithParent(tool);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(20000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

class tst_lockhost_mqtt : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void statesAndCleanStop();
    void lastWill();
    void set_data();
    void set();
    void refused_data();
    void refused();
    void retainedSetsNeverAct();
    void connectedOncePerChange();
    void setRate();
    void brokerKilledMidLock();
    void startRefused_data();
    void startRefused();
    void passwordInTheClear();
    void credentials_data();
    void credentials();
    void tls_data();
    void tls();
    void discovery();
    void twoBuildings();
    void restartDuringAlarmKeepsTheBlinds();
    void remoteInputFailsSafe_data();
    void remoteInputFailsSafe();

private:
    QStringList run(const QStringList &extra = {}) const;
    std::unique_ptr<lockhost_process_t> building(const char *installation, const char *prefix,
                                                 const knxd_instance_t &knxd) const;
    bool startLockhost(const QStringList &arguments);
    bool makeCertificates();

    // The CAs and the broker's certificate of the TLS rows, made once: only their keys' generation takes time.
    QTemporaryDir m_certificates;
    bool m_certificatesMade = false;

    std::unique_ptr<mosquitto_instance_t> m_broker;
    std::unique_ptr<lockhost_process_t> m_lockhost;
};

void tst_lockhost_mqtt::initTestCase() { qputenv(kTimeScale, QByteArray::number(kSecond)); }

void tst_lockhost_mqtt::init()
{
    m_broker = std::make_unique<mosquitto_instance_t>();
    QString error;
    QVERIFY2(m_broker->start(error), qPrintable(error));
}

void tst_lockhost_mqtt::cleanup()
{
    m_lockhost.reset();
    m_broker.reset();
}

QStringList tst_lockhost_mqtt::run(const QStringList &extra) const
{
    return QStringList{QStringLiteral("--installation"),
                       fixture("mqtt_locks.json"),
                       QStringLiteral("--json"),
                       QStringLiteral("--mqtt"),
                       m_broker->url(),
                       QStringLiteral("--mqtt-prefix"),
                       QStringLiteral("p")}
    + extra;
}

// A building's lockhost on its own knxd, its topics under prefix.
std::unique_ptr<lockhost_process_t> tst_lockhost_mqtt::building(const char *installation, const char *prefix,
                                                                const knxd_instance_t &knxd) const
{
    auto process = std::make_unique<lockhost_process_t>();
    process->start({QStringLiteral("--installation"), fixture(installation), QStringLiteral("--json"),
                    QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read"), QStringLiteral("--mqtt"),
                    m_broker->url(), QStringLiteral("--mqtt-prefix"), QLatin1String(prefix)});
    return process;
}

bool tst_lockhost_mqtt::startLockhost(const QStringList &arguments)
{
    m_lockhost = std::make_unique<lockhost_process_t>();
    m_lockhost->start(arguments);
    return waitFor([this] { return !m_lockhost->errLines("[MQTT link] Connected to").isEmpty(); });
}

void tst_lockhost_mqtt::statesAndCleanStop()
{
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/#"));
    QVERIFY2(startLockhost(run()), m_lockhost->err().constData());
    // A run whose timers are shortened says so.
    QVERIFY(m_lockhost
                ->errLines(QByteArray("WARNING [lockhost] ") + kTimeScale + '=' + QByteArray::number(kSecond)
                           + ": a second of the broker link's timers lasts " + QByteArray::number(kSecond)
                           + " ms (for tests)")
                .size()
            == 1);
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "2"; }));
    QVERIFY(waitFor([&] { return !listener.last("p/status/item/hall%2Flight%2B1").isEmpty(); }));

    // Each value has the JSON type of its item's DPT, an item without one a string.
    const QJsonObject temperature = json(listener.last("p/status/item/temperature"));
    QCOMPARE(temperature.value(QLatin1String("val")).toDouble(), 21.5);
    QVERIFY(temperature.value(QLatin1String("ts")).toDouble() > 1.7e12);
    QCOMPARE(temperature.value(QLatin1String("lc")), temperature.value(QLatin1String("ts")));
    QCOMPARE(json(listener.last("p/status/item/hall%2Flight%2B1")).value(QLatin1String("val")).toString(),
             QStringLiteral("off"));
    QCOMPARE(json(listener.last("p/status/locker/wind_alarm")),
             json(R"({"val":false,"active":false,"priority":100,"stale":false})"));
    QCOMPARE(json(listener.last("p/status/item/blind_1")).value(QLatin1String("held")).toObject(),
             json(R"({"by":[],"effective":null,"overridden":false})"));

    m_lockhost->write("set wind_alarm 1\n");
    QVERIFY(waitFor(
        [&] { return json(listener.last("p/status/locker/wind_alarm")).value(QLatin1String("active")) == true; }));
    QVERIFY(waitFor([&] {
        return json(listener.last("p/status/item/blind_1")).value(QLatin1String("held")).toObject()
            == json(R"({"by":["wind_alarm"],"effective":"wind_alarm","overridden":false})");
    }));
    for (const mqtt_listener_t::message_t &message : listener.messages())
        QVERIFY2(message.topic == "p/connected" || message.topic.startsWith("p/status/"), message.topic.constData());

    // The clean stop ends within kWait, twenty times what it may take (the broker's acknowledgement, at most
    // 500 ms), and its "0" is the last message.
    m_lockhost->signal(SIGTERM);
    QVERIFY(m_lockhost->waitForEnd() >= 0);
    QCOMPARE(m_lockhost->exitCode(), 0);
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "0"; }));
    QCOMPARE(listener.messages().constLast().topic, QByteArray("p/connected"));

    // Retained: a later reader sees the stop and the last states.
    mqtt_listener_t later(m_broker->port(), QStringLiteral("p/#"));
    QVERIFY(
        waitFor([&] { return later.last("p/connected") == "0" && !later.last("p/status/item/blind_4").isEmpty(); }));
    QVERIFY(later.messages().constFirst().retained);
}

void tst_lockhost_mqtt::lastWill()
{
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/connected"));
    QVERIFY2(startLockhost(run()), m_lockhost->err().constData());
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "2"; }));
    m_lockhost->signal(SIGKILL);
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "0"; }));
}

void tst_lockhost_mqtt::set_data()
{
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("requests");

    QTest::newRow("a marked locker runs its lock") << QByteArray("p/set/item/wind_alarm") << QByteArray("1")
                                                   << QByteArray("p/status/item/wind_alarm") << QJsonValue(true) << 4;
    QTest::newRow("an object's val") << QByteArray("p/set/item/wind_alarm") << QByteArray(R"({"val": true})")
                                     << QByteArray("p/status/item/wind_alarm") << QJsonValue(true) << 4;
    QTest::newRow("a number of a DPT 9 item") << QByteArray("p/set/item/temperature") << QByteArray("22.24")
                                              << QByteArray("p/status/item/temperature") << QJsonValue(22.24) << 0;
    // 22.25 has no 16-bit float of its own: the next one, as a telegram of 22.25 would give.
    QTest::newRow("a DPT 9 number stored as the bus gives it back")
        << QByteArray("p/set/item/temperature") << QByteArray("22.25") << QByteArray("p/status/item/temperature")
        << QJsonValue(22.26) << 0;
    QTest::newRow("a text to an escaped id")
        << QByteArray("p/set/item/hall%2Flight%2B1") << QByteArray(R"("on")")
        << QByteArray("p/status/item/hall%2Flight%2B1") << QJsonValue(QStringLiteral("on")) << 0;
}

void tst_lockhost_mqtt::set()
{
    QFETCH(QByteArray, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, status);
    QFETCH(QJsonValue, value);
    QFETCH(int, requests);

    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/status/#"));
    QVERIFY2(startLockhost(run()), m_lockhost->err().constData());
    QVERIFY(waitFor([&] { return !listener.last(status).isEmpty(); }));
    QCOMPARE(mqttPublish(m_broker->port(), topic, payload), 0);
    QVERIFY(waitFor([&] { return json(listener.last(status)).value(QLatin1String("val")) == value; }));
    QVERIFY(waitFor([&] { return requestCount(m_lockhost->outLines()) == requests; }));
    QVERIFY(m_lockhost->errLines("[MQTT] Refused").isEmpty());
}

void tst_lockhost_mqtt::refused_data()
{
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("record");

    QTest::newRow("an unmarked locker") << QByteArray("p/set/item/service_override") << QByteArray("1")
                                        << QByteArray("Refused p/set/item/service_override: item \"service_override\" "
                                                      "is not marked \"mqtt\": {\"set\": true}");
    QTest::newRow("not a value") << QByteArray("p/set/item/wind_alarm") << QByteArray("on")
                                 << QByteArray("Refused p/set/item/wind_alarm: not a value");
    QTest::newRow("a value the DPT cannot encode")
        << QByteArray("p/set/item/wind_alarm") << QByteArray("7") << QByteArray("Refused p/set/item/wind_alarm: ");
    QTest::newRow("an unknown escaped id") << QByteArray("p/set/item/no%2Fsuch") << QByteArray("1")
                                           << QByteArray("Refused p/set/item/no%2Fsuch: no item \"no/such\"");
    QTest::newRow("a broken escape") << QByteArray("p/set/item/a%zz") << QByteArray("1")
                                     << QByteArray("Refused p/set/item/a%zz: not an escaped item id");
    QTest::newRow("extra topic levels") << QByteArray("p/set/item/wind_alarm/x") << QByteArray("1")
                                        << QByteArray("Refused p/set/item/wind_alarm/x: extra topic levels");
    QTest::newRow("an empty id") << QByteArray("p/set/item/") << QByteArray("1")
                                 << QByteArray("Refused p/set/item/: not an escaped item id");
    QTest::newRow("a 1 MB payload") << QByteArray("p/set/item/wind_alarm") << QByteArray(1 << 20, '1')
                                    << QByteArray("Refused p/set/item/wind_alarm: a payload of 1048576 bytes, over "
                                                  "the limit of 4096");
    QTest::newRow("a plain letter escaped") << QByteArray("p/set/item/%77ind_alarm") << QByteArray("1")
                                            << QByteArray("Refused p/set/item/%77ind_alarm: not an escaped item id");
    QTest::newRow("an escape in lower case")
        << QByteArray("p/set/item/hall%2flight%2B1") << QByteArray(R"("on")")
        << QByteArray("Refused p/set/item/hall%2flight%2B1: not an escaped item id");
    QTest::newRow("true for a DPT 9 item") << QByteArray("p/set/item/temperature") << QByteArray("true")
                                           << QByteArray("Refused p/set/item/temperature: true or false for an item "
                                                         "of DPT 9.001, which takes a number");
    QTest::newRow("a get of an unknown item") << QByteArray("p/get/item/nothing") << QByteArray()
                                              << QByteArray("Refused p/get/item/nothing: no item \"nothing\"");
    QTest::newRow("a get with extra topic levels")
        << QByteArray("p/get/item/temperature/x") << QByteArray()
        << QByteArray("Refused p/get/item/temperature/x: extra topic levels");
}

void tst_lockhost_mqtt::refused()
{
    QFETCH(QByteArray, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, record);

    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/status/#"));
    QVERIFY2(startLockhost(run()), m_lockhost->err().constData());
    QVERIFY(waitFor([&] { return listener.messages().size() == kStates; }));
    const qsizetype before = listener.messages().size();
    // Sent twice: the second within the window adds no record.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(mqttPublish(m_broker->port(), topic, payload), 0);
    QVERIFY2(waitFor([&] { return !m_lockhost->errLines(record).isEmpty(); }), m_lockhost->err().constData());
    // A get answered after the refusals shows they were all handled, and changed nothing.
    QCOMPARE(mqttPublish(m_broker->port(), "p/get/item/temperature", QByteArray()), 0);
    QVERIFY(waitFor([&] { return listener.messages().size() > before; }));
    QCOMPARE(listener.messages().size(), before + 1);
    QCOMPARE(listener.messages().constLast().topic, QByteArray("p/status/item/temperature"));
    QCOMPARE(m_lockhost->errLines("[MQTT] Refused").size(), 1);
    QVERIFY(m_lockhost->errLines("[MQTT] Refused").constFirst().contains(" WARNING "));
    QCOMPARE(requestCount(m_lockhost->outLines()), 0);
}

void tst_lockhost_mqtt::retainedSetsNeverAct()
{
    // A broker that keeps its retained messages across a restart, so that they come again at the reconnect.
    m_broker->setExtra("persistence true\npersistence_location " + m_broker->path(QString()).toUtf8() + "/\n");
    QString error;
    QVERIFY2(m_broker->start(error), qPrintable(error));
    QCOMPARE(mqttPublish(m_broker->port(), "p/set/item/wind_alarm", "1", true), 0);
    QCOMPARE(mqttPublish(m_broker->port(), "p/set/item/temperature", "30", true), 0);
    QVERIFY2(startLockhost(run({QStringLiteral("--log-level"), QStringLiteral("4")})), m_lockhost->err().constData());
    const QByteArray ignored = "INFO [MQTT] Ignored p/set/item/";
    QVERIFY2(waitFor([&] { return m_lockhost->errLines(ignored).size() == 2; }), m_lockhost->err().constData());

    // The next connection tells them again, once each.
    m_broker->stop();
    QVERIFY2(m_broker->start(error), qPrintable(error));
    QVERIFY(waitFor([&] { return m_lockhost->errLines("[MQTT link] Connected to").size() == 2; }));
    QVERIFY2(waitFor([&] { return m_lockhost->errLines(ignored).size() == 4; }), m_lockhost->err().constData());
    for (const char *topic : {"p/set/item/wind_alarm", "p/set/item/temperature"})
        QCOMPARE(m_lockhost->errLines("Ignored " + QByteArray(topic) + ": a retained set").size(), 2);

    // None of them acted, and a live set still does.
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/status/item/temperature"));
    QVERIFY(waitFor([&] { return !listener.last("p/status/item/temperature").isEmpty(); }));
    QCOMPARE(json(listener.last("p/status/item/temperature")).value(QLatin1String("val")), QJsonValue(21.5));
    QCOMPARE(requestCount(m_lockhost->outLines()), 0);
    QCOMPARE(mqttPublish(m_broker->port(), "p/set/item/wind_alarm", "1"), 0);
    QVERIFY(waitFor([&] { return requestCount(m_lockhost->outLines()) == 4; }));
    QVERIFY(m_lockhost->errLines("[MQTT] Refused").isEmpty());
    QCOMPARE(m_lockhost->errLines(ignored).size(), 4);
}

void tst_lockhost_mqtt::connectedOncePerChange()
{
    knxd_instance_t knxd;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/#"));
    QVERIFY2(startLockhost(run({QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read")})),
             m_lockhost->err().constData());
    QVERIFY(waitFor([&] { return !m_lockhost->errLines("[KNX link] Connected to").isEmpty(); }));
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "2"; }));
    // The bus away: 1.
    knxd.kill();
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "1"; }));

    // A get answered now comes after all that the connection and the bus's loss sent.
    const qsizetype before = listener.messages().size();
    QCOMPARE(mqttPublish(m_broker->port(), "p/get/item/temperature", QByteArray()), 0);
    QVERIFY(waitFor([&] {
        const QList<mqtt_listener_t::message_t> messages = listener.messages();
        return std::any_of(messages.cbegin() + before, messages.cend(),
                           [](const mqtt_listener_t::message_t &m) { return m.topic == "p/status/item/temperature"; });
    }));
    // Whichever came first, the bus or the broker: each state once.
    const QList<QByteArray> states = listener.payloads("p/connected");
    for (qsizetype i = 1; i < states.size(); ++i)
        QVERIFY2(states.at(i) != states.at(i - 1), states.join(' ').constData());
    QCOMPARE(states.constLast(), QByteArray("1"));
}

void tst_lockhost_mqtt::setRate()
{
    QVERIFY2(startLockhost(run()), m_lockhost->err().constData());
    // One mosquitto_pub: each line a message. Far more than 100, so that even a loaded machine delivers over
    // 100 of them within a second.
    QProcess tool;
    test::dieWithParent(tool);
    tool.start(QStringLiteral("mosquitto_pub"),
               {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                QString::number(m_broker->port()), QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                QStringLiteral("p/set/item/temperature"), QStringLiteral("-l")});
    QByteArray lines;
    for (int i = 0; i < 1000; ++i)
        lines += QByteArray::number(20 + i % 2) + '\n';
    tool.write(lines);
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(kWait));
    QVERIFY2(waitFor([&] {
                 return !m_lockhost->errLines("Refused p/set/item/temperature: more than 100 sets a second").isEmpty();
             }),
             m_lockhost->err().constData());
}

void tst_lockhost_mqtt::brokerKilledMidLock()
{
    knxd_instance_t knxd;
    QString error;
    QVERIFY2(knxd.start(error), qPrintable(error));
    knx_peer_t peer(knxd.url());
    QVERIFY(peer.isOpen());
    QVERIFY2(startLockhost(run({QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read")})),
             m_lockhost->err().constData());
    QVERIFY(waitFor([&] { return !m_lockhost->errLines("[KNX link] Connected to").isEmpty(); }));
    QVERIFY(!m_lockhost->errLines(": a second of the bus's and the broker link's timers lasts ").isEmpty());

    // The alarm on the bus; the broker dies while the paced requests go out.
    QVERIFY(peer.send(kWindAlarmAddress, QByteArray::fromHex("0081")));
    QVERIFY(waitFor([&] { return requestCount(m_lockhost->outLines()) > 0; }));
    m_broker->kill();
    QVERIFY(waitFor([&] { return blindTelegrams(peer) == kBlindsUp; }));
    QVERIFY(waitFor([&] { return !m_lockhost->errLines("[MQTT link] Connection to").isEmpty(); }));
    QVERIFY(m_lockhost->errLines("[MQTT link] Connection to").constFirst().contains(" ERROR "));

    QVERIFY2(m_broker->start(error), qPrintable(error));
    QVERIFY(waitFor([&] { return m_lockhost->errLines("[MQTT link] Connected to").size() == 2; }));
    // A broker without persistence knows nothing: every state came again.
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("p/#"));
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "2"; }));
    // The states come again in no fixed order of topics: wait for each one read below.
    QVERIFY(waitFor([&] {
        return !listener.last("p/status/item/blind_4").isEmpty()
            && !listener.last("p/status/locker/wind_alarm").isEmpty();
    }));
    QCOMPARE(json(listener.last("p/status/locker/wind_alarm")).value(QLatin1String("active")), QJsonValue(true));
    QCOMPARE(json(listener.last("p/status/item/blind_4")).value(QLatin1String("val")), QJsonValue(true));
    QCOMPARE(m_lockhost->errLines("[MQTT link] Connection to").size(), 1);

    // The bus away, the broker still there: 1.
    knxd.kill();
    QVERIFY(waitFor([&] { return listener.last("p/connected") == "1"; }));
}

void tst_lockhost_mqtt::startRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("mode");
    // Else the test's own.
    QTest::addColumn<QByteArray>("timeScale");

    const QStringList installation{QStringLiteral("--installation"), fixture("mqtt_locks.json"),
                                   QStringLiteral("--mqtt-prefix"), QStringLiteral("p")};
    QTest::newRow("user and password in the URL")
        << installation + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://u:secret@127.0.0.1")}
        << QByteArray("lockhost: --mqtt takes no user or password in the URL") << 0 << QByteArray();
    QTest::newRow("credentials others may read")
        << installation + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1")}
        << QByteArray("others than its owner may read or write it") << 0644 << QByteArray();
    QTest::newRow("an mqtts CA file that is not there")
        << installation
            + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtts://127.0.0.1"), QStringLiteral("--mqtt-ca"),
                          QStringLiteral("/nonexistent/ca.pem")}
        << QByteArray("lockhost: --mqtt-ca /nonexistent/ca.pem: no such file\n") << 0 << QByteArray();
    QTest::newRow("an mqtts CA file without a PEM certificate")
        << installation
            + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtts://127.0.0.1"), QStringLiteral("--mqtt-ca"),
                          fixture("mqtt_locks.json")}
        << (QStringLiteral("lockhost: --mqtt-ca %1: holds no PEM certificate (-----BEGIN CERTIFICATE-----)\n")
                .arg(fixture("mqtt_locks.json"))
                .toUtf8())
        << 0 << QByteArray();
    QTest::newRow("a bad time scale without the bus")
        << installation + QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1")}
        << QByteArray("lockhost: LOCKHOST_TEST_TIME_SCALE_MS must be a whole number of ms from 1 to 1000, not '0'\n")
        << 0 << QByteArray("0");
}

void tst_lockhost_mqtt::startRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    QFETCH(int, mode);
    QFETCH(QByteArray, timeScale);

    if (!timeScale.isEmpty())
        qputenv(kTimeScale, timeScale);
    const auto restore = qScopeGuard([] { qputenv(kTimeScale, QByteArray::number(kSecond)); });
    QTemporaryDir dir;
    if (mode != 0) {
        QFile credentials(dir.filePath(QStringLiteral("credentials")));
        QVERIFY(credentials.open(QIODevice::WriteOnly));
        credentials.write("user\nsecret\n");
        credentials.close();
        QVERIFY(credentials.setPermissions(
            QFileDevice::Permissions(mode & 0600 ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 : QFileDevice::Permissions())
            | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        arguments << QStringLiteral("--mqtt-credentials") << credentials.fileName();
    }
    const lockhost_run_t result = lockhost_run_t::run(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), result.err.constData());
    QVERIFY(!result.err.contains("secret"));
}

void tst_lockhost_mqtt::passwordInTheClear()
{
    QTemporaryDir dir;
    QFile credentials(dir.filePath(QStringLiteral("credentials")));
    QVERIFY(credentials.open(QIODevice::WriteOnly));
    credentials.write("site-a\nsecret\n");
    credentials.close();
    QVERIFY(credentials.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // 192.0.2.1 (TEST-NET-1) is not reachable from the test's network namespace; the record comes first.
    m_lockhost = std::make_unique<lockhost_process_t>();
    m_lockhost->start({QStringLiteral("--installation"), fixture("mqtt_locks.json"), QStringLiteral("--mqtt"),
                       QStringLiteral("mqtt://192.0.2.1"), QStringLiteral("--mqtt-prefix"), QStringLiteral("p"),
                       QStringLiteral("--mqtt-credentials"), credentials.fileName()});
    QVERIFY2(
        waitFor([&] { return !m_lockhost->errLines("[MQTT] The password goes to 192.0.2.1 unencrypted").isEmpty(); }),
        m_lockhost->err().constData());
    QVERIFY(m_lockhost->errLines("[MQTT] The password goes to").constFirst().contains(" ERROR "));
    QVERIFY(!m_lockhost->err().contains("secret"));
    QVERIFY(m_lockhost->running());
}

void tst_lockhost_mqtt::credentials_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the right password") << QByteArray("right") << true;
    QTest::newRow("a wrong password is refused and tried again") << QByteArray("wrong") << false;
}

void tst_lockhost_mqtt::credentials()
{
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);

    mosquitto_instance_t secured(1884);
    const QString passwords = secured.path(QStringLiteral("passwords"));
    QCOMPARE(runTool(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-c"), QStringLiteral("-b"), passwords, QStringLiteral("site-a"),
                      QStringLiteral("right")}),
             0);
    QFile acl(secured.path(QStringLiteral("acl")));
    QVERIFY(acl.open(QIODevice::WriteOnly));
    acl.write("user site-a\ntopic readwrite p/#\n");
    acl.close();
    secured.setExtra("password_file " + passwords.toUtf8() + "\nacl_file " + acl.fileName().toUtf8() + '\n');
    QString error;
    QVERIFY2(secured.start(error), qPrintable(error));

    QTemporaryDir dir;
    QFile credentials(dir.filePath(QStringLiteral("credentials")));
    QVERIFY(credentials.open(QIODevice::WriteOnly));
    credentials.write("site-a\n" + password + '\n');
    credentials.close();
    QVERIFY(credentials.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    mqtt_listener_t listener(
        secured.port(), QStringLiteral("p/connected"),
        {QStringLiteral("-u"), QStringLiteral("site-a"), QStringLiteral("-P"), QStringLiteral("right")});
    m_lockhost = std::make_unique<lockhost_process_t>();
    m_lockhost->start({QStringLiteral("--installation"), fixture("mqtt_locks.json"), QStringLiteral("--mqtt"),
                       secured.url(), QStringLiteral("--mqtt-prefix"), QStringLiteral("p"),
                       QStringLiteral("--mqtt-credentials"), credentials.fileName(), QStringLiteral("--log-level"),
                       QStringLiteral("6")});
    if (accepted) {
        QVERIFY2(waitFor([&] { return listener.last("p/connected") == "2"; }), m_lockhost->err().constData());
    } else {
        // Attempts again and again (kSecond apart here); the first at level 2, the next ones at level 6.
        QVERIFY2(waitFor([&] { return m_lockhost->errLines("[MQTT link] Cannot connect to").size() >= 2; }),
                 m_lockhost->err().constData());
        const QList<QByteArray> failures = m_lockhost->errLines("[MQTT link] Cannot connect to");
        QVERIFY2(failures.constFirst().contains(" ERROR ") && failures.constFirst().contains("not authori"),
                 failures.constFirst().constData());
        QVERIFY(failures.at(1).contains(" TRACE "));
        QVERIFY(listener.payloads("p/connected").isEmpty());
    }
    QVERIFY(!m_lockhost->err().contains(password));
}

void tst_lockhost_mqtt::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("rightCa");
    QTest::addColumn<bool>("accepted");
    // What libmosquitto says of the refusal, in a warning after the failure's record.
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("the broker's CA and host name") << QStringLiteral("localhost") << true << true << QByteArray();
    QTest::newRow("a certificate of another CA")
        << QStringLiteral("localhost") << false << false << QByteArray("certificate verify failed");
    QTest::newRow("a host name the certificate does not name")
        << QStringLiteral("127.0.0.1") << true << false << QByteArray("certificate verify failed");
}

bool tst_lockhost_mqtt::makeCertificates()
{
    if (m_certificatesMade)
        return true;
    const auto file = [this](const char *name) { return m_certificates.filePath(QLatin1String(name)); };
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    for (const char *ca : {"ca", "other"})
        if (runTool(QStringLiteral("openssl"),
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key
                        + QStringList{QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                                      QStringLiteral("/CN=") + QLatin1String(ca), QStringLiteral("-keyout"),
                                      file(ca) + QStringLiteral(".key"), QStringLiteral("-out"),
                                      file(ca) + QStringLiteral(".pem")})
            != 0)
            return false;
    if (runTool(QStringLiteral("openssl"),
                QStringList{QStringLiteral("req")} + key
                    + QStringList{QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"),
                                  file("server.key"), QStringLiteral("-out"), file("server.csr")})
        != 0)
        return false;
    QFile extensions(file("san.cnf"));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=DNS:localhost\n");
    extensions.close();
    m_certificatesMade =
        runTool(QStringLiteral("openssl"),
                {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-days"), QStringLiteral("1"),
                 QStringLiteral("-in"), file("server.csr"), QStringLiteral("-CA"), file("ca.pem"),
                 QStringLiteral("-CAkey"), file("ca.key"), QStringLiteral("-CAcreateserial"),
                 QStringLiteral("-extfile"), extensions.fileName(), QStringLiteral("-out"), file("server.pem")})
        == 0;
    return m_certificatesMade;
}

void tst_lockhost_mqtt::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, rightCa);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, reason);

    QVERIFY(makeCertificates());
    const auto file = [this](const char *name) { return m_certificates.filePath(QLatin1String(name)); };
    mosquitto_instance_t secured(8883);
    secured.setExtra("certfile " + file("server.pem").toUtf8() + "\nkeyfile " + file("server.key").toUtf8()
                     + "\ntls_version tlsv1.2\n");
    QString error;
    QVERIFY2(secured.start(error), qPrintable(error));

    m_lockhost = std::make_unique<lockhost_process_t>();
    // Level 6 shows the attempts after the first.
    m_lockhost->start({QStringLiteral("--installation"), fixture("mqtt_locks.json"), QStringLiteral("--mqtt"),
                       QStringLiteral("mqtts://%1:8883").arg(host), QStringLiteral("--mqtt-prefix"),
                       QStringLiteral("p"), QStringLiteral("--mqtt-ca"), file(rightCa ? "ca.pem" : "other.pem"),
                       QStringLiteral("--log-level"), QStringLiteral("6")});
    if (accepted) {
        QVERIFY2(waitFor([&] { return !m_lockhost->errLines("[MQTT link] Connected to mqtts://").isEmpty(); }),
                 m_lockhost->err().constData());
        return;
    }
    // Refused again on the next attempt: the refusal holds, and is not taken for a lost link.
    QVERIFY2(waitFor([&] { return m_lockhost->errLines("[MQTT link] Cannot connect to mqtts://").size() >= 2; }),
             m_lockhost->err().constData());
    QVERIFY(m_lockhost->errLines("[MQTT link] Connected to").isEmpty());
    QVERIFY(m_lockhost->running());
    // The failure tells why, in libmosquitto's words.
    const QList<QByteArray> warnings = m_lockhost->errLines("WARNING [MQTT link] libmosquitto: ");
    QVERIFY2(
        std::any_of(warnings.cbegin(), warnings.cend(), [&](const QByteArray &line) { return line.contains(reason); }),
        m_lockhost->err().constData());
}

void tst_lockhost_mqtt::discovery()
{
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("homeassistant/#"));
    QVERIFY2(startLockhost(run({QStringLiteral("--mqtt-discovery")})), m_lockhost->err().constData());
    const QList<QByteArray> topics{"homeassistant/binary_sensor/p/locker_wind_alarm/config",
                                   "homeassistant/binary_sensor/p/locker_service_override/config",
                                   "homeassistant/binary_sensor/p/held_blind_1/config"};
    QVERIFY(waitFor([&] { return listener.messages().size() == topics.size(); }));
    QSet<QString> uniqueIds;
    for (const QByteArray &topic : topics) {
        const QJsonObject config = json(listener.last(topic));
        QVERIFY2(!config.isEmpty(), topic.constData());
        const QJsonObject availability = config.value(QLatin1String("availability")).toArray().at(0).toObject();
        QCOMPARE(availability.value(QLatin1String("topic")).toString(), QStringLiteral("p/connected"));
        QCOMPARE(availability.value(QLatin1String("value_template")).toString(),
                 QStringLiteral("{{ 'online' if value == '2' else 'offline' }}"));
        QCOMPARE(config.value(QLatin1String("device")).toObject().value(QLatin1String("identifiers")).toArray(),
                 QJsonArray{QStringLiteral("p")});
        uniqueIds.insert(config.value(QLatin1String("unique_id")).toString());
    }
    QCOMPARE(uniqueIds,
             (QSet<QString>{QStringLiteral("p_locker_wind_alarm"), QStringLiteral("p_locker_service_override"),
                            QStringLiteral("p_held_blind_1")}));
    const QJsonObject locker = json(listener.last(topics.at(0)));
    QCOMPARE(locker.value(QLatin1String("state_topic")).toString(), QStringLiteral("p/status/locker/wind_alarm"));
    QCOMPARE(locker.value(QLatin1String("name")).toString(), QStringLiteral("Wind alarm"));

    // Home Assistant back: every config again.
    QCOMPARE(mqttPublish(m_broker->port(), "homeassistant/status", "online"), 0);
    QVERIFY(waitFor([&] { return listener.messages().size() == 2 * topics.size() + 1; }));
}

void tst_lockhost_mqtt::twoBuildings()
{
    knxd_instance_t knxdA;
    knxd_instance_t knxdB;
    QString error;
    QVERIFY2(knxdA.start(error), qPrintable(error));
    QVERIFY2(knxdB.start(error), qPrintable(error));
    knx_peer_t peerA(knxdA.url());
    knx_peer_t peerB(knxdB.url());
    QVERIFY(peerA.isOpen() && peerB.isOpen());
    const auto building = [&](const char *installation, const char *prefix, const knxd_instance_t &knxd) {
        auto process = std::make_unique<lockhost_process_t>();
        process->start({QStringLiteral("--installation"), fixture(installation), QStringLiteral("--json"),
                        QStringLiteral("--knx"), knxd.url(), QStringLiteral("--no-read"), QStringLiteral("--mqtt"),
                        m_broker->url(), QStringLiteral("--mqtt-prefix"), QLatin1String(prefix)});
        return process;
    };
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("site/+/connected"));
    auto a = building("mqtt_building_a.json", "site/a", knxdA);
    auto b = building("mqtt_building_b.json", "site/b", knxdB);
    QVERIFY2(
        waitFor([&] { return listener.last("site/a/connected") == "2" && listener.last("site/b/connected") == "2"; }),
        (a->err() + b->err()).constData());

    // The wind alarm on A's bus raises B's blinds on B's bus.
    QVERIFY(peerA.send(kWindAlarmAddress, QByteArray::fromHex("0081")));
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB) == kBlindsUp; }), b->err().constData());

    // B restarted during the alarm raises them again from A's retained state.
    QVERIFY(b->stop(SIGTERM) >= 0);
    peerB.clear();
    b = building("mqtt_building_b.json", "site/b", knxdB);
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB) == kBlindsUp; }), b->err().constData());
}

namespace {

const QStringList kTwoBlindsUp{QStringLiteral("2/0/1 0081"), QStringLiteral("2/0/2 0081")};
const QStringList kTwoBlindsDown{QStringLiteral("2/0/1 0080"), QStringLiteral("2/0/2 0080")};
// B's input, as mqtt_building_b_failsafe.json has it.
constexpr double kInputWatchdog = 20.0;
const QByteArray kInputRecord = R"([MQTT] Input of item "wind_alarm" from site/a/status/item/wind_alarm silent for )";

} // namespace

// A's restart publishes null for its bus items until its bus tells them: B keeps the alarm, and the only
// telegrams B sends after it are those of the alarm's real end.
void tst_lockhost_mqtt::restartDuringAlarmKeepsTheBlinds()
{
    knxd_instance_t knxdA;
    knxd_instance_t knxdB;
    QString error;
    QVERIFY2(knxdA.start(error), qPrintable(error));
    QVERIFY2(knxdB.start(error), qPrintable(error));
    knx_peer_t peerA(knxdA.url());
    knx_peer_t peerB(knxdB.url());
    QVERIFY(peerA.isOpen() && peerB.isOpen());
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("site/#"));
    auto a = building("mqtt_building_a.json", "site/a", knxdA);
    QVERIFY2(waitFor([&] { return listener.last("site/a/connected") == "2"; }), a->err().constData());
    // Nothing on A's bus has told the wind alarm yet.
    QCOMPARE(json(listener.last("site/a/status/item/wind_alarm")), json(R"({"val":null})"));
    auto b = building("mqtt_building_b_failsafe.json", "site/b", knxdB);
    QVERIFY2(waitFor([&] { return listener.last("site/b/connected") == "2"; }), b->err().constData());

    QVERIFY(peerA.send(kWindAlarmAddress, QByteArray::fromHex("0081")));
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB) == kTwoBlindsUp; }), b->err().constData());
    peerB.clear();

    QVERIFY(a->stop(SIGTERM) >= 0);
    QVERIFY(waitFor([&] { return listener.last("site/a/connected") == "0"; }));
    const qsizetype before = listener.payloads("site/a/status/item/wind_alarm").size();
    a = building("mqtt_building_a.json", "site/a", knxdA);
    QVERIFY2(waitFor([&] { return listener.last("site/a/connected") == "2"; }), a->err().constData());
    QVERIFY(waitFor([&] { return listener.payloads("site/a/status/item/wind_alarm").size() > before; }));
    QCOMPARE(json(listener.last("site/a/status/item/wind_alarm")), json(R"({"val":null})"));
    // The sensor tells the alarm again, then its end.
    QVERIFY(peerA.send(kWindAlarmAddress, QByteArray::fromHex("0081")));
    QVERIFY(waitFor(
        [&] { return json(listener.last("site/a/status/item/wind_alarm")).value(QLatin1String("val")) == true; }));
    QVERIFY(peerA.send(kWindAlarmAddress, QByteArray::fromHex("0080")));
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB).size() >= kTwoBlindsDown.size(); }), b->err().constData());
    QCOMPARE(blindTelegrams(peerB), kTwoBlindsDown);
}

void tst_lockhost_mqtt::remoteInputFailsSafe_data()
{
    QTest::addColumn<bool>("busAway");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("A killed: its last will, connected 0") << false << QByteArray("(site/a/connected is 0)");
    QTest::newRow("A's bus away: connected 1") << true << QByteArray("(site/a/connected is 1)");
}

// The fail-safe after the watchdog, by B's own reckoning of the silence; one record.
void tst_lockhost_mqtt::remoteInputFailsSafe()
{
    QFETCH(bool, busAway);
    QFETCH(QByteArray, reason);

    knxd_instance_t knxdA;
    knxd_instance_t knxdB;
    QString error;
    QVERIFY2(knxdA.start(error), qPrintable(error));
    QVERIFY2(knxdB.start(error), qPrintable(error));
    auto peerA = std::make_unique<knx_peer_t>(knxdA.url());
    knx_peer_t peerB(knxdB.url());
    QVERIFY(peerA->isOpen() && peerB.isOpen());
    mqtt_listener_t listener(m_broker->port(), QStringLiteral("site/+/connected"));
    auto a = building("mqtt_building_a.json", "site/a", knxdA);
    QVERIFY2(waitFor([&] { return listener.last("site/a/connected") == "2"; }), a->err().constData());
    auto b = building("mqtt_building_b_failsafe.json", "site/b", knxdB);
    QVERIFY2(waitFor([&] { return listener.last("site/b/connected") == "2"; }), b->err().constData());
    // B follows A: the alarm and its end.
    QVERIFY(peerA->send(kWindAlarmAddress, QByteArray::fromHex("0081")));
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB).mid(blindTelegrams(peerB).size() - 2) == kTwoBlindsUp; }),
             b->err().constData());
    QVERIFY(peerA->send(kWindAlarmAddress, QByteArray::fromHex("0080")));
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB).mid(blindTelegrams(peerB).size() - 2) == kTwoBlindsDown; }),
             b->err().constData());
    peerB.clear();
    const qsizetype recordsBefore = b->errLines(kInputRecord).size();

    if (busAway) {
        peerA.reset();
        knxdA.kill();
        QVERIFY(waitFor([&] { return listener.last("site/a/connected") == "1"; }));
    } else {
        a->signal(SIGKILL);
        QVERIFY(a->waitForEnd() >= 0);
        QVERIFY(waitFor([&] { return listener.last("site/a/connected") == "0"; }));
    }
    QVERIFY2(waitFor([&] { return blindTelegrams(peerB) == kTwoBlindsUp; }, 30000), b->err().constData());
    const QList<QByteArray> records = b->errLines(kInputRecord).mid(recordsBefore);
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().contains(" ERROR ") && records.first().contains(reason)
                 && records.first().contains(R"(: set to its fail-safe value "1")"),
             records.first().constData());
    static const QRegularExpression silence(QStringLiteral(R"re(silent for (\d+\.\d) s)re"));
    const QRegularExpressionMatch match = silence.match(QString::fromUtf8(records.first()));
    QVERIFY2(match.hasMatch() && match.captured(1).toDouble() >= kInputWatchdog, records.first().constData());
}

QTEST_GUILESS_MAIN(tst_lockhost_mqtt)
#include "tst_lockhost_mqtt.moc"
