#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ovelix {

// The engine's per-app report of the last days ("GET /apps/history").
// Every field is required; decoded all or nothing.
struct AppsReport {
    struct Totals {
        qint64 requests = 0;
        qint64 blocked = 0;
        qint64 appsWithBlocks = 0;
        qint64 domainsBlocked = 0;
        friend bool operator==(const Totals&, const Totals&);
    };

    // One blocked domain, identified by its name.
    struct Domain {
        QString domain;
        qint64 blocked = 0;
        QString category;
        const QString& id() const { return domain; }
        friend bool operator==(const Domain&, const Domain&);
    };

    // One application, identified by its path. `domainCount` counts all its
    // blocked domains and may exceed the length of `domains`.
    struct App {
        QString name;
        QString path;
        qint64 requests = 0;
        qint64 blocked = 0;
        QList<Domain> domains;
        qint64 domainCount = 0;
        const QString& id() const { return path; }
        friend bool operator==(const App&, const App&);
    };

    QStringList days;
    Totals totals;
    QList<App> apps;

    static std::optional<AppsReport> decode(QByteArrayView json);

    friend bool operator==(const AppsReport&, const AppsReport&);
};

} // namespace ovelix
