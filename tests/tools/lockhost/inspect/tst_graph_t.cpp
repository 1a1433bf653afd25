#include "child_process.h"
#include "inspect/graph_t.h"
#include "inspect/lock_model_t.h"

#include <database_t.h>
#include <lock_t.h>

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

class tst_graph_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void edges_data();
    void edges();
    void graphvizReadsIt_data();
    void graphvizReadsIt();
};

namespace {

QString fixture(const char *name) { return QFINDTESTDATA(QStringLiteral("../fixtures/") + QLatin1String(name)); }

QByteArray graphOf(const QString &installation)
{
    database::database_t db;
    QString error;
    if (!db.loadInstallationFile(installation, error))
        return QByteArray();
    lock_engine::lock_t engine(&db);
    engine.start(true);
    return lockhost::graph_t::dot(lockhost::lock_model_t(engine, db));
}

// "FROM -> TO = VALUE on|off [cycle]" per edge, each node as its DOT label text
// with {locker} or {missing} after it.
QStringList describeEdges(const QByteArray &dot)
{
    static const QRegularExpression node(QStringLiteral(R"re(^    (n\d+) \[label="((?:[^"\\]|\\.)*)"(.*)\];$)re"));
    static const QRegularExpression edge(
        QStringLiteral(R"re(^    (n\d+) -> (n\d+) \[label="((?:[^"\\]|\\.)*)"(.*)\];$)re"));
    QHash<QString, QString> nodes;
    QStringList result;
    for (const QByteArray &raw : dot.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QRegularExpressionMatch e = edge.match(line);
        if (e.hasMatch()) {
            const QString attributes = e.captured(4);
            result.append(nodes.value(e.captured(1)) + " -> " + nodes.value(e.captured(2)) + " = " + e.captured(3)
                          + (attributes.contains(QLatin1String("style=dashed")) ? " off" : " on")
                          + (attributes.contains(QLatin1String("penwidth=2")) ? " cycle" : ""));
            continue;
        }
        const QRegularExpressionMatch n = node.match(line);
        if (n.hasMatch()) {
            const QString attributes = n.captured(3);
            nodes.insert(n.captured(1),
                         n.captured(2) + (attributes.contains(QLatin1String("filled")) ? "{locker}" : "")
                             + (attributes.contains(QLatin1String("dashed")) ? "{missing}" : ""));
        }
    }
    return result;
}

} // namespace

void tst_graph_t::edges_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("cycle edges highlighted, the others not")
        << fixture("cycle_three.json")
        << QStringList{R"(Locker A\na{locker} -> Locker B\nb{locker} = 1 on cycle)",
                       R"(Locker A\na{locker} -> Lamp\nlamp = 1 on)",
                       R"(Locker B\nb{locker} -> Locker C\nc{locker} = 1 on cycle)",
                       R"(Locker C\nc{locker} -> Locker A\na{locker} = 0 on cycle)",
                       R"(Locker A\na{locker} -> Lamp\nlamp = 0 off)"};
    QTest::newRow("self-lock is a highlighted loop")
        << fixture("cycle_self.json")
        << QStringList{R"(Guard\nguard{locker} -> Lamp\nlamp = 1 on)",
                       R"(Guard\nguard{locker} -> Guard\nguard{locker} = 0 on cycle)"};
    QTest::newRow("every edge of a group that gives a cycle, also those off its reported ring")
        << fixture("cycle_component.json")
        << QStringList{R"(Locker A\na{locker} -> Locker B\nb{locker} = 1 on cycle)",
                       R"(Locker B\nb{locker} -> Locker A\na{locker} = 1 on cycle)",
                       R"(Locker B\nb{locker} -> Locker C\nc{locker} = 1 on cycle)",
                       R"(Locker C\nc{locker} -> Locker B\nb{locker} = 0 on cycle)",
                       R"(Locker D\nd{locker} -> Locker D\nd{locker} = 0 on cycle)"};
    QTest::newRow("a ring that the values never close stays plain")
        << fixture("check_ring_not_closed.json")
        << QStringList{R"(Locker A\na{locker} -> Locker B\nb{locker} = 0 on)",
                       R"(Locker B\nb{locker} -> Locker C\nc{locker} = 1 on)",
                       R"(Locker C\nc{locker} -> Locker A\na{locker} = 0 on)"};
    QTest::newRow("item missing from the persistent store")
        << fixture("check_item_not_persistent.json")
        << QStringList{R"(Wind alarm\nwind{locker} -> Blind\nblind = 1 on)",
                       R"(Wind alarm\nwind{locker} -> awning\n(not in the persistent store){missing} = 1 on)"};
    QTest::newRow("example: one edge per pair, a locker that is also governed is one node, addresses in the labels")
        << QStringLiteral(LOCK_EXAMPLES_DIR "/installation.json")
        << QStringList{
               R"(Wind alarm\nwind_alarm\nKNX 1/0/2, DPT 1.005{locker} -> Living room blind up (1) / down (0)\nblind_living_move\nKNX 2/1/1, status 2/0/1, DPT 1.008 = 1 on)",
               R"(Wind alarm\nwind_alarm\nKNX 1/0/2, DPT 1.005{locker} -> Kitchen blind up (1) / down (0)\nblind_kitchen_move\nKNX 2/2/1, status 2/0/1, DPT 1.008 = 1 on)",
               R"(Living room window open\nwindow_living\nKNX status 3/1/5, DPT 1.019{locker} -> Living room heating on/off\nheating_living\nKNX 3/1/1, status 3/1/2, DPT 1.001 = 0 on)",
               R"(Living room window open\nwindow_living\nKNX status 3/1/5, DPT 1.019{locker} -> Living room heating on/off\nheating_living\nKNX 3/1/1, status 3/1/2, DPT 1.001 = 1 off)",
               R"(Service override\nservice_override\nKNX 0/0/1, DPT 1.001{locker} -> Living room blind up (1) / down (0)\nblind_living_move\nKNX 2/1/1, status 2/0/1, DPT 1.008 = 0 on)",
               R"(Service override\nservice_override\nKNX 0/0/1, DPT 1.001{locker} -> Living room heating mode\nheating_living_mode\nKNX 3/1/3, status 3/1/4, DPT 20.102 = frost on)",
               R"(Service override\nservice_override\nKNX 0/0/1, DPT 1.001{locker} -> Living room heating mode\nheating_living_mode\nKNX 3/1/3, status 3/1/4, DPT 20.102 = comfort off)",
               R"(Weather station: storm warning\nstorm_warning\nKNX status 1/0/1, DPT 1.005{locker} -> Wind alarm\nwind_alarm\nKNX 1/0/2, DPT 1.005{locker} = 1 on)",
               R"(Weather station: storm warning\nstorm_warning\nKNX status 1/0/1, DPT 1.005{locker} -> Wind alarm\nwind_alarm\nKNX 1/0/2, DPT 1.005{locker} = 0 off)"};
    QTest::newRow("quotes, backslashes and line breaks in ids stay inside their labels")
        << fixture("graph_odd_ids.json")
        << QStringList{R"(Quote \"locker\"\nsay \"hi\"{locker} -> Back\\slash {item} <b>\nback\\slash = \\N \"x\" on)",
                       R"(Quote \"locker\"\nsay \"hi\"{locker} -> two\\u000alines = a\\u000ab on)"};
}

void tst_graph_t::edges()
{
    QFETCH(QString, installation);
    QFETCH(QStringList, expected);
    const QByteArray dot = graphOf(installation);
    QVERIFY(dot.startsWith("digraph locks {\n"));
    QVERIFY(dot.endsWith("}\n"));
    QCOMPARE(describeEdges(dot), expected);
}

void tst_graph_t::graphvizReadsIt_data()
{
    QTest::addColumn<QString>("installation");
    const QDir fixtures(QFileInfo(fixture("chain.json")).absolutePath());
    for (const QString &name : fixtures.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        if (!name.startsWith(QLatin1String("malformed")) && name != QLatin1String("wrong_structure.json"))
            QTest::newRow(qPrintable(name)) << fixtures.filePath(name);
    }
}

void tst_graph_t::graphvizReadsIt()
{
    QFETCH(QString, installation);
    const QString dotProgram = QStandardPaths::findExecutable(QStringLiteral("dot"));
    if (dotProgram.isEmpty())
        QSKIP("Graphviz's dot is not installed");
    const QByteArray dot = graphOf(installation);
    QVERIFY(!dot.isEmpty());
    QProcess process;
    test::dieWithParent(process);
    process.start(dotProgram, {QStringLiteral("-Tsvg")});
    QVERIFY(process.waitForStarted());
    process.write(dot);
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(30000));
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.isEmpty(), errors.constData());
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardOutput().contains("<svg"));
}

QTEST_GUILESS_MAIN(tst_graph_t)
#include "tst_graph_t.moc"
