#ifndef UTILITY_CNFSERVER_H
#define UTILITY_CNFSERVER_H

#include "lock_export.h"

#include <QString>

namespace utility {

/**
 * Key paths into the configuration service's document, and the service's
 * address. A class used as a scope: each nested group (suffix `_o`) follows
 * the document's tree, holds its path piece in `base` and one static
 * constant per leaf. A leaf's toString() gives its full path, read from
 * the groups' bases at the time of the call.
 *
 * All constants are made when the library is loaded and live until it is
 * unloaded; reading them from any thread is safe while nobody changes a
 * `base`. Nothing is logged.
 */
class LOCK_EXPORT cnfserver
{
public:
    /** A constant for the leaf name. */
    explicit cnfserver(const QString &name);

    /** The leaf name (for cnfserver::trigger, the query suffix). */
    QString name;

    /** The service's base URL, "http://127.0.0.1:4321/". */
    static QString base;
    /** The query suffix "?runtriggers=true": a write with it makes the service run its triggers. */
    static cnfserver trigger;

    /** The installation's own data, under "installation/". */
    class LOCK_EXPORT installation_o
    {
    public:
        /** A constant for the leaf name. */
        explicit installation_o(const QString &name);
        /** The full path: "installation/" + name. */
        QString toString() const;

        /** The leaf name. */
        QString name;

        /** The group's path piece, "installation/". */
        static QString base;
        /** "installation/installation_id". */
        static installation_o installation_id;
        /** "installation/mqtt_devices". */
        static installation_o mqtt_devices;
        /** "installation/cloud_enabled". */
        static installation_o cloud_enabled;
        /** "installation/master_version". */
        static installation_o master_version;
        /** "installation/master". */
        static installation_o master;
        /** "installation/master_model". */
        static installation_o master_model;

        /**
         * The installation's cloud data, under "installation/cloud/". Its constants are published for
         * the server's other modules; it has no toString().
         */
        class LOCK_EXPORT cloud_o
        {
        public:
            /** A constant for the leaf name. */
            explicit cloud_o(const QString &name);

            /** The leaf name. */
            QString name;

            /** The group's path piece, "cloud/". */
            static QString base;
            /** Leaf "cloud_api_token". */
            static cloud_o cloud_api_token;
        };
    };

    /**
     * The device's fixed data, under "static/". Its constants are published for the server's other
     * modules; it has no toString().
     */
    class LOCK_EXPORT statics_o
    {
    public:
        /** A constant for the leaf name. */
        explicit statics_o(const QString &name);

        /** The leaf name. */
        QString name;

        /** The group's path piece, "static/". */
        static QString base;

        /** The device's hardware configuration, under "static/drdconf/". */
        class LOCK_EXPORT drdconf_o
        {
        public:
            /** A constant for the leaf name. */
            explicit drdconf_o(const QString &name);
            /** The full path: "static/drdconf/" + name + "/". */
            QString toString() const;

            /** The leaf name. */
            QString name;

            /** The group's path piece, "drdconf/". */
            static QString base;
            /** "static/drdconf/serial/". */
            static drdconf_o serial;
        };

        /** The device's product data, under "static/device/". */
        class LOCK_EXPORT device_o
        {
        public:
            /** A constant for the leaf name. */
            explicit device_o(const QString &name);
            /** The full path: "static/device/" + name + "/". */
            QString toString() const;

            /** The leaf name. */
            QString name;

            /** The group's path piece, "device/". */
            static QString base;
            /** "static/device/product_code/". */
            static device_o product_code;
            /** "static/device/product_name/". */
            static device_o product_name;
            /** "static/device/version/". */
            static device_o version;
        };

        /** The server's own static settings, under "static/orvane/". */
        class LOCK_EXPORT orvane_o
        {
        public:
            /** A constant for the leaf name. */
            explicit orvane_o(const QString &name);
            /** The full path: "static/orvane/" + name + "/". */
            QString toString() const;

            /** The leaf name. */
            QString name;

            /** The group's path piece, "orvane/". */
            static QString base;
            /** "static/orvane/comunication/". */
            static orvane_o comunication;
            /** "static/orvane/zeroconf/". */
            static orvane_o zeroconf;

            /**
             * The client communication settings, under "static/orvane/comunication/". Its constants
             * are published for the server's other modules; it has no toString().
             */
            class LOCK_EXPORT comunication_o
            {
            public:
                /** A constant for the leaf name. */
                explicit comunication_o(const QString &name);

                /** The leaf name. */
                QString name;

                /** The group's path piece, "comunication/". */
                static QString base;

                /** The settings shared by all clients, under "static/orvane/comunication/global/". */
                class LOCK_EXPORT global_o
                {
                public:
                    /** A constant for the leaf name. */
                    explicit global_o(const QString &name);
                    /** The full path: "static/orvane/comunication/global/" + name + "/". */
                    QString toString() const;

                    /** The leaf name. */
                    QString name;

                    /** The group's path piece, "global/". */
                    static QString base;
                    /** "static/orvane/comunication/global/installation_id/". */
                    static global_o installation_id;
                };
            };

            /** The server's folders and files, under "static/orvane/paths/". */
            class LOCK_EXPORT paths_o
            {
            public:
                /** A constant for the leaf name. */
                explicit paths_o(const QString &name);
                /** The full path: "static/orvane/paths/" + name + "/". */
                QString toString() const;

                /** The leaf name. */
                QString name;

                /** The group's path piece, "paths/". */
                static QString base;
                /** "static/orvane/paths/cacerts/". */
                static paths_o cacerts;
                /** "static/orvane/paths/plugins/". */
                static paths_o plugins;
                /** "static/orvane/paths/logs/". */
                static paths_o logs;
                /** "static/orvane/paths/client_communication/". */
                static paths_o client_communication;
                /** "static/orvane/paths/system_ca_certs/". */
                static paths_o system_ca_certs;
            };

            /** The cloud URLs, under "static/orvane/urls/". */
            class LOCK_EXPORT urls_o
            {
            public:
                /** A constant for the leaf name. */
                explicit urls_o(const QString &name);
                /** The full path: "static/orvane/urls/" + name + "/". */
                QString toString() const;

                /** The leaf name. */
                QString name;

                /** The group's path piece, "urls/". */
                static QString base;
                /** "static/orvane/urls/cloud_service/". */
                static urls_o cloud_service;
                /** "static/orvane/urls/cloud_web/". */
                static urls_o cloud_web;
            };
        };

        /** The MQTT broker settings, under "static/mosquitto/". */
        class LOCK_EXPORT mosquitto_o
        {
        public:
            /** A constant for the leaf name. */
            explicit mosquitto_o(const QString &name);
            /** The full path: "static/mosquitto/" + name + "/". */
            QString toString() const;

            /** The leaf name. */
            QString name;

            /** The group's path piece, "mosquitto/". */
            static QString base;
            /** "static/mosquitto/mqtt_cloud_url/". */
            static mosquitto_o mqtt_cloud_url;
        };
    };

    /**
     * The live data, under "realtime/". Its constants are published for the server's other modules; it
     * has no toString().
     */
    class LOCK_EXPORT realtime_o
    {
    public:
        /** A constant for the leaf name. */
        explicit realtime_o(const QString &name);

        /** The leaf name. */
        QString name;

        /** The group's path piece, "realtime/". */
        static QString base;

        /**
         * The server's live data, under "realtime/orvane/". Its constants are published for the
         * server's other modules; it has no toString().
         */
        class LOCK_EXPORT orvane_o
        {
        public:
            /** A constant for the leaf name. */
            explicit orvane_o(const QString &name);

            /** The leaf name. */
            QString name;

            /** The group's path piece, "orvane/". */
            static QString base;
            /** Leaf "database". */
            static orvane_o database;

            /**
             * The live database data, under "realtime/orvane/database/". Its constants are published
             * for the server's other modules; it has no toString().
             */
            class LOCK_EXPORT database_o
            {
            public:
                /** A constant for the leaf name. */
                explicit database_o(const QString &name);

                /** The leaf name. */
                QString name;

                /** The group's path piece, "database/". */
                static QString base;
                /** Leaf "installation". */
                static database_o installation;
            };
        };
    };

    /**
     * The server's stored data, under "orvane/". Its constants are published for the server's other
     * modules; it has no toString().
     */
    class LOCK_EXPORT orvane_o
    {
    public:
        /** A constant for the leaf name. */
        explicit orvane_o(const QString &name);

        /** The leaf name. */
        QString name;

        /** The group's path piece, "orvane/". */
        static QString base;
        /** Leaf "database". */
        static orvane_o database;
        /** Leaf "presencesimulation". */
        static orvane_o presencesimulation;
        /** Leaf "preserved_realtime". */
        static orvane_o preserved_realtime;
        /** Leaf "baos_stick_params". */
        static orvane_o baos_stick_params;
    };
};

} // namespace utility

#endif
