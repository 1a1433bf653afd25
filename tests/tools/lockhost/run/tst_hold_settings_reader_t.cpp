#include "run/hold_settings_reader_t.h"

#include "run/hold_end_t.h"

#include <installation_loader_t.h>

#include <QTest>

using lockhost::hold_settings_reader_t;

namespace {

// "priority L 200", "held blind end=tracked enforced", "held pos end=value value=75", sorted.
QStringList settingsText(const lock_engine::lock_t::hold_settings_t &settings)
{
    QStringList lines;
    for (auto it = settings.priorities.cbegin(); it != settings.priorities.cend(); ++it)
        lines.append(QStringLiteral("priority %1 %2").arg(it.key()).arg(it.value()));
    for (auto it = settings.held.cbegin(); it != settings.held.cend(); ++it) {
        const lockhost::hold_end_t &end = lockhost::hold_end_t::of(it->end);
        QString line = QStringLiteral("held %1 end=%2").arg(it.key(), QLatin1String(end.name));
        if (end.needsValue)
            line += QStringLiteral(" value=") + it->value;
        if (it->enforced)
            line += QStringLiteral(" enforced");
        if (it->enforced && it->yieldAfter > 0)
            line += QStringLiteral(" yield_after=%1").arg(it->yieldAfter);
        if (it->resend > 0)
            line += QStringLiteral(" resend=%1ms").arg(it->resend);
        lines.append(line);
    }
    for (auto it = settings.releaseDelays.cbegin(); it != settings.releaseDelays.cend(); ++it)
        lines.append(QStringLiteral("release_delay %1 %2 ms").arg(it.key()).arg(it.value()));
    for (auto it = settings.thresholds.cbegin(); it != settings.thresholds.cend(); ++it)
        lines.append(QStringLiteral("threshold %1 on %2 %3 off %4")
                         .arg(it.key(), it->rising ? QStringLiteral(">=") : QStringLiteral("<="))
                         .arg(it->on)
                         .arg(it->off));
    lines.sort();
    return lines;
}

} // namespace

class tst_hold_settings_reader_t : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_data();
    void reads();
    void everyEnd();
};

void tst_hold_settings_reader_t::reads_data()
{
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("no settings") << QByteArray(R"({"id": "blind"})") << QStringList() << QStringList();
    QTest::newRow("a priority and a held item")
        << QByteArray(R"({"id": "W", "priority": 200}, {"id": "blind", "held": true})")
        << QStringList{"held blind end=off_map", "priority W 200"} << QStringList();
    QTest::newRow("held false holds nothing")
        << QByteArray(R"({"id": "blind", "held": false})") << QStringList() << QStringList();
    QTest::newRow("every end behaviour and enforcement")
        << QByteArray(R"({"id": "a", "held": {"end": "none"}}, {"id": "b", "held": {"end": "previous"}},
                      {"id": "c", "held": {"end": "tracked", "enforced": true}},
                      {"id": "d", "held": {"end": "value", "value": 75}},
                      {"id": "e", "held": {"end": "value", "value": true}}, {"id": "f", "held": {}})")
        << QStringList{"held a end=none",           "held b end=previous",      "held c end=tracked enforced",
                       "held d end=value value=75", "held e end=value value=1", "held f end=off_map"}
        << QStringList();
    QTest::newRow("priorities at both ends")
        << QByteArray(R"({"id": "a", "priority": 0}, {"id": "b", "priority": 255})")
        << QStringList{"priority a 0", "priority b 255"} << QStringList();

    QTest::newRow("bad priorities, each named, the good ones kept")
        << QByteArray(R"({"id": "a", "priority": 256}, {"id": "b", "priority": 1.5}, {"id": "c", "priority": "high"},
                      {"id": "d", "priority": -1}, {"id": "e", "priority": 7})")
        << QStringList{"priority e 7"}
        << QStringList{"item \"a\": \"priority\" must be a whole number from 0 to 255",
                       "item \"b\": \"priority\" must be a whole number from 0 to 255",
                       "item \"c\": \"priority\" must be a whole number from 0 to 255",
                       "item \"d\": \"priority\" must be a whole number from 0 to 255"};
    QTest::newRow("bad held settings")
        << QByteArray(R"({"id": "a", "held": "yes"}, {"id": "b", "held": {"end": "last"}},
                      {"id": "c", "held": {"end": "value"}}, {"id": "d", "held": {"value": 1}},
                      {"id": "e", "held": {"enforced": "yes"}}, {"id": "f", "held": {"ends": "none"}})")
        << QStringList()
        << QStringList{"item \"a\": \"held\" must be true, false or an object with \"end\", \"value\" and \"enforced\"",
                       "item \"b\": \"held\" \"end\" must be one of " + lockhost::hold_end_t::names(),
                       "item \"c\": \"held\" with \"end\": \"value\" needs a \"value\" (a string, number or boolean)",
                       "item \"d\": \"held\" \"value\" is only for \"end\": \"value\"",
                       "item \"e\": \"held\" \"enforced\" must be true or false",
                       "item \"f\": \"held\" has the unknown key \"ends\" (expected end, value, enforced, yield_after, "
                       "resend)"};
    QTest::newRow("thresholds for wind and frost, equal limits allowed")
        << QByteArray(R"({"id": "wind", "threshold": {"on_at_or_above": 12, "off_below": 5}},
                      {"id": "frost", "threshold": {"on_at_or_below": -1.5, "off_above": 3}},
                      {"id": "level", "threshold": {"off_below": 50, "on_at_or_above": 50}})")
        << QStringList{"threshold frost on <= -1.5 off 3", "threshold level on >= 50 off 50",
                       "threshold wind on >= 12 off 5"}
        << QStringList();
    QTest::newRow("an enforced lock yields only when told to")
        << QByteArray(R"({"id": "a", "held": {"enforced": true, "yield_after": 5}},
                      {"id": "b", "held": {"enforced": true, "yield_after": 1000}})")
        << QStringList{"held a end=off_map enforced yield_after=5", "held b end=off_map enforced yield_after=1000"}
        << QStringList();
    QTest::newRow("bad yield_after")
        << QByteArray(R"({"id": "a", "held": {"enforced": true, "yield_after": 0}},
                      {"id": "b", "held": {"yield_after": 5}}, {"id": "c", "held": {"enforced": true, "yield_after": 2.5}},
                      {"id": "d", "held": {"enforced": false, "yield_after": 5}})")
        << QStringList()
        << QStringList{"item \"a\": \"held\" \"yield_after\" must be a whole number from 1 to 1000, with "
                       "\"enforced\": true",
                       "item \"b\": \"held\" \"yield_after\" must be a whole number from 1 to 1000, with "
                       "\"enforced\": true",
                       "item \"c\": \"held\" \"yield_after\" must be a whole number from 1 to 1000, with "
                       "\"enforced\": true",
                       "item \"d\": \"held\" \"yield_after\" must be a whole number from 1 to 1000, with "
                       "\"enforced\": true"};
    QTest::newRow("re-sends from 10 s to a day")
        << QByteArray(R"({"id": "a", "held": {"resend": 10}}, {"id": "b", "held": {"resend": 86400}})")
        << QStringList{"held a end=off_map resend=10000ms", "held b end=off_map resend=86400000ms"} << QStringList();
    QTest::newRow("bad re-sends")
        << QByteArray(R"({"id": "a", "held": {"resend": 9}}, {"id": "b", "held": {"resend": 86401}},
                      {"id": "c", "held": {"resend": 12.5}}, {"id": "d", "held": {"resend": "60"}})")
        << QStringList()
        << QStringList{"item \"a\": \"held\" \"resend\" must be a whole number of seconds from 10 to 86400",
                       "item \"b\": \"held\" \"resend\" must be a whole number of seconds from 10 to 86400",
                       "item \"c\": \"held\" \"resend\" must be a whole number of seconds from 10 to 86400",
                       "item \"d\": \"held\" \"resend\" must be a whole number of seconds from 10 to 86400"};
    QTest::newRow("release delays in seconds, to the millisecond")
        << QByteArray(R"({"id": "wind", "release_delay": 300}, {"id": "rain", "release_delay": 0.25},
                      {"id": "day", "release_delay": 86400})")
        << QStringList{"release_delay day 86400000 ms", "release_delay rain 250 ms", "release_delay wind 300000 ms"}
        << QStringList();
    QTest::newRow("bad release delays, each named")
        << QByteArray(R"({"id": "a", "release_delay": 0}, {"id": "b", "release_delay": -5},
                      {"id": "c", "release_delay": 86401}, {"id": "d", "release_delay": "5"},
                      {"id": "e", "release_delay": 5})")
        << QStringList{"release_delay e 5000 ms"}
        << QStringList{"item \"a\": \"release_delay\" must be a number of seconds above 0, at most 86400",
                       "item \"b\": \"release_delay\" must be a number of seconds above 0, at most 86400",
                       "item \"c\": \"release_delay\" must be a number of seconds above 0, at most 86400",
                       "item \"d\": \"release_delay\" must be a number of seconds above 0, at most 86400"};
    QTest::newRow("bad thresholds, each named")
        << QByteArray(R"({"id": "a", "threshold": {"on_at_or_above": 5, "off_below": 12}},
                      {"id": "b", "threshold": {"on_at_or_below": 8, "off_above": 2}},
                      {"id": "c", "threshold": {"on_at_or_above": 12, "off_above": 5}},
                      {"id": "d", "threshold": {"on_at_or_above": "12", "off_below": 5}},
                      {"id": "e", "threshold": 12}, {"id": "f", "threshold": {"off_below": 5}},
                      {"id": "g", "threshold": {"on_at_or_above": 12, "off_below": 5}})")
        << QStringList{"threshold g on >= 12 off 5"}
        << QStringList{"item \"a\": \"threshold\" bands overlap: \"off_below\" 12 is above \"on_at_or_above\" 5",
                       "item \"b\": \"threshold\" bands overlap: \"off_above\" 2 is below \"on_at_or_below\" 8",
                       "item \"c\": \"threshold\" has the unexpected key \"off_above\" beside \"on_at_or_above\" "
                       "(expected \"off_below\")",
                       "item \"d\": \"threshold\" must be an object with \"on_at_or_above\" and \"off_below\", or "
                       "with \"on_at_or_below\" and \"off_above\" (numbers)",
                       "item \"e\": \"threshold\" must be an object with \"on_at_or_above\" and \"off_below\", or "
                       "with \"on_at_or_below\" and \"off_above\" (numbers)",
                       "item \"f\": \"threshold\" must be an object with \"on_at_or_above\" and \"off_below\", or "
                       "with \"on_at_or_below\" and \"off_above\" (numbers)"};
}

void tst_hold_settings_reader_t::reads()
{
    QFETCH(QByteArray, items);
    QFETCH(QStringList, settings);
    QFETCH(QStringList, errors);

    database::installation_t installation;
    QString error;
    QVERIFY2(
        database::installation_loader_t::parse("{\"items\": [" + items + "], \"elements\": []}", installation, error),
        qPrintable(error));
    lock_engine::lock_t::hold_settings_t read;
    QStringList reasons;
    QCOMPARE(hold_settings_reader_t::read(installation, read, reasons), errors.isEmpty());
    QCOMPARE(reasons, errors);
    QCOMPARE(settingsText(read), settings);
}

// Each row of the end behaviours' table is read back as its own behaviour, with a value where it takes one.
void tst_hold_settings_reader_t::everyEnd()
{
    for (const lockhost::hold_end_t &row : lockhost::hold_end_t::all()) {
        const QString value = row.needsValue ? QStringLiteral(", \"value\": 5") : QString();
        const QString json =
            QStringLiteral("{\"items\": [{\"id\": \"a\", \"held\": {\"end\": \"%1\"%2}}], \"elements\": []}")
                .arg(QLatin1String(row.name), value);
        database::installation_t installation;
        QString error;
        QVERIFY2(database::installation_loader_t::parse(json.toUtf8(), installation, error), qPrintable(error));
        lock_engine::lock_t::hold_settings_t read;
        QStringList reasons;
        QVERIFY2(hold_settings_reader_t::read(installation, read, reasons), qPrintable(reasons.join(", ")));
        QVERIFY(read.held.value(QStringLiteral("a")).end == row.end);
        QCOMPARE(&lockhost::hold_end_t::of(row.end), &row);
    }
}

QTEST_GUILESS_MAIN(tst_hold_settings_reader_t)
#include "tst_hold_settings_reader_t.moc"
