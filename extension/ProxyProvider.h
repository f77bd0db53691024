#pragma once

#include "extension/EngineTunnel.h"
#include "extension/platform/ProviderServices.h"
#include "extension/platform/TransparentProxyProvider.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovelix {

// The transparent-proxy provider: takes other programs' outbound TCP flows to
// ports 80 and 443 into the engine through one CONNECT tunnel each, refuses
// their QUIC (UDP 443), and leaves everything else, and everything while the
// engine does not answer, to the system unfiltered.
class ProxyProvider final : public TransparentProxyProvider, public std::enable_shared_from_this<ProxyProvider> {
public:
    static constexpr std::uint16_t kDefaultEnginePort = 18123;
    static constexpr std::chrono::seconds kProbeInterval{4};
    static constexpr const char* kQueueLabel = "ovelix.proxy.flows";

    explicit ProxyProvider(ProviderServices& services);
    // A provider that goes without a stop still ends its probes.
    ~ProxyProvider() override;

    void startProxy(const Options& options, StartCompletion completion) override;
    void stopProxy(StopReason reason, StopCompletion completion) override;
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) override;
    bool handleNewUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint) override;

    // Host and port of a host-and-port endpoint; an address loses any "%zone".
    static std::optional<std::pair<std::string, std::uint16_t>> endpointHostPort(const Endpoint& endpoint);
    bool isOwnFlow(const AppProxyFlow& flow);
    static bool isLocalHost(const std::string& host);
    // Whether a host can be written into the tunnel request as it is: it must
    // not be empty and must hold no control character and no space, which
    // could otherwise add lines of their own to the request.
    static bool isTunnellableHost(const std::string& host);
    std::string sourceAppPath(const AppProxyFlow& flow);
    static void refuseFlow(AppProxyFlow& flow, const PlatformError& error);

    // The application's bundle identifier: our own less one ".Proxy".
    const std::string& ownPrefix();
    bool engineReachable() const;
    std::uint16_t enginePort() const { return m_enginePort.load(); }
    const std::shared_ptr<SerialQueue>& queue() const { return m_queue; }

private:
    static void networkSettingsApplied(const std::weak_ptr<ProxyProvider>& weak, std::uint64_t generation,
                                       OptionalError error, const StartCompletion& completion);
    void startEngineProbe(std::uint64_t generation);
    void probeEngine();
    void probeFinished(bool reachable, std::uint64_t generation);
    void forgetProbe(const LoopbackConnection* connection);
    void cancelProbes();
    void setEngineReachable(bool reachable);

    static void flowOpened(const std::weak_ptr<ProxyProvider>& weak, OptionalError error,
                           const std::shared_ptr<TCPFlow>& flow, const std::shared_ptr<EngineTunnel>& tunnel,
                           const std::string& host, std::uint16_t port, const std::string& appPath);
    void tunnelStarted(bool ok, Bytes rest, const std::shared_ptr<TCPFlow>& flow,
                       const std::shared_ptr<EngineTunnel>& tunnel);
    static void pumpFlowToEngine(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                 const std::shared_ptr<EngineTunnel>& tunnel);
    static void pumpEngineToFlow(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                 const std::shared_ptr<EngineTunnel>& tunnel);
    static void writeEngineBytes(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                 const std::shared_ptr<EngineTunnel>& tunnel, Bytes bytes, bool finished);
    static void failFlow(TCPFlow& flow, EngineTunnel& tunnel);
    static void closeFlow(TCPFlow& flow, EngineTunnel& tunnel);

    ProviderServices& m_services;
    std::unique_ptr<SystemLog> m_log;
    std::shared_ptr<SerialQueue> m_queue;

    mutable std::mutex m_lock;
    bool m_engineReachable = false;
    // Counts stops, so that a probe or a settings answer that belongs to an
    // earlier run changes nothing. Guarded by m_lock.
    std::uint64_t m_generation = 0;

    std::atomic<std::uint16_t> m_enginePort{kDefaultEnginePort};

    std::mutex m_probeMutex;
    std::shared_ptr<TimerSource> m_probe;
    // Probe connections that may still be connecting: each holds itself
    // until it is cancelled, so a stop cancels those that have not ended.
    std::vector<std::weak_ptr<LoopbackConnection>> m_probeConnections;

    std::once_flag m_ownPrefixOnce;
    std::string m_ownPrefix;
};

} // namespace ovelix
