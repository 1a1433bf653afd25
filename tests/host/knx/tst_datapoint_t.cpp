#include "datapoint_types.h"

#include <datapoint_t.h>

#include <QTest>

using knx::datapoint_t;

namespace {

// Builds the type a row needs from its ID and aborts the whole test program if parse() refuses it.
// QVERIFY cannot be used here because on failure it does a plain return, which a function with a
// return value does not allow. IDs given to dptOf() must therefore be valid ones; refused IDs
// belong in unknownId_data(), whose test calls parse() directly.
datapoint_t dptOf(const QString &id)
{
    datapoint_t dpt;
    QString error;
    if (!datapoint_t::parse(id, dpt, error))
        qFatal("%s", qPrintable(error));
    return dpt;
}

} // namespace

class tst_datapoint_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parseId_data();
    void parseId();
    void unknownId_data();
    void unknownId();
    void supportedText();
    void subtypes_data();
    void subtypes();
    void encode_data();
    void encode();
    void decodeLenient_data();
    void decodeLenient();
    void encodeRefuses_data();
    void encodeRefuses();
    void decodeRefuses_data();
    void decodeRefuses();
    void decodeLocker_data();
    void decodeLocker();
    void encodesLike_data();
    void encodesLike();
};

void tst_datapoint_t::parseId_data()
{
    // "text" is what parse() receives and "id" is what id() must report afterwards. They differ
    // where a subtype is written with fewer than three digits.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("small");
    QTest::addColumn<int>("size");

    QTest::newRow("switch") << "1.001"
                            << "1.001" << true << 1;
    // The subtype is padded to three digits, so 1.1 and 1.001 name the same type and report the
    // same ID.
    QTest::newRow("short sub number") << "1.1"
                                      << "1.001" << true << 1;
    // A 2.x value uses two bits, yet it is still small, and its size() is reported as 1 just like
    // that of a 1.x switch. isSmall() is what separates these from one-byte types such as 5.001,
    // which also report size 1.
    QTest::newRow("switch control") << "2.001"
                                    << "2.001" << true << 1;
    // Upper edge of the accepted 2.x subtypes; unknownId_data() holds the other side of the edge
    // with 2.013.
    QTest::newRow("last 1-bit controlled type") << "2.012"
                                                << "2.012" << true << 1;
    QTest::newRow("main type only of a 1-bit controlled value") << "2"
                                                                << "2" << true << 1;
    QTest::newRow("percent") << "5.001"
                             << "5.001" << false << 1;
    QTest::newRow("counter 6.x") << "6.010"
                                 << "6.010" << false << 1;
    QTest::newRow("7.x") << "7.001"
                         << "7.001" << false << 2;
    QTest::newRow("temperature") << "9.001"
                                 << "9.001" << false << 2;
    QTest::newRow("12.x") << "12.001"
                          << "12.001" << false << 4;
    QTest::newRow("14.x") << "14.056"
                          << "14.056" << false << 4;
    QTest::newRow("scene number") << "17.001"
                                  << "17.001" << false << 1;
    QTest::newRow("scene control") << "18.001"
                                   << "18.001" << false << 1;
    QTest::newRow("HVAC mode") << "20.102"
                               << "20.102" << false << 1;
    // With no subtype the ID stays "9" and is not filled up to "9.001". The main number alone is
    // enough here because it already settles the size of two bytes.
    QTest::newRow("main type only, as ETS exports it") << "9"
                                                       << "9" << false << 2;
    QTest::newRow("main type only of an unsigned byte") << "5"
                                                        << "5" << false << 1;
}

void tst_datapoint_t::parseId()
{
    // QFETCH looks the column up by this variable name and needs exactly the type given to
    // addColumn(), so renaming or retyping one side means changing the other.
    QFETCH(QString, text);
    QFETCH(QString, id);
    QFETCH(bool, small);
    QFETCH(int, size);

    datapoint_t dpt;
    QString error;
    QVERIFY2(datapoint_t::parse(text, dpt, error), qPrintable(error));
    QCOMPARE(dpt.id(), id);
    QCOMPARE(dpt.isSmall(), small);
    QCOMPARE(dpt.size(), size);
}

void tst_datapoint_t::unknownId_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("main only where the subtype decides") << "20";
    QTest::newRow("subtype zero") << "9.000";
    QTest::newRow("wildcard") << "9.x";
    QTest::newRow("ETS spelling") << "DPST-9-1";
    QTest::newRow("unsupported main") << test::unknownDpt();
    QTest::newRow("1-bit controlled beyond 2.012") << "2.013";
    QTest::newRow("unsupported scene sub") << "17.002";
    QTest::newRow("unsupported HVAC sub") << "20.105";
    QTest::newRow("four-digit sub") << "9.0001";
    QTest::newRow("three parts") << "9.001.1";
}

void tst_datapoint_t::unknownId()
{
    QFETCH(QString, text);

    datapoint_t dpt = dptOf(QStringLiteral("9.001"));
    QString error;
    QVERIFY(!datapoint_t::parse(text, dpt, error));
    QCOMPARE(error,
             QStringLiteral("unknown datapoint type \"%1\" (supported: %2)").arg(text, datapoint_t::supported()));
    QCOMPARE(dpt.id(), QStringLiteral("9.001"));
}

// The list the messages and the docs show, made from the table: a main type that loads any subtype as "N.x",
// the others by their subtypes, ranges joined.
void tst_datapoint_t::supportedText()
{
    QCOMPARE(
        datapoint_t::supported(),
        QStringLiteral("1.x, 2.001-2.012, 5.001, 5.003, 5.x, 6.x, 7.x, 8.x, 9.x, 12.x, 13.x, 14.x, 17.001, 18.001, "
                       "20.102"));
}

void tst_datapoint_t::subtypes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("known");
    // A listed type it travels as.
    QTest::addColumn<QString>("like");
    QTest::addColumn<QString>("json");

    QTest::newRow("listed switch") << "1.001" << true << "1.008"
                                   << "boolean";
    QTest::newRow("listed heat/cool") << "1.100" << true << "1.001"
                                      << "boolean";
    QTest::newRow("a gap among the 1.x subtypes") << "1.020" << false << "1.001"
                                                  << "boolean";
    QTest::newRow("1.999") << "1.999" << false << "1.001"
                           << "boolean";
    QTest::newRow("6.099") << "6.099" << false << "6.010"
                           << "number";
    QTest::newRow("an unlisted 5.x is the plain byte, not percent") << "5.099" << false << "5.010"
                                                                    << "number";
    QTest::newRow("listed 9.x") << "9.030" << true << "9.001"
                                << "number";
    QTest::newRow("9.099") << "9.099" << false << "9.001"
                           << "number";
    QTest::newRow("last listed 14.x") << "14.079" << true << "14.056"
                                      << "number";
    QTest::newRow("14.080") << "14.080" << false << "14.056"
                            << "number";
    QTest::newRow("a main type alone names no subtype") << "9" << true << "9.001"
                                                        << "number";
    QTest::newRow("HVAC mode") << "20.102" << true << "20.102"
                               << "string";
}

// A subtype missing from the table still loads, with its main type's codec, and says it is not known.
void tst_datapoint_t::subtypes()
{
    QFETCH(QString, text);
    QFETCH(bool, known);
    QFETCH(QString, like);
    QFETCH(QString, json);

    const datapoint_t dpt = dptOf(text);
    QCOMPARE(dpt.isKnownSubtype(), known);
    QVERIFY(dpt.encodesLike(dptOf(like)));
    QCOMPARE(dpt.jsonType(), json);
    QCOMPARE(dpt.size(), dptOf(like).size());
}

void tst_datapoint_t::encode_data()
{
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("data");
    // What decoding the data gives back: the canonical text.
    QTest::addColumn<QString>("canonical");

    QTest::newRow("1.001 off") << "1.001"
                               << "0" << QByteArray::fromHex("00") << "0";
    QTest::newRow("1.001 on") << "1.001"
                              << "1" << QByteArray::fromHex("01") << "1";
    QTest::newRow("2.001 no control") << "2.001"
                                      << "0" << QByteArray::fromHex("00") << "0";
    // With the control bit clear, the value bit has no forcing effect, but it still has to survive
    // the round trip: text 1 gives byte 01 and comes back as 1, not 0.
    QTest::newRow("2.001 no control, value bit set") << "2.001"
                                                     << "1" << QByteArray::fromHex("01") << "1";
    // The number is control bit * 2 + value bit, so forced off is 1 * 2 + 0 = 2 and forced on is 1
    // * 2 + 1 = 3.
    QTest::newRow("2.001 forced off: control bit only") << "2.001"
                                                        << "2" << QByteArray::fromHex("02") << "2";
    QTest::newRow("2.001 forced on: both bits") << "2.001"
                                                << "3" << QByteArray::fromHex("03") << "3";
    // Names are accepted as input for 2.x, but decoding gives the number back: "end" becomes 00
    // and then "0". The HVAC rows below go the other way, with the name as the canonical text.
    QTest::newRow("2.001 end by name") << "2.001"
                                       << "end" << QByteArray::fromHex("00") << "0";
    QTest::newRow("2.008 forced off by name") << "2.008"
                                              << "forced_off" << QByteArray::fromHex("02") << "2";
    QTest::newRow("2.012 forced on by name") << "2.012"
                                             << "forced_on" << QByteArray::fromHex("03") << "3";
    QTest::newRow("5.001 0 %") << "5.001"
                               << "0" << QByteArray::fromHex("00") << "0";
    // The range 0 to 100 is spread over the full byte 0 to 255, so the byte is percent * 255 / 100
    // and not the percentage itself.
    QTest::newRow("5.001 100 % is FF") << "5.001"
                                       << "100" << QByteArray::fromHex("ff") << "100";
    // 50 * 255 / 100 = 127.5, which must round up to 128, hex 80. Back again, 128 * 100 / 255 =
    // 50.2, which is shown as 50.
    QTest::newRow("5.001 50 % rounds up") << "5.001"
                                          << "50" << QByteArray::fromHex("80") << "50";
    // 1 * 255 / 100 = 2.55 rounds to 3, and 3 * 100 / 255 = 1.18 reads as 1. Cutting off instead
    // of rounding would give 2, which decodes to 0.78.
    QTest::newRow("5.001 1 %") << "5.001"
                               << "1" << QByteArray::fromHex("03") << "1";
    // Fractions are accepted, but decoding shows whole percent: 33.3 * 255 / 100 = 84.9 gives 85,
    // hex 55, and 85 * 100 / 255 = 33.3 is shown as 33.
    QTest::newRow("5.001 fraction to whole percent") << "5.001"
                                                     << "33.3" << QByteArray::fromHex("55") << "33";
    QTest::newRow("5.003 0 degrees") << "5.003"
                                     << "0" << QByteArray::fromHex("00") << "0";
    QTest::newRow("5.003 360 degrees") << "5.003"
                                       << "360" << QByteArray::fromHex("ff") << "360";
    // One step is 360 / 255, about 1.41 degrees, so 180 cannot be met exactly. 180 * 255 / 360 =
    // 127.5 rounds to 128, and 128 * 360 / 255 = 180.7 is shown as 181.
    QTest::newRow("5.003 180 to nearest step") << "5.003"
                                               << "180" << QByteArray::fromHex("80") << "181";
    QTest::newRow("5.010 lowest") << "5.010"
                                  << "0" << QByteArray::fromHex("00") << "0";
    QTest::newRow("5.010 highest") << "5.010"
                                   << "255" << QByteArray::fromHex("ff") << "255";
    // 6.x is a signed byte in two's complement: -128 is hex 80 and -1 is hex ff. The same ff means
    // 255 for 5.010, so the two must not share a decoder.
    QTest::newRow("6.010 lowest") << "6.010"
                                  << "-128" << QByteArray::fromHex("80") << "-128";
    QTest::newRow("6.010 highest") << "6.010"
                                   << "127" << QByteArray::fromHex("7f") << "127";
    QTest::newRow("6.010 minus one") << "6.010"
                                     << "-1" << QByteArray::fromHex("ff") << "-1";
    QTest::newRow("7.001 lowest") << "7.001"
                                  << "0" << QByteArray::fromHex("0000") << "0";
    // Two different bytes reveal a swapped order: 258 = 1 * 256 + 2 must give 01 02. The lowest
    // and highest rows read the same in either order and would not notice.
    QTest::newRow("7.001 big-endian") << "7.001"
                                      << "258" << QByteArray::fromHex("0102") << "258";
    QTest::newRow("7.001 highest") << "7.001"
                                   << "65535" << QByteArray::fromHex("ffff") << "65535";
    QTest::newRow("8.001 lowest") << "8.001"
                                  << "-32768" << QByteArray::fromHex("8000") << "-32768";
    QTest::newRow("8.001 highest") << "8.001"
                                   << "32767" << QByteArray::fromHex("7fff") << "32767";
    QTest::newRow("8.001 minus one") << "8.001"
                                     << "-1" << QByteArray::fromHex("ffff") << "-1";
    // The two bytes hold a sign bit, a 4-bit exponent and 11 mantissa bits, and the value is 0.01
    // * mantissa * 2^exponent. In 0C33 the exponent is 1 and the mantissa hex 433 = 1075, so 0.01
    // * 1075 * 2 = 21.5.
    QTest::newRow("9.001 21.5 is 0C 33") << "9.001"
                                         << "21.5" << QByteArray::fromHex("0c33") << "21.5";
    QTest::newRow("9.001 zero") << "9.001"
                                << "0" << QByteArray::fromHex("0000") << "0";
    QTest::newRow("9.001 smallest step") << "9.001"
                                         << "0.01" << QByteArray::fromHex("0001") << "0.01";
    // A negative mantissa is in two's complement together with the sign bit: in 87FF the mantissa
    // bits are 2047, and 2047 - 2048 = -1, so the value is -0.01.
    QTest::newRow("9.001 minus smallest step") << "9.001"
                                               << "-0.01" << QByteArray::fromHex("87ff") << "-0.01";
    // 8A24 has the sign set, exponent 1 and mantissa bits hex 224 = 548. 548 - 2048 = -1500, and
    // 0.01 * -1500 * 2 = -30.
    QTest::newRow("9.001 negative") << "9.001"
                                    << "-30" << QByteArray::fromHex("8a24") << "-30";
    // Exponent 15 with mantissa -2048 gives 0.01 * -2048 * 32768 = -671088.64.
    QTest::newRow("9.001 lowest") << "9.001"
                                  << "-671088.64" << QByteArray::fromHex("f800") << "-671088.64";
    // The highest value uses mantissa 2046, not 2047: 0.01 * 2046 * 32768 = 670433.28. The pattern
    // above it, 7FFF, is kept as the invalid-data mark.
    QTest::newRow("9.001 highest") << "9.001"
                                   << "670433.28" << QByteArray::fromHex("7ffe") << "670433.28";
    // The step grows with the exponent. 21.53 needs exponent 1 and so a step of 0.02: 21.53 / 0.02
    // = 1076.5 becomes 1077, hex 435, which reads back as 21.54.
    QTest::newRow("9.001 rounds to its step") << "9.001"
                                              << "21.53" << QByteArray::fromHex("0c35") << "21.54";
    QTest::newRow("12.001 lowest") << "12.001"
                                   << "0" << QByteArray::fromHex("00000000") << "0";
    // 2^32 - 1 does not fit a signed 32-bit integer, so this row fails if the value passes through
    // a plain int on the way.
    QTest::newRow("12.001 highest") << "12.001"
                                    << "4294967295" << QByteArray::fromHex("ffffffff") << "4294967295";
    QTest::newRow("13.001 lowest") << "13.001"
                                   << "-2147483648" << QByteArray::fromHex("80000000") << "-2147483648";
    QTest::newRow("13.001 highest") << "13.001"
                                    << "2147483647" << QByteArray::fromHex("7fffffff") << "2147483647";
    QTest::newRow("14.056 21.5") << "14.056"
                                 << "21.5" << QByteArray::fromHex("41ac0000") << "21.5";
    QTest::newRow("14.056 minus one") << "14.056"
                                      << "-1" << QByteArray::fromHex("bf800000") << "-1";
    // 0.1 has no exact binary form, and the stored float is slightly above it. Decoding must give
    // the shortest text that leads back to the same float, not the digits of the value widened to
    // double.
    QTest::newRow("14.056 shortest text") << "14.056"
                                          << "0.1" << QByteArray::fromHex("3dcccccd") << "0.1";
    // As a decimal number this text lies slightly above the largest float, about 3.40282347e+38,
    // and yet it must be accepted because it rounds to that float. A range check made in double
    // against the exact maximum would refuse the type's own canonical text.
    QTest::newRow("14.056 largest") << "14.056"
                                    << "3.4028235e+38" << QByteArray::fromHex("7f7fffff") << "3.4028235e+38";
    QTest::newRow("17.001 first scene") << "17.001"
                                        << "0" << QByteArray::fromHex("00") << "0";
    QTest::newRow("17.001 last scene") << "17.001"
                                       << "63" << QByteArray::fromHex("3f") << "63";
    QTest::newRow("18.001 activate") << "18.001"
                                     << "63" << QByteArray::fromHex("3f") << "63";
    // Bit 7 selects learn and the low six bits hold the scene, so learning scene 0 is 128 and
    // learning scene 63 is 128 + 63 = 191, hex bf.
    QTest::newRow("18.001 learn") << "18.001"
                                  << "128" << QByteArray::fromHex("80") << "128";
    QTest::newRow("18.001 learn last") << "18.001"
                                       << "191" << QByteArray::fromHex("bf") << "191";
    QTest::newRow("20.102 auto") << "20.102"
                                 << "auto" << QByteArray::fromHex("00") << "auto";
    QTest::newRow("20.102 comfort") << "20.102"
                                    << "comfort" << QByteArray::fromHex("01") << "comfort";
    QTest::newRow("20.102 standby") << "20.102"
                                    << "standby" << QByteArray::fromHex("02") << "standby";
    QTest::newRow("20.102 economy") << "20.102"
                                    << "economy" << QByteArray::fromHex("03") << "economy";
    QTest::newRow("20.102 frost") << "20.102"
                                  << "frost" << QByteArray::fromHex("04") << "frost";
    // Aliases and numbers are accepted as input, but each mode has one canonical name:
    // building_protection gives 04 and comes back as frost, night gives 03 and comes back as
    // economy.
    QTest::newRow("20.102 building protection alias") << "20.102"
                                                      << "building_protection" << QByteArray::fromHex("04") << "frost";
    QTest::newRow("20.102 night alias") << "20.102"
                                        << "night" << QByteArray::fromHex("03") << "economy";
    QTest::newRow("20.102 number") << "20.102"
                                   << "1" << QByteArray::fromHex("01") << "comfort";
}

void tst_datapoint_t::encode()
{
    QFETCH(QString, dpt);
    QFETCH(QString, text);
    QFETCH(QByteArray, data);
    QFETCH(QString, canonical);

    const datapoint_t type = dptOf(dpt);
    QByteArray encoded;
    QString error;
    QVERIFY2(type.encode(text, encoded, error), qPrintable(error));
    // Hex strings are compared instead of raw bytes so that a failure prints readable digits.
    QCOMPARE(encoded.toHex(), data.toHex());

    QString decoded;
    // Decodes the row's expected bytes in the form that suits the type: small for 1.x and 2.x,
    // whole bytes otherwise. The comparison above has already returned if the encoded bytes differ
    // from them.
    QVERIFY2(type.decode(data, type.isSmall(), decoded, error), qPrintable(error));
    QCOMPARE(decoded, canonical);

    // The canonical text is a fixed point of encoding and decoding.
    QVERIFY(type.encode(canonical, encoded, error));
    // Rounding may change a text once, but not again. For 5.003, text 180 decodes to 181; then 181
    // * 255 / 360 = 128.2 gives 128 again, which still reads 181.
    QVERIFY(type.decode(encoded, type.isSmall(), decoded, error));
    QCOMPARE(decoded, canonical);
}

void tst_datapoint_t::decodeLenient_data()
{
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("small");
    QTest::addColumn<QString>("text");

    // The types that are normally small are also accepted as one full byte with the small flag
    // off. The reverse does not hold: decodeRefuses_data() has a byte type that is refused when
    // sent in the small form.
    QTest::newRow("1.001 as a whole byte") << "1.001" << QByteArray::fromHex("01") << false << "1";
    QTest::newRow("2.001 as a whole byte") << "2.001" << QByteArray::fromHex("03") << false << "3";
}

void tst_datapoint_t::decodeLenient()
{
    QFETCH(QString, dpt);
    QFETCH(QByteArray, data);
    QFETCH(bool, small);
    QFETCH(QString, text);

    QString decoded;
    QString error;
    QVERIFY2(dptOf(dpt).decode(data, small, decoded, error), qPrintable(error));
    QCOMPARE(decoded, text);
}

void tst_datapoint_t::encodeRefuses_data()
{
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    QTest::newRow("1.001 two") << "1.001"
                               << "2"
                               << R"("2" is not "0" or "1")";
    QTest::newRow("1.001 HVAC name") << "1.001"
                                     << "frost"
                                     << R"("frost" is not "0" or "1")";
    QTest::newRow("1.001 empty") << "1.001"
                                 << ""
                                 << R"("" is not "0" or "1")";
    // The part of the message shared by the 2.x rows, appended to the quoted input. The + binds
    // tighter than <<, so each row receives one finished QString.
    const QString control =
        QStringLiteral(" is not a 1-bit controlled value (0 to 3, control bit * 2 + value bit; end, forced_off, "
                       "forced_on)");
    QTest::newRow("2.001 four") << "2.001"
                                << "4"
                                << R"("4")" + control;
    QTest::newRow("2.001 negative") << "2.001"
                                    << "-1"
                                    << R"("-1")" + control;
    // Names must match exactly, with the underscore; a space in its place is not forgiven. The
    // HVAC row in capitals shows the same strictness for letter case.
    QTest::newRow("2.001 name with a space") << "2.001"
                                             << "forced on"
                                             << R"("forced on")" + control;
    QTest::newRow("5.001 above 100") << "5.001"
                                     << "100.5"
                                     << R"("100.5" is not a number from 0 to 100)";
    QTest::newRow("5.001 negative") << "5.001"
                                    << "-1"
                                    << R"("-1" is not a number from 0 to 100)";
    QTest::newRow("5.001 text") << "5.001"
                                << "half"
                                << R"("half" is not a number from 0 to 100)";
    QTest::newRow("5.003 above 360") << "5.003"
                                     << "361"
                                     << R"("361" is not a number from 0 to 360)";
    QTest::newRow("5.010 above 255") << "5.010"
                                     << "256"
                                     << R"("256" is not a whole number from 0 to 255)";
    // Types with whole numbers refuse a fraction instead of rounding it, unlike 5.001, where 33.3
    // is accepted.
    QTest::newRow("5.010 fraction") << "5.010"
                                    << "1.5"
                                    << R"("1.5" is not a whole number from 0 to 255)";
    QTest::newRow("6.010 above 127") << "6.010"
                                     << "128"
                                     << R"("128" is not a whole number from -128 to 127)";
    QTest::newRow("7.001 negative") << "7.001"
                                    << "-1"
                                    << R"("-1" is not a whole number from 0 to 65535)";
    QTest::newRow("7.001 above 65535") << "7.001"
                                       << "65536"
                                       << R"("65536" is not a whole number from 0 to 65535)";
    QTest::newRow("8.001 above 32767") << "8.001"
                                       << "32768"
                                       << R"("32768" is not a whole number from -32768 to 32767)";
    const QString float16 = QStringLiteral(" is not a number from -671088.64 to 670433.28");
    // 0.01 * 2047 * 32768 = 670760.96 would fit the bit layout but come out as 7FFF, which
    // decode() refuses as the invalid-data mark. The allowed range therefore ends one step lower.
    QTest::newRow("9.001 the invalid-data mark") << "9.001"
                                                 << "670760.96"
                                                 << R"("670760.96")" + float16;
    QTest::newRow("9.001 too large") << "9.001"
                                     << "1e10"
                                     << R"("1e10")" + float16;
    QTest::newRow("9.001 too small") << "9.001"
                                     << "-671088.65"
                                     << R"("-671088.65")" + float16;
    // Comparisons with NaN are false, so a check that only asks "below the minimum or above the
    // maximum" would let it through. It has to be refused explicitly or by a check that the value
    // lies inside the range.
    QTest::newRow("9.001 not a number") << "9.001"
                                        << "nan"
                                        << R"("nan")" + float16;
    QTest::newRow("9.001 infinite") << "9.001"
                                    << "inf"
                                    << R"("inf")" + float16;
    QTest::newRow("12.001 negative") << "12.001"
                                     << "-1"
                                     << R"("-1" is not a whole number from 0 to 4294967295)";
    QTest::newRow("13.001 above range") << "13.001"
                                        << "2147483648"
                                        << R"("2147483648" is not a whole number from -2147483648 to 2147483647)";
    // One digit more than the largest accepted text. This value is past the halfway point above
    // the largest float and would round to infinity, so the limit falls between 3.4028235e+38 and
    // 3.4028236e+38.
    QTest::newRow("14.056 just beyond float")
        << "14.056"
        << "3.4028236e+38"
        << R"("3.4028236e+38" is not a number from -3.4028235e+38 to 3.4028235e+38)";
    QTest::newRow("14.056 beyond float") << "14.056"
                                         << "1e39"
                                         << R"("1e39" is not a number from -3.4028235e+38 to 3.4028235e+38)";
    QTest::newRow("14.056 not a number") << "14.056"
                                         << "nan"
                                         << R"("nan" is not a number from -3.4028235e+38 to 3.4028235e+38)";
    QTest::newRow("17.001 scene 64") << "17.001"
                                     << "64"
                                     << R"("64" is not a whole number from 0 to 63)";
    // 64 to 127 would set bit 6, which is reserved, so the valid numbers form two separate ranges.
    // 192 = 128 + 64 breaks the same rule on the learn side.
    QTest::newRow("18.001 reserved range") << "18.001"
                                           << "64"
                                           << R"("64" is not a scene 0 to 63 (activate) or 128 to 191 (learn))";
    QTest::newRow("18.001 above learn range") << "18.001"
                                              << "192"
                                              << R"("192" is not a scene 0 to 63 (activate) or 128 to 191 (learn))";
    const QString hvac = QStringLiteral(" is not an HVAC mode (auto, comfort, standby, economy, frost or 0 to 4)");
    QTest::newRow("20.102 mode 5") << "20.102"
                                   << "5"
                                   << R"("5")" + hvac;
    QTest::newRow("20.102 unknown name") << "20.102"
                                         << "heat"
                                         << R"("heat")" + hvac;
    QTest::newRow("20.102 name in capitals") << "20.102"
                                             << "Comfort"
                                             << R"("Comfort")" + hvac;
}

void tst_datapoint_t::encodeRefuses()
{
    QFETCH(QString, dpt);
    QFETCH(QString, text);
    QFETCH(QString, message);

    // A recognisable filler: it shows that a refused text leaves the caller's buffer alone,
    // neither cleared nor partly written.
    QByteArray data("kept");
    QString error;
    QVERIFY(!dptOf(dpt).encode(text, data, error));
    QCOMPARE(error, message);
    QCOMPARE(data, QByteArray("kept"));
}

void tst_datapoint_t::decodeRefuses_data()
{
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("small");
    QTest::addColumn<QString>("message");

    // Two kinds of refusal follow. "does not fit" means the length or the small form is wrong for
    // the type; "is no value" means the form is right but the bits have no meaning in it. The
    // payload is printed as upper-case hex pairs, with "(6 bits)" added when the small flag is
    // set.
    QTest::newRow("no data") << "5.001" << QByteArray() << false
                             << "payload (none) does not fit datapoint type 5.001, which needs 1 byte(s)";
    QTest::newRow("one byte too many") << "5.001" << QByteArray::fromHex("0102") << false
                                       << "payload 01 02 does not fit datapoint type 5.001, which needs 1 byte(s)";
    // The byte 01 would be a valid 5.001 value; only the small flag makes it unfit. Length alone
    // is not enough to accept a payload.
    QTest::newRow("small form for a byte type")
        << "5.001" << QByteArray::fromHex("01") << true
        << "payload 01 (6 bits) does not fit datapoint type 5.001, which needs 1 byte(s)";
    QTest::newRow("half a float") << "9.001" << QByteArray::fromHex("0c") << false
                                  << "payload 0C does not fit datapoint type 9.001, which needs 2 byte(s)";
    QTest::newRow("two bytes for a bit") << "1.001" << QByteArray::fromHex("0001") << false
                                         << "payload 00 01 does not fit datapoint type 1.001, which needs one bit";
    // The small form can carry six bits, so a switch can receive a 2. It is refused rather than
    // cut down to its lowest bit or read as on.
    QTest::newRow("bit value above 1") << "1.001" << QByteArray::fromHex("02") << true
                                       << "payload 02 (6 bits) is no value of datapoint type 1.001";
    QTest::newRow("1-bit controlled value above 3")
        << "2.001" << QByteArray::fromHex("04") << true << "payload 04 (6 bits) is no value of datapoint type 2.001";
    QTest::newRow("two bytes for a 1-bit controlled value")
        << "2.001" << QByteArray::fromHex("0003") << false
        << "payload 00 03 does not fit datapoint type 2.001, which needs one bit";
    QTest::newRow("float invalid-data mark")
        << "9.001" << QByteArray::fromHex("7fff") << false << "payload 7F FF is no value of datapoint type 9.001";
    // The exponent bits are all ones and the mantissa is not zero, which is how IEEE 754 marks a
    // NaN.
    QTest::newRow("four-byte NaN") << "14.056" << QByteArray::fromHex("7fc00000") << false
                                   << "payload 7F C0 00 00 is no value of datapoint type 14.056";
    QTest::newRow("HVAC mode 5") << "20.102" << QByteArray::fromHex("05") << false
                                 << "payload 05 is no value of datapoint type 20.102";
    // The same byte is valid for 18.001, where 80 means learn scene 0. 17.001 has no learn bit and
    // stops at 63.
    QTest::newRow("17.001 with the learn bit")
        << "17.001" << QByteArray::fromHex("80") << false << "payload 80 is no value of datapoint type 17.001";
    // Hex 45 is 64 + 5. The reserved bit must cause a refusal and must not be masked away, which
    // would yield scene 5.
    QTest::newRow("17.001 with the reserved bit")
        << "17.001" << QByteArray::fromHex("45") << false << "payload 45 is no value of datapoint type 17.001";
    QTest::newRow("18.001 with the reserved bit")
        << "18.001" << QByteArray::fromHex("c5") << false << "payload C5 is no value of datapoint type 18.001";
}

void tst_datapoint_t::decodeRefuses()
{
    QFETCH(QString, dpt);
    QFETCH(QByteArray, data);
    QFETCH(bool, small);
    QFETCH(QString, message);

    QString text = QStringLiteral("kept");
    QString error;
    QVERIFY(!dptOf(dpt).decode(data, small, text, error));
    QCOMPARE(error, message);
    QCOMPARE(text, QStringLiteral("kept"));
}

// "item" is the text decode() gives and "locker" the text decodeLocker() gives for the same bytes.
// They differ only for 2.x, where the locker text is the control bit alone: 01 reads "1" as an
// item but "0" for a locker, and 02 reads "2" and "1".
void tst_datapoint_t::decodeLocker_data()
{
    QTest::addColumn<QString>("dpt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("locker");

    QTest::newRow("2.001 no control: off side") << "2.001" << QByteArray::fromHex("00") << "0"
                                                << "0";
    QTest::newRow("2.001 no control with the value bit: still off side") << "2.001" << QByteArray::fromHex("01") << "1"
                                                                         << "0";
    QTest::newRow("2.001 forced off: on side") << "2.001" << QByteArray::fromHex("02") << "2"
                                               << "1";
    QTest::newRow("2.001 forced on: on side") << "2.001" << QByteArray::fromHex("03") << "3"
                                              << "1";
    QTest::newRow("1.005 as an item") << "1.005" << QByteArray::fromHex("01") << "1"
                                      << "1";
    QTest::newRow("5.010 as an item") << "5.010" << QByteArray::fromHex("07") << "7"
                                      << "7";
    QTest::newRow("20.102 as an item") << "20.102" << QByteArray::fromHex("04") << "frost"
                                       << "frost";
}

void tst_datapoint_t::decodeLocker()
{
    QFETCH(QString, dpt);
    QFETCH(QByteArray, data);
    QFETCH(QString, item);
    QFETCH(QString, locker);

    const datapoint_t type = dptOf(dpt);
    QString text;
    QString error;
    QVERIFY2(type.decode(data, type.isSmall(), text, error), qPrintable(error));
    QCOMPARE(text, item);
    QVERIFY2(type.decodeLocker(data, type.isSmall(), text, error), qPrintable(error));
    QCOMPARE(text, locker);

    // A payload decode() refuses is refused for a locker too, leaving the text alone.
    text = QStringLiteral("kept");
    // These two bytes are refused because the types in this table take a single byte or less. A
    // row with a two-byte type such as 7.001 would accept them as 258 and fail here, so it would
    // need a different payload.
    QVERIFY(!type.decodeLocker(QByteArray::fromHex("0102"), false, text, error));
    QCOMPARE(text, QStringLiteral("kept"));
}

// "alike" means that two types turn the same text into the same bytes, whatever their subtype. The
// false rows include pairs that agree in size() and isSmall(), so comparing those two properties
// would not be enough.
void tst_datapoint_t::encodesLike_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("alike");

    QTest::newRow("switch and up/down") << "1.001"
                                        << "1.008" << true;
    QTest::newRow("main type only and a subtype") << "9"
                                                  << "9.001" << true;
    QTest::newRow("two 1-bit controlled types") << "2.001"
                                                << "2.008" << true;
    // The bare main type 5 counts as a plain byte from 0 to 255, like 5.010. The scaled subtypes
    // 5.001 and 5.003 differ from a plain byte and from each other: 100 gives ff in 5.001 but 64
    // in 5.010.
    QTest::newRow("two plain bytes of 5.x") << "5.010"
                                            << "5" << true;
    QTest::newRow("switch and percent") << "1.001"
                                        << "5.001" << false;
    QTest::newRow("switch and switch control: both small") << "1.001"
                                                           << "2.001" << false;
    QTest::newRow("percent and angle") << "5.001"
                                       << "5.003" << false;
    QTest::newRow("percent and plain byte") << "5.001"
                                            << "5.010" << false;
    QTest::newRow("scene number and scene control: both a byte") << "17.001"
                                                                 << "18.001" << false;
    QTest::newRow("signed and unsigned 16 bits") << "7.001"
                                                 << "8.001" << false;
}

void tst_datapoint_t::encodesLike()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, alike);

    // Asked in both directions, because the answer must not depend on which type is the receiver
    // and which the argument.
    QCOMPARE(dptOf(a).encodesLike(dptOf(b)), alike);
    QCOMPARE(dptOf(b).encodesLike(dptOf(a)), alike);
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The .moc include
// below is needed because the Q_OBJECT class is defined in a source file and its meta-object code
// must be compiled into the same unit.
QTEST_GUILESS_MAIN(tst_datapoint_t)
#include "tst_datapoint_t.moc"
