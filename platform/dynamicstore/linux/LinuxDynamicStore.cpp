/*
 * Answers each key by joining the kernel's default route with NetworkManager's connection list,
 * and reads the proxy settings from the user's desktop. open() gives each session its own copy of
 * the sources. Within a session the route table and the proxy settings are read at each call that
 * needs them, while the connection list is fetched on first use and then kept.
 */
#include "platform/dynamicstore/linux/LinuxDynamicStore.h"

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "platform/networksetup/linux/KdeProxySettings.h"
#include "platform/networksetup/linux/NetworkConnections.h"
#include "platform/networksetup/linux/ProxyDesktop.h"

#include <fstream>

namespace ovelix {

namespace {

const QString ipv4Key = QStringLiteral("State:/Network/Global/IPv4");
const QString servicePrefix = QStringLiteral("Setup:/Network/Service/");

class Session final : public DynamicStoreSession {
public:
    explicit Session(LinuxDynamicStore::Sources sources)
        : m_sources(std::move(sources))
    {
    }

    std::optional<QVariantMap> value(const QString& key) override
    {
        const auto primary = primaryConnection();
        if (key == ipv4Key) {
            if (!primary)
                return std::nullopt;
            return QVariantMap{{QStringLiteral("PrimaryService"), primary->id},
                               {QStringLiteral("PrimaryInterface"), primary->interface}};
        }
        if (key.startsWith(servicePrefix)) {
            const QString id = key.mid(servicePrefix.size());
            // Searches inactive connections too, so the id need not be that of the primary one.
            for (const NetworkConnection& c : connections())
                if (QString::fromStdString(c.uuid) == id)
                    return QVariantMap{{QStringLiteral("UserDefinedName"), QString::fromStdString(c.name)}};
        }
        return std::nullopt;
    }

    std::optional<QVariantMap> proxies() override
    {
        // What the programs of this desktop follow, never what the
        // network-setup tool was told: the two differ wherever the tool's
        // switch does not reach the desktop.
        std::optional<QString> url;
        switch (ProxyDesktop::of(m_sources.desktop)) {
        case ProxyDesktop::Family::gnome: {
            const GnomeProxySettings gnome(m_sources.gsettings);
            // An empty program path counts as unreadable settings: the caller gets none, not a
            // proxy that is switched off.
            const auto current = m_sources.gsettings.isEmpty() ? std::nullopt : gnome.read();
            if (!current)
                return std::nullopt;
            if (current->mode == u"auto")
                url = current->autoconfigUrl;
            break;
        }
        case ProxyDesktop::Family::kde: {
            const auto current = KdeProxySettings(m_sources.kioslaverc).read();
            if (!current)
                return std::nullopt;
            if (current->automatic)
                url = current->configScript;
            break;
        }
        // Falls through to a result with the proxy disabled, so only hasSwitchableProxySetting()
        // tells this case from a desktop whose automatic proxy is off.
        case ProxyDesktop::Family::other:
            break;
        }
        // A GNOME mode of "manual", for example, leaves url unset and gives just
        // ProxyAutoConfigEnable 0; "auto" gives 1 and the address.
        QVariantMap settings{{QStringLiteral("ProxyAutoConfigEnable"), url ? 1 : 0}};
        if (url)
            settings.insert(QStringLiteral("ProxyAutoConfigURLString"), *url);
        return settings;
    }

    bool hasSwitchableProxySetting() override
    {
        return ProxyDesktop::of(m_sources.desktop) != ProxyDesktop::Family::other;
    }

private:
    struct Primary {
        QString id;
        QString interface;
        QString name; // the network-setup tool's service name
    };

    const std::vector<NetworkConnection>& connections()
    {
        // The optional tells "not asked yet" from "asked, and empty". A failed listing is kept as
        // an empty list, so it is not tried again in this session.
        if (!m_connections)
            m_connections = NetworkConnections::list(m_sources.nmcli).value_or(std::vector<NetworkConnection>{});
        return *m_connections;
    }

    std::optional<Primary> primaryConnection()
    {
        const auto iface = NetworkConnections::defaultRouteInterface(m_sources.routeTable);
        if (!iface)
            return std::nullopt;
        const QString name = QString::fromStdString(*iface);
        // The device must match and the connection be active, since a saved but unused connection
        // must not lend its UUID. With the route on "wlan0" and no such match, "wlan0" itself
        // serves as both id and interface.
        for (const NetworkConnection& c : connections())
            if (c.active && c.device == *iface)
                return Primary{QString::fromStdString(c.uuid), name, QString::fromStdString(c.name)};
        return Primary{name, name, name};
    }

    LinuxDynamicStore::Sources m_sources;
    std::optional<std::vector<NetworkConnection>> m_connections;
};

} // namespace

LinuxDynamicStore::Sources LinuxDynamicStore::systemSources()
{
    // The values are matched to the fields of Sources by position. Several are plain strings, so a
    // swapped pair would still compile.
    return {NetworkConnections::routeTablePath(), NetworkConnections::nmcliProgram(),
            GnomeProxySettings::defaultProgram(), ProxyDesktop::current(), KdeProxySettings::defaultPath()};
}

LinuxDynamicStore::LinuxDynamicStore(Sources sources)
    : m_sources(std::move(sources))
{
}

std::unique_ptr<DynamicStoreSession> LinuxDynamicStore::open(const QString&)
{
    // Without a routing table there is no network state to read.
    if (!std::ifstream(m_sources.routeTable))
        return nullptr;
    return std::make_unique<Session>(m_sources);
}

} // namespace ovelix
