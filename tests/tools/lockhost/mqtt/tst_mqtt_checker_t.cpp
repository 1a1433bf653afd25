#include "mqtt/mqtt_checker_t.h"

#include <installation_loader_t.h>

#include <QTest>

using lockhost::mqtt_checker_t;
using lockhost::mqtt_finding_t;

class tst_mqtt_checker_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void check_data();
    void check();
    void jsonLines();
};

void tst_mqtt_checker_t::check_data()
{
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QStringList>("announced");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QList<QByteArray>>("lines");

    // Each with a fail-safe but "whole", whose topic can have none.
    const QByteArray inputs =
        R"({"id": "own", "mqtt": {"status": "site/a/status/item/x", "watchdog": 60, "failsafe": 1}},
           {"id": "other", "mqtt": {"status": "site/ab/status/item/x", "watchdog": 60, "failsafe": 1}},
           {"id": "whole", "mqtt": {"status": "site/a"}})";
    const QByteArray wholeWithoutFailsafe =
        "input_without_failsafe: item whole takes its value from site/a without a \"watchdog\" and \"failsafe\", so "
        "it keeps the last value for as long as the other lockhost is gone\n";
    QTest::newRow("inputs under the own prefix, not under one that merely starts alike")
        << inputs << QStringList() << QStringLiteral("site/a")
        << QList<QByteArray>{
               "input_names_own_prefix: item own takes its value from site/a/status/item/x, under lockhost's own "
               "prefix, so it follows itself\n",
               "input_names_own_prefix: item whole takes its value from site/a, under lockhost's own prefix, so "
               "it follows itself\n",
               wholeWithoutFailsafe};
    QTest::newRow("without a prefix no input is checked for it")
        << inputs << QStringList() << QString() << QList<QByteArray>{wholeWithoutFailsafe};
    QTest::newRow("remote inputs without a fail-safe, in item order")
        << QByteArray(R"({"id": "b", "mqtt": {"status": "site/a/status/item/wind"}},
                      {"id": "a", "mqtt": {"status": "site/a/status/item/rain", "set": true}},
                      {"id": "c", "mqtt": {"status": "site/a/status/item/frost", "watchdog": 600, "failsafe": 1,
                                           "failsafe_on_disconnect": true}},
                      {"id": "d", "mqtt": {"set": true}})")
        << QStringList() << QString()
        << QList<QByteArray>{"input_without_failsafe: item a takes its value from site/a/status/item/rain without a "
                             "\"watchdog\" and \"failsafe\", so it keeps the last value for as long as the other "
                             "lockhost is gone\n",
                             "input_without_failsafe: item b takes its value from site/a/status/item/wind without a "
                             "\"watchdog\" and \"failsafe\", so it keeps the last value for as long as the other "
                             "lockhost is gone\n"};
    QTest::newRow("announced ids that reduce to one unique id")
        << QByteArray(R"({"id": "hall/light"}, {"id": "hall light"}, {"id": "hall_light"}, {"id": "Hall_light"})")
        << QStringList{QStringLiteral("hall_light"), QStringLiteral("hall/light"), QStringLiteral("Hall_light"),
                       QStringLiteral("hall light"), QStringLiteral("hall/light")}
        << QString()
        << QList<QByteArray>{"ids_collide_for_discovery: items hall light, hall/light, hall_light share the unique "
                             "id hall_light, so Home Assistant keeps one of them\n"};
}

void tst_mqtt_checker_t::check()
{
    QFETCH(QByteArray, items);
    QFETCH(QStringList, announced);
    QFETCH(QString, prefix);
    QFETCH(QList<QByteArray>, lines);

    database::installation_t installation;
    QString error;
    QVERIFY2(
        database::installation_loader_t::parse("{\"items\": [" + items + "], \"elements\": []}", installation, error),
        qPrintable(error));
    QList<QByteArray> texts;
    for (const mqtt_finding_t &finding : mqtt_checker_t::check(installation, announced, prefix))
        texts.append(finding.text());
    QCOMPARE(texts, lines);
}

void tst_mqtt_checker_t::jsonLines()
{
    const mqtt_finding_t input{mqtt_finding_t::kind_t::input_names_own_prefix,
                               {QStringLiteral("own")},
                               QStringLiteral("site/a/status/item/x")};
    QCOMPARE(input.json(),
             QByteArray(R"({"kind":"input_names_own_prefix","item":"own","topic":"site/a/status/item/x"})"
                        "\n"));
    const mqtt_finding_t collision{mqtt_finding_t::kind_t::ids_collide_for_discovery,
                                   {QStringLiteral("a b"), QStringLiteral("a/b")},
                                   QStringLiteral("a_b")};
    QCOMPARE(collision.json(),
             QByteArray(R"({"kind":"ids_collide_for_discovery","items":["a b","a/b"],"unique_id":"a_b"})"
                        "\n"));
}

QTEST_GUILESS_MAIN(tst_mqtt_checker_t)
#include "tst_mqtt_checker_t.moc"
