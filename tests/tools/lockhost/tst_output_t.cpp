#include "output_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using lockhost::output_t;

namespace {

// Where a watched output writes: a pipe, its reader kept or gone, a file or a full device.
class target_t
{
public:
    enum class kind_t { pipeWithReader, pipeWithoutReader, file, full };

    // A failed open leaves m_stream null instead of throwing; watchedStream() tests stream()
    // before using it.
    explicit target_t(kind_t kind)
    {
        if (kind == kind_t::file || kind == kind_t::full) {
            // /dev/full opens normally but refuses data with ENOSPC, so the error shows only once
            // stdio flushes its buffer.
            m_stream = kind == kind_t::file ? std::tmpfile() : std::fopen("/dev/full", "w");
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_reader = ends[0];
        m_stream = ::fdopen(ends[1], "w");
        // With the read end closed the pipe has no reader, and a write fails with EPIPE as long as
        // SIGPIPE is ignored. The -1 keeps the destructor from closing that descriptor number
        // again.
        if (kind == kind_t::pipeWithoutReader) {
            ::close(m_reader);
            m_reader = -1;
        }
    }
    ~target_t()
    {
        if (m_stream)
            std::fclose(m_stream);
        if (m_reader >= 0)
            ::close(m_reader);
    }
    // A copy would close the same stream and descriptor twice.
    target_t(const target_t &) = delete;
    target_t &operator=(const target_t &) = delete;

    std::FILE *stream() const { return m_stream; }

private:
    std::FILE *m_stream = nullptr;
    int m_reader = -1;
};

} // namespace

class tst_output_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jsonString_data();
    void jsonString();
    void requestTextForPeople();
    void jsonLines_data();
    void jsonLines();
    void watchedStream_data();
    void watchedStream();
};

void tst_output_t::jsonString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("plain") << QStringLiteral("wind_alarm") << QByteArray("\"wind_alarm\"");
    QTest::newRow("empty") << QString() << QByteArray("\"\"");
    QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\o/")
                                         << QByteArray("\"say \\\"hi\\\" \\\\o/\"");
    QTest::newRow("short escapes") << QStringLiteral("\b\f\n\r\t") << QByteArray("\"\\b\\f\\n\\r\\t\"");
    // U+007F is expected as an escape too, though JSON would allow it raw.
    QTest::newRow("other control characters")
        << (QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f)) << QByteArray("\"\\u0001\\u001f\\u007f\"");
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray("\"\\u0000\"");
    // The literals are split because a hex escape swallows all hex digits that follow: \xbc
    // directly before the c of "che" would read as \xbcc.
    QTest::newRow("non-ASCII stays UTF-8") << QString::fromUtf8("k\xc3\xbc"
                                                                "che \xe2\x82\xac")
                                           << QByteArray("\"k\xc3\xbc"
                                                         "che \xe2\x82\xac\"");
    QTest::newRow("surrogate pair stays UTF-8")
        << QString::fromUtf8("\xf0\x9f\x98\x80") << QByteArray("\"\xf0\x9f\x98\x80\"");
    // The pair above is d83d de00 in UTF-16. Either half alone has no valid UTF-8 form, so it must
    // be escaped to survive the round trip in jsonString().
    QTest::newRow("lone high surrogate is escaped") << (QString(QChar(0xd83d)) + u'x') << QByteArray("\"\\ud83dx\"");
    QTest::newRow("lone low surrogate at the end is escaped") << QString(QChar(0xde00)) << QByteArray("\"\\ude00\"");
    QTest::newRow("slash is left alone") << QStringLiteral("a/b") << QByteArray("\"a/b\"");
}

void tst_output_t::jsonString()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);

    const QByteArray written = output_t::jsonString(text);
    QCOMPARE(written, json);
    QJsonParseError error{};
    // The brackets make the string element 0 of an array, a top level that QJsonDocument accepts.
    // Reading it back shows that the escapes still mean the original text.
    const QJsonDocument document = QJsonDocument::fromJson("[" + written + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), text);
}

void tst_output_t::requestTextForPeople()
{
    QCOMPARE(output_t::requestText(250, QStringLiteral("wind_alarm"), QStringLiteral("blind_living_up"),
                                   QStringLiteral("1")),
             QByteArray("+0.250s  wind_alarm -> blind_living_up = 1\n"));
    // 61005 ms gives 61 whole seconds and a remainder of 5, padded to 005; seconds are not folded
    // into minutes.
    QCOMPARE(output_t::requestText(61005, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x y")),
             QByteArray("+61.005s  a -> b = x y\n"));
    QCOMPARE(output_t::requestText(0, QStringLiteral("a"), QStringLiteral("b"),
                                   QString::fromUtf8("two\nlines \xf0\x9f\x98\x80")),
             QByteArray("+0.000s  a -> b = two\\u000alines \xf0\x9f\x98\x80\n"));
}

void tst_output_t::jsonLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("expected");

    // The formatters already run while the table is built. The final newline is a separate
    // ordinary literal because a raw string would keep \n as two characters.
    QTest::newRow("a request") << output_t::requestJson(250, "alarm", "item_c", "say \"hi\"")
                               << QByteArray(R"({"t_ms":250,"locker":"alarm","item":"item_c","value":"say \"hi\""})"
                                             "\n");
    QTest::newRow("a request at a late time") << output_t::requestJson(86400123, "a", "b", "")
                                              << QByteArray(R"({"t_ms":86400123,"locker":"a","item":"b","value":""})"
                                                            "\n");

    lock_engine::lock_t::lock_map_t on;
    on.insert("alarm", {{"item_a", "1"}, {"item_c", "say \"hi\""}});
    on.insert("master", {{"alarm", "1"}});
    lock_engine::lock_t::lock_map_t off;
    // Pairs keep their list order: sorting would put ghost before item_a.
    off.insert("alarm", {{"item_a", "0"}, {"ghost", "0"}});
    QTest::newRow("both maps") << output_t::mapsJson(on, off)
                               << QByteArray(
                                      R"({"on":{"alarm":[["item_a","1"],["item_c","say \"hi\""]],)"
                                      R"("master":[["alarm","1"]]},"off":{"alarm":[["item_a","0"],["ghost","0"]]}})"
                                      "\n");
    lock_engine::lock_t::lock_map_t withoutPairs;
    // A locker with no pairs keeps its key, with an empty array, and keys are escaped as values
    // are.
    withoutPairs.insert("line\nbreak", {});
    QTest::newRow("empty maps and a locker without pairs")
        << output_t::mapsJson(lock_engine::lock_t::lock_map_t(), withoutPairs)
        << QByteArray(R"({"on":{},"off":{"line\nbreak":[]}})"
                      "\n");
}

void tst_output_t::jsonLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, expected);
    QCOMPARE(line, expected);
}

void tst_output_t::watchedStream_data()
{
    // The kind travels as an int, so the enum needs no meta-type registration; watchedStream()
    // casts it back.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("write");
    QTest::addColumn<bool>("fails");

    using kind_t = target_t::kind_t;
    QTest::newRow("reader gone, nothing written: the check finds it")
        << int(kind_t::pipeWithoutReader) << false << true;
    QTest::newRow("reader gone: the write fails") << int(kind_t::pipeWithoutReader) << true << true;
    QTest::newRow("full device: the write fails") << int(kind_t::full) << true << true;
    QTest::newRow("reader there: nothing to tell") << int(kind_t::pipeWithReader) << true << false;
    QTest::newRow("file: nothing to tell") << int(kind_t::file) << true << false;
}

void tst_output_t::watchedStream()
{
    QFETCH(int, kind);
    QFETCH(bool, write);
    QFETCH(bool, fails);

    // As lockhost does: a reader that went away fails the write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const target_t target{target_t::kind_t(kind)};
    QVERIFY(target.stream());
    output_t output(target.stream(), true);
    int failures = 0;
    output.watch([&failures] { ++failures; }, 20);
    if (write) {
        output.write("{}\n");
        // No event loop has run since watch(), so the callback must fire within write() itself.
        // For the full device this means the bytes were flushed, not left in the stdio buffer.
        QCOMPARE(failures, fails ? 1 : 0);
    }
    if (fails) {
        // Passes at once if the write already failed; otherwise it runs the event loop until the
        // periodic check reports the missing reader.
        QTRY_COMPARE(failures, 1);
        QVERIFY(output.failed());
        // Told once, however often it is written to or checked afterwards.
        output.write("{}\n");
        QVERIFY(!output.check());
        // Keeps events running so that a repeated report would have time to raise the count to 2.
        QTest::qWait(100);
        QCOMPARE(failures, 1);
    } else {
        // qWaitFor() returns true as soon as a failure is counted, so the negation demands 200 ms
        // without one.
        QVERIFY(!QTest::qWaitFor([&failures] { return failures > 0; }, 200));
        QVERIFY(output.check());
        QVERIFY(!output.failed());
    }
}

// The guiless main supplies a QCoreApplication, which gives the waits above an event loop without
// needing a display.
QTEST_GUILESS_MAIN(tst_output_t)
#include "tst_output_t.moc"
