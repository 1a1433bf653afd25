#ifndef UTILITY_CNFSERVER_H
#define UTILITY_CNFSERVER_H

#include "lock_export.h"

#include <QString>

namespace utility {

// Key paths into the configuration service's document. A leaf's toString()
// gives its full path, read from the groups' bases at the time of the call.
class LOCK_EXPORT cnfserver
{
public:
    explicit cnfserver(const QString &name);

    QString name;

    static QString base;
    static cnfserver trigger;

    class LOCK_EXPORT installation_o
    {
    public:
        explicit installation_o(const QString &name);
        QString toString() const;

        QString name;

        static QString base;
        static installation_o installation_id;
        static installation_o mqtt_devices;
        static installation_o cloud_enabled;
        static installation_o master_version;
        static installation_o master;
        static installation_o master_model;

        class LOCK_EXPORT cloud_o
        {
        public:
            explicit cloud_o(const QString &name);

            QString name;

            static QString base;
            static cloud_o cloud_api_token;
        };
    };

    class LOCK_EXPORT statics_o
    {
    public:
        explicit statics_o(const QString &name);

        QString name;

        static QString base;

        class LOCK_EXPORT drdconf_o
        {
        public:
            explicit drdconf_o(const QString &name);
            QString toString() const;

            QString name;

            static QString base;
            static drdconf_o serial;
        };

        class LOCK_EXPORT device_o
        {
        public:
            explicit device_o(const QString &name);
            QString toString() const;

            QString name;

            static QString base;
            static device_o product_code;
            static device_o product_name;
            static device_o version;
        };

        class LOCK_EXPORT orvane_o
        {
        public:
            explicit orvane_o(const QString &name);
            QString toString() const;

            QString name;

            static QString base;
            static orvane_o comunication;
            static orvane_o zeroconf;

            class LOCK_EXPORT comunication_o
            {
            public:
                explicit comunication_o(const QString &name);

                QString name;

                static QString base;

                class LOCK_EXPORT global_o
                {
                public:
                    explicit global_o(const QString &name);
                    QString toString() const;

                    QString name;

                    static QString base;
                    static global_o installation_id;
                };
            };

            class LOCK_EXPORT paths_o
            {
            public:
                explicit paths_o(const QString &name);
                QString toString() const;

                QString name;

                static QString base;
                static paths_o cacerts;
                static paths_o plugins;
                static paths_o logs;
                static paths_o client_communication;
                static paths_o system_ca_certs;
            };

            class LOCK_EXPORT urls_o
            {
            public:
                explicit urls_o(const QString &name);
                QString toString() const;

                QString name;

                static QString base;
                static urls_o cloud_service;
                static urls_o cloud_web;
            };
        };

        class LOCK_EXPORT mosquitto_o
        {
        public:
            explicit mosquitto_o(const QString &name);
            QString toString() const;

            QString name;

            static QString base;
            static mosquitto_o mqtt_cloud_url;
        };
    };

    class LOCK_EXPORT realtime_o
    {
    public:
        explicit realtime_o(const QString &name);

        QString name;

        static QString base;

        class LOCK_EXPORT orvane_o
        {
        public:
            explicit orvane_o(const QString &name);

            QString name;

            static QString base;
            static orvane_o database;

            class LOCK_EXPORT database_o
            {
            public:
                explicit database_o(const QString &name);

                QString name;

                static QString base;
                static database_o installation;
            };
        };
    };

    class LOCK_EXPORT orvane_o
    {
    public:
        explicit orvane_o(const QString &name);

        QString name;

        static QString base;
        static orvane_o database;
        static orvane_o presencesimulation;
        static orvane_o preserved_realtime;
        static orvane_o baos_stick_params;
    };
};

} // namespace utility

#endif
