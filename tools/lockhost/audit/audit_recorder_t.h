#ifndef LOCKHOST_AUDIT_RECORDER_T_H
#define LOCKHOST_AUDIT_RECORDER_T_H

#include <change_cause_t.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <array>
#include <functional>

namespace database {
class database_t;
}

namespace lockhost {

class audit_writer_t;

// Watches the realtime store on its writer's thread (the main one) and hands each change, with the value before
// it and the cause its writer declared, to the audit writer. Keeps a copy of the values for the value before,
// as the store reports only the new one. In shadow mode what lockhost did itself is marked as such.
class audit_recorder_t : public QObject
{
    Q_OBJECT
public:
    // now gives the wall-clock time in ms since the epoch; the real one by default.
    audit_recorder_t(database::database_t *database, audit_writer_t *writer, bool shadow,
                     std::function<qint64()> now = {}, QObject *parent = nullptr);

private:
    void onChanged(const QJsonObject &packet, const QString &id);
    void seed();

    database::database_t *database;
    audit_writer_t *writer;
    bool shadow;
    std::function<qint64()> clock;
    QHash<QString, QString> values;
    std::array<QString, std::size_t(database::change_cause_t::kind_t::mqtt) + 1> kindNames;
};

} // namespace lockhost

#endif
