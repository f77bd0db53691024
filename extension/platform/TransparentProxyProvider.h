#pragma once

#include "extension/platform/Flow.h"
#include "extension/platform/NetworkSettings.h"
#include "extension/platform/ProtocolConfiguration.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ovelix {

// The side of the system a provider talks to: the host that runs it.
class ProviderSystem {
public:
    virtual ~ProviderSystem() = default;
    virtual std::optional<ProtocolConfiguration> protocolConfiguration() const = 0;
    virtual void setTunnelNetworkSettings(const TransparentProxyNetworkSettings& settings,
                                          std::function<void(OptionalError)> completion) = 0;
};

// Base of a transparent-proxy provider. The system calls the four operations
// on threads of its own; the provider reaches the system through the two
// inherited ones.
class TransparentProxyProvider {
public:
    using StartCompletion = std::function<void(OptionalError)>;
    using StopCompletion = std::function<void()>;
    using Options = std::map<std::string, std::string>;
    enum class StopReason { none, userInitiated, providerFailed, configurationRemoved, superceded, sleep };

    virtual ~TransparentProxyProvider() = default;

    virtual void startProxy(const Options& options, StartCompletion completion) = 0;
    virtual void stopProxy(StopReason reason, StopCompletion completion) = 0;
    // True when the provider takes the flow; false leaves it to the system.
    virtual bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) = 0;
    // True when the provider handles the UDP flow itself.
    virtual bool handleNewUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint) = 0;

    // The configuration the provider was started with; none while detached.
    std::optional<ProtocolConfiguration> protocolConfiguration() const;
    // Hands the settings to the system; the completion comes once, on a
    // thread of the system's choosing (with an error while detached).
    void setTunnelNetworkSettings(const TransparentProxyNetworkSettings& settings,
                                  std::function<void(OptionalError)> completion);

    // Called by the host that runs the provider; null detaches.
    void attachSystem(ProviderSystem* system) { m_system.store(system); }

private:
    std::atomic<ProviderSystem*> m_system{nullptr};
};

} // namespace ovelix
