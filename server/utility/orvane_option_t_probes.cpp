/*
 * Asks the Android property tool for the language, manufacturer, brand and image version, and
 * stores the answers in the singleton. Each read function calls probe(), puts a fallback and a
 * warning in place of a failed answer, and returns the result. createInstance() runs them with the
 * mutex locked, so they load instance directly; getInstance() would deadlock there.
 */
#include "orvane_option_t.h"
#include <logrecord.h>
#include "utility_t.h"

namespace utility {

namespace {

constexpr char kSource[] = "server/utility/orvane_option_t";
constexpr int kProbeTimeout = 2000;

// Runs the property tool for one property; false when the tool failed.
bool probe(const QString &property, QString &value, QString *rawOutput = nullptr)
{
    QString output;
    QString error;
    const int code = utility_t::execProcess(QStringLiteral("getprop"), {property}, kProbeTimeout, output, error);
    if (rawOutput)
        *rawOutput = output;
    // An empty answer with exit code 0 still counts as success, so a caller that cannot use one
    // has to test for it, as read_language() does.
    value = output.simplified().trimmed();
    return code == 0;
}

} // namespace

// Without a singleton the probes still answer, but store nothing.

QString orvane_option_t::read_language()
{
    // Read before the new language is stored, or the comparison below would never find a change.
    const QString previous = Language();

    QString language;
    QString value;
    if (!probe(QStringLiteral("persist.sys.locale"), value) || value.isEmpty()) {
        language = default_language;
        logs::logRecord(kSource, logs::Warning, QStringLiteral("Set unknown language ... ") + language);
    } else {
        // Only the part before the first hyphen counts: it-IT gives it_IT, but en-US gives en_EN.
        const QString first = value.split(QLatin1Char('-'), Qt::KeepEmptyParts, Qt::CaseSensitive).first();
        language = first + QLatin1Char('_') + first.toUpper();
    }

    if (!instance)
        return language;
    instance.load()->language = language;
    if (language != previous) {
        // Translators loaded for the old language no longer fit.
        const QMap<QString, QTranslator *> installed = traslators;
        // Walks a copy, since removeTranslator() takes entries out of traslators and would
        // invalidate the iterator.
        for (auto it = installed.cbegin(); it != installed.cend(); ++it)
            removeTranslator(it.key(), it.value());
    }
    return language;
}

QString orvane_option_t::read_manufacture()
{
    QString manufacturer;
    if (!probe(QStringLiteral("ro.product.manufacturer"), manufacturer)) {
        manufacturer = QStringLiteral("unknown");
        logs::logRecord(kSource, logs::Warning, QStringLiteral("Unknown manufacturer ... "));
    }
    if (instance)
        instance.load()->manufacturer = manufacturer;
    return manufacturer;
}

database::definition::type_brand_t orvane_option_t::read_brand()
{
    using database::definition::type_brand_t;
    type_brand_t brand;
    QString value;
    if (!probe(QStringLiteral("ro.product.brand"), value)) {
        brand = type_brand_t::fromString(QStringLiteral("unknown"));
        logs::logRecord(kSource, logs::Warning, QStringLiteral("Unknown brand apply Tamsel ... "));
    } else {
        brand = type_brand_t::fromString(value);
    }
    if (instance)
        instance.load()->brand = brand;
    return brand;
}

QStringList orvane_option_t::read_image_version()
{
    QString imageVersion;
    QStringList imageVersions;
    QString value;
    if (!probe(QStringLiteral("ro.build.display.id"), value, &imageVersion)) {
        // probe() hands over the raw output on failure too, so it is emptied here.
        imageVersion.clear();
        imageVersions = QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")};
        logs::logRecord(kSource, logs::Warning, QStringLiteral("Unknown image version ... "));
    } else {
        // The number of parts follows the text; three are certain only in the fallback.
        imageVersions = imageVersion.split(QLatin1Char('-'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    }
    if (instance) {
        instance.load()->image_version = imageVersion;
        instance.load()->image_versions = imageVersions;
    }
    return imageVersions;
}

} // namespace utility
