#include "web/frame_scanner_t.h"

#include <QTest>

using lockhost::frame_scanner_t;

// Where a client's stream of WebSocket frames first has an unmasked one, whatever pieces it comes in.
class tst_frame_scanner_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scan_data();
    void scan();
};

namespace {

// A frame as a client sends it; @p lengthBytes 0, 2 or 8 picks the length's form.
QByteArray frame(qsizetype payload, bool masked, int lengthBytes = 0, quint8 opcode = 0x81)
{
    QByteArray bytes(1, char(opcode));
    const char maskBit = masked ? char(0x80) : 0;
    if (lengthBytes == 0) {
        bytes += char(maskBit | char(payload));
    } else {
        bytes += char(maskBit | (lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i)
            bytes += char((quint64(payload) >> (8 * i)) & 0xff);
    }
    if (masked)
        bytes += QByteArray(4, '\x5a');
    // Payload bytes that would read as an unmasked header if taken for one.
    for (qsizetype i = 0; i < payload; ++i)
        bytes += i % 2 ? '\x05' : '\x81';
    return bytes;
}

} // namespace

void tst_frame_scanner_t::scan_data()
{
    QTest::addColumn<QByteArray>("stream");
    // -1: all of it passes.
    QTest::addColumn<int>("passes");

    const QByteArray masked = frame(5, true);
    QTest::newRow("masked frames") << masked + frame(0, true) + masked << -1;
    QTest::newRow("a 16-bit length") << frame(300, true, 2) + masked << -1;
    QTest::newRow("a 64-bit length") << frame(70000, true, 8) + masked << -1;
    QTest::newRow("an unmasked first frame") << frame(5, false) << 1;
    QTest::newRow("an unmasked frame after masked ones")
        << masked + frame(300, true, 2) + frame(5, false) << int(masked.size() + frame(300, true, 2).size() + 1);
    QTest::newRow("an unmasked empty control frame") << masked + frame(0, false, 0, 0x89) << int(masked.size() + 1);
    QTest::newRow("an unmasked 16-bit length after an empty frame")
        << frame(0, true) + frame(300, false, 2) << int(frame(0, true).size() + 1);
}

void tst_frame_scanner_t::scan()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, passes);

    const qsizetype expected = passes < 0 ? stream.size() : passes;
    for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), stream.size()}) {
        frame_scanner_t scanner;
        qsizetype passed = 0;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            passed += scanner.scan(stream.mid(at, piece));
        QCOMPARE(passed, expected);
        QCOMPARE(scanner.failed(), passes >= 0);
    }
}

QTEST_APPLESS_MAIN(tst_frame_scanner_t)
#include "tst_frame_scanner_t.moc"
