/*
 * Builds the slash-separated key paths that address values in the configuration service's
 * document. Each constant stores only its leaf name; toString() puts the groups' bases in front of
 * it when called, so a changed base shows in the next call. Paths under "static/" end with a
 * slash, while installation paths stop at the leaf, so a query suffix can follow directly. Static
 * initialisers in other translation units may run before these definitions and must not use them.
 */
#include "cnfserver.h"

// Every constant is defined here, in one translation unit, so that static
// initialisation builds them in this order and each base exists before use.

namespace utility {

using installation_o = cnfserver::installation_o;
using cloud_o = cnfserver::installation_o::cloud_o;
using statics_o = cnfserver::statics_o;
using drdconf_o = cnfserver::statics_o::drdconf_o;
using device_o = cnfserver::statics_o::device_o;
using statics_orvane_o = cnfserver::statics_o::orvane_o;
using comunication_o = cnfserver::statics_o::orvane_o::comunication_o;
using global_o = cnfserver::statics_o::orvane_o::comunication_o::global_o;
using paths_o = cnfserver::statics_o::orvane_o::paths_o;
using urls_o = cnfserver::statics_o::orvane_o::urls_o;
using mosquitto_o = cnfserver::statics_o::mosquitto_o;
using realtime_o = cnfserver::realtime_o;
using realtime_orvane_o = cnfserver::realtime_o::orvane_o;
using database_o = cnfserver::realtime_o::orvane_o::database_o;
using orvane_o = cnfserver::orvane_o;

// The trailing slash belongs here because no group's base begins with one: a path can be appended
// as it stands.
QString cnfserver::base = QStringLiteral("http://") + QStringLiteral("127.0.0.1") + QStringLiteral(":4321/");
// Used through its name alone and appended last: whatever follows the "?" becomes part of the
// query, not of the path.
cnfserver cnfserver::trigger(QStringLiteral("?runtriggers=true"));

QString installation_o::base = QStringLiteral("installation/");
installation_o installation_o::installation_id(QStringLiteral("installation_id"));
installation_o installation_o::mqtt_devices(QStringLiteral("mqtt_devices"));
installation_o installation_o::cloud_enabled(QStringLiteral("cloud_enabled"));
installation_o installation_o::master_version(QStringLiteral("master_version"));
installation_o installation_o::master(QStringLiteral("master"));
installation_o installation_o::master_model(QStringLiteral("master_model"));

// Without a toString() here, a full path has to be joined from the outside in:
// installation_o::base + cloud_o::base + name gives "installation/cloud/cloud_api_token".
QString cloud_o::base = QStringLiteral("cloud/");
cloud_o cloud_o::cloud_api_token(QStringLiteral("cloud_api_token"));

// First piece of every toString() in the groups nested in statics_o, so a change here moves all of
// those paths together.
QString statics_o::base = QStringLiteral("static/");

QString drdconf_o::base = QStringLiteral("drdconf/");
drdconf_o drdconf_o::serial(QStringLiteral("serial"));

QString device_o::base = QStringLiteral("device/");
device_o device_o::product_code(QStringLiteral("product_code"));
device_o device_o::product_name(QStringLiteral("product_name"));
device_o device_o::version(QStringLiteral("version"));

// Three groups share the text "orvane/": this one, the one under "realtime/" and the top-level
// one. Only the outer base tells their paths apart.
QString statics_orvane_o::base = QStringLiteral("orvane/");
// Names the same node as comunication_o::base, so the two spellings must stay equal, and equal to
// the document's key. The leaf fetches the whole object; the base leads to values inside it.
statics_orvane_o statics_orvane_o::comunication(QStringLiteral("comunication"));
statics_orvane_o statics_orvane_o::zeroconf(QStringLiteral("zeroconf"));

QString comunication_o::base = QStringLiteral("comunication/");

QString global_o::base = QStringLiteral("global/");
// A second place for the id also kept at installation_o::installation_id. This one lies inside the
// comunication object, so it travels with that object when it is written to a file.
global_o global_o::installation_id(QStringLiteral("installation_id"));

QString paths_o::base = QStringLiteral("paths/");
// Read as an array of strings by the configuration reader, unlike the logs, plugins,
// client_communication and system_ca_certs leaves, which it reads as single strings.
paths_o paths_o::cacerts(QStringLiteral("cacerts"));
paths_o paths_o::plugins(QStringLiteral("plugins"));
paths_o paths_o::logs(QStringLiteral("logs"));
paths_o paths_o::client_communication(QStringLiteral("client_communication"));
paths_o paths_o::system_ca_certs(QStringLiteral("system_ca_certs"));

QString urls_o::base = QStringLiteral("urls/");
urls_o urls_o::cloud_service(QStringLiteral("cloud_service"));
urls_o urls_o::cloud_web(QStringLiteral("cloud_web"));

QString mosquitto_o::base = QStringLiteral("mosquitto/");
mosquitto_o mosquitto_o::mqtt_cloud_url(QStringLiteral("mqtt_cloud_url"));

QString realtime_o::base = QStringLiteral("realtime/");

QString realtime_orvane_o::base = QStringLiteral("orvane/");
realtime_orvane_o realtime_orvane_o::database(QStringLiteral("database"));

QString database_o::base = QStringLiteral("database/");
database_o database_o::installation(QStringLiteral("installation"));

QString orvane_o::base = QStringLiteral("orvane/");
orvane_o orvane_o::database(QStringLiteral("database"));
orvane_o orvane_o::presencesimulation(QStringLiteral("presencesimulation"));
orvane_o orvane_o::preserved_realtime(QStringLiteral("preserved_realtime"));
orvane_o orvane_o::baos_stick_params(QStringLiteral("baos_stick_params"));

// Like the other constructors here, keeps the leaf and reads no base, so building a constant does
// not depend on its group's base being ready.
cnfserver::cnfserver(const QString &leaf) : name(leaf) { }

installation_o::installation_o(const QString &leaf) : name(leaf) { }

// Adds no closing slash, unlike the static groups: "installation/" + "master" gives
// "installation/master".
QString installation_o::toString() const { return installation_o::base + name; }

cloud_o::cloud_o(const QString &leaf) : name(leaf) { }

statics_o::statics_o(const QString &leaf) : name(leaf) { }

drdconf_o::drdconf_o(const QString &leaf) : name(leaf) { }

// Both bases are qualified because each class has its own member called base; a bare base would
// mean drdconf_o's and lose "static/".
QString drdconf_o::toString() const { return statics_o::base + drdconf_o::base + name + QLatin1Char('/'); }

device_o::device_o(const QString &leaf) : name(leaf) { }

QString device_o::toString() const { return statics_o::base + device_o::base + name + QLatin1Char('/'); }

// The constructor keeps the class's own name, orvane_o; the alias can only stand before the "::".
statics_orvane_o::orvane_o(const QString &leaf) : name(leaf) { }

QString statics_orvane_o::toString() const
{
    return statics_o::base + statics_orvane_o::base + name + QLatin1Char('/');
}

comunication_o::comunication_o(const QString &leaf) : name(leaf) { }

global_o::global_o(const QString &leaf) : name(leaf) { }

QString global_o::toString() const
{
    // Four bases, outermost first: "static/" + "orvane/" + "comunication/" + "global/", then the
    // leaf and a slash. Leaving one out would give a path to another node.
    return statics_o::base + statics_orvane_o::base + comunication_o::base + global_o::base + name + QLatin1Char('/');
}

paths_o::paths_o(const QString &leaf) : name(leaf) { }

QString paths_o::toString() const
{
    return statics_o::base + statics_orvane_o::base + paths_o::base + name + QLatin1Char('/');
}

urls_o::urls_o(const QString &leaf) : name(leaf) { }

QString urls_o::toString() const
{
    return statics_o::base + statics_orvane_o::base + urls_o::base + name + QLatin1Char('/');
}

mosquitto_o::mosquitto_o(const QString &leaf) : name(leaf) { }

// Sits directly under "static/", so the "orvane/" piece used by paths_o and urls_o has no place
// here.
QString mosquitto_o::toString() const { return statics_o::base + mosquitto_o::base + name + QLatin1Char('/'); }

realtime_o::realtime_o(const QString &leaf) : name(leaf) { }

realtime_orvane_o::orvane_o(const QString &leaf) : name(leaf) { }

database_o::database_o(const QString &leaf) : name(leaf) { }

orvane_o::orvane_o(const QString &leaf) : name(leaf) { }

} // namespace utility
