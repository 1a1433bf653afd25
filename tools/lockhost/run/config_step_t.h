#ifndef LOCKHOST_CONFIG_STEP_T_H
#define LOCKHOST_CONFIG_STEP_T_H

#include <QCoreApplication>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QTemporaryDir;
QT_END_NAMESPACE

class config_service_t;
class httpresponse_t;

namespace lockhost {

// Reads the configuration from the configuration service at the library's base
// URL. When nothing listens there, serves a per-run copy of a configuration
// file itself, on a thread of its own, with its folders moved into a temporary
// folder so that the run writes nothing outside it.
class config_step_t
{
    Q_DECLARE_TR_FUNCTIONS(lockhost::config_step_t)
public:
    config_step_t();
    ~config_step_t();

    // False with the reason in error when no configuration could be read.
    bool run(const QString &configurationFile, QString &error);

    // The folder of the served copy; empty when another service answered.
    QString folder() const;

private:
    // Why a response gave no configuration.
    static QString cause(const httpresponse_t &response);
    // Makes and stores a new installation id where the service's is blank; false with the reason in error.
    bool storeInstallationId(QString &error);
    bool serveCopy(const QString &configurationFile, const QString &host, quint16 port, QString &error);

    std::unique_ptr<QTemporaryDir> temporary;
    std::unique_ptr<config_service_t> service;
};

} // namespace lockhost

#endif
