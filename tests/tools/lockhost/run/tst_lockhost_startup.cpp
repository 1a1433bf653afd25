#include "child_process.h"
#include "lockhost_run.h"

#include <config_service_t.h>
#include <misbehaving_service.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

#include <signal.h>

#include <memory>

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr quint16 kPort = 4321;
// The engine at work on the example, as in its demo script but without the demo's pauses: a lock run with its
// paced requests, and a locker without an "off" lock (a warning). A run ends once the engine has settled, so
// nothing here waits for a time.
const QByteArray kCommands = "maps\nset wind_alarm 1\nwait 100\nset wind_alarm 0\n";
// A burst of bulk changes: one rebuild, which the end of the run waits for.
const QByteArray kBulk = "bulk elements\nbulk persistent\n";

QByteArray fileBytes(const QString &path)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// The index of the first stderr line holding text, or -1.
qsizetype lineOf(const QList<QByteArray> &lines, const QByteArray &text)
{
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines.at(i).contains(text))
            return i;
    return -1;
}

// The text that follows marker on the first line holding it, up to the record's " [function file:line]".
QString valueAfter(const QList<QByteArray> &lines, const QByteArray &marker)
{
    const qsizetype at = lineOf(lines, marker);
    if (at < 0)
        return QString();
    const QByteArray line = lines.at(at);
    const qsizetype start = line.indexOf(marker) + marker.size();
    return QString::fromUtf8(line.mid(start, line.lastIndexOf(" [") - start));
}

} // namespace

Q_DECLARE_METATYPE(misbehaving_service::behaviour_t)

// lockhost's whole start-up: options, configuration over HTTP, report, engine.
class tst_lockhost_startup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servesTheExampleItself();
    void usesAListeningService();
    void refusedStart_data();
    void refusedStart();
    void signalsRemoveTheTemporaryFolder_data();
    void signalsRemoveTheTemporaryFolder();
    void idNotStoredStopsTheRun();
    void fewOpenFiles_data();
    void fewOpenFiles();
    void secondRunSaysItsConfigurationIsIgnored();
    void standardErrorByLogLevel_data();
    void standardErrorByLogLevel();

private:
    QString examples = QStringLiteral(LOCK_EXAMPLES_DIR);
};

void tst_lockhost_startup::servesTheExampleItself()
{
    QVERIFY(!config_service_t::isServiceListening(kHost, kPort));
    const QByteArray exampleBefore = fileBytes(examples + QStringLiteral("/configuration.json"));
    QVERIFY(!exampleBefore.isEmpty());

    const lockhost_run_t run =
        lockhost_run_t::run({QStringLiteral("--installation"), examples + QStringLiteral("/installation.json"),
                             QStringLiteral("--json"), QStringLiteral("--log-level"), QStringLiteral("4")},
                            kCommands + kBulk, 30000, true);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QList<QByteArray> err = run.errLines();
    const qsizetype served = lineOf(err, "No configuration service was listening: serving ");
    const qsizetype clientFile = lineOf(err, "Save client configuration file to: ");
    const qsizetype stored = lineOf(err,
                                    "Stored the new installation id in the configuration service: PUT "
                                    "/installation/installation_id?runtriggers=true \"");
    const qsizetype report =
        lineOf(err, "::----------------------------------------------------------------------------::");
    const qsizetype reportEnd = lineOf(err, "Starting server with log rotation: 5");
    const qsizetype engine = lineOf(err, "[Lock engine]");
    QVERIFY2(served >= 0 && clientFile > served && stored > served && report > clientFile && report > stored
                 && reportEnd > report && engine > reportEnd,
             run.err.constData());

    // The empty id of the example was replaced, stored, and reported.
    const QString id = valueAfter(err, "Installation id: ");
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));
    QVERIFY(err.at(stored).contains(id.toUtf8()));
    QCOMPARE(valueAfter(err, "Serial device: "), QStringLiteral("DRD-2024-000417"));
    QCOMPARE(valueAfter(err, " - liblock: "), QStringLiteral("1.0.0"));
    QVERIFY(!valueAfter(err, "Build commit: ").isEmpty());

    // Its folders were in a temporary folder of the run, gone with it; the example is untouched.
    const QString client = valueAfter(err, "Folder client: ");
    QVERIFY2(client.startsWith(QDir::tempPath() + QStringLiteral("/lockhost-")), qPrintable(client));
    QCOMPARE(valueAfter(err, "Save client configuration file to: "),
             client + QStringLiteral("/config/comunication.json"));
    QVERIFY(!QFileInfo::exists(client));
    QCOMPARE(fileBytes(examples + QStringLiteral("/configuration.json")), exampleBefore);

    // Then the engine at work, as without the configuration step.
    QVERIFY(run.out.startsWith("{\"on\":"));
    QVERIFY(run.out.contains(R"("locker":"wind_alarm","item":"blind_living_move","value":"1")"));
    QCOMPARE(run.err.count("Reload lock engine ..."), 1);
    QVERIFY(!config_service_t::isServiceListening(kHost, kPort));
}

void tst_lockhost_startup::usesAListeningService()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("client/config"))));
    QJsonObject document =
        QJsonDocument::fromJson(fileBytes(examples + QStringLiteral("/configuration.json"))).object();
    QVERIFY(!document.isEmpty());
    QJsonObject installation = document.value("installation").toObject();
    installation.insert("installation_id", "00112233445566778899aabbccddeeff");
    document.insert("installation", installation);
    QJsonObject statics = document.value("static").toObject();
    QJsonObject orvane = statics.value("orvane").toObject();
    QJsonObject paths = orvane.value("paths").toObject();
    paths.insert("client_communication", dir.filePath(QStringLiteral("client")));
    orvane.insert("paths", paths);
    statics.insert("orvane", orvane);
    document.insert("static", statics);
    const QString file = dir.filePath(QStringLiteral("configuration.json"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(document).toJson());
    out.close();

    config_service_t service(file, QHostAddress::LocalHost, kPort);
    QVERIFY2(service.start(), qPrintable(service.errorString()));

    // The file to serve is not needed, since a service answers.
    const lockhost_run_t run = lockhost_run_t::run(
        {QStringLiteral("--installation"), examples + QStringLiteral("/installation.json"), QStringLiteral("--config"),
         dir.filePath(QStringLiteral("missing.json")), QStringLiteral("--log-level"), QStringLiteral("4")},
        "maps\n", 30000, true);
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QList<config_service_t::request_t> requests = service.requests();
    // The id was there: reads only, no PUT.
    QVERIFY(!requests.isEmpty());
    for (const config_service_t::request_t &request : requests)
        QCOMPARE(request.method, QStringLiteral("GET"));
    QVERIFY(run.err.contains("Using the configuration service listening at http://127.0.0.1:4321/"));
    QVERIFY(!run.err.contains("No configuration service was listening"));
    QCOMPARE(valueAfter(run.errLines(), "Installation id: "), QStringLiteral("00112233445566778899aabbccddeeff"));
    QCOMPARE(
        QJsonDocument::fromJson(fileBytes(dir.filePath(QStringLiteral("client/config/comunication.json")))).object(),
        orvane.value("comunication").toObject());
    QVERIFY(run.out.startsWith("lock map on"));
}

void tst_lockhost_startup::refusedStart_data()
{
    using behaviour_t = misbehaving_service::behaviour_t;
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("failStatus");
    QTest::addColumn<bool>("misbehaves");
    QTest::addColumn<behaviour_t>("behaviour");
    QTest::addColumn<QString>("lastLine");

    const QString missing = QDir::temp().filePath(QStringLiteral("lockhost-no-such-configuration.json"));
    const QString malformed = QFINDTESTDATA("../fixtures/malformed.json");
    const QString base =
        QStringLiteral("lockhost: the configuration service at http://127.0.0.1:4321/ gave no configuration: ");
    const QString get = QStringLiteral("GET http://127.0.0.1:4321/: ");
    const QString skip = QStringLiteral(" (--no-config skips this step)");
    const behaviour_t none;

    QTest::newRow("configuration file missing")
        << missing << 0 << false << none << QStringLiteral("lockhost: configuration %1: no such file").arg(missing);
    QTest::newRow("configuration file malformed")
        << malformed << 0 << false << none << malformed + QStringLiteral(":2:1: malformed JSON: unterminated array");
    QTest::newRow("configuration file a folder")
        << QDir::tempPath() << 0 << false << none
        << QStringLiteral("lockhost: configuration %1: cannot be read: a folder, not a file").arg(QDir::tempPath());
    QTest::newRow("configuration file a device")
        << QStringLiteral("/dev/zero") << 0 << false << none
        << QStringLiteral("lockhost: configuration /dev/zero: cannot be read: a device, not a regular file");
    QTest::newRow("HTTP status") << QString() << 503 << false << none
                                 << base + get + QStringLiteral("HTTP status 503 Service Unavailable") + skip;
    QTest::newRow("body not JSON") << QString() << 0 << true << misbehaving_service::body("hello")
                                   << base + QStringLiteral("the body is not JSON: illegal value at byte 1") + skip;
    QTest::newRow("body an array") << QString() << 0 << true << misbehaving_service::body("[1]")
                                   << base + QStringLiteral("the body is a JSON array, not an object") + skip;
    QTest::newRow("body an empty object") << QString() << 0 << true << misbehaving_service::body("{}")
                                          << base + QStringLiteral("the body is an empty JSON object") + skip;
    QTest::newRow("connection closed early")
        << QString() << 0 << true << misbehaving_service::closesEarly()
        << base + get + QStringLiteral("the service closed the connection before the answer was complete") + skip;
    QTest::newRow("endless body") << QString() << 0 << true << misbehaving_service::endlessChunks()
                                  << base + get + QStringLiteral("the body is larger than 4194304 bytes") + skip;
    QTest::newRow("--config without a name")
        << QStringLiteral("") << -1 << false << none
        << QStringLiteral("lockhost: --config needs a file name; try 'lockhost --help'");
}

void tst_lockhost_startup::refusedStart()
{
    QFETCH(QString, config);
    QFETCH(int, failStatus);
    QFETCH(bool, misbehaves);
    QFETCH(misbehaving_service::behaviour_t, behaviour);
    QFETCH(QString, lastLine);

    QTemporaryDir dir;
    std::unique_ptr<config_service_t> service;
    std::unique_ptr<misbehaving_service> odd;
    if (failStatus > 0) {
        const QString file = dir.filePath(QStringLiteral("configuration.json"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(fileBytes(examples + QStringLiteral("/configuration.json")));
        out.close();
        service = std::make_unique<config_service_t>(file, QHostAddress::LocalHost, kPort);
        QVERIFY(service->start());
        // Every request of the run fails.
        service->failNextResponses(failStatus, 100);
    } else if (misbehaves) {
        odd = std::make_unique<misbehaving_service>(behaviour, kPort);
        QCOMPARE(odd->port, kPort);
    }

    QStringList arguments{QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")};
    if (!config.isNull())
        arguments << QStringLiteral("--config") << config;
    const lockhost_run_t run = lockhost_run_t::run(arguments, "maps\n", 30000, true);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.out.isEmpty());
    QCOMPARE(QString::fromUtf8(run.errLines().value(run.errLines().size() - 1)), lastLine);
    if (failStatus > 0 || misbehaves)
        QVERIFY(run.err.contains("Config server - wrong reponse to http://127.0.0.1:4321/"));
    QVERIFY(!config_service_t::isServiceListening(kHost, kPort) || service || odd);
}

namespace {

// Starts lockhost with the configuration step and waits until it serves its copy.
// The folder of the copy comes back in folder.
bool startServing(QProcess &process, const QStringList &arguments, QString &folder, QByteArray &err)
{
    test::dieWithParent(process);
    process.start(QStringLiteral(LOCKHOST_PATH),
                  arguments + QStringList{QStringLiteral("--log-level"), QStringLiteral("4")});
    if (!process.waitForStarted())
        return false;
    static const QRegularExpression serving(QStringLiteral("serving (\\S+)/configuration\\.json "));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
        const QRegularExpressionMatch match = serving.match(QString::fromUtf8(err));
        // The report comes after the configuration step: the engine is about to run.
        if (match.hasMatch() && err.contains("Installation id: ")) {
            folder = match.captured(1);
            return true;
        }
    }
    return false;
}

} // namespace

void tst_lockhost_startup::signalsRemoveTheTemporaryFolder_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP, as when the terminal goes") << int(SIGHUP) << 129;
}

void tst_lockhost_startup::signalsRemoveTheTemporaryFolder()
{
    QFETCH(int, number);
    QFETCH(int, exitCode);

    QProcess process;
    QString folder;
    QByteArray err;
    // Standard input stays open: the run waits for commands.
    QVERIFY2(startServing(process, {QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")},
                          folder, err),
             err.constData());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(::kill(pid_t(process.processId()), number), 0);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
    QVERIFY(!config_service_t::isServiceListening(kHost, kPort));
}

void tst_lockhost_startup::idNotStoredStopsTheRun()
{
    // A service that gives a configuration without an id, and refuses to store one.
    QJsonObject document =
        QJsonDocument::fromJson(fileBytes(examples + QStringLiteral("/configuration.json"))).object();
    QVERIFY(!document.isEmpty());
    const misbehaving_service service(misbehaving_service::refusesPut(QJsonDocument(document).toJson(), 500), kPort);
    QCOMPARE(service.port, kPort);

    const lockhost_run_t run = lockhost_run_t::run(
        {QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")}, "maps\n", 30000, true);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.out.isEmpty());
    QCOMPARE(QString::fromUtf8(run.errLines().value(run.errLines().size() - 1)),
             QStringLiteral("lockhost: the configuration service at http://127.0.0.1:4321/ did not store the new "
                            "installation id: PUT http://127.0.0.1:4321/installation/installation_id?runtriggers=true: "
                            "HTTP status 500 X (--no-config skips this step)"));
    QVERIFY(!run.err.contains("Unable to genarate installation id"));
}

void tst_lockhost_startup::fewOpenFiles_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("exitCode");

    // Each below what the step needs at once: the service's client waited out its time-out, or the new id could
    // not be stored. Two are left at least: UndefinedBehaviorSanitizer's own checks of memory take a pipe.
    QTest::newRow("10 open files") << 10 << 2;
    QTest::newRow("12 open files") << 12 << 2;
    QTest::newRow("256 open files: a run") << 256 << 0;
}

void tst_lockhost_startup::fewOpenFiles()
{
    QFETCH(int, limit);
    QFETCH(int, exitCode);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    process.setProcessEnvironment(environment);
    test::dieWithParent(process, [limit] {
        const struct rlimit bound
        {
            rlim_t(limit), rlim_t(limit)
        };
        ::setrlimit(RLIMIT_NOFILE, &bound);
    });
    process.start(QStringLiteral(LOCKHOST_PATH),
                  {QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")});
    QVERIFY(process.waitForStarted());
    process.write("maps\n");
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(30000));
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, err.constData());
    if (exitCode != 0) {
        const QList<QByteArray> lines = lockhost_run_t::splitLines(err);
        QVERIFY2(lines.value(lines.size() - 1).startsWith("lockhost: ")
                     && lines.value(lines.size() - 1).contains(": Too many open files ("),
                 err.constData());
    }
    QVERIFY(!err.contains("Unable to genarate installation id"));
    // Nothing of the run's temporary folder stays, whatever the outcome.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void tst_lockhost_startup::secondRunSaysItsConfigurationIsIgnored()
{
    QProcess first;
    QString folder;
    QByteArray err;
    QVERIFY2(startServing(first, {QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")},
                          folder, err),
             err.constData());

    const QString own = QFINDTESTDATA("../fixtures/locks.json");
    const lockhost_run_t second =
        lockhost_run_t::run({QStringLiteral("--installation"), examples + QStringLiteral("/installation.json"),
                             QStringLiteral("--config"), own},
                            "maps\n", 30000, true);
    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);

    QVERIFY(second.finished);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    const QByteArray warning =
        "WARNING Using the configuration service listening at http://127.0.0.1:4321/, which this "
        "run did not start; the configuration "
        + own.toUtf8() + " (--config) is not served";
    QVERIFY2(second.firstErrLine().contains(warning), second.err.constData());
}

void tst_lockhost_startup::standardErrorByLogLevel_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("probeErrors");
    QTest::addColumn<int>("probeNotes");
    QTest::addColumn<bool>("report");
    QTest::addColumn<bool>("engineRecords");

    QTest::newRow("default: results and real problems only") << QString() << 0 << 0 << false << false;
    QTest::newRow("3 is the default") << QStringLiteral("3") << 0 << 0 << false << false;
    QTest::newRow("4: one note for the probes, the report, the requests")
        << QStringLiteral("4") << 0 << 1 << true << true;
    QTest::newRow("6: nothing left out") << QStringLiteral("6") << 4 << 1 << true << true;
}

void tst_lockhost_startup::standardErrorByLogLevel()
{
    QFETCH(QString, level);
    QFETCH(int, probeErrors);
    QFETCH(int, probeNotes);
    QFETCH(bool, report);
    QFETCH(bool, engineRecords);
    if (!QStandardPaths::findExecutable(QStringLiteral("getprop")).isEmpty())
        QSKIP("the Android property tool is installed here");

    QStringList arguments{QStringLiteral("--installation"), examples + QStringLiteral("/installation.json")};
    if (!level.isEmpty())
        arguments << QStringLiteral("--log-level") << level;
    const lockhost_run_t run = lockhost_run_t::run(arguments, kCommands, 30000, true);
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.out.startsWith("lock map on"));

    QCOMPARE(run.err.count("Process getprop could not be started"), probeErrors);
    QCOMPARE(run.err.count("Unknown manufacturer ..."), probeErrors / 4);
    QCOMPARE(run.err.count("[lockhost] No Android property tool (getprop) here"), probeNotes);
    QCOMPARE(run.err.contains("Installation id: "), report);
    QCOMPARE(run.err.contains("INFO [Lock engine]"), engineRecords);
    if (level.isEmpty()) {
        // What stays is the engine's own warning about the example's lockers.
        for (const QByteArray &line : run.errLines())
            QVERIFY2(line.contains(" WARNING ") || line.contains(" ERROR "), line.constData());
    }
}

QTEST_GUILESS_MAIN(tst_lockhost_startup)
#include "tst_lockhost_startup.moc"
