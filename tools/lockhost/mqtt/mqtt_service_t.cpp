#include "mqtt/mqtt_service_t.h"

#include "bus/knx_service_t.h"
#include "input_file_t.h"
#include "options_t.h"
#include "run/session_t.h"

#include <bridge_t.h>
#include <change_cause_t.h>
#include <database_t.h>
#include <lock_t.h>
#include <logrecord.h>
#include <scalar_text_t.h>
#include <topic_t.h>

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QSslCertificate>

#include <cmath>

#include <sys/stat.h>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/mqtt/mqtt_service_t";
const QString kPrefix = QStringLiteral("[MQTT] ");
constexpr char kSystemCaFolder[] = "/etc/ssl/certs";
// Where Home Assistant says it is back.
const QByteArray kDiscoveryStatus = QByteArrayLiteral("homeassistant/status");

// publishConnected() passes true when there is no bus at all, so "1" means only that a bus is
// configured and down. The discovery configs count "2" alone as online.
QByteArray connectedValue(bool bus) { return bus ? QByteArrayLiteral("2") : QByteArrayLiteral("1"); }

// null, or an object whose "val" is null: the other side does not know the value.
bool isNullPayload(const QByteArray &payload)
{
    const QByteArray trimmed = payload.trimmed();
    if (trimmed == "null")
        return true;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
    return error.error == QJsonParseError::NoError && document.isObject()
        && document.object().value(QLatin1String("val")).isNull();
}

// A payload's value: a scalar, or an object's "val"; boolean tells whether it was true or false.
bool payloadValue(const QByteArray &payload, QString &text, bool &boolean)
{
    // QJsonDocument reads only arrays and objects: the scalar goes in an array of one.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson('[' + payload + ']', &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return false;
    QJsonValue value = document.array().at(0);
    if (value.isObject())
        value = value.toObject().value(QLatin1String("val"));
    boolean = value.isBool();
    return database::scalar_text_t::fromJson(value, text);
}

// Looks nothing up: a host name other than localhost gives a null QHostAddress, which does not
// count as loopback.
bool isLoopback(const QString &host) { return host == QLatin1String("localhost") || QHostAddress(host).isLoopback(); }

} // namespace

mqtt_service_t::mqtt_service_t(database::database_t *db, const mqtt::broker_link_t::settings_t &settings,
                               const QByteArray &topicPrefix, QObject *parent)
    : QObject(parent)
    , database(db)
    , link(settings)
    , prefix(topicPrefix)
{
    clock.start();
    refusalTimer.setSingleShot(true);
    connect(&refusalTimer, &QTimer::timeout, this, &mqtt_service_t::flushRefusals);
    connect(&link, &mqtt::broker_link_t::connectedChanged, this, &mqtt_service_t::onConnected);
    connect(&link, &mqtt::broker_link_t::received, this, &mqtt_service_t::onReceived);
    connect(&remote, &remote_inputs_t::failsafeChanged, this, &mqtt_service_t::onFailsafe);
    // Not before attach(): the engine must hear of the change.
    connect(&remote, &remote_inputs_t::valueDue, this, [this](const QString &item, const QString &value) {
        if (engine)
            session_t::setItem(engine, database, item, value);
    });
    connect(&link, &mqtt::broker_link_t::oversized, this, [this](const QByteArray &topic, qsizetype size) {
        refuse(topic,
               QStringLiteral("a payload of %1 bytes, over the limit of %2")
                   .arg(size)
                   .arg(mqtt::broker_link_t::kMaxPayload));
    });
}

// A run that ends without stop() still tells the others it is gone.
mqtt_service_t::~mqtt_service_t() { stop(); }

bool mqtt_service_t::settingsFrom(const options_t &options, const QString &installationId,
                                  mqtt::broker_link_t::settings_t &settings, QByteArray &topicPrefix, QString &error)
{
    settings.host = options.mqttHost;
    settings.port = options.mqttPort;
    settings.tls = options.mqttTls;
    settings.caFile = options.mqttCa;
    settings.caPath = QString::fromLatin1(kSystemCaFolder);
    // Read here, so that a file without a certificate stops the start instead of failing every attempt.
    if (settings.tls && !settings.caFile.isEmpty()) {
        QByteArray pem;
        if (!input_file_t::read(settings.caFile, pem, error, input_file_t::kCertificatesLimit)) {
            error = QStringLiteral("--mqtt-ca %1").arg(error);
            return false;
        }
        if (QSslCertificate::fromData(pem, QSsl::Pem).isEmpty()) {
            error = QStringLiteral("--mqtt-ca %1: holds no PEM certificate (-----BEGIN CERTIFICATE-----)")
                        .arg(settings.caFile);
            return false;
        }
    }
    if (!options.mqttCredentials.isEmpty()) {
        const QString &path = options.mqttCredentials;
        QByteArray text;
        uint mode = 0;
        if (!input_file_t::read(path, text, error, input_file_t::kSecretLimit, &mode)) {
            error = QStringLiteral("--mqtt-credentials %1").arg(error);
            return false;
        }
        if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
            error = QStringLiteral("--mqtt-credentials %1: others than its owner may read or write it "
                                   "(chmod 600 it)")
                        .arg(path);
            return false;
        }
        const QList<QByteArray> lines = text.split('\n');
        settings.user = QString::fromUtf8(lines.value(0)).remove(QLatin1Char('\r'));
        settings.password = QString::fromUtf8(lines.value(1)).remove(QLatin1Char('\r'));
        if (settings.user.isEmpty()) {
            error = QStringLiteral("--mqtt-credentials %1: the first line must hold the user name").arg(path);
            return false;
        }
        if (!settings.tls && !settings.password.isEmpty() && !isLoopback(settings.host))
            utility::logs::logRecord(kSource, utility::logs::Error,
                                     kPrefix
                                         + QStringLiteral("The password goes to %1 unencrypted: use mqtts:// "
                                                          "for a broker on another host")
                                               .arg(settings.host));
    }
    if (!options.mqttPrefix.isEmpty()) {
        topicPrefix = options.mqttPrefix.toUtf8();
    } else {
        topicPrefix = QByteArrayLiteral("lockhost/") + mqtt::topic_t::encodeId(installationId);
        if (installationId.isEmpty() || !mqtt::topic_t::isPlainTopic(topicPrefix)) {
            error = QStringLiteral("--mqtt needs --mqtt-prefix: no installation id is stored to name the topics");
            return false;
        }
    }
    settings.clientId = clientId(topicPrefix);
    settings.willTopic = topicPrefix + "/connected";
    settings.willPayload = QByteArrayLiteral("0");
    return true;
}

QString mqtt_service_t::clientId(const QByteArray &topicPrefix)
{
    return mqtt::topic_t::reduced(QStringLiteral("lockhost-") + QString::fromUtf8(topicPrefix));
}

void mqtt_service_t::setRetryInterval(int milliseconds) { link.setRetryInterval(milliseconds); }

void mqtt_service_t::setFields(const QHash<QString, mqtt_fields_reader_t::field_t> &itemFields)
{
    fields = itemFields;
    inputs.clear();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        if (!it->status.isEmpty())
            inputs[it->status.toUtf8()].append(it.key());
    remote.setFields(fields);
}

void mqtt_service_t::attach(lock_engine::lock_t *lockEngine, knx_service_t *knx)
{
    engine = lockEngine;
    bus = knx;
    for (const QString &locker : engine->getLockMapOn().keys())
        lockers.insert(locker);
    for (const QString &locker : engine->getLockMapOff().keys())
        lockers.insert(locker);
    QHash<QString, knx::bridge_t::target_t> targets;
    QList<knx::bridge_t::field_error_t> errors;
    knx::bridge_t::readTargets(*database, targets, errors);
    for (auto it = targets.cbegin(); it != targets.cend(); ++it) {
        types.insert(it.key(), it->dpt);
        // An item that only this host drives is known from the start.
        if (bus && !it->read)
            untold.insert(it.key());
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &id : database->getRealtime()->items()->ids())
        items.insert(id, item_t{now, now});
    database::realtime::realtime_t *realtime = database->getRealtime();
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItem, this,
            [this](const QJsonObject &, const QString &id) { onItemChanged(id); });
    connect(realtime, &database::realtime::realtime_t::onRealtimeChangeItems, this, &mqtt_service_t::onItemsReplaced);
    connect(engine, &lock_engine::lock_t::holdChanged, this, &mqtt_service_t::publishItem);
    if (bus) {
        connect(bus, &knx_service_t::connectedChanged, this, &mqtt_service_t::publishConnected);
        connect(bus, &knx_service_t::failsafeChanged, this, &mqtt_service_t::onFailsafe);
        connect(&bus->bridge(), &knx::bridge_t::applied, this,
                [this](const knx::telegram_t &, const QString &item, const QString &) { busTold(item); });
        connect(bus, &knx_service_t::requestSent, this, [this](const QString &item) { busTold(item); });
    }
    link.subscribe(prefix + "/set/#");
    link.subscribe(prefix + "/get/#");
    for (auto it = inputs.cbegin(); it != inputs.cend(); ++it)
        link.subscribe(it.key());
    for (const QByteArray &connected : remote.connectedTopics())
        link.subscribe(connected);
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        publishItem(it.key());
    if (discovery) {
        link.subscribe(kDiscoveryStatus);
        announce();
    }
}

// An item that is both a locker and held gets two configs; the locker_ and held_ beginnings keep
// their topics apart. withdraw() relies on getting the same topic here that announce() used.
QByteArray mqtt_service_t::discoveryTopic(const QString &item, bool locker) const
{
    const QString object = (locker ? QStringLiteral("locker_") : QStringLiteral("held_")) + item;
    return "homeassistant/binary_sensor/" + mqtt::topic_t::reduced(QString::fromUtf8(prefix)).toUtf8() + '/'
        + mqtt::topic_t::reduced(object).toUtf8() + "/config";
}

QByteArray mqtt_service_t::discoveryPayload(const QString &item, bool locker) const
{
    const QString node = mqtt::topic_t::reduced(QString::fromUtf8(prefix));
    const QString object = (locker ? QStringLiteral("locker_") : QStringLiteral("held_")) + item;
    // An item without a persistent entry is announced under its id.
    const database::persistent::dbs::ps_object_item_t *persistent = database->getPersistent()->items()->list(item);
    const QString name = persistent ? persistent->getName() : item;
    json_writer_t device;
    device.texts("identifiers", {node})
        .text("name", QStringLiteral("lockhost ") + QString::fromUtf8(prefix))
        .text("manufacturer", QStringLiteral("liblock"))
        .text("model", QStringLiteral("lockhost"));
    json_writer_t availability;
    availability.text("topic", QString::fromUtf8(prefix) + QStringLiteral("/connected"))
        .text("value_template", QStringLiteral("{{ 'online' if value == '2' else 'offline' }}"));
    // The unique_id is built from prefix and item alone, so Home Assistant finds the same entity
    // again after a restart. A locker reads "active" from status/locker; a held item counts as on
    // while "held.by" in status/item is not empty. The "is defined" test covers payloads without a
    // "held" part.
    json_writer_t config;
    config.text("name", locker ? name : name + QStringLiteral(" locked"))
        .text("unique_id", node + QLatin1Char('_') + mqtt::topic_t::reduced(object))
        .text("state_topic", QString::fromUtf8(topic(locker ? "status/locker" : "status/item", item)))
        .text("value_template",
              locker ? QStringLiteral("{{ 'ON' if value_json.active else 'OFF' }}")
                     : QStringLiteral("{{ 'ON' if value_json.held is defined and "
                                      "value_json.held.by | length > 0 else 'OFF' }}"))
        .objects("availability", {availability})
        .object("device", device);
    return config.toJson();
}

// Lockers and held items, each with its config.
void mqtt_service_t::announce()
{
    if (!discovery)
        return;
    // The lock maps can name a locker that has no item. It has no status topic either, so
    // announcing it would leave an entity without a state.
    for (const QString &locker : std::as_const(lockers))
        if (items.contains(locker))
            retain(discoveryTopic(locker, true), discoveryPayload(locker, true));
    // Copied once, so that both iterators of the loop belong to the same container, whether
    // getHoldSettings() returns a value or a reference.
    const auto held = engine->getHoldSettings().held;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        if (items.contains(it.key()))
            retain(discoveryTopic(it.key(), false), discoveryPayload(it.key(), false));
}

// An empty retained message makes the broker forget the config, and Home Assistant then removes
// the entity. Where an item is both a locker and held, both configs go.
void mqtt_service_t::withdraw(const QString &item)
{
    if (!discovery)
        return;
    if (lockers.contains(item))
        retain(discoveryTopic(item, true), QByteArray());
    if (engine->getHoldSettings().held.contains(item))
        retain(discoveryTopic(item, false), QByteArray());
}

bool mqtt_service_t::open(QString &error) { return link.open(error); }

// A broker discards the will on a proper disconnect, so the "0" has to be sent as a message of its
// own.
void mqtt_service_t::stop() { link.close(prefix + "/connected", QByteArrayLiteral("0")); }

QByteArray mqtt_service_t::topic(const char *kind, const QString &id) const
{
    return prefix + '/' + kind + '/' + mqtt::topic_t::encodeId(id);
}

void mqtt_service_t::scalar(json_writer_t &writer, const QString &item, const QString &value) const
{
    const auto type = types.constFind(item);
    if (type == types.constEnd()) {
        writer.text("val", value);
        return;
    }
    const QString json = type->jsonType();
    if (json == QLatin1String("boolean")) {
        writer.flag("val", value != QLatin1String("0"));
        return;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (json == QLatin1String("number") && ok && std::isfinite(number))
        writer.decimal("val", number);
    else
        writer.text("val", value);
}

QByteArray mqtt_service_t::itemPayload(const QString &item) const
{
    const database::realtime::dbs::rt_object_item_t *object = database->getRealtime()->items()->list(item);
    if (untold.contains(item))
        return json_writer_t().null("val").toJson();
    const item_t times = items.value(item);
    json_writer_t writer;
    scalar(writer, item, object ? object->getValue() : QString());
    writer.number("ts", times.ts).number("lc", times.lc);
    if (engine && engine->getHoldSettings().held.contains(item)) {
        const lock_engine::lock_t::hold_state_t state = engine->heldState(item);
        QStringList by;
        for (const lock_engine::lock_holds_t::holder_t &holder : state.holders)
            by.append(holder.idLocker);
        json_writer_t held;
        held.texts("by", by);
        if (state.holders.isEmpty())
            held.null("effective");
        else
            held.text("effective", state.holders.constFirst().idLocker);
        held.flag("overridden", state.overridden);
        writer.object("held", held);
    }
    return writer.toJson();
}

QByteArray mqtt_service_t::lockerPayload(const QString &locker) const
{
    const database::realtime::dbs::rt_object_item_t *object = database->getRealtime()->items()->list(locker);
    const QString value = object ? object->getValue() : QString();
    json_writer_t writer;
    if (untold.contains(locker))
        writer.null("val");
    else
        scalar(writer, locker, value);
    const int priority = engine
        ? engine->getHoldSettings().priorities.value(locker, lock_engine::lock_holds_t::kDefaultPriority)
        : lock_engine::lock_holds_t::kDefaultPriority;
    const lock_engine::lock_side_t side =
        engine ? engine->lockerSide(locker) : lock_engine::lock_t::sideForValue(value);
    return writer.flag("active", side == lock_engine::lock_side_t::on)
        .number("priority", priority)
        .flag("stale", stale.contains(locker))
        .toJson();
}

void mqtt_service_t::retain(const QByteArray &topicName, const QByteArray &payload)
{
    // An empty payload deletes the message at the broker, so its topic leaves the map as well and
    // is not replayed.
    if (payload.isEmpty())
        retained.remove(topicName);
    else
        retained.insert(topicName, payload);
    link.publish(topicName, payload, true);
}

void mqtt_service_t::publishConnected()
{
    const QByteArray value = connectedValue(!bus || bus->isConnected());
    // The bus tells each state it enters, also one it is in already.
    if (retained.value(prefix + "/connected") == value && !connectedDue)
        return;
    connectedDue = false;
    retain(prefix + "/connected", value);
}

void mqtt_service_t::publishItem(const QString &item)
{
    if (!items.contains(item))
        return;
    retain(topic("status/item", item), itemPayload(item));
    if (lockers.contains(item))
        retain(topic("status/locker", item), lockerPayload(item));
}

void mqtt_service_t::publishAll(bool withConnected)
{
    const QByteArray connected = prefix + "/connected";
    for (auto it = retained.cbegin(); it != retained.cend(); ++it)
        if (withConnected || it.key() != connected)
            link.publish(it.key(), it.value(), true);
}

void mqtt_service_t::onConnected(bool connected)
{
    remote.linkChanged(connected);
    if (!connected)
        return;
    // The broker put the last will there meanwhile; each connection tells a retained set once.
    connectedDue = true;
    retainedSets.clear();
    publishAll(false);
    publishConnected();
}

void mqtt_service_t::onItemChanged(const QString &item)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The insert must come first: for a new item publishItem() would otherwise return at once.
    items.insert(item, item_t{now, now});
    publishItem(item);
}

// With a and b in the table and b and c in the database, a's topics are emptied, then b and c are
// published with new times.
void mqtt_service_t::onItemsReplaced()
{
    const QList<QString> now = database->getRealtime()->items()->ids();
    const QSet<QString> kept(now.cbegin(), now.cend());
    for (auto it = items.begin(); it != items.end();) {
        if (kept.contains(it.key())) {
            ++it;
            continue;
        }
        retain(topic("status/item", it.key()), QByteArray());
        if (lockers.contains(it.key()))
            retain(topic("status/locker", it.key()), QByteArray());
        // it.key() refers into the table, so the entry may be erased only after its last use here.
        withdraw(it.key());
        it = items.erase(it);
    }
    for (const QString &id : now)
        onItemChanged(id);
    // Comes last because announce() skips lockers and held items that the table does not list yet.
    announce();
}

void mqtt_service_t::busTold(const QString &item)
{
    if (untold.remove(item))
        publishItem(item);
}

void mqtt_service_t::onFailsafe(const QString &item, bool failsafe)
{
    // The fail-safe value is this host's word for the item, as a bus's would be.
    if (failsafe) {
        untold.remove(item);
        stale.insert(item);
    } else
        stale.remove(item);
    publishItem(item);
}

void mqtt_service_t::onReceived(const QByteArray &topicName, const QByteArray &payload, bool isRetained)
{
    if (remote.isConnectedTopic(topicName)) {
        remote.connectedReceived(topicName, payload);
        return;
    }
    const auto input = inputs.constFind(topicName);
    if (input != inputs.constEnd()) {
        for (const QString &item : input.value())
            handleInput(item, payload);
        return;
    }
    if (topicName == kDiscoveryStatus) {
        // Home Assistant came back and forgot what it had not kept.
        if (discovery && payload == "online")
            announce();
        return;
    }
    const QByteArray rest = topicName.mid(prefix.size() + 1);
    if (rest == "get/all") {
        if (clock.elapsed() - lastGetAll < kGetAllInterval) {
            refuse(topicName, QStringLiteral("get/all answered less than 10 s ago"));
            return;
        }
        lastGetAll = clock.elapsed();
        publishAll();
        return;
    }
    if (rest.startsWith("set/item/"))
        handleSet(topicName, rest.mid(9), payload, isRetained);
    else if (rest.startsWith("get/item/"))
        handleGet(topicName, rest.mid(9));
    else
        refuse(topicName, QStringLiteral("not a topic of lockhost's"));
}

void mqtt_service_t::handleSet(const QByteArray &topicName, const QByteArray &level, const QByteArray &payload,
                               bool isRetained)
{
    // A kept set would act again at every connection: it never acts, and is told once a connection.
    if (isRetained) {
        if (!retainedSets.contains(topicName)) {
            retainedSets.insert(topicName);
            utility::logs::logRecord(kSource, utility::logs::Info,
                                     kPrefix
                                         + QStringLiteral("Ignored %1: a retained set, which acts only when sent "
                                                          "live (clear it with an empty retained message)")
                                               .arg(QString::fromUtf8(topicName)));
        }
        return;
    }
    QString item;
    if (!knownItem(topicName, level, item))
        return;
    if (!fields.value(item).set) {
        refuse(topicName, QStringLiteral("item \"%1\" is not marked \"mqtt\": {\"set\": true}").arg(item));
        return;
    }
    const qint64 now = clock.elapsed();
    if (now - setWindowStart >= 1000) {
        setWindowStart = now;
        setsInWindow = 0;
    }
    if (++setsInWindow > kSetsPerSecond) {
        refuse(topicName, QStringLiteral("more than %1 sets a second").arg(kSetsPerSecond));
        return;
    }
    QString value;
    QString error;
    if (!readValue(item, payload, value, error)) {
        refuse(topicName, error);
        return;
    }
    const database::change_cause_t::scope_t cause(
        {database::change_cause_t::kind_t::mqtt, QString::fromUtf8(topicName), {}});
    session_t::setItem(engine, database, item, value);
}

void mqtt_service_t::handleGet(const QByteArray &topicName, const QByteArray &level)
{
    QString item;
    // Builds the payload anew, unlike get/all, which repeats the stored ones.
    if (knownItem(topicName, level, item))
        publishItem(item);
}

// The id must fill exactly one level, so set/item/a/b is refused before any decoding. The lookup
// uses the decoded id, as the table does.
bool mqtt_service_t::knownItem(const QByteArray &topicName, const QByteArray &level, QString &item)
{
    if (level.contains('/'))
        refuse(topicName, QStringLiteral("extra topic levels"));
    else if (!mqtt::topic_t::decodeId(level, item))
        refuse(topicName, QStringLiteral("not an escaped item id"));
    else if (!items.contains(item))
        refuse(topicName, QStringLiteral("no item \"%1\"").arg(item));
    else
        return true;
    return false;
}

void mqtt_service_t::handleInput(const QString &item, const QByteArray &payload)
{
    // An empty retained message (the other side removed the item) or null (it does not know the value yet):
    // this one keeps its value, and the silence goes on.
    if (payload.isEmpty() || isNullPayload(payload)) {
        remote.unknownReceived(item);
        return;
    }
    QString value;
    QString error;
    const QByteArray source = fields.value(item).status.toUtf8();
    if (!readValue(item, payload, value, error)) {
        refuse(source, error);
        return;
    }
    if (!remote.valueReceived(item, value))
        return;
    const database::change_cause_t::scope_t cause(
        {database::change_cause_t::kind_t::mqtt, QString::fromUtf8(source), {}});
    if (!session_t::setItem(engine, database, item, value))
        refuse(source, QStringLiteral("no item \"%1\"").arg(item));
}

bool mqtt_service_t::readValue(const QString &item, const QByteArray &payload, QString &value, QString &error) const
{
    bool boolean = false;
    if (!payloadValue(payload, value, boolean)) {
        error = QStringLiteral("not a value (1, \"text\" or {\"val\": ...})");
        return false;
    }
    const auto type = types.constFind(item);
    if (type == types.constEnd())
        return true;
    // true and false are the values of switches (DPT 1) only: elsewhere they would stand for 1 and 0 unseen.
    if (boolean && !type->id().startsWith(QLatin1String("1."))) {
        error = QStringLiteral("true or false for an item of DPT %1, which takes a number").arg(type->id());
        return false;
    }
    // Stored as the bus would give it back, as a telegram's value is.
    QByteArray data;
    QString canonical;
    if (!type->encode(value, data, error))
        return false;
    const bool read = lockers.contains(item) ? type->decodeLocker(data, type->isSmall(), canonical, error)
                                             : type->decode(data, type->isSmall(), canonical, error);
    if (!read)
        return false;
    value = canonical;
    return true;
}

// A refusal at 0 ms is logged and opens a window until 10000. Two more at 3000 and 7000 are only
// counted, and flushRefusals() reports them as "2 more" when the window has ended.
void mqtt_service_t::refuse(const QByteArray &topicName, const QString &reason)
{
    const qint64 now = clock.elapsed();
    refusal_t &refusal = refusals[topicName];
    if (refusal.until > now) {
        ++refusal.more;
        return;
    }
    refusal.until = now + kRefusalWindow;
    refusal.more = 0;
    utility::logs::logRecord(kSource, utility::logs::Warning,
                             kPrefix + QStringLiteral("Refused %1: %2").arg(QString::fromUtf8(topicName), reason));
    // A running timer is left alone, as it belongs to an older window that ends sooner;
    // flushRefusals() then sets it for the later ones.
    if (!refusalTimer.isActive())
        refusalTimer.start(kRefusalWindow);
}

void mqtt_service_t::flushRefusals()
{
    const qint64 now = clock.elapsed();
    qint64 next = -1;
    for (auto it = refusals.begin(); it != refusals.end();) {
        // A timer may fire slightly early, so each window is checked against the clock. With
        // windows ending at 10000 and 14000, the run at 10000 closes the first and starts the
        // timer for another 4000 ms.
        if (it->until > now) {
            next = next < 0 ? it->until : qMin(next, it->until);
            ++it;
            continue;
        }
        if (it->more > 0)
            utility::logs::logRecord(kSource, utility::logs::Warning,
                                     kPrefix
                                         + QStringLiteral("Refused %1 more on %2 in %3 s")
                                               .arg(it->more)
                                               .arg(QString::fromUtf8(it.key()))
                                               .arg(kRefusalWindow / 1000));
        // Dropping the entry keeps the table from growing with each topic ever refused. The
        // topic's next refusal is logged in full again.
        it = refusals.erase(it);
    }
    if (next >= 0)
        refusalTimer.start(int(next - now));
}

} // namespace lockhost
