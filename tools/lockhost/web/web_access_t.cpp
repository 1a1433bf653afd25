#include "web/web_access_t.h"

#include "input_file_t.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>

#include <algorithm>

#include <sys/stat.h>

namespace lockhost {

namespace {

// Sessions kept at most; the oldest goes first.
constexpr qsizetype kMaxSessions = 16;
constexpr int kSessionBytes = 32;

QByteArray hostText(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString().toLatin1();
    // A browser's Host never carries the zone of a link-local address.
    QHostAddress plain(address);
    plain.setScopeId(QString());
    return '[' + plain.toString().toLatin1() + ']';
}

bool isWildcard(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)
        || address == QHostAddress(QHostAddress::Any);
}

// The token of "Bearer TOKEN", the scheme in any case; empty for any other header.
QByteArray bearerToken(const QByteArray &authorization)
{
    const QByteArray text = authorization.trimmed();
    const qsizetype blank = text.indexOf(' ');
    if (blank < 0 || text.left(blank).toLower() != "bearer")
        return QByteArray();
    return text.mid(blank + 1).trimmed();
}

// The value of one cookie in a Cookie header.
QByteArray cookieValue(const QByteArray &header, const QByteArray &name)
{
    for (const QByteArray &part : header.split(';')) {
        const QByteArray pair = part.trimmed();
        // The '=' belongs to the match, so a cookie whose name merely begins with this one is
        // passed over.
        if (pair.startsWith(QByteArray(name + '=')))
            return pair.mid(name.size() + 1);
    }
    return QByteArray();
}

} // namespace

bool web_access_t::parseAddress(const QString &text, QHostAddress &address, quint16 &port)
{
    // The last colon, as an IPv6 address has its own: "[::1]:8080" splits into "[::1]" and "8080".
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    const QString digits = text.mid(colon + 1);
    // Checked by hand because toUInt() alone would let blanks around the number pass. Five digits
    // at most keep it within a uint: "99999" converts and then fails the range check.
    const bool decimal = !digits.isEmpty() && digits.size() <= 5
        && std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const uint number = decimal ? digits.toUInt() : 0;
    if (!decimal || number > 65535)
        return false;
    if (host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (host.startsWith(QLatin1Char('['))) {
        if (!host.endsWith(QLatin1Char(']')))
            return false;
        host = host.mid(1, host.size() - 2);
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    port = quint16(number);
    return true;
}

bool web_access_t::readToken(const QString &path, QByteArray &token, QString &error)
{
    QByteArray text;
    uint mode = 0;
    if (!input_file_t::read(path, text, error, input_file_t::kSecretLimit, &mode)) {
        error = QStringLiteral("--http-token %1").arg(error);
        return false;
    }
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = QStringLiteral("--http-token %1: the file must be readable by its owner only (chmod 600)").arg(path);
        return false;
    }
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    const bool printable = std::all_of(text.cbegin(), text.cend(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!printable || text.size() < kMinTokenLength) {
        error = QStringLiteral("--http-token %1: the token must be one line of at least %2 printable characters "
                               "without blanks")
                    .arg(path)
                    .arg(kMinTokenLength);
        return false;
    }
    token = text;
    return true;
}

bool web_access_t::sameSecret(const QByteArray &a, const QByteArray &b)
{
    // Hashing first makes the time independent of where the texts differ and of their lengths.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    // Gathers the differing bits of all bytes and never leaves early.
    for (qsizetype i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return difference == 0;
}

web_access_t::web_access_t(const QByteArray &token) : m_token(token) { }

void web_access_t::setBound(const QHostAddress &address, quint16 port)
{
    m_address = address;
    m_port = port;
}

QString web_access_t::origin() const
{
    return QStringLiteral("http://") + QString::fromLatin1(hostNames().constFirst());
}

QList<QByteArray> web_access_t::hostNames() const
{
    const QByteArray port = ':' + QByteArray::number(m_port);
    QList<QByteArray> names{hostText(m_address) + port};
    if (m_address.isLoopback())
        names += {"localhost" + port, "127.0.0.1" + port, "[::1]" + port};
    return names;
}

void web_access_t::setNames(const QStringList &names)
{
    m_names.clear();
    for (const QString &name : names)
        m_names.append(name.toLatin1().toLower());
}

bool web_access_t::hostAllowed(const QByteArray &host) const
{
    const QByteArray text = host.trimmed().toLower();
    if (hostNames().contains(text))
        return true;
    // The name and the port apart: a bracketed IPv6 address holds colons of its own.
    const qsizetype close = text.startsWith('[') ? text.indexOf(']') : -1;
    const qsizetype colon = text.indexOf(':', close < 0 ? 0 : close);
    const QByteArray name = colon < 0 ? text : text.left(colon);
    if (colon < 0 ? m_port != 80 : text.mid(colon + 1) != QByteArray::number(m_port))
        return false;
    return nameAllowed(name);
}

bool web_access_t::nameAllowed(const QByteArray &name) const
{
    if (name.isEmpty())
        return false;
    if (hostText(m_address) == name || m_names.contains(name))
        return true;
    if (m_address.isLoopback() && (name == "localhost" || name == "127.0.0.1" || name == "[::1]"))
        return true;
    if (!isWildcard(m_address))
        return false;
    const QByteArray local = QHostInfo::localHostName().toLatin1().toLower();
    if (!local.isEmpty() && (name == local || name == local + ".local"))
        return true;
    if (name == "localhost")
        return true;
    // Asked at each request: an address the machine gains later is taken, one it lost is not.
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    return std::any_of(addresses.cbegin(), addresses.cend(), [&](const QHostAddress &address) {
        return (m_address != QHostAddress(QHostAddress::AnyIPv4) || address.protocol() == QAbstractSocket::IPv4Protocol)
            && hostText(address).toLower() == name;
    });
}

bool web_access_t::originAllowed(const QString &origin) const
{
    if (!origin.startsWith(QLatin1String("http://")))
        return false;
    return hostAllowed(origin.mid(7).toLatin1());
}

bool web_access_t::allowed(const QByteArray &authorization, const QByteArray &cookie) const
{
    if (m_token.isEmpty())
        return true;
    if (bearerAllowed(authorization))
        return true;
    const QByteArray session = cookieValue(cookie, kCookie);
    if (session.isEmpty())
        return false;
    bool found = false;
    for (const QByteArray &open : m_sessions)
        found |= sameSecret(session, open);
    return found;
}

bool web_access_t::bearerAllowed(const QByteArray &authorization) const
{
    const QByteArray token = bearerToken(authorization);
    return !m_token.isEmpty() && !token.isEmpty() && sameSecret(token, m_token);
}

QByteArray web_access_t::login(const QByteArray &token)
{
    // Without the first test, an empty body would equal an empty token and open a session.
    if (m_token.isEmpty() || !sameSecret(token, m_token))
        return QByteArray();
    QByteArray id(kSessionBytes, Qt::Uninitialized);
    // Fills whole 32-bit words, here 32 / 4 = 8, so kSessionBytes must stay a multiple of 4.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()), kSessionBytes / 4);
    // The URL alphabet without padding gives 43 characters for 32 bytes, none of which needs
    // quoting in a cookie.
    id = id.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (m_sessions.size() >= kMaxSessions)
        m_sessions.removeFirst();
    m_sessions.append(id);
    return id;
}

} // namespace lockhost
