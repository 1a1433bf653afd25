#include "json_writer_t.h"

#include "output_t.h"

#include <QLocale>

#include <cmath>
#include <functional>
#include <type_traits>

namespace lockhost {

namespace {

// std::invoke lets write be a plain function, a lambda or a pointer to a member function of the
// element. It must return finished JSON, as nothing is escaped here. An empty list gives [].
template<typename value_t, typename write_t>
QByteArray array(const QList<value_t> &values, write_t write)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += std::invoke(write, values.at(i));
    }
    return out + ']';
}

QByteArray strings(const QStringList &values) { return array(values, &output_t::jsonString); }

} // namespace

json_writer_t &json_writer_t::member(QAnyStringView key, const QByteArray &value)
{
    if (!members.isEmpty())
        members += ',';
    // The keys are words in the code: written as they stand, without a string of their own, unless they need more.
    const bool plain = key.visit([this](auto view) {
        if constexpr (std::is_same_v<decltype(view), QStringView>) {
            return false;
        } else {
            for (const char c : view)
                if (uchar(c) < 0x20 || uchar(c) >= 0x7f || c == '"' || c == '\\')
                    return false;
            members += '"';
            members.append(view.data(), view.size());
            members += '"';
            return true;
        }
    });
    if (!plain)
        members += output_t::jsonString(key.toString());
    members += ':';
    members += value;
    return *this;
}

json_writer_t &json_writer_t::text(QAnyStringView key, const QString &value)
{
    return member(key, output_t::jsonString(value));
}

json_writer_t &json_writer_t::number(QAnyStringView key, qint64 value)
{
    return member(key, QByteArray::number(value));
}

json_writer_t &json_writer_t::flag(QAnyStringView key, bool value)
{
    return member(key, value ? QByteArray("true") : QByteArray("false"));
}

json_writer_t &json_writer_t::null(QAnyStringView key) { return member(key, QByteArray("null")); }

json_writer_t &json_writer_t::decimal(QAnyStringView key, double value)
{
    // JSON has no way to write NaN or an infinity.
    if (!std::isfinite(value))
        return null(key);
    return member(key, QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
}

json_writer_t &json_writer_t::texts(QAnyStringView key, const QStringList &values)
{
    return member(key, strings(values));
}

json_writer_t &json_writer_t::pairs(QAnyStringView key, const QList<std::pair<QString, QString>> &values)
{
    return member(key, array(values, [](const std::pair<QString, QString> &pair) {
                      return strings({pair.first, pair.second});
                  }));
}

json_writer_t &json_writer_t::object(QAnyStringView key, const json_writer_t &value)
{
    return member(key, value.toJson());
}

json_writer_t &json_writer_t::objects(QAnyStringView key, const QList<json_writer_t> &values)
{
    return member(key, array(values, &json_writer_t::toJson));
}

} // namespace lockhost
