#include "web/engine_reader_t.h"
#include "web/web_state_t.h"

#include "element_builder.h"
#include "engine_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>

using lockhost::engine_reader_t;
using lockhost::web_state_t;

// The page's state: the engine read once per message, messages built off the engine's thread, nothing built
// while no page asks.
class tst_web_state_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onceAMessage_data();
    void onceAMessage();
    void nothingUnasked();
    void itemText_data();
    void itemText();
    void pendingReleaseShown();
};

namespace {

// The engine's copying calls, counted, with the thread each came on.
class counting_reader_t : public engine_reader_t
{
public:
    using engine_reader_t::engine_reader_t;

    lock_engine::lock_t::lock_map_t lockMapOn() const override
    {
        note();
        ++on;
        return engine_reader_t::lockMapOn();
    }
    lock_engine::lock_t::lock_map_t lockMapOff() const override
    {
        note();
        ++off;
        return engine_reader_t::lockMapOff();
    }
    lock_engine::lock_t::hold_settings_t holdSettings() const override
    {
        note();
        ++settings;
        return engine_reader_t::holdSettings();
    }
    QList<lock_engine::lock_t::hold_state_t> heldStates() const override
    {
        note();
        ++states;
        return engine_reader_t::heldStates();
    }

    mutable std::atomic<int> on{0};
    mutable std::atomic<int> off{0};
    mutable std::atomic<int> settings{0};
    mutable std::atomic<int> states{0};
    mutable std::atomic<bool> offThread{false};

private:
    void note() const
    {
        if (QThread::currentThread() != qApp->thread())
            offThread = true;
    }
};

// @p items items "i0".."iN" and one locker "L" whose element sets i0 to 1 on its on map; i0 held.
void install(test::engine_fixture_t &f, int items, qint64 releaseDelay = 0)
{
    QStringList ids{QStringLiteral("L")};
    for (int i = 0; i < items; ++i)
        ids.append(QStringLiteral("i%1").arg(i));
    test::fill(
        f.db, ids,
        {{QStringLiteral("e1"),
          test::element(test::kFlagLock | test::kFlagOnMap,
                        {{QStringLiteral("lock_ui"), QStringLiteral("L")}, {QStringLiteral("f"), QStringLiteral("i0")}},
                        {{QStringLiteral("f"), QStringLiteral("1")}})}});
    lock_engine::lock_t::hold_settings_t settings;
    settings.held.insert(QStringLiteral("i0"), {});
    if (releaseDelay > 0)
        settings.releaseDelays.insert(QStringLiteral("L"), releaseDelay);
    f.engine.setHoldSettings(settings);
    f.engine.start(true);
    f.carryOut();
    f.settle();
}

QJsonObject message(const QSignalSpy &spy)
{
    return QJsonDocument::fromJson(spy.constLast().constFirst().toByteArray()).object();
}

QJsonObject itemIn(const QJsonObject &message, const QString &id)
{
    for (const QJsonValue &item : message.value(QLatin1String("items")).toArray())
        if (item.toObject().value(QLatin1String("id")).toString() == id)
            return item.toObject();
    return QJsonObject();
}

} // namespace

void tst_web_state_t::onceAMessage_data()
{
    QTest::addColumn<int>("items");

    QTest::newRow("three items") << 3;
    QTest::newRow("2,000 items") << 2000;
}

void tst_web_state_t::onceAMessage()
{
    QFETCH(int, items);

    test::engine_fixture_t f;
    install(f, items);
    auto owned = std::make_unique<counting_reader_t>(&f.engine);
    counting_reader_t *reader = owned.get();
    web_state_t state(&f.engine, &f.db, nullptr, nullptr, std::move(owned));
    // A page opens.
    state.setWatched(true);
    QSignalSpy snapshots(&state, &web_state_t::snapshotReady);
    QSignalSpy updates(&state, &web_state_t::updateReady);
    // Handed back on the state's own thread.
    bool onOwnThread = true;
    connect(&state, &web_state_t::snapshotReady, this,
            [&onOwnThread] { onOwnThread &= QThread::currentThread() == qApp->thread(); });

    state.requestSnapshot(QJsonObject{{QStringLiteral("writes"), false}});
    QVERIFY(snapshots.wait(30000));
    QVERIFY(onOwnThread);
    QCOMPARE(reader->on.load(), 1);
    QCOMPARE(reader->off.load(), 1);
    QCOMPARE(reader->settings.load(), 1);
    QCOMPARE(reader->states.load(), 1);
    QVERIFY(!reader->offThread.load());
    const QJsonObject snapshot = message(snapshots);
    QCOMPARE(snapshot.value(QLatin1String("type")).toString(), QStringLiteral("snapshot"));
    QCOMPARE(snapshot.value(QLatin1String("items")).toArray().size(), items + 1);
    QCOMPARE(snapshot.value(QLatin1String("writes")), QJsonValue(false));
    QVERIFY(itemIn(snapshot, QStringLiteral("L")).value(QLatin1String("locker")).toBool());
    QVERIFY(itemIn(snapshot, QStringLiteral("i0")).contains(QLatin1String("held")));

    // The locker locks: the held item shows the holder, effective, with the update that follows.
    f.db.getRealtime()->setValue(QStringLiteral("L"), QStringLiteral("1"));
    f.runOut();
    f.settle();
    state.requestUpdate();
    QVERIFY(updates.wait(30000));
    QCOMPARE(reader->on.load(), 2);
    QCOMPARE(reader->off.load(), 2);
    QCOMPARE(reader->settings.load(), 2);
    QCOMPARE(reader->states.load(), 2);
    const QJsonObject update = message(updates);
    QCOMPARE(update.value(QLatin1String("type")).toString(), QStringLiteral("update"));
    const QJsonObject held = itemIn(update, QStringLiteral("i0")).value(QLatin1String("held")).toObject();
    QCOMPARE(held.value(QLatin1String("effective")).toString(), QStringLiteral("L"));
    QCOMPARE(held.value(QLatin1String("overridden")), QJsonValue(false));
    QCOMPARE(held.value(QLatin1String("lockers")).toArray().size(), 1);
    QCOMPARE(itemIn(update, QStringLiteral("L")).value(QLatin1String("value")).toString(), QStringLiteral("1"));
    // Only what changed travels.
    QVERIFY(itemIn(update, QStringLiteral("i1")).isEmpty());
}

void tst_web_state_t::nothingUnasked()
{
    test::engine_fixture_t f;
    install(f, 10);
    auto owned = std::make_unique<counting_reader_t>(&f.engine);
    counting_reader_t *reader = owned.get();
    web_state_t state(&f.engine, &f.db, nullptr, nullptr, std::move(owned));
    QSignalSpy changed(&state, &web_state_t::changed);
    for (int i = 0; i < 5; ++i) {
        f.db.getRealtime()->setValue(QStringLiteral("L"), QString::number(i % 2));
        f.runOut();
    }
    f.settle();
    // Without a page nothing is gathered, signalled or built.
    QVERIFY(changed.isEmpty());
    QVERIFY(!state.hasUpdate());
    QVERIFY(!state.building());
    QCOMPARE(reader->on.load() + reader->off.load() + reader->settings.load() + reader->states.load(), 0);
    // A page opens: it is told of the next change.
    state.setWatched(true);
    f.db.getRealtime()->setValue(QStringLiteral("L"), QStringLiteral("1"));
    f.runOut();
    QVERIFY(!changed.isEmpty());
    QVERIFY(state.hasUpdate());
}

void tst_web_state_t::itemText_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("value");

    QTest::newRow("plain") << QStringLiteral("blind") << QStringLiteral("1");
    QTest::newRow("quotes and backslashes") << QStringLiteral("a\"b\\c") << QStringLiteral("say \"hi\"");
    QTest::newRow("non-ASCII") << QString::fromUtf8("k\xc3\xbc"
                                                    "che \xe2\x82\xac")
                               << QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("control characters") << QStringLiteral("tab\there") << QStringLiteral("line\nbreak");
    QTest::newRow("markup") << QStringLiteral("<b>x</b>") << QStringLiteral("</script>");
}

void tst_web_state_t::itemText()
{
    QFETCH(QString, id);
    QFETCH(QString, value);

    test::engine_fixture_t f;
    test::fill(f.db, {QStringLiteral("L"), id},
               {{QStringLiteral("e1"),
                 test::element(test::kFlagLock | test::kFlagOnMap,
                               {{QStringLiteral("lock_ui"), QStringLiteral("L")}, {QStringLiteral("f"), id}},
                               {{QStringLiteral("f"), QStringLiteral("1")}})}});
    f.engine.start(true);
    f.carryOut();
    f.settle();
    web_state_t state(&f.engine, &f.db, nullptr, nullptr);
    state.setWatched(true);
    QSignalSpy snapshots(&state, &web_state_t::snapshotReady);
    QSignalSpy updates(&state, &web_state_t::updateReady);
    state.requestSnapshot(QJsonObject());
    QVERIFY(snapshots.wait(30000));
    QJsonParseError error{};
    QJsonDocument::fromJson(snapshots.constLast().constFirst().toByteArray(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject shown = itemIn(message(snapshots), id);
    QCOMPARE(shown.value(QLatin1String("name")).toString(), QStringLiteral("name of ") + id);
    QCOMPARE(shown.value(QLatin1String("value")).toString(), QStringLiteral("0"));
    QCOMPARE(shown.value(QLatin1String("status")), QJsonValue(QJsonArray()));
    QVERIFY(!shown.contains(QLatin1String("locker")));
    QVERIFY(!shown.contains(QLatin1String("changed")));
    QVERIFY(itemIn(message(snapshots), QStringLiteral("L")).value(QLatin1String("locker")).toBool());

    // A script's change: the new value with its time and source, in text that parses back to them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    f.db.getRealtime()->setValue(id, value);
    f.runOut();
    f.settle();
    state.requestUpdate();
    QVERIFY(updates.wait(30000));
    QJsonDocument::fromJson(updates.constLast().constFirst().toByteArray(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject changed = itemIn(message(updates), id);
    QCOMPARE(changed.value(QLatin1String("value")).toString(), value);
    QCOMPARE(changed.value(QLatin1String("source")).toString(), QStringLiteral("script"));
    QVERIFY(qint64(changed.value(QLatin1String("changed")).toDouble()) >= before);
    QCOMPARE(changed.value(QLatin1String("name")).toString(), QStringLiteral("name of ") + id);
}

// The locker goes off under a release delay: its lock still holds the item, and the page says the release is
// pending until the delay has run out.
void tst_web_state_t::pendingReleaseShown()
{
    test::engine_fixture_t f;
    install(f, 1, 5000);
    web_state_t state(&f.engine, &f.db, nullptr, nullptr, std::make_unique<engine_reader_t>(&f.engine));
    state.setWatched(true);
    QSignalSpy updates(&state, &web_state_t::updateReady);
    const auto heldNow = [&] {
        state.requestUpdate();
        if (!updates.wait(30000))
            return QJsonObject();
        return itemIn(message(updates), QStringLiteral("i0")).value(QLatin1String("held")).toObject();
    };
    f.db.getRealtime()->setValue(QStringLiteral("L"), QStringLiteral("1"));
    f.runOut();
    QJsonArray lockers = heldNow().value(QLatin1String("lockers")).toArray();
    QCOMPARE(lockers.size(), 1);
    QVERIFY(!lockers.first().toObject().contains(QLatin1String("release_pending")));

    f.advance(1000);
    f.db.getRealtime()->setValue(QStringLiteral("L"), QStringLiteral("0"));
    f.settle();
    const QJsonObject pending = heldNow();
    QCOMPARE(pending.value(QLatin1String("effective")).toString(), QStringLiteral("L"));
    lockers = pending.value(QLatin1String("lockers")).toArray();
    QCOMPARE(lockers.size(), 1);
    QCOMPARE(lockers.first().toObject().value(QLatin1String("release_pending")), QJsonValue(true));

    f.advance(5000);
    f.runOut();
    const QJsonObject released = heldNow();
    QVERIFY(!released.contains(QLatin1String("effective")));
    QCOMPARE(released.value(QLatin1String("lockers")).toArray().size(), 0);
}

QTEST_GUILESS_MAIN(tst_web_state_t)
#include "tst_web_state_t.moc"
