#include <json_span_t.h>

#include <QTest>

using database::json_span_t;

// Where values of a parsed text end, as the load's key scanner and the import read them.
class tst_json_span_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueEnd_data();
    void valueEnd();
    void decoded_data();
    void decoded();
};

void tst_json_span_t::valueEnd_data()
{
    QTest::addColumn<QByteArray>("text");
    // The value starts at 0; what follows it.
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("number before a comma") << QByteArray("12.5e3, 1") << QByteArray(", 1");
    QTest::newRow("literal before a brace") << QByteArray("true}") << QByteArray("}");
    QTest::newRow("literal before white space") << QByteArray("null\n]") << QByteArray("\n]");
    QTest::newRow("string with an escaped quote") << QByteArray(R"("a\"b", 2)") << QByteArray(", 2");
    QTest::newRow("string ending in an escaped backslash") << QByteArray(R"("a\\", 2)") << QByteArray(", 2");
    QTest::newRow("nested, with brackets inside strings")
        << QByteArray(R"({"a": [1, "]", {"b": "}"}], "c": {}} , x)") << QByteArray(" , x");
    QTest::newRow("value at the end of the text") << QByteArray("[1,[2]]") << QByteArray();
}

void tst_json_span_t::valueEnd()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, rest);
    QCOMPARE(text.mid(json_span_t::valueEnd(text, 0)), rest);
}

void tst_json_span_t::decoded_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("decoded");

    QTest::newRow("plain") << QByteArray(R"("wind")") << QStringLiteral("wind");
    QTest::newRow("UTF-8") << QByteArray("\"K\xc3\xbc"
                                         "che\"")
                           << QStringLiteral("K\u00fcche");
    QTest::newRow("escapes") << QByteArray(R"("a\"b\\c\u00e4\n")") << QStringLiteral("a\"b\\c\u00e4\n");
    QTest::newRow("empty") << QByteArray(R"("")") << QString();
}

void tst_json_span_t::decoded()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, decoded);
    const qsizetype end = json_span_t::stringEnd(text, 0);
    QCOMPARE(end, text.size());
    QCOMPARE(json_span_t::decoded(text, 0, end), decoded);
}

QTEST_GUILESS_MAIN(tst_json_span_t)
#include "tst_json_span_t.moc"
