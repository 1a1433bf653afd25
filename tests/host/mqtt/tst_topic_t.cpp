#include <topic_t.h>

#include <QTest>

using mqtt::topic_t;

class tst_topic_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encodeId_data();
    void encodeId();
    void refusedLevel_data();
    void refusedLevel();
    void plainTopic_data();
    void plainTopic();
    void reduced_data();
    void reduced();
};

void tst_topic_t::encodeId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("level");

    QTest::newRow("a plain id stands for itself") << QStringLiteral("wind_alarm-1.a") << QByteArray("wind_alarm-1.a");
    QTest::newRow("the topic separator") << QStringLiteral("hall/light") << QByteArray("hall%2Flight");
    QTest::newRow("both wildcards") << QStringLiteral("a+b#c") << QByteArray("a%2Bb%23c");
    // The escape character has to be escaped as well: left alone, the id "50%" would give a level
    // that ends in a % without digits, which refusedLevel() expects to be turned down.
    QTest::newRow("the escape character itself") << QStringLiteral("50%") << QByteArray("50%25");
    QTest::newRow("a leading $, which brokers keep for themselves") << QStringLiteral("$SYS") << QByteArray("%24SYS");
    QTest::newRow("a $ further on is plain") << QStringLiteral("a$b") << QByteArray("a$b");
    QTest::newRow("control characters") << QStringLiteral("a\nb\x7f") << QByteArray("a%0Ab%7F");
    QTest::newRow("a blank is plain") << QStringLiteral("living room") << QByteArray("living room");
    // The literal is split after \xbc because a hex escape takes in all hex digits that follow,
    // and the c of "che" is one.
    QTest::newRow("UTF-8 stays as it is") << QStringLiteral("küche")
                                          << QByteArray("k\xc3\xbc"
                                                        "che");
}

void tst_topic_t::encodeId()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, level);

    QCOMPARE(topic_t::encodeId(id), level);
    QString back;
    // Decoding starts from the row's level, not from the output of encodeId(), so a mistake made
    // alike in both directions can't cancel itself out.
    QVERIFY(topic_t::decodeId(level, back));
    QCOMPARE(back, id);
}

void tst_topic_t::refusedLevel_data()
{
    QTest::addColumn<QByteArray>("level");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a % without digits") << QByteArray("50%");
    QTest::newRow("a % with one digit") << QByteArray("a%2");
    QTest::newRow("a % with no hex digits") << QByteArray("a%zz");
    QTest::newRow("an unescaped wildcard") << QByteArray("a+b");
    QTest::newRow("an unescaped leading $") << QByteArray("$SYS");
    QTest::newRow("an unescaped control character") << QByteArray("a\tb");
    QTest::newRow("escaped bytes that are no UTF-8") << QByteArray("%FF%FE");
    QTest::newRow("a plain letter escaped") << QByteArray("%61");
    QTest::newRow("lower-case hex digits") << QByteArray("hall%2flight");
    QTest::newRow("a blank escaped") << QByteArray("living%20room");
    QTest::newRow("a plain $ further on escaped") << QByteArray("a%24b");
    QTest::newRow("UTF-8 escaped") << QByteArray("k%C3%BCche");
}

void tst_topic_t::refusedLevel()
{
    QFETCH(QByteArray, level);

    // The text given beforehand shows whether decodeId() writes to its output before it has
    // accepted the whole level.
    QString id = QStringLiteral("untouched");
    QVERIFY(!topic_t::decodeId(level, id));
    QCOMPARE(id, QStringLiteral("untouched"));
}

void tst_topic_t::plainTopic_data()
{
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<bool>("plain");

    QTest::newRow("one level") << QByteArray("lockhost") << true;
    QTest::newRow("several levels") << QByteArray("lockhost/A/status") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a single-level wildcard") << QByteArray("lockhost/+") << false;
    QTest::newRow("a multi-level wildcard") << QByteArray("lockhost/#") << false;
    QTest::newRow("a broker's own topic") << QByteArray("$SYS/broker") << false;
    QTest::newRow("a trailing /") << QByteArray("lockhost/") << false;
    QTest::newRow("a leading /") << QByteArray("/lockhost") << false;
    QTest::newRow("an empty level") << QByteArray("lockhost//A") << false;
}

void tst_topic_t::plainTopic()
{
    QFETCH(QByteArray, topic);
    QFETCH(bool, plain);

    QCOMPARE(topic_t::isPlainTopic(topic), plain);
}

void tst_topic_t::reduced_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reduced");

    QTest::newRow("letters, digits, _ and - stay") << QStringLiteral("Wind_alarm-2") << QStringLiteral("Wind_alarm-2");
    QTest::newRow("separators and blanks") << QStringLiteral("lockhost/A b.c") << QStringLiteral("lockhost_A_b_c");
    // The ü takes two bytes in UTF-8 but is one QString character, so it gives one _ and not two.
    QTest::newRow("one _ per character beyond ASCII") << QStringLiteral("küche") << QStringLiteral("k_che");
}

void tst_topic_t::reduced()
{
    QFETCH(QString, text);
    QFETCH(QString, reduced);

    QCOMPARE(topic_t::reduced(text), reduced);
}

QTEST_GUILESS_MAIN(tst_topic_t)
#include "tst_topic_t.moc"
