/*
 * Checks the dew point calculation and the temperature conversions of utility_t against known
 * values and an independent double precision formula. Qt Test runs a slot once for each row of its
 * _data function, where it has one, and QFETCH reads the row's columns by name. The dew point
 * tests create a recording_log_t before the call and read the trace afterwards, so the level,
 * order and wording of the log records are tested too. Inputs without a dew point have tests of
 * their own that expect NaN.
 */
#include "recording_log.h"
#include "utility_t.h"

#include <QtTest>

#include <climits>
#include <cmath>

using utility::utility_t;

namespace {

// The Magnus formula in double precision, without rounding, as a reference.
double referenceDewPoint(double temperature, double humidity, bool fahrenheit)
{
    // The formula works in Celsius: 68 F goes in as 36 * 5 / 9 = 20, and 9.254 C comes out as
    // 48.66 F.
    const double celsius = fahrenheit ? (temperature - 32.0) * 5.0 / 9.0 : temperature;
    // For 20 C and 50 %, gamma is 1.34032 - 0.69315 = 0.64717 and the dew point 237.7 * 0.64717 /
    // 16.62283 = 9.254.
    const double gamma = 17.27 * celsius / (237.7 + celsius) + std::log(humidity / 100.0);
    const double dewPoint = 237.7 * gamma / (17.27 - gamma);
    return fahrenheit ? dewPoint * 9.0 / 5.0 + 32.0 : dewPoint;
}

double numberAfter(const QString &message, const QString &prefix)
{
    // NaN makes the caller's tolerance check fail, as comparisons with NaN are false; a zero could
    // pass for a dew point near freezing.
    if (!message.startsWith(prefix))
        return std::nan("");
    return message.mid(prefix.size()).toDouble();
}

} // namespace

class tst_utility_t_climate : public QObject
{
    Q_OBJECT

private slots:
    void dewPoint_data();
    void dewPoint();
    void noDewPoint_data();
    void noDewPoint();
    void zeroDivisor();
    void conversion_data();
    void conversion();
};

void tst_utility_t_climate::dewPoint_data()
{
    QTest::addColumn<float>("temperature");
    QTest::addColumn<float>("humidity");
    QTest::addColumn<bool>("fahrenheit");
    QTest::addColumn<unsigned int>("decimals");
    // The value as printed, where one is known; empty otherwise.
    QTest::addColumn<QString>("expected");

    QTest::newRow("20 C, 50 %, 2 decimals") << 20.0f << 50.0f << false << 2u << "9.25";
    QTest::newRow("20 C, 50 %, 1 decimal") << 20.0f << 50.0f << false << 1u << "9.3";
    QTest::newRow("68 F, 50 %, 1 decimal") << 68.0f << 50.0f << true << 1u << "48.7";
    QTest::newRow("saturated air") << 25.0f << 100.0f << false << 2u << "25.00";
    QTest::newRow("freezing") << 0.0f << 80.0f << false << 1u << "-3.0";
    QTest::newRow("no decimals") << 30.0f << 65.0f << false << 0u << "23";
    QTest::newRow("frost, 3 decimals") << -10.0f << 40.0f << false << 3u << "";
    QTest::newRow("humid heat") << 35.0f << 90.0f << false << 2u << "";
    QTest::newRow("95 F, 30 %") << 95.0f << 30.0f << true << 2u << "";
    QTest::newRow("14 F, 70 %, no decimals") << 14.0f << 70.0f << true << 0u << "";
    QTest::newRow("dry air") << 20.0f << 5.0f << false << 2u << "";
    QTest::newRow("supersaturated") << 20.0f << 120.0f << false << 2u << "";
    QTest::newRow("many decimals") << 20.0f << 50.0f << false << 12u << "";
    // More decimals than a float can hold. The test skips the round trip through text for these
    // counts, since UINT_MAX would not fit the int that number() takes.
    QTest::newRow("absurd decimals") << 20.0f << 50.0f << false << 100000u << "";
    QTest::newRow("largest decimals") << 20.0f << 50.0f << true << UINT_MAX << "";
}

void tst_utility_t_climate::dewPoint()
{
    QFETCH(float, temperature);
    QFETCH(float, humidity);
    QFETCH(bool, fahrenheit);
    QFETCH(unsigned int, decimals);
    QFETCH(QString, expected);

    recording_log_t log;
    const float result = utility_t::calculate_dew_point(temperature, humidity, fahrenheit, decimals);

    if (!expected.isEmpty())
        QCOMPARE(result, expected.toFloat());

    // Single precision and the rounding stay within half a unit of the last
    // decimal (plus float noise) of the exact formula.
    const double reference = referenceDewPoint(temperature, humidity, fahrenheit);
    // The cast precedes the minus because negating an unsigned count would wrap. Two decimals
    // allow 0.005 + 0.0001; from ten on the rounding share is negligible and is left out.
    const double tolerance = (decimals < 10 ? 0.5 * std::pow(10.0, -double(decimals)) : 0.0) + 1e-4;
    QVERIFY2(std::fabs(result - reference) <= tolerance,
             qPrintable(QStringLiteral("%1 against %2").arg(result).arg(reference, 0, 'g', 17)));
    // The result is the float nearest to a text with that many decimals.
    if (decimals <= 12)
        QCOMPARE(QString::number(result, 'f', int(decimals)).toFloat(), result);

    const QList<recording_log_t::record> records = log.records();
    // A heading and the Celsius result make 2; Fahrenheit adds the received temperature, its
    // conversion and the returned value, which makes 5.
    QCOMPARE(records.size(), fahrenheit ? 5 : 2);
    for (const recording_log_t::record &record : records) {
        QCOMPARE(record.level, 6u);
        QCOMPARE(record.function, QStringLiteral("calculate_dew_point"));
        QCOMPARE(record.file, QStringLiteral("server/utility/utility_t"));
    }
    const QStringList messages = log.messages();
    QCOMPARE(messages.at(0), QStringLiteral("Calculate dew point"));
    // Index of the next message to check: the dew point is expected at 1 for Celsius input and at
    // 3 for Fahrenheit.
    int next = 1;
    if (fahrenheit) {
        QCOMPARE(messages.at(next++), QStringLiteral("Receve temperature in fahrenheit %1").arg(temperature));
        // These rows convert to whole degrees, so the text is exact.
        const float celsius = float((double(temperature) - 32.0) * 5.0 / 9.0);
        QCOMPARE(messages.at(next++), QStringLiteral("Trasform temperature in celsius %1").arg(celsius));
    }
    const double celsius = fahrenheit ? (double(temperature) - 32.0) * 5.0 / 9.0 : double(temperature);
    // The trace gives the dew point in Celsius even for Fahrenheit input, so the reference is
    // computed again from the converted temperature.
    const double loggedReference = referenceDewPoint(celsius, humidity, false);
    const double logged = numberAfter(messages.at(next++), QStringLiteral("Dew point in celsius "));
    // The margin is 0.001 up to one degree and a thousandth of the value beyond, so 9.254 may
    // differ by 0.0093. The message shown on failure is at next - 1 because next has already moved
    // on.
    QVERIFY2(std::fabs(logged - loggedReference) <= 1e-3 * qMax(1.0, std::fabs(loggedReference)),
             qPrintable(messages.at(next - 1)));
    if (fahrenheit)
        QCOMPARE(messages.at(next++), QStringLiteral("Return dew point in fahrenheit %1").arg(result));
}

void tst_utility_t_climate::noDewPoint_data()
{
    QTest::addColumn<float>("temperature");
    QTest::addColumn<float>("humidity");
    QTest::addColumn<bool>("fahrenheit");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // The logarithm of zero, of either sign, is minus infinity, and the formula then divides minus
    // infinity by plus infinity, which is NaN. A negative humidity has no real logarithm.
    QTest::newRow("0 % humidity") << 20.0f << 0.0f << false;
    QTest::newRow("-0 % humidity") << 20.0f << -0.0f << false;
    QTest::newRow("negative humidity") << 20.0f << -10.0f << false;
    QTest::newRow("0 % humidity, fahrenheit") << 68.0f << 0.0f << true;
    QTest::newRow("NaN humidity") << 20.0f << nan << false;
    QTest::newRow("infinite humidity") << 20.0f << inf << false;
    // Here 237.7 + celsius is zero, so gamma itself has no finite value.
    QTest::newRow("temperature divisor zero") << -237.7f << 50.0f << false;
    QTest::newRow("NaN temperature") << nan << 50.0f << true;
    QTest::newRow("infinite temperature") << inf << 50.0f << false;
}

// No dew point exists: NaN, whatever the decimals, and the trace is still written.
void tst_utility_t_climate::noDewPoint()
{
    QFETCH(float, temperature);
    QFETCH(float, humidity);
    QFETCH(bool, fahrenheit);

    recording_log_t log;
    for (unsigned int decimals : {0u, 2u}) {
        log.clear();
        QVERIFY(std::isnan(utility_t::calculate_dew_point(temperature, humidity, fahrenheit, decimals)));
        QCOMPARE(log.count(QStringLiteral("Dew point in celsius nan"), 6), 1);
        if (fahrenheit)
            QCOMPARE(log.count(QStringLiteral("Return dew point in fahrenheit nan"), 6), 1);
    }
}

// At 0 C the humidity term alone must reach 17.27; search the float that does.
void tst_utility_t_climate::zeroDivisor()
{
    float humidity = float(100.0 * std::exp(17.27));
    // Moves one float at a time towards the target, up while the logarithm is too small and down
    // while it is too large. The limit of 4096 steps ends the search where logf jumps over 17.27f.
    for (int i = 0; i < 4096 && logf(humidity / 100.0f) != 17.27f; ++i)
        humidity = std::nextafter(humidity, logf(humidity / 100.0f) < 17.27f ? HUGE_VALF : 0.0f);
    if (logf(humidity / 100.0f) != 17.27f)
        QSKIP("no humidity reaches the divisor zero with this logf");

    QVERIFY(std::isnan(utility_t::calculate_dew_point(0.0f, humidity, false, 2u)));
    QVERIFY(std::isnan(utility_t::calculate_dew_point(32.0f, humidity, true, 2u)));
}

void tst_utility_t_climate::conversion_data()
{
    QTest::addColumn<float>("celsius");
    QTest::addColumn<float>("fahrenheit");

    QTest::newRow("boiling") << 100.0f << 212.0f;
    QTest::newRow("freezing") << 0.0f << 32.0f;
    QTest::newRow("scales meet") << -40.0f << -40.0f;
    QTest::newRow("body") << 37.0f << 98.6f;
    QTest::newRow("room") << 20.0f << 68.0f;
}

void tst_utility_t_climate::conversion()
{
    QFETCH(float, celsius);
    QFETCH(float, fahrenheit);
    // QCOMPARE on floats allows a relative difference of about 1e-5, which suits 98.6 with its
    // inexact binary form. Where 0 is expected the margin shrinks to nothing and the result must
    // equal 0.
    QCOMPARE(utility_t::celsiusToFahrenheit(celsius), fahrenheit);
    QCOMPARE(utility_t::fahrenheitToCelsius(fahrenheit), celsius);
}

QTEST_GUILESS_MAIN(tst_utility_t_climate)

#include "tst_utility_t_climate.moc"
