#include <change_cause_t.h>
#include <database_t.h>

#include <QTest>

#include <thread>

using database::change_cause_t;
using kind_t = change_cause_t::kind_t;

Q_DECLARE_METATYPE(kind_t)

// The cause a writer declares for its writes: who sees it, and for how long.
class tst_change_cause_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scopesNest();
    void otherThreadsKeepTheirOwn();
    void storeChangeSeesItsWritersCause();
    void kindNames_data();
    void kindNames();
};

void tst_change_cause_t::scopesNest()
{
    QVERIFY(!change_cause_t::current());
    {
        const change_cause_t::scope_t outer({kind_t::script, {}, {}});
        QCOMPARE(change_cause_t::current()->kind, kind_t::script);
        {
            const change_cause_t::scope_t inner({kind_t::engine, QStringLiteral("alarm"), {QStringLiteral("alarm")}});
            QCOMPARE(change_cause_t::current()->kind, kind_t::engine);
            QCOMPARE(change_cause_t::current()->source, QStringLiteral("alarm"));
        }
        QCOMPARE(change_cause_t::current()->kind, kind_t::script);
    }
    QVERIFY(!change_cause_t::current());
}

void tst_change_cause_t::otherThreadsKeepTheirOwn()
{
    const change_cause_t::scope_t here({kind_t::page, QStringLiteral("127.0.0.1"), {}});
    bool sawNone = false;
    kind_t seenThere = kind_t::none;
    std::thread other([&] {
        sawNone = change_cause_t::current() == nullptr;
        const change_cause_t::scope_t there({kind_t::mqtt, QStringLiteral("site/set/a"), {}});
        seenThere = change_cause_t::current()->kind;
    });
    other.join();
    QVERIFY(sawNone);
    QCOMPARE(seenThere, kind_t::mqtt);
    QCOMPARE(change_cause_t::current()->kind, kind_t::page);
}

void tst_change_cause_t::storeChangeSeesItsWritersCause()
{
    database::realtime::realtime_t store;
    store.replaceItems({{QStringLiteral("blind"), QStringLiteral("0")}});
    QList<std::pair<QString, QString>> seen;
    connect(
        &store, &database::realtime::realtime_t::onRealtimeChangeItem, this,
        [&seen](const QJsonObject &, const QString &id) {
            const change_cause_t *cause = change_cause_t::current();
            seen.append({id,
                         cause ? change_cause_t::kindName(cause->kind) + QLatin1Char(' ') + cause->source
                               : QStringLiteral("nobody")});
        },
        Qt::DirectConnection);
    {
        const change_cause_t::scope_t cause({kind_t::bus_write, QStringLiteral("1.1.5"), {}});
        store.setValue(QStringLiteral("blind"), QStringLiteral("1"));
        // The same value again is no change: nothing to attribute.
        store.setValue(QStringLiteral("blind"), QStringLiteral("1"));
    }
    store.setValue(QStringLiteral("blind"), QStringLiteral("0"));
    const QList<std::pair<QString, QString>> expected{{QStringLiteral("blind"), QStringLiteral("bus-write 1.1.5")},
                                                      {QStringLiteral("blind"), QStringLiteral("nobody")}};
    QCOMPARE(seen, expected);
}

void tst_change_cause_t::kindNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    QTest::addColumn<kind_t>("kind");

    QTest::newRow("bus-write") << QStringLiteral("bus-write") << true << kind_t::bus_write;
    QTest::newRow("bus-response") << QStringLiteral("bus-response") << true << kind_t::bus_response;
    QTest::newRow("read-answer") << QStringLiteral("read-answer") << true << kind_t::read_answer;
    QTest::newRow("failsafe") << QStringLiteral("failsafe") << true << kind_t::failsafe;
    QTest::newRow("engine") << QStringLiteral("engine") << true << kind_t::engine;
    QTest::newRow("restore") << QStringLiteral("restore") << true << kind_t::restore;
    QTest::newRow("reapply") << QStringLiteral("reapply") << true << kind_t::reapply;
    QTest::newRow("end") << QStringLiteral("end") << true << kind_t::end;
    QTest::newRow("script") << QStringLiteral("script") << true << kind_t::script;
    QTest::newRow("page") << QStringLiteral("page") << true << kind_t::page;
    QTest::newRow("mqtt") << QStringLiteral("mqtt") << true << kind_t::mqtt;
    QTest::newRow("none") << QStringLiteral("none") << true << kind_t::none;
    QTest::newRow("case counts") << QStringLiteral("Engine") << false << kind_t::none;
    QTest::newRow("an unknown word") << QStringLiteral("bus") << false << kind_t::none;
}

void tst_change_cause_t::kindNames()
{
    QFETCH(QString, name);
    QFETCH(bool, known);
    QFETCH(kind_t, kind);

    kind_t read = kind_t::none;
    QCOMPARE(change_cause_t::kindFromName(name, read), known);
    if (known) {
        QCOMPARE(read, kind);
        QCOMPARE(change_cause_t::kindName(kind), name);
    }
}

QTEST_GUILESS_MAIN(tst_change_cause_t)
#include "tst_change_cause_t.moc"
