/*
 * Runs the lockhost program once on the example installation and demo script, then checks the exit
 * state, the log and the JSON lines on standard output. Those lines are split into lock maps and
 * requests, so that the requests can be compared in order and the maps with each other. The
 * expected list is therefore tied to the example files and changes with them.
 */
#include "lockhost_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The example installation and script that the README runs stay valid and show what they claim.
class tst_examples : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void demoRuns();
};

void tst_examples::demoRuns()
{
    const QString dir = QStringLiteral(LOCK_EXAMPLES_DIR);
    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), dir + QStringLiteral("/installation.json"),
                             QStringLiteral("--script"), dir + QStringLiteral("/demo.script"), QStringLiteral("--json"),
                             QStringLiteral("--log-level"), QStringLiteral("4")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    // Counts the reload messages on standard error: a missing reload fails here as well as a
    // second one.
    QCOMPARE(run.err.count("Reload lock engine ..."), 1);

    QStringList requests;
    QList<QJsonObject> maps;
    for (const QByteArray &line : run.outLines()) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // An object with an "on" key is a printed lock map, anything else counts as a request. A
        // request field that is missing or no JSON string becomes empty text and shows up as a
        // mismatch in the list below.
        if (object.contains(QLatin1String("on")))
            maps.append(object);
        else
            requests.append(object.value(QLatin1String("locker")).toString() + QLatin1String(" -> ")
                            + object.value(QLatin1String("item")).toString() + QLatin1String(" = ")
                            + object.value(QLatin1String("value")).toString());
    }
    QCOMPARE(requests,
             (QStringList{
                 QStringLiteral("wind_alarm -> blind_living_move = 1"),
                 QStringLiteral("wind_alarm -> blind_kitchen_move = 1"),
                 QStringLiteral("window_living -> heating_living = 0"),
                 QStringLiteral("window_living -> heating_living = 1"),
                 QStringLiteral("service_override -> blind_living_move = 0"),
                 QStringLiteral("service_override -> heating_living_mode = frost"),
                 QStringLiteral("service_override -> heating_living_mode = comfort"),
                 QStringLiteral("storm_warning -> wind_alarm = 1"),
                 QStringLiteral("wind_alarm -> blind_living_move = 1"),
                 QStringLiteral("wind_alarm -> blind_kitchen_move = 1"),
             }));
    // Must precede first() and last(), which need a non-empty list; a failed comparison leaves the
    // function here.
    QCOMPARE(maps.size(), 2);
    QCOMPARE(maps.first(), maps.last());
    const QJsonObject on = maps.first().value(QLatin1String("on")).toObject();
    const QJsonObject off = maps.first().value(QLatin1String("off")).toObject();
    QVERIFY(on.contains(QLatin1String("service_override")) && off.contains(QLatin1String("service_override")));
}

QTEST_GUILESS_MAIN(tst_examples)
#include "tst_examples.moc"
