#include "mqtt/mqtt_fields_reader_t.h"

#include <installation_loader_t.h>

#include <QTest>

using lockhost::mqtt_fields_reader_t;

class tst_mqtt_fields_reader_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_data();
    void reads();
};

void tst_mqtt_fields_reader_t::reads_data()
{
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("no field: nothing to set, no input")
        << QByteArray(R"({"id": "blind"})") << QStringList() << QStringList();
    QTest::newRow("a settable item, an input, an empty field")
        << QByteArray(R"({"id": "a", "mqtt": {"set": true}}, {"id": "b", "mqtt": {"status": "site/a/status/item/w"}},
                      {"id": "c", "mqtt": {}}, {"id": "d", "mqtt": {"set": false, "status": "x"}})")
        << QStringList{"a set=1 status=", "b set=0 status=site/a/status/item/w", "c set=0 status=", "d set=0 status=x"}
        << QStringList();
    QTest::newRow("inputs that count the other side's silence")
        << QByteArray(R"({"id": "a", "mqtt": {"status": "site/a/status/item/wind", "watchdog": 600, "failsafe": true}},
                      {"id": "b", "mqtt": {"status": "x/y/status/item/rain", "watchdog": 1, "failsafe": "on",
                                           "failsafe_on_disconnect": true}},
                      {"id": "c", "mqtt": {"status": "z/status/item/frost", "watchdog": 86400, "failsafe": 0,
                                           "failsafe_on_disconnect": false}})")
        << QStringList{"a set=0 status=site/a/status/item/wind watchdog=600 failsafe=1 connected=site/a/connected",
                       "b set=0 status=x/y/status/item/rain watchdog=1 failsafe=on at once connected=x/y/connected",
                       "c set=0 status=z/status/item/frost watchdog=86400 failsafe=0 connected=z/connected"}
        << QStringList();
    const QString badWatchdog =
        QStringLiteral(R"("mqtt" "watchdog" must be a whole number of seconds from 1 to 86400)");
    QTest::newRow("bad watchdogs, each named")
        << QByteArray(R"({"id": "a", "mqtt": {"status": "s/status/item/w", "watchdog": 60}},
                      {"id": "b", "mqtt": {"status": "s/status/item/w", "failsafe": 1}},
                      {"id": "c", "mqtt": {"status": "s/status/item/w", "watchdog": 0, "failsafe": 1}},
                      {"id": "d", "mqtt": {"status": "s/status/item/w", "watchdog": 1.5, "failsafe": 1}},
                      {"id": "e", "mqtt": {"status": "s/status/item/w", "watchdog": 86401, "failsafe": 1}},
                      {"id": "f", "mqtt": {"status": "s/status/item/w", "watchdog": "60", "failsafe": 1}},
                      {"id": "g", "mqtt": {"status": "s/status/item/w", "watchdog": 60, "failsafe": [1]}},
                      {"id": "h", "mqtt": {"status": "s/status/item/w", "watchdog": 60, "failsafe": 1,
                                           "failsafe_on_disconnect": 1}},
                      {"id": "i", "mqtt": {"status": "s/w", "watchdog": 60, "failsafe": 1}},
                      {"id": "j", "mqtt": {"status": "status/item/w", "watchdog": 60, "failsafe": 1}},
                      {"id": "k", "mqtt": {"watchdog": 60, "failsafe": 1}},
                      {"id": "l", "mqtt": {"status": "s/status/item/w", "failsafe_on_disconnect": true}})")
        << QStringList()
        << QStringList{
               R"(item "a": "mqtt" "watchdog" needs a "failsafe" value to take when it runs out)",
               R"(item "b": "mqtt" "failsafe" needs a "watchdog" (seconds) that runs out)",
               QStringLiteral("item \"c\": ") + badWatchdog,
               QStringLiteral("item \"d\": ") + badWatchdog,
               QStringLiteral("item \"e\": ") + badWatchdog,
               QStringLiteral("item \"f\": ") + badWatchdog,
               R"(item "g": "mqtt" "failsafe" must be a string, number or boolean)",
               R"(item "h": "mqtt" "failsafe_on_disconnect" must be true or false)",
               R"(item "i": "mqtt" "status" with a "watchdog" must name another lockhost's PREFIX/status/item/ID, whose PREFIX/connected tells whether it is there)",
               R"(item "j": "mqtt" "status" with a "watchdog" must name another lockhost's PREFIX/status/item/ID, whose PREFIX/connected tells whether it is there)",
               R"(item "k": "mqtt" "watchdog" and "failsafe" are for a "status" input)",
               R"(item "l": "mqtt" "failsafe_on_disconnect" needs a "watchdog" and a "failsafe")"};
    QTest::newRow("bad fields, each named, the good ones kept")
        << QByteArray(R"({"id": "a", "mqtt": true}, {"id": "b", "mqtt": {"set": "yes"}},
                      {"id": "c", "mqtt": {"status": "site/+/status"}}, {"id": "d", "mqtt": {"status": 5}},
                      {"id": "e", "mqtt": {"sets": true}}, {"id": "f", "mqtt": {"status": "site/a/"}},
                      {"id": "g", "mqtt": {"set": true}})")
        << QStringList{"g set=1 status="}
        << QStringList{"item \"a\": \"mqtt\" must be an object with \"set\" and \"status\"",
                       "item \"b\": \"mqtt\" \"set\" must be true or false",
                       "item \"c\": \"mqtt\" \"status\" must be a topic without + or #, a leading $, empty levels or a "
                       "trailing /",
                       "item \"d\": \"mqtt\" \"status\" must be a topic without + or #, a leading $, empty levels or a "
                       "trailing /",
                       "item \"e\": \"mqtt\" has the unknown key \"sets\" (expected set, status, watchdog, "
                       "failsafe, failsafe_on_disconnect)",
                       "item \"f\": \"mqtt\" \"status\" must be a topic without + or #, a leading $, empty levels or a "
                       "trailing /"};
}

void tst_mqtt_fields_reader_t::reads()
{
    QFETCH(QByteArray, items);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, errors);

    database::installation_t installation;
    QString error;
    QVERIFY2(
        database::installation_loader_t::parse("{\"items\": [" + items + "], \"elements\": []}", installation, error),
        qPrintable(error));
    QVERIFY(installation.warnings.isEmpty());
    QHash<QString, mqtt_fields_reader_t::field_t> read;
    QStringList reasons;
    QCOMPARE(mqtt_fields_reader_t::read(installation, read, reasons), errors.isEmpty());
    QCOMPARE(reasons, errors);
    QStringList texts;
    for (auto it = read.cbegin(); it != read.cend(); ++it) {
        QString text = QStringLiteral("%1 set=%2 status=%3").arg(it.key()).arg(int(it->set)).arg(it->status);
        if (it->watchdog > 0)
            text += QStringLiteral(" watchdog=%1 failsafe=%2%3 connected=%4")
                        .arg(it->watchdog)
                        .arg(it->failsafe, it->failsafeOnDisconnect ? QStringLiteral(" at once") : QString(),
                             QString::fromUtf8(it->connected));
        texts.append(text);
    }
    texts.sort();
    QCOMPARE(texts, fields);
}

QTEST_GUILESS_MAIN(tst_mqtt_fields_reader_t)
#include "tst_mqtt_fields_reader_t.moc"
