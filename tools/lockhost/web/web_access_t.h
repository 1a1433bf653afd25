#ifndef LOCKHOST_WEB_ACCESS_T_H
#define LOCKHOST_WEB_ACCESS_T_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace lockhost {

/**
 * Who may use the commissioning page: the address it is bound to (a request
 * naming another Host is refused), the token from --http-token and the
 * sessions that POST /login opened with it.
 *
 * A Host names the page when its name is the bound address, on loopback also
 * "localhost", "127.0.0.1" or "[::1]", or one of the names given with
 * setNames() (--http-host); on a wildcard bind (0.0.0.0, [::]) also any
 * address of this machine's interfaces at the time of the request,
 * QHostInfo::localHostName() and that name with ".local". Its port must be
 * the bound port; on port 80 it may be left out.
 *
 * The token is kept in memory only and never logged; it is compared in
 * constant time, as are session ids. A session id is random and stands for
 * the token in the browser's cookie, so the token itself is never stored
 * there. Lives in the main thread.
 */
class web_access_t
{
public:
    /** The session cookie's name. */
    static constexpr char kCookie[] = "lockhost_session";
    /** The least number of characters a token file holds. */
    static constexpr int kMinTokenLength = 32;

    /**
     * Reads ADDRESS:PORT as --http takes it: an IPv4 address, "localhost", or
     * an IPv6 address in brackets, then a port from 0 to 65535. False for
     * anything else.
     */
    static bool parseAddress(const QString &text, QHostAddress &address, quint16 &port);

    /**
     * Reads the token from @p path: the file must be a regular file of at most
     * 4 KiB, give no rights to its group or others, and hold one line of at least kMinTokenLength printable
     * ASCII characters without blanks (a line break may end it). False with
     * the reason, naming the file, in @p error.
     */
    static bool readToken(const QString &path, QByteArray &token, QString &error);

    /** Equal in constant time for texts of the same length (and never for others). */
    static bool sameSecret(const QByteArray &a, const QByteArray &b);

    /** Access without a token: anyone who reaches the bound address. */
    web_access_t() = default;
    /** Access with @p token; an empty one means none. */
    explicit web_access_t(const QByteArray &token);

    /** Sets the bound address and port, which Host headers must name. */
    void setBound(const QHostAddress &address, quint16 port);
    /** The page's own origin: "http://127.0.0.1:PORT" or "http://[::1]:PORT". */
    QString origin() const;
    /** Sets the further host names a Host may give (--http-host), in any case. */
    void setNames(const QStringList &names);
    /** True when @p host, a Host header or an absolute target's authority, names the page (see above). */
    bool hostAllowed(const QByteArray &host) const;
    /** True when @p origin, an Origin header, is one the bound address allows. */
    bool originAllowed(const QString &origin) const;

    /** True when a token is needed. */
    bool needsToken() const { return !m_token.isEmpty(); }
    /**
     * True when the request may use the page's data: no token is needed, or
     * @p authorization is "Bearer TOKEN" (the scheme in any case), or @p
     * cookie holds an open session.
     */
    bool allowed(const QByteArray &authorization, const QByteArray &cookie) const;
    /** True when a token is needed and @p authorization is "Bearer TOKEN" with it. */
    bool bearerAllowed(const QByteArray &authorization) const;
    /** Opens a session for @p token when it is the right one; its id, or empty. */
    QByteArray login(const QByteArray &token);

private:
    QList<QByteArray> hostNames() const;
    bool nameAllowed(const QByteArray &name) const;

    QByteArray m_token;
    QList<QByteArray> m_names;
    QList<QByteArray> m_sessions;
    QHostAddress m_address;
    quint16 m_port = 0;
};

} // namespace lockhost

#endif
