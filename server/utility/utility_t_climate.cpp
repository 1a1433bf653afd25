#include <logrecord.h>
#include "utility_t.h"

#include <cmath>
#include <limits>

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/utility_t";

// Magnus coefficients over water.
constexpr float kMagnusB = 17.27f;
constexpr float kMagnusC = 237.7f;

// Past this many decimals the printed text of a float is exact, so more digits
// change nothing but the size of the text.
constexpr unsigned int kMaxDecimals = 160;

// The caller asked for a number of decimals: the result is the float nearest
// to the text printed with them.
float roundThroughText(float value, unsigned int decimals)
{
    return QString::number(double(value), 'f', int(qMin(decimals, kMaxDecimals))).toFloat();
}

} // namespace

float utility_t::calculate_dew_point(const float &temperature, const float &humidity, const bool &fahrenheit,
                                     const unsigned int &decimals)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();

    logs::logRecord(kSource, logs::Trace, QStringLiteral("Calculate dew point"));

    float t = temperature;
    if (fahrenheit) {
        logs::logRecord(kSource, logs::Trace, QStringLiteral("Receve temperature in fahrenheit %1").arg(t));
        t = fahrenheitToCelsius(t);
        logs::logRecord(kSource, logs::Trace, QStringLiteral("Trasform temperature in celsius %1").arg(t));
    }

    // The humidity has no logarithm at 0 % or below, and either divisor may be
    // zero: such input has no dew point.
    float dewPoint = nan;
    const float temperatureDivisor = t + kMagnusC;
    if (humidity > 0.0f && temperatureDivisor != 0.0f) {
        const float q = (t * kMagnusB) / temperatureDivisor;
        const float l = logf(humidity / 100.0f);
        const float gamma = q + l;
        const float divisor = kMagnusB - gamma;
        if (divisor != 0.0f)
            dewPoint = (gamma * kMagnusC) / divisor;
    }
    if (!std::isfinite(dewPoint))
        dewPoint = nan;

    logs::logRecord(kSource, logs::Trace, QStringLiteral("Dew point in celsius %1").arg(dewPoint));

    if (fahrenheit) {
        const float dewPointF = float(double(dewPoint) * 9.0 / 5.0 + 32.0);
        const float result = std::isfinite(dewPointF) ? roundThroughText(dewPointF, decimals) : nan;
        logs::logRecord(kSource, logs::Trace, QStringLiteral("Return dew point in fahrenheit %1").arg(result));
        return result;
    }
    return std::isfinite(dewPoint) ? roundThroughText(dewPoint, decimals) : nan;
}

float utility_t::fahrenheitToCelsius(const float &temperature)
{
    return float((double(temperature) - 32.0) * 0.5555555555555556);
}

float utility_t::celsiusToFahrenheit(const float &temperature) { return float(double(temperature) * 9.0 / 5.0 + 32.0); }

} // namespace utility
