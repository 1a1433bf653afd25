/*
 * Checks the generated identifiers and the hash functions of utility_t. Identifiers are random, so
 * they are drawn many times and judged by alphabet, length and uniqueness instead of by value.
 * Hashes are compared with fixed digests for texts, JSON objects and a fixture file, and with Qt's
 * own result for an empty file. The same getHash name serves all three: one argument hashes the
 * text or object itself, while a path with an algorithm hashes the file's content.
 */
#include "recording_log.h"
#include "utility_t.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using utility::utility_t;

// Digests were computed independently (Python hashlib).
class tst_utility_t_ids : public QObject
{
    Q_OBJECT

private slots:
    void identifiers_data();
    void identifiers();
    void textHash_data();
    void textHash();
    void objectHash_data();
    void objectHash();
    void fileHash_data();
    void fileHash();
    void missingFileHash_data();
    void missingFileHash();
};

void tst_utility_t_ids::identifiers_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");

    QTest::newRow("installation id") << 0 << "[0-9a-f]*" << 32 << 32;
    QTest::newRow("uuid") << 1 << "[0-9a-f]*" << 32 << 32;
    // The length varies because each letter of the 32 hexadecimal digits turns into two digits: 32
    // without any letter, 64 if all were letters.
    QTest::newRow("number uuid") << 2 << "[0-9]*" << 32 << 64;
}

// Many draws, so that every digit and letter shows up; each must be new.
void tst_utility_t_ids::identifiers()
{
    QFETCH(int, form);
    QFETCH(QString, pattern);
    QFETCH(int, minimum);
    QFETCH(int, maximum);

    recording_log_t log;
    // The pattern has to cover the whole text. Without the anchors "[0-9a-f]*" would match an
    // empty stretch of any string.
    const QRegularExpression allowed(QRegularExpression::anchoredPattern(pattern));
    QSet<QString> seen;
    QSet<QChar> characters;
    qsizetype longest = 0;
    constexpr int draws = 500;
    for (int i = 0; i < draws; ++i) {
        // form selects the generator, so one body serves the three rows: 0 and 1 give hexadecimal
        // text, 2 gives decimal digits.
        const QString id = form == 0 ? utility_t::generateInstallationId()
            : form == 1              ? utility_t::generateUUId()
                                     : utility_t::generateNumberUUId();
        QVERIFY2(allowed.match(id).hasMatch(), qPrintable(id));
        QVERIFY2(id.size() >= minimum && id.size() <= maximum, qPrintable(id));
        QVERIFY2(!seen.contains(id), qPrintable(id));
        seen.insert(id);
        for (QChar c : id)
            characters.insert(c);
        longest = qMax(longest, id.size());
    }
    // The letters of a UUID survive, or become two digits each.
    QCOMPARE(characters.size(), form == 2 ? 10 : 16);
    // Some draw must exceed 32 characters, which shows that letters are widened and not dropped or
    // mapped to a single digit.
    if (form == 2)
        QVERIFY(longest > 32);
    QVERIFY(log.records().isEmpty());
}

void tst_utility_t_ids::textHash_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("digest");

    QTest::newRow("empty text") << ""
                                << "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    QTest::newRow("abc") << "abc"
                         << "a9993e364706816aba3e25717850c26c9cd0d89d";
    // Four characters but six bytes, as each of the last two takes two bytes in UTF-8; hashing
    // Latin-1 or UTF-16 would give another digest.
    QTest::newRow("hashed as UTF-8") << QString::fromUtf8("gr\u00fc\u00df")
                                     << "7fb81d0274ba1e22b9b4aa2552ee24d27f122c1c";
}

void tst_utility_t_ids::textHash()
{
    QFETCH(QString, text);
    QFETCH(QString, digest);
    QCOMPARE(utility_t::getHash(text), digest);
}

void tst_utility_t_ids::objectHash_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QString>("digest");

    // Both objects hold the same members, added in opposite order. QJsonObject keeps its keys
    // sorted, so the text that is hashed, and with it the digest, must not depend on the order of
    // insertion.
    QJsonObject ab;
    ab.insert("a", 1);
    ab.insert("b", "x");
    QJsonObject ba;
    ba.insert("b", "x");
    ba.insert("a", 1);

    // sha1 of {"a":1,"b":"x"}
    QTest::newRow("members added a, b") << ab << "6773f537e12881321ac5aca774c9ac2dd80f3a12";
    QTest::newRow("members added b, a") << ba << "6773f537e12881321ac5aca774c9ac2dd80f3a12";
    QTest::newRow("empty object") << QJsonObject() << "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f";
    // Hashed as {"k":[1,{"n":null}],"z":true}, with sorted keys and no spaces; an indented form
    // would change the digest.
    QTest::newRow("nested, compact") << QJsonObject{{"z", true},
                                                    {"k", QJsonArray{1, QJsonObject{{"n", QJsonValue::Null}}}}}
                                     << "4969395365cac1bd74829d806112d2d02a229256";
}

void tst_utility_t_ids::objectHash()
{
    QFETCH(QJsonObject, object);
    QFETCH(QString, digest);
    QCOMPARE(utility_t::getHash(object), digest);
}

void tst_utility_t_ids::fileHash_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<QString>("digest");

    // The algorithm travels through the table as an int and is cast back to the enum in the test.
    QTest::newRow("md5") << int(QCryptographicHash::Md5) << "2753f7181b5b75f16cec261a86356620";
    QTest::newRow("sha1") << int(QCryptographicHash::Sha1) << "5563a08620993f0cab225c37bf141f1194b9e2db";
    QTest::newRow("sha256") << int(QCryptographicHash::Sha256)
                            << "768fd70cd82016cdd74bfe29beeacb531c2b7f9bb0bb63f1b18a5054d0147c67";
    QTest::newRow("sha3-256") << int(QCryptographicHash::Sha3_256)
                              << "9673173bc37823f5c29f14be8f3194c8c868b08fdfbc1690e03247c8cd91d4dd";
}

void tst_utility_t_ids::fileHash()
{
    QFETCH(int, algorithm);
    QFETCH(QString, digest);

    const QString path = QFINDTESTDATA("fixtures/hash_input.txt");
    // The digests depend on each byte of the fixture, so an editor or checkout that changes its
    // line endings breaks these rows.
    QVERIFY(!path.isEmpty());
    QCOMPARE(utility_t::getHash(path, QCryptographicHash::Algorithm(algorithm)), digest);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile empty(dir.filePath("empty"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // An empty file has a proper digest, that of zero bytes, which sets it apart from a missing
    // file with its null text.
    QCOMPARE(
        utility_t::getHash(empty.fileName(), QCryptographicHash::Algorithm(algorithm)),
        QString::fromLatin1(QCryptographicHash::hash(QByteArray(), QCryptographicHash::Algorithm(algorithm)).toHex()));
}

void tst_utility_t_ids::missingFileHash_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<bool>("directory");

    QTest::newRow("missing, md5") << int(QCryptographicHash::Md5) << false;
    QTest::newRow("missing, sha1") << int(QCryptographicHash::Sha1) << false;
    QTest::newRow("missing, sha512") << int(QCryptographicHash::Sha512) << false;
    QTest::newRow("directory, sha1") << int(QCryptographicHash::Sha1) << true;
}

// No file gives a null text and no log record.
void tst_utility_t_ids::missingFileHash()
{
    QFETCH(int, algorithm);
    QFETCH(bool, directory);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    recording_log_t log;
    const QString path = directory ? dir.path() : dir.filePath("missing.txt");
    const QString digest = utility_t::getHash(path, QCryptographicHash::Algorithm(algorithm));
    // isNull() is stricter than isEmpty(): an empty but non-null text would fail here. The folder
    // row shows that a path which exists but cannot be read as a file counts as missing too.
    QVERIFY(digest.isNull());
    QVERIFY(log.records().isEmpty());
}

QTEST_GUILESS_MAIN(tst_utility_t_ids)

#include "tst_utility_t_ids.moc"
