/*
 * Checks how a KNX group address is read from text, printed, compared and hashed. Two table-driven
 * pairs do the bulk: a function ending in _data adds rows, and QTest runs its partner once per
 * row, which fetches the columns by name. One table holds accepted spellings with their raw number
 * and both printed forms, the other refused spellings with the exact message. A last test uses the
 * address as a hash key, where two spellings of one address must meet in one entry.
 */
#include <group_address_t.h>

#include <QHash>
#include <QTest>

using knx::group_address_t;

class tst_group_address_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void refuses_data();
    void refuses();
    void hashesByValue();
};

void tst_group_address_t::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("raw");
    QTest::addColumn<QString>("threeLevel");
    QTest::addColumn<QString>("twoLevel");

    // The raw number packs five bits of main, three of middle and eight of sub: 1 * 2048 + 2 * 256
    // + 3 = 2563 = 0x0A03. The two-level form joins the lower eleven bits: 2 * 256 + 3 = 515.
    QTest::newRow("three-level") << "1/2/3" << 0x0A03 << "1/2/3"
                                 << "1/515";
    QTest::newRow("three-level lowest") << "0/0/1" << 1 << "0/0/1"
                                        << "0/1";
    QTest::newRow("three-level highest") << "31/7/255" << 0xFFFF << "31/7/255"
                                         << "31/2047";
    // Leading zeros are accepted in the parts but not kept: the address prints as 1/2/3.
    QTest::newRow("leading zeros") << "01/02/003" << 0x0A03 << "1/2/3"
                                   << "1/515";
    QTest::newRow("two-level") << "1/515" << 0x0A03 << "1/2/3"
                               << "1/515";
    QTest::newRow("two-level highest") << "31/2047" << 0xFFFF << "31/7/255"
                                       << "31/2047";
    QTest::newRow("raw number") << "2563" << 0x0A03 << "1/2/3"
                                << "1/515";
    QTest::newRow("raw highest") << "65535" << 0xFFFF << "31/7/255"
                                 << "31/2047";
}

void tst_group_address_t::parse()
{
    QFETCH(QString, text);
    QFETCH(int, raw);
    QFETCH(QString, threeLevel);
    QFETCH(QString, twoLevel);

    group_address_t address;
    QString error;
    QVERIFY2(group_address_t::parse(text, address, error), qPrintable(error));
    QCOMPARE(address.raw(), quint16(raw));
    QCOMPARE(address.toString(), threeLevel);
    QCOMPARE(address.toTwoLevelString(), twoLevel);
    // An address built from the number must equal the parsed one, which covers the comparison for
    // each accepted spelling too.
    QCOMPARE(group_address_t(quint16(raw)), address);
}

void tst_group_address_t::refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    // The number of slashes picks the hint: two bring the three-level text, one the two-level text
    // and none the number text, even for 1.1.5. Only the broadcast and four-level rows further
    // down differ.
    const QString three = QStringLiteral(": a three-level group address is main/middle/sub, 0-31/0-7/0-255");
    const QString two = QStringLiteral(": a two-level group address is main/sub, 0-31/0-2047");
    const QString raw = QStringLiteral(": a group address number must be from 0 to 65535");
    QTest::newRow("empty") << ""
                           << R"(bad group address "")" + raw;
    QTest::newRow("main too large") << "32/0/0"
                                    << R"(bad group address "32/0/0")" + three;
    QTest::newRow("middle too large") << "1/8/3"
                                      << R"(bad group address "1/8/3")" + three;
    QTest::newRow("sub too large") << "1/2/256"
                                   << R"(bad group address "1/2/256")" + three;
    QTest::newRow("empty part") << "1//3"
                                << R"(bad group address "1//3")" + three;
    QTest::newRow("negative") << "1/-2/3"
                              << R"(bad group address "1/-2/3")" + three;
    QTest::newRow("blank inside") << "1/ 2/3"
                                  << R"(bad group address "1/ 2/3")" + three;
    QTest::newRow("two-level sub too large") << "1/2048"
                                             << R"(bad group address "1/2048")" + two;
    QTest::newRow("two-level main too large") << "32/1"
                                              << R"(bad group address "32/1")" + two;
    QTest::newRow("raw too large") << "65536"
                                   << R"(bad group address "65536")" + raw;
    // The value would be 1 and in range; it is the nine digits that are refused.
    QTest::newRow("raw overlong digits") << "000000001"
                                         << R"(bad group address "000000001")" + raw;
    QTest::newRow("hex") << "0x0A03"
                         << R"(bad group address "0x0A03")" + raw;
    QTest::newRow("individual address") << "1.1.5"
                                        << R"(bad group address "1.1.5")" + raw;
    // These spellings of zero have every part in range, so a range hint would mislead; they get a
    // message of their own.
    const QString broadcast = QStringLiteral(": 0/0/0 is the broadcast address, no group");
    QTest::newRow("0/0/0") << "0/0/0"
                           << R"(bad group address "0/0/0")" + broadcast;
    QTest::newRow("0/0") << "0/0"
                         << R"(bad group address "0/0")" + broadcast;
    QTest::newRow("0") << "0"
                       << R"(bad group address "0")" + broadcast;
    QTest::newRow("four levels")
        << "1/2/3/4"
        << R"(bad group address "1/2/3/4": a group address is main/middle/sub (0-31/0-7/0-255), )"
           R"(main/sub (0-31/0-2047) or a number from 0 to 65535)";
}

void tst_group_address_t::refuses()
{
    QFETCH(QString, text);
    QFETCH(QString, message);

    // A start value other than zero shows whether a refused text touches the output: parse() must
    // fill in the error and leave the caller's address as it was.
    group_address_t address(0x1234);
    QString error;
    QVERIFY(!group_address_t::parse(text, address, error));
    QCOMPARE(error, message);
    QCOMPARE(address.raw(), quint16(0x1234));
}

void tst_group_address_t::hashesByValue()
{
    QHash<group_address_t, int> hash;
    hash.insert(group_address_t(0x0A03), 1);
    group_address_t parsed;
    QString error;
    // 1/515 is 0x0A03 in its two-level spelling, so the lookup finds the entry only if hash and
    // equality both follow the raw number. A miss would give 0, the default int.
    QVERIFY(group_address_t::parse(QStringLiteral("1/515"), parsed, error));
    QCOMPARE(hash.value(parsed), 1);
    QVERIFY(group_address_t(1) < group_address_t(2));
}

QTEST_GUILESS_MAIN(tst_group_address_t)
#include "tst_group_address_t.moc"
