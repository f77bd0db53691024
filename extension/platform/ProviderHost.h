#pragma once

#include "extension/platform/FlowSource.h"
#include "extension/platform/TransparentProxyProvider.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ovelix {

enum class TunnelStatus { connecting, connected, disconnecting, disconnected };

// The text the status file carries for a status.
const char* tunnelStatusName(TunnelStatus status);

struct TunnelStatusReport {
    TunnelStatus status = TunnelStatus::disconnected;
    std::optional<std::string> error;

    friend bool operator==(const TunnelStatusReport&, const TunnelStatusReport&) = default;
};

// Plays the system around one provider: supplies its configuration, applies
// its network settings through the flow source, offers it the flows, runs
// start and stop, and reports the tunnel's status on every change.
// The host must outlive every operation it started.
class ProviderHost final : public ProviderSystem, public FlowSink {
public:
    using StatusHandler = std::function<void(const TunnelStatusReport&)>;

    ProviderHost(std::shared_ptr<TransparentProxyProvider> provider, ProtocolConfiguration configuration,
                 FlowSource& source, StatusHandler statusHandler);
    ~ProviderHost() override;

    // Connecting, then connected once the provider's start succeeded, or
    // disconnected with the start's error.
    void start();
    // Disconnecting, then disconnected once the provider has stopped; `done`
    // runs after that. Stopping a host that is not running only calls `done`.
    void stop(std::function<void()> done);

    TunnelStatusReport status() const;
    const std::shared_ptr<TransparentProxyProvider>& provider() const { return m_provider; }

    // ProviderSystem
    std::optional<ProtocolConfiguration> protocolConfiguration() const override;
    void setTunnelNetworkSettings(const TransparentProxyNetworkSettings& settings,
                                  std::function<void(OptionalError)> completion) override;

    // FlowSink
    bool offerFlow(const std::shared_ptr<AppProxyFlow>& flow) override;
    bool offerUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint) override;

private:
    void startCompleted(OptionalError error);
    // Sets the status and reports it when it changed; takes m_mutex itself.
    void report(TunnelStatusReport next);

    std::shared_ptr<TransparentProxyProvider> m_provider;
    ProtocolConfiguration m_configuration;
    FlowSource& m_source;
    StatusHandler m_statusHandler;

    mutable std::mutex m_mutex;
    TunnelStatusReport m_status;
    bool m_offering = false;
    bool m_running = false;
    std::mutex m_reportMutex; // keeps reports in order
};

} // namespace ovelix
