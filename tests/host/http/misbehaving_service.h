#ifndef TESTS_MISBEHAVING_SERVICE_H
#define TESTS_MISBEHAVING_SERVICE_H

#include "worker_thread.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// An HTTP service on a thread of its own that answers every request the same
// wrong way: a head at once, then a piece every interval, then it closes.
class misbehaving_service
{
public:
    struct behaviour_t
    {
        QByteArray head;
        QByteArray piece;
        int interval = 0;
        int pieces = 0;     // -1: without end
        QByteArray putHead; // when set, the answer to a PUT instead of head
    };

    // Chunks of 64 KiB without end.
    static behaviour_t endlessChunks()
    {
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n",
                1,
                -1,
                {}};
    }
    // One byte of a 100-byte body every interval.
    static behaviour_t trickle(int interval)
    {
        return {
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n", " ", interval, 100, {}};
    }
    static behaviour_t declaredLength(qint64 length)
    {
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(length)
                    + "\r\n\r\n{",
                QByteArray(),
                0,
                0,
                {}};
    }
    // Half the declared body, then the connection closes.
    static behaviour_t closesEarly()
    {
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"static\":",
                QByteArray(),
                0,
                0,
                {}};
    }
    static behaviour_t body(const QByteArray &content, int status = 200)
    {
        return {"HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(content.size()) + "\r\n\r\n" + content,
                QByteArray(),
                0,
                0,
                {}};
    }

    // A GET answered with the body, a PUT refused with the status.
    static behaviour_t refusesPut(const QByteArray &content, int status)
    {
        behaviour_t how = body(content);
        how.putHead = body("{}", status).head;
        return how;
    }

    explicit misbehaving_service(const behaviour_t &how, quint16 wantedPort = 0)
    {
        worker.call([this, how, wantedPort] {
            server = new QTcpServer;
            QObject::connect(server, &QTcpServer::newConnection, server, [this, how] {
                // One signal can stand for several waiting connections, so the loop drains the
                // queue.
                while (QTcpSocket *socket = server->nextPendingConnection())
                    serve(socket, how);
            });
            if (server->listen(QHostAddress::LocalHost, wantedPort))
                port = server->serverPort();
        });
    }

    ~misbehaving_service()
    {
        worker.call([this] { delete server; });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }

    quint16 port = 0;

private:
    static void serve(QTcpSocket *socket, const behaviour_t &how)
    {
        socket->setParent(nullptr);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto *timer = new QTimer(socket);
        socket->setProperty("left", how.pieces);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, how] {
            const int left = socket->property("left").toInt();
            if (left == 0 || socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            // Writes no further ahead than the client reads.
            if (socket->bytesToWrite() > 4 * how.piece.size())
                return;
            socket->write(how.piece);
            if (left > 0)
                socket->setProperty("left", left - 1);
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, timer, how] {
            const bool first = socket->property("answered").isNull();
            const QByteArray request = socket->readAll();
            if (!first)
                return;
            socket->setProperty("answered", true);
            socket->write(!how.putHead.isEmpty() && request.startsWith("PUT ") ? how.putHead : how.head);
            timer->start(how.interval);
        });
    }

    worker_thread worker;
    QTcpServer *server = nullptr;
};

#endif
