/*
 * Pins down the texts that cnfserver builds for configuration paths, group bases and single names.
 * Two data functions supply rows of actual and expected text, and two short test functions compare
 * them. The remaining tests show how a path joins with the trigger text, and that a path is put
 * together anew from its bases at each call. That last test changes a base shared by the whole
 * process, so it has to put the old value back before it compares anything.
 */
#include "cnfserver.h"

#include <QTest>

using utility::cnfserver;

class tst_cnfserver : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullPaths_data();
    void fullPaths();
    void texts_data();
    void texts();
    void triggerFollowsWritePath();
    void pathsReadBasesAtCallTime();
};

// The actual texts are taken here, while the table is built, and not in fullPaths(), which sees
// two plain strings.
void tst_cnfserver::fullPaths_data()
{
    using statics = cnfserver::statics_o;
    using orvane = cnfserver::statics_o::orvane_o;
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // The installation paths end without a slash, while the static ones below end with one. Code
    // that appends to a path depends on this difference.
    QTest::newRow("installation_id") << cnfserver::installation_o::installation_id.toString()
                                     << "installation/installation_id";
    QTest::newRow("mqtt_devices") << cnfserver::installation_o::mqtt_devices.toString() << "installation/mqtt_devices";
    QTest::newRow("cloud_enabled") << cnfserver::installation_o::cloud_enabled.toString()
                                   << "installation/cloud_enabled";
    QTest::newRow("master_version") << cnfserver::installation_o::master_version.toString()
                                    << "installation/master_version";
    QTest::newRow("master") << cnfserver::installation_o::master.toString() << "installation/master";
    QTest::newRow("master_model") << cnfserver::installation_o::master_model.toString() << "installation/master_model";

    QTest::newRow("drdconf serial") << statics::drdconf_o::serial.toString() << "static/drdconf/serial/";
    QTest::newRow("device product_code") << statics::device_o::product_code.toString() << "static/device/product_code/";
    QTest::newRow("device product_name") << statics::device_o::product_name.toString() << "static/device/product_name/";
    QTest::newRow("device version") << statics::device_o::version.toString() << "static/device/version/";
    QTest::newRow("mosquitto mqtt_cloud_url")
        << statics::mosquitto_o::mqtt_cloud_url.toString() << "static/mosquitto/mqtt_cloud_url/";

    // comunication is a path of its own and also the group above global, so both uses have a row.
    // The spelling belongs to the compared text.
    QTest::newRow("orvane comunication") << orvane::comunication.toString() << "static/orvane/comunication/";
    QTest::newRow("orvane zeroconf") << orvane::zeroconf.toString() << "static/orvane/zeroconf/";
    // The deepest path here joins four bases and a name: static/, orvane/, comunication/, global/
    // and installation_id/.
    QTest::newRow("global installation_id") << orvane::comunication_o::global_o::installation_id.toString()
                                            << "static/orvane/comunication/global/installation_id/";

    QTest::newRow("paths cacerts") << orvane::paths_o::cacerts.toString() << "static/orvane/paths/cacerts/";
    QTest::newRow("paths plugins") << orvane::paths_o::plugins.toString() << "static/orvane/paths/plugins/";
    QTest::newRow("paths logs") << orvane::paths_o::logs.toString() << "static/orvane/paths/logs/";
    QTest::newRow("paths client_communication")
        << orvane::paths_o::client_communication.toString() << "static/orvane/paths/client_communication/";
    QTest::newRow("paths system_ca_certs")
        << orvane::paths_o::system_ca_certs.toString() << "static/orvane/paths/system_ca_certs/";

    QTest::newRow("urls cloud_service") << orvane::urls_o::cloud_service.toString()
                                        << "static/orvane/urls/cloud_service/";
    QTest::newRow("urls cloud_web") << orvane::urls_o::cloud_web.toString() << "static/orvane/urls/cloud_web/";
}

void tst_cnfserver::fullPaths()
{
    // QFETCH looks a column up by this variable's name, so renaming one means renaming it in the
    // data function too.
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(path, expected);
}

// Bases and the leaves of the groups that have no full path.
void tst_cnfserver::texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // The base URL ends in a slash and the paths start without one, so plain concatenation gives a
    // valid address.
    QTest::newRow("service base URL") << cnfserver::base << "http://127.0.0.1:4321/";
    QTest::newRow("trigger") << cnfserver::trigger.name << "?runtriggers=true";

    // Bases carry their closing slash, while a leaf's name has none, as cloud/ and cloud_api_token
    // show.
    QTest::newRow("installation base") << cnfserver::installation_o::base << "installation/";
    QTest::newRow("cloud base") << cnfserver::installation_o::cloud_o::base << "cloud/";
    QTest::newRow("cloud_api_token") << cnfserver::installation_o::cloud_o::cloud_api_token.name << "cloud_api_token";

    QTest::newRow("static base") << cnfserver::statics_o::base << "static/";
    QTest::newRow("drdconf base") << cnfserver::statics_o::drdconf_o::base << "drdconf/";
    QTest::newRow("device base") << cnfserver::statics_o::device_o::base << "device/";
    // The same text orvane/ is the base of three separate groups: under static, under realtime and
    // at the top. The row names tell them apart when one fails.
    QTest::newRow("static orvane base") << cnfserver::statics_o::orvane_o::base << "orvane/";
    QTest::newRow("comunication base") << cnfserver::statics_o::orvane_o::comunication_o::base << "comunication/";
    QTest::newRow("global base") << cnfserver::statics_o::orvane_o::comunication_o::global_o::base << "global/";
    QTest::newRow("paths base") << cnfserver::statics_o::orvane_o::paths_o::base << "paths/";
    QTest::newRow("urls base") << cnfserver::statics_o::orvane_o::urls_o::base << "urls/";
    QTest::newRow("mosquitto base") << cnfserver::statics_o::mosquitto_o::base << "mosquitto/";

    QTest::newRow("realtime base") << cnfserver::realtime_o::base << "realtime/";
    QTest::newRow("realtime orvane base") << cnfserver::realtime_o::orvane_o::base << "orvane/";
    // database is both a leaf and a group under realtime: the leaf's name has no slash, the
    // group's base does.
    QTest::newRow("realtime orvane database") << cnfserver::realtime_o::orvane_o::database.name << "database";
    QTest::newRow("realtime database base") << cnfserver::realtime_o::orvane_o::database_o::base << "database/";
    QTest::newRow("realtime database installation")
        << cnfserver::realtime_o::orvane_o::database_o::installation.name << "installation";

    QTest::newRow("orvane base") << cnfserver::orvane_o::base << "orvane/";
    QTest::newRow("orvane database") << cnfserver::orvane_o::database.name << "database";
    QTest::newRow("orvane presencesimulation") << cnfserver::orvane_o::presencesimulation.name << "presencesimulation";
    QTest::newRow("orvane preserved_realtime") << cnfserver::orvane_o::preserved_realtime.name << "preserved_realtime";
    QTest::newRow("orvane baos_stick_params") << cnfserver::orvane_o::baos_stick_params.name << "baos_stick_params";
}

void tst_cnfserver::texts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

// The trigger begins with the question mark, so it can be appended only to a path without a
// closing slash. Added to static/drdconf/serial/ it would give serial/?runtriggers=true, which is
// another path.
void tst_cnfserver::triggerFollowsWritePath()
{
    QCOMPARE(cnfserver::installation_o::installation_id.toString() + cnfserver::trigger.name,
             QStringLiteral("installation/installation_id?runtriggers=true"));
}

void tst_cnfserver::pathsReadBasesAtCallTime()
{
    using paths_o = cnfserver::statics_o::orvane_o::paths_o;
    // A copy of the text, not a reference, so it survives the assignment below.
    const QString saved = paths_o::base;
    paths_o::base = QStringLiteral("folders/");
    const QString changed = paths_o::logs.toString();
    // Restored before the first comparison: a failing QCOMPARE returns at once and would leave
    // folders/ in place for whatever runs later in this process.
    paths_o::base = saved;
    QCOMPARE(changed, QStringLiteral("static/orvane/folders/logs/"));
    // Shows the restored base in use again, so the path was not kept from the call made while the
    // base was changed.
    QCOMPARE(paths_o::logs.toString(), QStringLiteral("static/orvane/paths/logs/"));
}

QTEST_GUILESS_MAIN(tst_cnfserver)
#include "tst_cnfserver.moc"
