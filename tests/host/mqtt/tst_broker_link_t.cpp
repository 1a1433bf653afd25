#include "mosquitto_instance.h"

#include <broker_link_t.h>

#include <QSignalSpy>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

using mqtt::broker_link_t;

namespace {

// The option of this process's TCP socket to the port, or -1 when there is none.
int noDelayToPort(int port)
{
    struct rlimit limit
    { };
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int last = int(qMin<rlim_t>(limit.rlim_cur, 65536));
    for (int fd = 0; fd < last; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        int value = 0;
        socklen_t valueSize = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &valueSize) == 0)
            return value;
    }
    return -1;
}

} // namespace

// The broker link against a mosquitto of the test's own.
class tst_broker_link_t : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void repliesAreNotHeldBack();
};

void tst_broker_link_t::repliesAreNotHeldBack()
{
    mosquitto_instance_t broker;
    QString error;
    QVERIFY2(broker.start(error), qPrintable(error));
    broker_link_t::settings_t settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = broker.port();
    settings.clientId = QStringLiteral("tst_broker_link_t");
    broker_link_t link(settings);
    QSignalSpy connected(&link, &broker_link_t::connectedChanged);
    QVERIFY2(link.open(error), qPrintable(error));
    QVERIFY(connected.wait(10000));
    QCOMPARE(connected.constFirst().constFirst().toBool(), true);
    // Nagle's algorithm would hold a reply back until the broker acknowledged the message before it.
    QCOMPARE(noDelayToPort(broker.port()), 1);
    link.close();
}

QTEST_GUILESS_MAIN(tst_broker_link_t)
#include "tst_broker_link_t.moc"
