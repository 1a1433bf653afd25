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
                       "item \"e\": \"mqtt\" has the unknown key \"sets\" (expected set, status)",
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
    for (auto it = read.cbegin(); it != read.cend(); ++it)
        texts.append(QStringLiteral("%1 set=%2 status=%3").arg(it.key()).arg(int(it->set)).arg(it->status));
    texts.sort();
    QCOMPARE(texts, fields);
}

QTEST_GUILESS_MAIN(tst_mqtt_fields_reader_t)
#include "tst_mqtt_fields_reader_t.moc"
