/*
 * Checks how group telegrams are turned from APDU bytes into telegram_t and back, and how
 * addresses and kinds are shown as text. The rows of apdu_data() are decoded with fromApdu(),
 * compared field by field and encoded again with toApdu(). The rows of notGroupValue_data() must
 * be refused.
 */
#include <telegram_t.h>

#include <QTest>

using knx::telegram_t;
using kind_t = telegram_t::kind_t;

class tst_telegram_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void apdu_data();
    void apdu();
    void notGroupValue_data();
    void notGroupValue();
    void addressTexts();
};

void tst_telegram_t::apdu_data()
{
    QTest::addColumn<QByteArray>("apdu");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("small");

    QTest::newRow("read") << QByteArray::fromHex("0000") << int(kind_t::read) << QByteArray() << false;
    QTest::newRow("small write on") << QByteArray::fromHex("0081") << int(kind_t::write) << QByteArray::fromHex("01")
                                    << true;
    QTest::newRow("small write off") << QByteArray::fromHex("0080") << int(kind_t::write) << QByteArray::fromHex("00")
                                     << true;
    // 0xbf is 10 111111 in binary: the top two bits say write, the low six are the value 0x3f, the
    // largest that fits the small form.
    QTest::newRow("small write six bits")
        << QByteArray::fromHex("00bf") << int(kind_t::write) << QByteArray::fromHex("3f") << true;
    // The same 0x80 as in "small write off", but a byte follows, so the value is that byte and
    // small is false.
    QTest::newRow("byte write 100 %") << QByteArray::fromHex("0080ff") << int(kind_t::write)
                                      << QByteArray::fromHex("ff") << false;
    QTest::newRow("two-byte write 21.5") << QByteArray::fromHex("00800c33") << int(kind_t::write)
                                         << QByteArray::fromHex("0c33") << false;
    QTest::newRow("small response") << QByteArray::fromHex("0041") << int(kind_t::response) << QByteArray::fromHex("01")
                                    << true;
    QTest::newRow("byte response") << QByteArray::fromHex("004080") << int(kind_t::response)
                                   << QByteArray::fromHex("80") << false;
}

void tst_telegram_t::apdu()
{
    QFETCH(QByteArray, apdu);
    QFETCH(int, kind);
    QFETCH(QByteArray, data);
    QFETCH(bool, small);

    telegram_t telegram;
    QVERIFY(telegram_t::fromApdu(apdu, telegram));
    QCOMPARE(int(telegram.kind), kind);
    QCOMPARE(telegram.data.toHex(), data.toHex());
    QCOMPARE(telegram.small, small);
    // Encoding must restore the exact input, so small has to keep 0080 and a one-byte 00 apart.
    QCOMPARE(telegram.toApdu().toHex(), apdu.toHex());
}

void tst_telegram_t::notGroupValue_data()
{
    QTest::addColumn<QByteArray>("apdu");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray::fromHex("00");
    QTest::newRow("other service") << QByteArray::fromHex("00c0");
    // 0x80 alone would read as a write; the set low bit of the first byte makes it another
    // service.
    QTest::newRow("upper APCI bits") << QByteArray::fromHex("0180");
}

void tst_telegram_t::notGroupValue()
{
    QFETCH(QByteArray, apdu);

    telegram_t telegram;
    // A refused APDU must leave the caller's telegram as it was.
    telegram.data = "kept";
    QVERIFY(!telegram_t::fromApdu(apdu, telegram));
    QCOMPARE(telegram.data, QByteArray("kept"));
}

void tst_telegram_t::addressTexts()
{
    // 0x1105 splits into 4, 4 and 8 bits: 1, 1 and 5.
    QCOMPARE(telegram_t::individualText(0x1105), QStringLiteral("1.1.5"));
    QCOMPARE(telegram_t::individualText(0xFFFF), QStringLiteral("15.15.255"));
    QCOMPARE(telegram_t::kindText(kind_t::response), QStringLiteral("response"));
}

QTEST_GUILESS_MAIN(tst_telegram_t)
#include "tst_telegram_t.moc"
