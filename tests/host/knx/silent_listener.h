#ifndef TESTS_SILENT_LISTENER_H
#define TESTS_SILENT_LISTENER_H

#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// A listening socket, on a loopback port the system picks or in a temporary
// folder, that never answers. With a full backlog the system drops every
// further TCP connection request (the client's SYN goes unanswered) and holds
// a Unix one back; otherwise it completes each connection on the listener's
// behalf, but nothing ever reads or writes on it.
class silent_listener_t
{
public:
    enum class transport_t { tcp, local };
    enum class backlog_t { open, full };

    silent_listener_t(transport_t transport, backlog_t backlog) : m_transport(transport)
    {
        const int family = transport == transport_t::tcp ? AF_INET : AF_UNIX;
        m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0 || !bindAndListen(backlog == backlog_t::full ? 0 : 16))
            return;
        // The one connection a backlog of 0 takes; nobody accepts it.
        if (backlog == backlog_t::full) {
            m_filler = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_filler < 0 || !connectTo(m_filler))
                return;
        }
        m_ready = true;
    }
    ~silent_listener_t()
    {
        for (const int fd : {m_filler, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    silent_listener_t(const silent_listener_t &) = delete;
    silent_listener_t &operator=(const silent_listener_t &) = delete;

    bool isListening() const { return m_ready; }
    // The listener as a knxd URL.
    QString url() const
    {
        return m_transport == transport_t::tcp ? QStringLiteral("ip:127.0.0.1:%1").arg(m_port)
                                               : QStringLiteral("local:") + path();
    }

private:
    QString path() const { return m_dir.filePath(QStringLiteral("silent.sock")); }

    bool bindAndListen(int backlog)
    {
        if (m_transport == transport_t::tcp) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
                || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
                return false;
            m_port = ntohs(address.sin_port);
        } else {
            const sockaddr_un address = localAddress();
            if (::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                return false;
        }
        return ::listen(m_listener, backlog) == 0;
    }

    bool connectTo(int fd) const
    {
        if (m_transport == transport_t::local) {
            const sockaddr_un address = localAddress();
            return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }

    sockaddr_un localAddress() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path().toLocal8Bit();
        std::strncpy(address.sun_path, name.constData(), sizeof address.sun_path - 1);
        return address;
    }

    const transport_t m_transport;
    QTemporaryDir m_dir;
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
    bool m_ready = false;
};

#endif
