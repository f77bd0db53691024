#include "platform/dynamicstore/linux/LinuxDynamicStore.h"

#include "platform/networksetup/linux/GnomeProxySettings.h"
#include "platform/networksetup/linux/NetworkConnections.h"
#include "platform/networksetup/linux/NetworkSetupState.h"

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
            for (const NetworkConnection& c : connections())
                if (QString::fromStdString(c.uuid) == id)
                    return QVariantMap{{QStringLiteral("UserDefinedName"), QString::fromStdString(c.name)}};
        }
        return std::nullopt;
    }

    std::optional<QVariantMap> proxies() override
    {
        const GnomeProxySettings gnome(m_sources.gsettings);
        if (!m_sources.gsettings.isEmpty() && gnome.available()) {
            const auto current = gnome.read();
            if (!current)
                return std::nullopt;
            const bool automatic = current->mode == u"auto";
            QVariantMap settings{{QStringLiteral("ProxyAutoConfigEnable"), automatic ? 1 : 0}};
            if (automatic)
                settings.insert(QStringLiteral("ProxyAutoConfigURLString"), current->autoconfigUrl);
            return settings;
        }
        const auto primary = primaryConnection();
        const auto state = NetworkSetupState::load(m_sources.toolSettings);
        if (!primary || !state)
            return QVariantMap{};
        const auto it = state->autoProxy.find(primary->name.toStdString());
        if (it == state->autoProxy.end())
            return QVariantMap{};
        return QVariantMap{{QStringLiteral("ProxyAutoConfigEnable"), it->second.enabled ? 1 : 0},
                           {QStringLiteral("ProxyAutoConfigURLString"), QString::fromStdString(it->second.url)}};
    }

private:
    struct Primary {
        QString id;
        QString interface;
        QString name; // the network-setup tool's service name
    };

    const std::vector<NetworkConnection>& connections()
    {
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
    return {NetworkConnections::routeTablePath(), NetworkConnections::nmcliProgram(),
            GnomeProxySettings::defaultProgram(), NetworkSetupState::defaultPath()};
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
