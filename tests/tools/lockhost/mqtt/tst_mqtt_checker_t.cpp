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

    const QByteArray inputs = R"({"id": "own", "mqtt": {"status": "site/a/status/item/x"}},
                                 {"id": "other", "mqtt": {"status": "site/ab/status/item/x"}},
                                 {"id": "whole", "mqtt": {"status": "site/a"}})";
    QTest::newRow("inputs under the own prefix, not under one that merely starts alike")
        << inputs << QStringList() << QStringLiteral("site/a")
        << QList<QByteArray>{
               "input_names_own_prefix: item own takes its value from site/a/status/item/x, under lockhost's own "
               "prefix, so it follows itself\n",
               "input_names_own_prefix: item whole takes its value from site/a, under lockhost's own prefix, so "
               "it follows itself\n"};
    QTest::newRow("without a prefix no input is checked")
        << inputs << QStringList() << QString() << QList<QByteArray>();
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
