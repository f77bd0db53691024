#include "extension/platform/ProviderHost.h"

namespace ovelix {

const char* tunnelStatusName(TunnelStatus status)
{
    switch (status) {
    case TunnelStatus::connecting: return "connecting";
    case TunnelStatus::connected: return "connected";
    case TunnelStatus::disconnecting: return "disconnecting";
    case TunnelStatus::disconnected: return "disconnected";
    }
    return "disconnected";
}

ProviderHost::ProviderHost(std::shared_ptr<TransparentProxyProvider> provider, ProtocolConfiguration configuration,
                           FlowSource& source, StatusHandler statusHandler)
    : m_provider(std::move(provider))
    , m_configuration(std::move(configuration))
    , m_source(source)
    , m_statusHandler(std::move(statusHandler))
{
    m_provider->attachSystem(this);
}

ProviderHost::~ProviderHost()
{
    m_provider->attachSystem(nullptr);
}

void ProviderHost::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_running)
            return;
        m_running = true;
    }
    report({TunnelStatus::connecting, std::nullopt});
    m_provider->startProxy({}, [this](OptionalError error) { startCompleted(std::move(error)); });
}

void ProviderHost::startCompleted(OptionalError error)
{
    {
        std::lock_guard lock(m_mutex);
        // A stop that came first decides the status.
        if (!m_running || m_status.status != TunnelStatus::connecting)
            return;
        if (error)
            m_running = false;
        else
            m_offering = true;
    }
    if (error) {
        // The system refused the start: whatever the source set up goes too.
        m_source.stop();
        report({TunnelStatus::disconnected, error->description});
    } else {
        report({TunnelStatus::connected, std::nullopt});
    }
}

void ProviderHost::stop(std::function<void()> done)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            if (done)
                done();
            return;
        }
        m_running = false;
        m_offering = false;
    }
    report({TunnelStatus::disconnecting, std::nullopt});
    m_provider->stopProxy(TransparentProxyProvider::StopReason::userInitiated, [this, done = std::move(done)] {
        m_source.stop();
        report({TunnelStatus::disconnected, std::nullopt});
        if (done)
            done();
    });
}

TunnelStatusReport ProviderHost::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void ProviderHost::report(TunnelStatusReport next)
{
    std::lock_guard order(m_reportMutex);
    {
        std::lock_guard lock(m_mutex);
        if (m_status == next)
            return;
        m_status = next;
    }
    if (m_statusHandler)
        m_statusHandler(next);
}

std::optional<ProtocolConfiguration> ProviderHost::protocolConfiguration() const
{
    return m_configuration;
}

void ProviderHost::setTunnelNetworkSettings(const TransparentProxyNetworkSettings& settings,
                                            std::function<void(OptionalError)> completion)
{
    m_source.apply(settings, *this, std::move(completion));
}

bool ProviderHost::offerFlow(const std::shared_ptr<AppProxyFlow>& flow)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_offering)
            return false;
    }
    return m_provider->handleNewFlow(flow);
}

bool ProviderHost::offerUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_offering)
            return false;
    }
    return m_provider->handleNewUDPFlow(flow, initialRemoteEndpoint);
}

} // namespace ovelix
