#pragma once

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace ovelix {

// The engine's status: the reply of "GET /state" and of every request that
// changes the engine. Decoded all or nothing; never encoded by the application.
struct EngineState {
    struct Authority {
        QString path; // the certificate authority's PEM file
        QString fingerprint;
        QString commonName;
        friend bool operator==(const Authority&, const Authority&);
    };

    struct ListState {
        qint64 rules = 0;
        std::optional<QString> error;
        std::optional<QString> downloaded;
        friend bool operator==(const ListState&, const ListState&);
    };

    struct Filters {
        std::optional<QString> lastUpdate;
        QMap<QString, ListState> lists; // by filter-list id
        qint64 networkFilters = 0;
        qint64 cosmeticFilters = 0;
        std::optional<bool> scriptletsAvailable;
        std::optional<QString> error;
        friend bool operator==(const Filters&, const Filters&);
    };

    struct Stats {
        qint64 requests = 0;
        qint64 blocked = 0;
        qint64 ads = 0;
        qint64 privacy = 0;
        qint64 security = 0;
        qint64 parental = 0;
        qint64 annoyances = 0;
        std::optional<qint64> dns;
        qint64 pagesFiltered = 0;
        friend bool operator==(const Stats&, const Stats&);
    };

    // One application seen by the engine, identified by its path.
    struct ClientApp {
        QString name;
        QString path;
        qint64 requests = 0;
        qint64 blocked = 0;
        const QString& id() const { return path; }
        friend bool operator==(const ClientApp&, const ClientApp&);
    };

    struct Userscript {
        QString name;
        QString version;
        std::optional<QString> error; // why the script cannot be used
        friend bool operator==(const Userscript&, const Userscript&);
    };

    struct DNS {
        bool encrypted = false;
        qint64 queries = 0;
        qint64 blocked = 0;
        qint64 failures = 0;
        friend bool operator==(const DNS&, const DNS&);
    };

    QString version;
    qint64 proxyPort = 0;
    QString pacUrl;
    bool updating = false;
    Authority ca;
    Filters filters;
    Stats stats;
    qint64 logSequence = 0;
    QStringList passthroughHosts;
    QList<ClientApp> apps;
    QMap<QString, Userscript> userscripts; // by userscript id
    DNS dns;
    bool pickerArmed = false;
    qint64 pickedRules = 0;

    // The state in `json`, or nothing when any required key is missing or any
    // value has the wrong type.
    static std::optional<EngineState> decode(QByteArrayView json);

    friend bool operator==(const EngineState&, const EngineState&);
};

} // namespace ovelix
