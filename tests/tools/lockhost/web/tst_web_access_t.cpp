#include "web/web_access_t.h"

#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QTest>

using lockhost::web_access_t;

// Who may use the commissioning page: its address, its token file, its Host and Origin checks and sessions.
class tst_web_access_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void address_data();
    void address();
    void tokenFile_data();
    void tokenFile();
    void host_data();
    void host();
    void secret_data();
    void secret();
    void bearer_data();
    void bearer();
    void sessions();
};

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

} // namespace

void tst_web_access_t::address_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    QTest::newRow("IPv4 with port 0") << QStringLiteral("127.0.0.1:0") << true << QStringLiteral("127.0.0.1") << 0;
    QTest::newRow("IPv6 in brackets") << QStringLiteral("[::1]:8080") << true << QStringLiteral("::1") << 8080;
    QTest::newRow("localhost") << QStringLiteral("localhost:1") << true << QStringLiteral("127.0.0.1") << 1;
    QTest::newRow("the highest port") << QStringLiteral("0.0.0.0:65535") << true << QStringLiteral("0.0.0.0") << 65535;
    QTest::newRow("a port too high") << QStringLiteral("127.0.0.1:65536") << false << QString() << 0;
    QTest::newRow("no port") << QStringLiteral("127.0.0.1") << false << QString() << 0;
    QTest::newRow("an empty port") << QStringLiteral("127.0.0.1:") << false << QString() << 0;
    QTest::newRow("IPv6 bare") << QStringLiteral("::1:80") << false << QString() << 0;
    QTest::newRow("IPv4 in brackets") << QStringLiteral("[127.0.0.1]:80") << false << QString() << 0;
    QTest::newRow("a host name") << QStringLiteral("device.local:80") << false << QString() << 0;
    QTest::newRow("a signed port") << QStringLiteral("127.0.0.1:+80") << false << QString() << 0;
}

void tst_web_access_t::address()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, address);
    QFETCH(int, port);

    QHostAddress read;
    quint16 readPort = 0;
    QCOMPARE(web_access_t::parseAddress(text, read, readPort), valid);
    if (valid) {
        QCOMPARE(read, QHostAddress(address));
        QCOMPARE(int(readPort), port);
    }
}

void tst_web_access_t::tokenFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("permissions");
    // Empty: read; else the end of the message.
    QTest::addColumn<QString>("fault");

    const int owner = int(QFile::ReadOwner | QFile::WriteOwner);
    const QString rule =
        QStringLiteral("the token must be one line of at least 32 printable characters without blanks");
    QTest::newRow("32 characters and a line break") << QByteArray(kToken) + '\n' << owner << QString();
    QTest::newRow("a Windows line break") << QByteArray(kToken) + "\r\n" << owner << QString();
    QTest::newRow("owner read only") << QByteArray(kToken) << int(QFile::ReadOwner) << QString();
    QTest::newRow("readable by the group") << QByteArray(kToken) << (owner | int(QFile::ReadGroup))
                                           << QStringLiteral("the file must be readable by its owner only (chmod 600)");
    QTest::newRow("readable by others") << QByteArray(kToken) << (owner | int(QFile::ReadOther))
                                        << QStringLiteral("the file must be readable by its owner only (chmod 600)");
    QTest::newRow("31 characters") << QByteArray(kToken).left(31) << owner << rule;
    QTest::newRow("a blank inside") << QByteArray("0123456789abcdef 123456789abcdef0") << owner << rule;
    QTest::newRow("two lines") << QByteArray(kToken) + "\nmore" << owner << rule;
    QTest::newRow("empty") << QByteArray() << owner << rule;
}

void tst_web_access_t::tokenFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, permissions);
    QFETCH(QString, fault);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QVERIFY(file.setPermissions(QFile::Permissions(permissions)));

    QByteArray token;
    QString error;
    QCOMPARE(web_access_t::readToken(path, token, error), fault.isEmpty());
    if (fault.isEmpty()) {
        QCOMPARE(token, QByteArray(kToken));
    } else {
        QCOMPARE(error, QStringLiteral("--http-token %1: %2").arg(path, fault));
        QVERIFY(token.isEmpty());
    }
}

void tst_web_access_t::host_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<int>("port");
    // Given with --http-host.
    QTest::addColumn<QStringList>("names");
    // LOCALNAME stands for this machine's host name.
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("allowed");

    const QStringList none;
    QTest::newRow("the bound address") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("127.0.0.1:8080")
                                       << true;
    QTest::newRow("localhost on loopback")
        << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("localhost:8080") << true;
    QTest::newRow("LOCALHOST in capitals")
        << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("LOCALHOST:8080") << true;
    QTest::newRow("[::1] on loopback") << QStringLiteral("::1") << 8080 << none << QByteArray("[::1]:8080") << true;
    QTest::newRow("another port") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("127.0.0.1:8081")
                                  << false;
    QTest::newRow("no port") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("localhost") << false;
    QTest::newRow("an empty port") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("127.0.0.1:") << false;
    QTest::newRow("a rebinding name") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray("evil.example:8080")
                                      << false;
    QTest::newRow("localhost off loopback")
        << QStringLiteral("192.168.1.5") << 8080 << none << QByteArray("localhost:8080") << false;
    QTest::newRow("the address off loopback")
        << QStringLiteral("192.168.1.5") << 8080 << none << QByteArray("192.168.1.5:8080") << true;
    QTest::newRow("no Host") << QStringLiteral("127.0.0.1") << 8080 << none << QByteArray() << false;
    QTest::newRow("port 80 left out") << QStringLiteral("127.0.0.1") << 80 << none << QByteArray("127.0.0.1") << true;
    QTest::newRow("port 80 given") << QStringLiteral("127.0.0.1") << 80 << none << QByteArray("localhost:80") << true;
    QTest::newRow("port 80 left out, a foreign name")
        << QStringLiteral("127.0.0.1") << 80 << none << QByteArray("evil.example") << false;
    const QStringList names{QStringLiteral("LockHost.example"), QStringLiteral("[fd00::5]")};
    QTest::newRow("a --http-host name") << QStringLiteral("192.168.1.5") << 8080 << names
                                        << QByteArray("lockhost.example:8080") << true;
    QTest::newRow("a --http-host address")
        << QStringLiteral("192.168.1.5") << 8080 << names << QByteArray("[FD00::5]:8080") << true;
    QTest::newRow("a --http-host name, another port")
        << QStringLiteral("192.168.1.5") << 8080 << names << QByteArray("lockhost.example:80") << false;
    QTest::newRow("a --http-host name's subdomain")
        << QStringLiteral("192.168.1.5") << 8080 << names << QByteArray("x.lockhost.example:8080") << false;
    // A wildcard bind: the machine's own addresses and names.
    QTest::newRow("any: a loopback address")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("127.0.0.1:8080") << true;
    QTest::newRow("any: the literal bind")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("0.0.0.0:8080") << true;
    QTest::newRow("any: localhost") << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("localhost:8080")
                                    << true;
    QTest::newRow("any: the host name") << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("LOCALNAME:8080")
                                        << true;
    QTest::newRow("any: the host name with .local")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("LOCALNAME.local:8080") << true;
    QTest::newRow("any: the host name, no port on 80")
        << QStringLiteral("0.0.0.0") << 80 << none << QByteArray("LOCALNAME") << true;
    QTest::newRow("any: an address no interface has")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("203.0.113.7:8080") << false;
    QTest::newRow("any: a rebinding name")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("evil.example:8080") << false;
    QTest::newRow("any: another port") << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("127.0.0.1:8081")
                                       << false;
    QTest::newRow("any IPv4: an IPv6 address")
        << QStringLiteral("0.0.0.0") << 8080 << none << QByteArray("[::1]:8080") << false;
    QTest::newRow("any IPv6: [::1]") << QStringLiteral("::") << 8080 << none << QByteArray("[::1]:8080") << true;
    QTest::newRow("any: a --http-host name")
        << QStringLiteral("0.0.0.0") << 8080 << names << QByteArray("lockhost.example:8080") << true;
}

void tst_web_access_t::host()
{
    QFETCH(QString, bound);
    QFETCH(int, port);
    QFETCH(QStringList, names);
    QFETCH(QByteArray, host);
    QFETCH(bool, allowed);

    const QByteArray localName = QHostInfo::localHostName().toLatin1();
    if (host.contains("LOCALNAME") && localName.isEmpty())
        QSKIP("this machine has no host name");
    host.replace("LOCALNAME", localName);
    web_access_t access;
    access.setBound(QHostAddress(bound), quint16(port));
    access.setNames(names);
    QCOMPARE(access.hostAllowed(host), allowed);
    QCOMPARE(access.originAllowed(QStringLiteral("http://") + QString::fromLatin1(host)), allowed);
}

void tst_web_access_t::secret_data()
{
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<bool>("same");

    QTest::newRow("the token") << QByteArray(kToken) << true;
    QTest::newRow("its last character wrong") << QByteArray(kToken).left(31) + 'X' << false;
    QTest::newRow("a prefix") << QByteArray(kToken).left(16) << false;
    QTest::newRow("longer") << QByteArray(kToken) + 'x' << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_web_access_t::secret()
{
    QFETCH(QByteArray, given);
    QFETCH(bool, same);

    QCOMPARE(web_access_t::sameSecret(given, kToken), same);
    const web_access_t access{QByteArray(kToken)};
    QCOMPARE(access.allowed("Bearer " + given, QByteArray()), same);
}

void tst_web_access_t::bearer_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("Bearer") << QByteArray("Bearer ") + kToken << true;
    QTest::newRow("bearer in lower case") << QByteArray("bearer ") + kToken << true;
    QTest::newRow("BEARER, two blanks") << QByteArray("BEARER  ") + kToken << true;
    QTest::newRow("another scheme") << QByteArray("Basic ") + kToken << false;
    QTest::newRow("no blank") << QByteArray("Bearer") + kToken << false;
    QTest::newRow("the scheme alone") << QByteArray("Bearer ") << false;
    QTest::newRow("the token alone") << QByteArray(kToken) << false;
}

void tst_web_access_t::bearer()
{
    QFETCH(QByteArray, authorization);
    QFETCH(bool, allowed);

    const web_access_t access{QByteArray(kToken)};
    QCOMPARE(access.allowed(authorization, QByteArray()), allowed);
    QCOMPARE(access.bearerAllowed(authorization), allowed);
    // Without a token nothing proves itself by one.
    QVERIFY(!web_access_t().bearerAllowed(authorization));
}

void tst_web_access_t::sessions()
{
    web_access_t open;
    QVERIFY(!open.needsToken());
    QVERIFY(open.allowed(QByteArray(), QByteArray()));
    QVERIFY(open.login(kToken).isEmpty());

    web_access_t access{QByteArray(kToken)};
    QVERIFY(access.needsToken());
    QVERIFY(!access.allowed(QByteArray(), QByteArray()));
    QVERIFY(access.login("wrong").isEmpty());
    const QByteArray session = access.login(kToken);
    QVERIFY(session.size() >= 40);
    QVERIFY(!session.contains(kToken));
    QVERIFY(access.allowed(QByteArray(), QByteArray("theme=dark; lockhost_session=") + session));
    QVERIFY(!access.allowed(QByteArray(), QByteArray("lockhost_session=") + session.left(10)));
    // The token itself is no session.
    QVERIFY(!access.allowed(QByteArray(), QByteArray("lockhost_session=") + kToken));
    QVERIFY(access.login(kToken) != session);
}

QTEST_GUILESS_MAIN(tst_web_access_t)
#include "tst_web_access_t.moc"
