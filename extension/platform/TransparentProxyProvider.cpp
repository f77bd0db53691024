#include "extension/platform/TransparentProxyProvider.h"

namespace ovelix {

std::optional<ProtocolConfiguration> TransparentProxyProvider::protocolConfiguration() const
{
    ProviderSystem* system = m_system.load();
    return system ? system->protocolConfiguration() : std::nullopt;
}

void TransparentProxyProvider::setTunnelNetworkSettings(const TransparentProxyNetworkSettings& settings,
                                                        std::function<void(OptionalError)> completion)
{
    if (ProviderSystem* system = m_system.load()) {
        system->setTunnelNetworkSettings(settings, std::move(completion));
        return;
    }
    if (completion)
        completion(PlatformError::other("ovelix.provider", 1, "The provider is not running under a host"));
}

} // namespace ovelix
