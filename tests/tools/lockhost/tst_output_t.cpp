#include <output_t.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using lockhost::output_t;

class tst_output_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jsonString_data();
    void jsonString();
    void requestTextForPeople();
};

void tst_output_t::jsonString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("plain") << QStringLiteral("wind_alarm") << QByteArray("\"wind_alarm\"");
    QTest::newRow("empty") << QString() << QByteArray("\"\"");
    QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\o/")
                                         << QByteArray("\"say \\\"hi\\\" \\\\o/\"");
    QTest::newRow("short escapes") << QStringLiteral("\b\f\n\r\t") << QByteArray("\"\\b\\f\\n\\r\\t\"");
    QTest::newRow("other control characters")
        << (QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f)) << QByteArray("\"\\u0001\\u001f\\u007f\"");
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray("\"\\u0000\"");
    QTest::newRow("non-ASCII stays UTF-8") << QString::fromUtf8("k\xc3\xbc"
                                                                "che \xe2\x82\xac")
                                           << QByteArray("\"k\xc3\xbc"
                                                         "che \xe2\x82\xac\"");
    QTest::newRow("surrogate pair stays UTF-8")
        << QString::fromUtf8("\xf0\x9f\x98\x80") << QByteArray("\"\xf0\x9f\x98\x80\"");
    QTest::newRow("lone high surrogate is escaped") << (QString(QChar(0xd83d)) + u'x') << QByteArray("\"\\ud83dx\"");
    QTest::newRow("lone low surrogate at the end is escaped") << QString(QChar(0xde00)) << QByteArray("\"\\ude00\"");
    QTest::newRow("slash is left alone") << QStringLiteral("a/b") << QByteArray("\"a/b\"");
}

void tst_output_t::jsonString()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);

    const QByteArray written = output_t::jsonString(text);
    QCOMPARE(written, json);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + written + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), text);
}

void tst_output_t::requestTextForPeople()
{
    QCOMPARE(output_t::requestText(250, QStringLiteral("wind_alarm"), QStringLiteral("blind_living_up"),
                                   QStringLiteral("1")),
             QByteArray("+0.250s  wind_alarm -> blind_living_up = 1\n"));
    QCOMPARE(output_t::requestText(61005, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x y")),
             QByteArray("+61.005s  a -> b = x y\n"));
    QCOMPARE(output_t::requestText(0, QStringLiteral("a"), QStringLiteral("b"),
                                   QString::fromUtf8("two\nlines \xf0\x9f\x98\x80")),
             QByteArray("+0.000s  a -> b = two\\u000alines \xf0\x9f\x98\x80\n"));
}

QTEST_GUILESS_MAIN(tst_output_t)
#include "tst_output_t.moc"
