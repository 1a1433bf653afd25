#include "child_process.h"
#include "run/config_step_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

// The configuration step's messages reach the user through a compiled translation.
class tst_config_step_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void compiledTranslationIsUsed();
    void lupdateFilesTheMessagesUnderTheContextUsed();
};

void tst_config_step_t::compiledTranslationIsUsed()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(LOCKHOST_TEST_QM)));
    QVERIFY(QCoreApplication::installTranslator(&translator));

    const QString missing = QDir::temp().filePath(QStringLiteral("lockhost-no-such-configuration.json"));
    lockhost::config_step_t step;
    QString error;
    QVERIFY(!step.run(missing, error));
    QVERIFY2(error.startsWith(QStringLiteral("Konfiguration %1: no such file").arg(missing)), qPrintable(error));

    QVERIFY(QCoreApplication::removeTranslator(&translator));
    QVERIFY(!step.run(missing, error));
    QVERIFY2(error.startsWith(QStringLiteral("configuration %1: no such file").arg(missing)), qPrintable(error));
}

// A context that lupdate does not see would leave every translation unused.
void tst_config_step_t::lupdateFilesTheMessagesUnderTheContextUsed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ts = dir.filePath(QStringLiteral("lockhost.ts"));
    QProcess lupdate;
    test::dieWithParent(lupdate);
    lupdate.start(QStringLiteral(LOCKHOST_LUPDATE),
                  {QStringLiteral("-I"), QStringLiteral(LOCKHOST_SOURCE_DIR),
                   QStringLiteral(LOCKHOST_SOURCE_DIR "/run/config_step_t.cpp"),
                   QStringLiteral(LOCKHOST_SOURCE_DIR "/run/config_step_t.h"), QStringLiteral("-ts"), ts});
    QVERIFY(lupdate.waitForFinished(60000));
    QCOMPARE(lupdate.exitCode(), 0);
    QFile file(ts);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpression contexts(QStringLiteral("<name>([^<]*)</name>"));
    QStringList names;
    for (auto it = contexts.globalMatch(text); it.hasNext();)
        names.append(it.next().captured(1));
    QCOMPARE(names, QStringList{QStringLiteral("lockhost::config_step_t")});
    QVERIFY(text.contains(QLatin1String("<source>configuration %1</source>")));
}

QTEST_GUILESS_MAIN(tst_config_step_t)
#include "tst_config_step_t.moc"
