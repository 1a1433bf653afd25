#include "run/command_parser_t.h"

#include <QTest>

using lockhost::command_parser_t;
using lockhost::command_t;
using kind_t = command_t::kind_t;
using store_t = command_t::store_t;

Q_DECLARE_METATYPE(kind_t)
Q_DECLARE_METATYPE(store_t)

class tst_command_parser_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void badLines_data();
    void badLines();
    void addressable_data();
    void addressable();
    void quotedKeepsMessagesOnOneLine();
};

void tst_command_parser_t::commands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<kind_t>("kind");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<store_t>("store");

    const store_t rt = store_t::realtime;
    QTest::newRow("empty line") << QByteArray() << kind_t::none << QString() << QString() << 0 << rt;
    QTest::newRow("only blanks and CR") << QByteArray(" \t \r") << kind_t::none << QString() << QString() << 0 << rt;
    QTest::newRow("comment") << QByteArray("# set a 1") << kind_t::none << QString() << QString() << 0 << rt;
    QTest::newRow("indented comment") << QByteArray("   #x") << kind_t::none << QString() << QString() << 0 << rt;
    QTest::newRow("set") << QByteArray("set wind_alarm 1") << kind_t::set << "wind_alarm"
                         << "1" << 0 << rt;
    QTest::newRow("set with tabs and CRLF") << QByteArray("\tset\ta\t0\r") << kind_t::set << "a"
                                            << "0" << 0 << rt;
    QTest::newRow("set value keeps inner spaces and glued hashes")
        << QByteArray("set text  hello   world#1 ") << kind_t::set << "text"
        << "hello   world#1" << 0 << rt;
    QTest::newRow("a # after a blank starts a comment")
        << QByteArray("set wind_alarm 1 # raise") << kind_t::set << "wind_alarm"
        << "1" << 0 << rt;
    QTest::newRow("a comment after a tab")
        << QByteArray("wait 5\t#x") << kind_t::wait << QString() << QString() << 5 << rt;
    QTest::newRow("a comment after a plain command")
        << QByteArray("maps # both") << kind_t::maps << QString() << QString() << 0 << rt;
    QTest::newRow("quoted item with a blank") << QByteArray("set \"wind alarm\" 1") << kind_t::set << "wind alarm"
                                              << "1" << 0 << rt;
    QTest::newRow("quoted value keeps blanks and hashes")
        << QByteArray("set mode \" eco # plus \" # note") << kind_t::set << "mode"
        << " eco # plus " << 0 << rt;
    QTest::newRow("escaped quote and backslash")
        << QByteArray(R"(set "say \"hi\"" "a\\b\c")") << kind_t::set << "say \"hi\""
        << "a\\b\\c" << 0 << rt;
    QTest::newRow("empty quoted value") << QByteArray("set a \"\"") << kind_t::set << "a"
                                        << "" << 0 << rt;
    QTest::newRow("explain with quotes") << QByteArray("explain \"wind alarm\" \"1\"") << kind_t::explain
                                         << "wind alarm"
                                         << "1" << 0 << rt;
    QTest::newRow("set UTF-8 item and value") << QByteArray("set k\xc3\xbc"
                                                            "che \xe2\x82\xac")
                                              << kind_t::set
                                              << QString::fromUtf8("k\xc3\xbc"
                                                                   "che")
                                              << QString::fromUtf8("\xe2\x82\xac") << 0 << rt;
    QTest::newRow("wait 0") << QByteArray("wait 0") << kind_t::wait << QString() << QString() << 0 << rt;
    QTest::newRow("wait with leading zeros")
        << QByteArray("wait 0050") << kind_t::wait << QString() << QString() << 50 << rt;
    QTest::newRow("wait largest") << QByteArray("wait 86400000") << kind_t::wait << QString() << QString() << 86400000
                                  << rt;
    QTest::newRow("bulk realtime") << QByteArray("bulk realtime") << kind_t::bulk << QString() << QString() << 0 << rt;
    QTest::newRow("bulk persistent") << QByteArray("bulk persistent") << kind_t::bulk << QString() << QString() << 0
                                     << store_t::persistent;
    QTest::newRow("bulk elements") << QByteArray("bulk  elements ") << kind_t::bulk << QString() << QString() << 0
                                   << store_t::elements;
    QTest::newRow("enable") << QByteArray("enable") << kind_t::enable << QString() << QString() << 0 << rt;
    QTest::newRow("disable") << QByteArray(" disable ") << kind_t::disable << QString() << QString() << 0 << rt;
    QTest::newRow("maps") << QByteArray("maps") << kind_t::maps << QString() << QString() << 0 << rt;
    QTest::newRow("quit") << QByteArray("quit\r") << kind_t::quit << QString() << QString() << 0 << rt;
    QTest::newRow("held, every item") << QByteArray("held") << kind_t::held << QString() << QString() << 0 << rt;
    QTest::newRow("held, one item") << QByteArray("held \"living blind\"") << kind_t::held << "living blind"
                                    << QString() << 0 << rt;
    QTest::newRow("explain value keeps inner spaces")
        << QByteArray("explain mode  eco plus ") << kind_t::explain << "mode"
        << "eco plus" << 0 << rt;
}

void tst_command_parser_t::commands()
{
    QFETCH(QByteArray, line);
    QFETCH(kind_t, kind);
    QFETCH(QString, item);
    QFETCH(QString, value);
    QFETCH(int, milliseconds);
    QFETCH(store_t, store);

    const lockhost::parsed_command_t parsed = command_parser_t::parse(line);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    QCOMPARE(parsed.command.kind, kind);
    QCOMPARE(parsed.command.item, item);
    QCOMPARE(parsed.command.value, value);
    QCOMPARE(parsed.command.milliseconds, milliseconds);
    QCOMPARE(parsed.command.store, store);
}

void tst_command_parser_t::badLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown command") << QByteArray("foo 1") << "unknown command 'foo'";
    QTest::newRow("commands are lower case") << QByteArray("SET a 1") << "unknown command 'SET'";
    QTest::newRow("command glued to argument") << QByteArray("wait100") << "unknown command 'wait100'";
    QTest::newRow("set without arguments") << QByteArray("set") << "set: expected an item and a value";
    QTest::newRow("set without value") << QByteArray("set a  ") << "set: expected an item and a value";
    QTest::newRow("explain without value") << QByteArray("explain a") << "explain: expected an item and a value";
    QTest::newRow("held with two items") << QByteArray("held a b") << "held: expected at most one item";
    QTest::newRow("wait without number") << QByteArray("wait") << "wait: expected one number of milliseconds";
    QTest::newRow("wait with two numbers") << QByteArray("wait 1 2") << "wait: expected one number of milliseconds";
    QTest::newRow("wait negative") << QByteArray("wait -1") << "wait: '-1' is not a whole number from 0 to 86400000";
    QTest::newRow("wait with sign") << QByteArray("wait +5") << "wait: '+5' is not a whole number from 0 to 86400000";
    QTest::newRow("wait one past the largest")
        << QByteArray("wait 86400001") << "wait: '86400001' is not a whole number from 0 to 86400000";
    QTest::newRow("wait overflowing 64 bits")
        << QByteArray("wait 99999999999999999999999")
        << "wait: '99999999999999999999999' is not a whole number from 0 to 86400000";
    QTest::newRow("wait fraction") << QByteArray("wait 1.5") << "wait: '1.5' is not a whole number from 0 to 86400000";
    QTest::newRow("wait exponent") << QByteArray("wait 1e3") << "wait: '1e3' is not a whole number from 0 to 86400000";
    QTest::newRow("wait unit") << QByteArray("wait 100ms") << "wait: '100ms' is not a whole number from 0 to 86400000";
    QTest::newRow("wait non-ASCII digits")
        << QByteArray("wait \xd9\xa1")
        << QString::fromUtf8("wait: '\xd9\xa1' is not a whole number from 0 to 86400000");
    QTest::newRow("bulk without store") << QByteArray("bulk") << "bulk: expected one of realtime, persistent, elements";
    QTest::newRow("bulk with two stores")
        << QByteArray("bulk realtime elements") << "bulk: expected one of realtime, persistent, elements";
    QTest::newRow("bulk unknown store") << QByteArray(
        "bulk items") << "bulk: unknown store 'items', expected one of realtime, persistent, elements";
    QTest::newRow("enable with argument") << QByteArray("enable now") << "enable: takes no arguments";
    QTest::newRow("disable with argument") << QByteArray("disable 1") << "disable: takes no arguments";
    QTest::newRow("maps with argument") << QByteArray("maps on") << "maps: takes no arguments";
    QTest::newRow("quit with argument") << QByteArray("quit 0") << "quit: takes no arguments";
    QTest::newRow("NUL byte") << QByteArray("set a\0 1", 8) << "the line holds a NUL byte";
    QTest::newRow("invalid UTF-8") << QByteArray("set a \xff") << "the line is not valid UTF-8";
    QTest::newRow("truncated UTF-8 sequence") << QByteArray("set a \xe2\x82") << "the line is not valid UTF-8";
    QTest::newRow("overlong UTF-8 encoding") << QByteArray("set a \xc0\xaf") << "the line is not valid UTF-8";
    QTest::newRow("UTF-8 encoded surrogate") << QByteArray("set a \xed\xa0\x80") << "the line is not valid UTF-8";
    QTest::newRow("control character in command") << QByteArray("fo\x1bo") << "unknown command 'fo\\u001bo'";
    QTest::newRow("unclosed quote") << QByteArray("set \"wind alarm 1") << "the quote at column 5 is not closed";
    QTest::newRow("text glued to a quote")
        << QByteArray("set \"a\"b 1") << "a blank must follow the quote closed at column 7";
    QTest::newRow("text after a quoted value")
        << QByteArray("set a \"1\" 2") << "set: unexpected text after the quoted value";
    QTest::newRow("only a comment after the item") << QByteArray("set a # 1") << "set: expected an item and a value";
    QTest::newRow("long unknown command is cut")
        << QByteArray(200, 'x') << QStringLiteral("unknown command '%1'...").arg(QString(60, QLatin1Char('x')));
}

void tst_command_parser_t::badLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);

    const lockhost::parsed_command_t parsed = command_parser_t::parse(line);
    QVERIFY(!parsed.ok());
    QCOMPARE(parsed.error, error);
}

void tst_command_parser_t::addressable_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("addressable");

    QTest::newRow("plain") << QStringLiteral("wind_alarm") << true;
    QTest::newRow("blanks, quoted") << QStringLiteral("wind alarm") << true;
    QTest::newRow("a quote, escaped") << QStringLiteral("say \"hi\"") << true;
    QTest::newRow("a hash") << QStringLiteral("#1") << true;
    QTest::newRow("line feed") << QStringLiteral("a\nb") << false;
    QTest::newRow("carriage return") << QStringLiteral("a\rb") << false;
    QTest::newRow("NUL") << QString(QChar(0)) << false;
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << false;
    QTest::newRow("surrogate pair") << QString::fromUtf8("\xf0\x9f\x98\x80") << true;
    QTest::newRow("empty") << QString() << false;
}

void tst_command_parser_t::addressable()
{
    QFETCH(QString, id);
    QFETCH(bool, addressable);
    QCOMPARE(command_parser_t::addressable(id), addressable);
}

void tst_command_parser_t::quotedKeepsMessagesOnOneLine()
{
    QCOMPARE(command_parser_t::quoted(QStringLiteral("a\nb\rc\td")), QStringLiteral("'a\\u000ab\\u000dc\\u0009d'"));
    QCOMPARE(command_parser_t::quoted(QString::fromUtf8("\xf0\x9f\x98\x80")), QString::fromUtf8("'\xf0\x9f\x98\x80'"));
    QCOMPARE(command_parser_t::quoted(QString(QChar(0xd800))), QStringLiteral("'\ufffd'"));
}

QTEST_GUILESS_MAIN(tst_command_parser_t)
#include "tst_command_parser_t.moc"
