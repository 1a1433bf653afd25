#ifndef LOCKHOST_JSON_WRITER_T_H
#define LOCKHOST_JSON_WRITER_T_H

#include <QAnyStringView>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

namespace lockhost {

// One JSON object of lockhost's machine-readable results, built a member at a
// time. Unlike QJsonObject it keeps the members in the order they are added,
// so each line reads as the documentation shows it. Keys and texts are escaped
// as output_t::jsonString() does; numbers are whole decimal numbers.
class json_writer_t
{
public:
    json_writer_t &text(QAnyStringView key, const QString &value);
    json_writer_t &number(QAnyStringView key, qint64 value);
    json_writer_t &flag(QAnyStringView key, bool value);
    json_writer_t &null(QAnyStringView key);
    // A number with its fraction, in the shortest form that reads back the same; null when not finite.
    json_writer_t &decimal(QAnyStringView key, double value);
    // An array of texts.
    json_writer_t &texts(QAnyStringView key, const QStringList &values);
    // An array of two-text arrays, as a lock map holds its pairs.
    json_writer_t &pairs(QAnyStringView key, const QList<std::pair<QString, QString>> &values);
    json_writer_t &object(QAnyStringView key, const json_writer_t &value);
    json_writer_t &objects(QAnyStringView key, const QList<json_writer_t> &values);

    // The object: {...}.
    QByteArray toJson() const { return '{' + members + '}'; }
    // The object as a line of its own: {...} and a line break.
    QByteArray line() const { return toJson() + '\n'; }

private:
    json_writer_t &member(QAnyStringView key, const QByteArray &value);

    QByteArray members;
};

} // namespace lockhost

#endif
