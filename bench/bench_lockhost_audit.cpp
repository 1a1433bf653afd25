// What --audit and replay cost, lockhost run as a program: its CPU at 1,000 changes a second with the audit
// against the same run without it, the bytes on disk per change, lockhost audit --item over a large file against
// the same listing of an empty one, and the replay of an hour of telegrams against the hour itself.

#include "audit/audit_store_t.h"

#include "smoke.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace {

const QString kInstallation = QStringLiteral(LOCK_SOURCE_DIR "/tests/tools/lockhost/fixtures/knx_locks.json");

// The CPU time of the children waited for so far, in seconds: the kernel adds each child's whole run, from its
// scheduler's nanoseconds, where the ticks of /proc/PID/stat would be too coarse for a process that mostly idles.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Sets of four items, 10 every 10 ms: 1,000 changes a second for the seconds given; or only the waits.
QByteArray changes(int seconds, bool sets = true)
{
    QByteArray script;
    for (int i = 0; i < seconds * 1000; ++i) {
        if (sets)
            script += "set blind_" + QByteArray::number(1 + i % 4) + ' ' + QByteArray::number((i / 4) % 2) + '\n';
        if (i % 10 == 9)
            script += "wait 10\n";
    }
    return script;
}

// lockhost's CPU seconds for the whole run of script.
double runCpu(const QStringList &extra, const QByteArray &script)
{
    const double before = childrenCpuSeconds();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral(LOCKHOST_PATH),
                  QStringList{QStringLiteral("--no-config"), QStringLiteral("--installation"), kInstallation} + extra);
    if (!process.waitForStarted(10000))
        return -1;
    process.write(script);
    process.closeWriteChannel();
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return -1;
    return childrenCpuSeconds() - before;
}

qint64 listingMs(const QString &file, const QStringList &extra)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral(LOCKHOST_PATH),
                  QStringList{QStringLiteral("audit"), QStringLiteral("--audit"), file} + extra);
    process.waitForFinished(600000);
    return process.exitCode() == 0 ? clock.elapsed() : -1;
}

qint64 fileBytes(const QString &file)
{
    return QFileInfo(file).size() + QFileInfo(file + QStringLiteral("-wal")).size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Each figure as soon as it is known.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    // 1. CPU at 1,000 changes a second.
    const int seconds = benchAmount(10, 1);
    const QByteArray script = changes(seconds);
    const QByteArray idle = changes(seconds, false);
    // Each run less the same run's waits alone: what the changes cost, start-up and teardown aside.
    QList<double> plain;
    QList<double> audited;
    QList<double> plainWhole;
    QList<double> auditedWhole;
    qint64 bytes = 0;
    for (int round = 0; round < benchAmount(3, 1); ++round) {
        plainWhole.append(runCpu({}, script));
        plain.append(plainWhole.constLast() - runCpu({}, idle));
        const QString file = dir.filePath(QStringLiteral("cpu-%1.db").arg(round));
        const QString idleFile = dir.filePath(QStringLiteral("idle-%1.db").arg(round));
        auditedWhole.append(runCpu({QStringLiteral("--audit"), file}, script));
        audited.append(auditedWhole.constLast() - runCpu({QStringLiteral("--audit"), idleFile}, idle));
        bytes = fileBytes(file);
    }
    const qint64 changed = qint64(seconds) * 1000;
    std::printf("lockhost CPU at 1,000 changes/s, %d s: %.3f s without --audit, %.3f s with it: %.2fx (goal 1.2x)\n",
                seconds, median(plain), median(audited), median(audited) / qMax(1e-6, median(plain)));
    std::printf("the same, whole runs with start-up and waits: %.3f s without --audit, %.3f s with it: %.2fx\n",
                median(plainWhole), median(auditedWhole), median(auditedWhole) / qMax(1e-6, median(plainWhole)));
    std::printf("bytes on disk per change: %.1f (%lld bytes, %lld changes)\n", double(bytes) / double(changed),
                static_cast<long long>(bytes), static_cast<long long>(changed));

    // 2. lockhost audit --item over a large file.
    const qint64 rows = benchAmount<qint64>(10'000'000, 10'000);
    constexpr int kItems = 10000;
    const QString large = dir.filePath(QStringLiteral("large.db"));
    const QString empty = dir.filePath(QStringLiteral("empty.db"));
    {
        lockhost::audit_store_t store({large, 36500, qint64(1) << 40});
        lockhost::audit_store_t none({empty, 36500, qint64(1) << 40});
        QString error;
        if (!store.open(error) || !none.open(error)) {
            std::fprintf(stderr, "bench_lockhost_audit: %s\n", qPrintable(error));
            return 1;
        }
        const qint64 start = 1799011800000;
        lockhost::audit_row_t row;
        row.cause = QStringLiteral("engine");
        row.source = QStringLiteral("wind_alarm");
        row.chain = QStringList{QStringLiteral("storm_warning"), QStringLiteral("wind_alarm")};
        for (qint64 i = 0; i < rows; ++i) {
            row.ms = start + i * 10;
            row.item = QStringLiteral("item_%1").arg(i % kItems);
            row.before = QString::number(i % 2);
            row.after = QString::number(1 - i % 2);
            if (!store.add(row) || (i % 100000 == 99999 && !store.commit()))
                return 1;
        }
        if (!store.commit() || !none.commit())
            return 1;
    }
    QList<double> listing;
    QList<double> baseline;
    for (int round = 0; round < benchAmount(5, 1); ++round) {
        baseline.append(double(listingMs(empty, {QStringLiteral("--item"), QStringLiteral("item_77")})));
        listing.append(double(listingMs(large, {QStringLiteral("--item"), QStringLiteral("item_77")})));
    }
    std::printf("audit --item over %lld rows (%lld for the item): %.0f ms, the same on an empty file %.0f ms: "
                "%.2fx (goal: within 100 ms)\n",
                static_cast<long long>(rows), static_cast<long long>(rows / kItems), median(listing), median(baseline),
                median(listing) / qMax(1.0, median(baseline)));

    // 3. An hour of 100,000 telegrams replayed.
    const int telegrams = benchAmount(100000, 1000);
    const qint64 hour = 3600000;
    QByteArray trace;
    const char *lockers[] = {"storm_warning", "wind_alarm", "service_override"};
    const char *addresses[] = {"1/0/0", "1/0/1", "0/0/1"};
    for (int i = 0; i < telegrams; ++i) {
        const int which = i % 3;
        trace += "{\"t_ms\":" + QByteArray::number(qint64(i) * hour / telegrams) + ",\"rx\":\"" + addresses[which]
            + "\",\"src\":\"1.1.12\",\"item\":\"" + lockers[which] + "\",\"value\":\"" + QByteArray::number((i / 3) % 2)
            + "\"}\n";
    }
    const QString tracePath = dir.filePath(QStringLiteral("trace.json"));
    QFile out(tracePath);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(trace);
    out.close();
    QElapsedTimer clock;
    clock.start();
    QProcess replay;
    replay.setStandardOutputFile(QProcess::nullDevice());
    replay.start(QStringLiteral(LOCKHOST_PATH),
                 {QStringLiteral("replay"), tracePath, QStringLiteral("--no-config"), QStringLiteral("--installation"),
                  kInstallation});
    replay.waitForFinished(600000);
    const double taken = double(clock.elapsed()) / 1000.0;
    const double span = double(qint64(telegrams - 1) * hour / telegrams) / 1000.0;
    std::printf("replay of %d telegrams over %.0f s: %.2f s, %.0fx real time (goal 100x), exit %d\n", telegrams, span,
                taken, span / qMax(0.001, taken), replay.exitCode());
    return 0;
}
