#include "bus/knx_service_t.h"
#include "output_t.h"

#include <database_t.h>

#include <QTest>

using lockhost::knx_service_t;
using outcome_t = knx::bridge_t::outcome_t;

Q_DECLARE_METATYPE(outcome_t)

// The lines of a run on the bus, as text and as JSON.
class tst_knx_service_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestLines_data();
    void requestLines();
    void shadowSetLines_data();
    void shadowSetLines();
    void receivedLines_data();
    void receivedLines();
    void timeScale_data();
    void timeScale();
};

void tst_knx_service_t::requestLines_data()
{
    QTest::addColumn<outcome_t>("outcome");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("json");

    outcome_t sent;
    sent.mapped = true;
    sent.sent = true;
    sent.ga = QStringLiteral("2/0/1");
    QTest::newRow("sent") << sent << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 sent]\n")
                          << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1",)"
                                        R"("sent":true})"
                                        "\n");
    outcome_t waiting;
    waiting.mapped = true;
    waiting.queued = true;
    waiting.ga = QStringLiteral("2/0/1");
    waiting.reason = QStringLiteral("waiting for its turn at 20 telegrams a second");
    QTest::newRow("accepted, waiting for its turn")
        << waiting
        << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 queued: waiting for its turn at 20 telegrams a second]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","sent":false,)"
                      R"("queued":true,"reason":"waiting for its turn at 20 telegrams a second"})"
                      "\n");
    outcome_t queued;
    queued.mapped = true;
    queued.queued = true;
    queued.kept = true;
    queued.ga = QStringLiteral("2/0/1");
    queued.reason = QStringLiteral("not connected to knxd; kept until knxd is back");
    QTest::newRow("accepted, kept until knxd is back")
        << queued
        << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 queued: not connected to knxd; kept until knxd is back]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","sent":false,)"
                      R"("queued":true,"kept":true,"reason":"not connected to knxd; kept until knxd is back"})"
                      "\n");
    outcome_t late;
    late.mapped = true;
    late.sent = true;
    late.kept = true;
    late.ga = QStringLiteral("2/0/1");
    QTest::newRow("written after the reconnect")
        << late << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 sent, kept until knxd was back]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","sent":true,)"
                      R"("kept":true})"
                      "\n");
    outcome_t dropped;
    dropped.mapped = true;
    dropped.dropped = true;
    dropped.ga = QStringLiteral("2/0/1");
    dropped.reason = QStringLiteral("sent anew after the reads");
    QTest::newRow("dropped from the queue")
        << dropped << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 dropped: sent anew after the reads]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","sent":false,)"
                      R"("dropped":true,"reason":"sent anew after the reads"})"
                      "\n");
    outcome_t refused;
    refused.mapped = true;
    refused.ga = QStringLiteral("2/0/1");
    refused.reason = QStringLiteral(R"("frost" is not "0" or "1")");
    QTest::newRow("not sent, the reason given")
        << refused << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 not sent: \"frost\" is not \"0\" or \"1\"]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","sent":false,)"
                      R"("reason":"\"frost\" is not \"0\" or \"1\""})"
                      "\n");
    outcome_t shadow;
    shadow.mapped = true;
    shadow.shadow = true;
    shadow.ga = QStringLiteral("2/0/1");
    shadow.reason = QStringLiteral("shadow mode: not put on the bus");
    QTest::newRow("shadow mode: not put on the bus")
        << shadow << QByteArray("+1.250s  wind -> blind = 1  [2/0/1 shadow: not put on the bus]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":"2/0/1","shadow":true})"
                      "\n");
    outcome_t unmapped;
    unmapped.reason = QStringLiteral("the item has no \"knx\" field");
    QTest::newRow("no address: ga is null")
        << unmapped << QByteArray("+1.250s  wind -> blind = 1  [not on the bus: the item has no \"knx\" field]\n")
        << QByteArray(R"({"t_ms":1250,"locker":"wind","item":"blind","value":"1","ga":null,"sent":false,)"
                      R"("reason":"the item has no \"knx\" field"})"
                      "\n");
}

void tst_knx_service_t::requestLines()
{
    QFETCH(outcome_t, outcome);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, json);

    const QString locker = QStringLiteral("wind");
    const QString item = QStringLiteral("blind");
    const QString value = QStringLiteral("1");
    QCOMPARE(knx_service_t::requestLine(false, 1250, locker, item, value, outcome), text);
    QCOMPARE(knx_service_t::requestLine(true, 1250, locker, item, value, outcome), json);
}

void tst_knx_service_t::shadowSetLines_data()
{
    QTest::addColumn<QString>("by");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("the script") << QStringLiteral("script")
                                << QByteArray("+0.007s  script: wind = 1  [shadow: the store only]\n")
                                << QByteArray(R"({"t_ms":7,"set":"wind","value":"1","by":"script","shadow":true})"
                                              "\n");
    QTest::newRow("the page and its client")
        << QStringLiteral("page 127.0.0.1")
        << QByteArray("+0.007s  page 127.0.0.1: wind = 1  [shadow: the store only]\n")
        << QByteArray(R"({"t_ms":7,"set":"wind","value":"1","by":"page 127.0.0.1","shadow":true})"
                      "\n");
}

void tst_knx_service_t::shadowSetLines()
{
    QFETCH(QString, by);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, json);

    QCOMPARE(knx_service_t::shadowSetLine(false, 7, by, QStringLiteral("wind"), QStringLiteral("1")), text);
    QCOMPARE(knx_service_t::shadowSetLine(true, 7, by, QStringLiteral("wind"), QStringLiteral("1")), json);
}

void tst_knx_service_t::receivedLines_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("a value") << QStringLiteral("1") << QByteArray("+0.007s  rx 1/0/1 from 1.1.5: wind = 1\n")
                             << QByteArray(R"({"t_ms":7,"rx":"1/0/1","src":"1.1.5","item":"wind","value":"1"})"
                                           "\n");
    QTest::newRow("a text with a tab") << QStringLiteral("a\tb")
                                       << QByteArray("+0.007s  rx 1/0/1 from 1.1.5: wind = a\\u0009b\n")
                                       << QByteArray(
                                              R"({"t_ms":7,"rx":"1/0/1","src":"1.1.5","item":"wind","value":"a\tb"})"
                                              "\n");
}

void tst_knx_service_t::receivedLines()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, json);

    knx::telegram_t telegram;
    telegram.source = (1 << 12) | (1 << 8) | 5;
    telegram.destination = knx::group_address_t((1 << 11) | 1);
    QCOMPARE(knx_service_t::receivedLine(false, 7, telegram, QStringLiteral("wind"), value), text);
    QCOMPARE(knx_service_t::receivedLine(true, 7, telegram, QStringLiteral("wind"), value), json);
}

void tst_knx_service_t::timeScale_data()
{
    // One second of the bus in ms (0: not set); the reread interval in seconds, set before or after it.
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("reread");
    QTest::addColumn<bool>("rereadFirst");
    QTest::addColumn<int>("answerWait");
    QTest::addColumn<qint64>("rereadMs");
    QTest::addColumn<int>("connectTimeout");

    QTest::newRow("not set: the defaults") << 0 << 30 << false << 2000 << qint64(30000) << 5000;
    QTest::newRow("a second of 50 ms, reread set after") << 50 << 30 << false << 100 << qint64(1500) << 250;
    QTest::newRow("a second of 50 ms, reread set before") << 50 << 30 << true << 100 << qint64(1500) << 250;
    QTest::newRow("a second of 1 ms, no rereads") << 1 << 0 << false << 2 << qint64(0) << 5;
}

void tst_knx_service_t::timeScale()
{
    QFETCH(int, second);
    QFETCH(int, reread);
    QFETCH(bool, rereadFirst);
    QFETCH(int, answerWait);
    QFETCH(qint64, rereadMs);
    QFETCH(int, connectTimeout);

    database::database_t database;
    lockhost::output_t output(stdout, true);
    knx_service_t service(&database, &output, QStringLiteral("local:/nonexistent/knx.sock"));
    if (rereadFirst)
        service.setRereadInterval(reread);
    if (second > 0)
        service.setTimeScale(second);
    if (!rereadFirst)
        service.setRereadInterval(reread);
    QCOMPARE(service.bridge().answerWait(), answerWait);
    QCOMPARE(service.bridge().watchdogSecond(), second > 0 ? second : 1000);
    QCOMPARE(service.bridge().rereadIntervalMilliseconds(), rereadMs);
    QCOMPARE(service.link().connectTimeout(), connectTimeout);
    QCOMPARE(service.bridge().floodWindow(), second > 0 ? second : 1000);
}

QTEST_GUILESS_MAIN(tst_knx_service_t)
#include "tst_knx_service_t.moc"
