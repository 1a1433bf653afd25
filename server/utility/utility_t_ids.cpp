/*
 * Makes identifiers and hex digests as text. The three generators each start from a new random
 * UUID and strip its punctuation; the getHash() overloads digest a text, a JSON object or the
 * content of a file.
 */
#include "utility_t.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

namespace utility {

namespace {

QString bracedUuid() { return QUuid::createUuid().toString(QUuid::WithBraces); }

QString withoutBracesAndDashes(QString text)
{
    static const QRegularExpression braces(QStringLiteral("[}{]"));
    text.replace(braces, QString());
    text.replace(QStringLiteral("-"), QString(), Qt::CaseSensitive);
    return text;
}

} // namespace

QString utility_t::generateInstallationId()
{
    static const QRegularExpression notAlphanumeric(QStringLiteral("[^a-zA-Z\\d\\s]"));
    return bracedUuid().remove(notAlphanumeric);
}

QString utility_t::generateUUId() { return withoutBracesAndDashes(bracedUuid()); }

QString utility_t::generateNumberUUId()
{
    QString text = bracedUuid();
    static const char *const decimals[] = {"10", "11", "12", "13", "14", "15"};
    // Each hex letter becomes its decimal value, so "3f" turns into "315" and the length varies
    // from 32 digits up. The inserted digits are never matched by a later round.
    for (int digit = 0; digit < 6; ++digit)
        text.replace(QChar(u'a' + digit), QLatin1String(decimals[digit]), Qt::CaseSensitive);
    return withoutBracesAndDashes(text);
}

QString utility_t::getHash(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString utility_t::getHash(const QJsonObject &object)
{
    // QJsonObject keeps its keys sorted, so equal objects hash alike whatever their order of
    // insertion.
    return getHash(QJsonObjectToQString(object, QJsonDocument::Compact));
}

QString utility_t::getHash(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    // An empty result means the file could not be opened or read; an empty file still has a
    // digest.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace utility
