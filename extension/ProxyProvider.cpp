#include "extension/ProxyProvider.h"

#include <cstring>

namespace ovelix {

namespace {

constexpr std::string_view kProxySuffix = ".Proxy";
constexpr std::uint32_t kPathBufferSize = 4096;

// Keeps valid UTF-8 and replaces every invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            minimum = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            minimum = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        std::uint32_t scalar = length ? (c & (0xff >> (length + 1))) : 0;
        std::size_t consumed = 1;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) {
                valid = false;
                break;
            }
            scalar = (scalar << 6) | (next & 0x3f);
            consumed = k + 1;
        }
        if (valid && scalar >= minimum && scalar <= 0x10ffff && !(scalar >= 0xd800 && scalar <= 0xdfff)) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xef\xbf\xbd");
            i += consumed;
        }
    }
    return out;
}

} // namespace

ProxyProvider::ProxyProvider(ProviderServices& services)
    : m_services(services)
{
    m_log = services.makeLog(services.mainBundleIdentifier().value_or("Ovelix"), "proxy");
    m_queue = services.makeSerialQueue(kQueueLabel);
}

ProxyProvider::~ProxyProvider()
{
    cancelProbes();
}

// ---- start, stop and the engine probe ----

void ProxyProvider::startProxy(const Options&, StartCompletion completion)
{
    if (auto configuration = protocolConfiguration();
        configuration && configuration->isTunnelProvider && configuration->providerConfiguration) {
        const nlohmann::json& values = *configuration->providerConfiguration;
        if (auto it = values.find("enginePort"); it != values.end() && it->is_number_integer()) {
            // Negative values read as huge unsigned numbers and fail the range test.
            const auto port = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(it->get<std::int64_t>());
            if (port < 65536)
                m_enginePort = static_cast<std::uint16_t>(port);
        }
    }

    TransparentProxyNetworkSettings settings("127.0.0.1");
    NetworkRule tcp;
    tcp.protocol = NetworkRule::Protocol::tcp;
    tcp.direction = NetworkRule::Direction::outbound;
    NetworkRule udp = tcp;
    udp.protocol = NetworkRule::Protocol::udp;
    settings.includedNetworkRules = {tcp, udp};

    std::uint64_t generation;
    {
        std::lock_guard lock(m_lock);
        generation = m_generation;
    }
    std::weak_ptr<ProxyProvider> weak = weak_from_this();
    setTunnelNetworkSettings(settings, [weak, generation, completion = std::move(completion)](OptionalError error) {
        networkSettingsApplied(weak, generation, std::move(error), completion);
    });
}

void ProxyProvider::networkSettingsApplied(const std::weak_ptr<ProxyProvider>& weak, std::uint64_t generation,
                                           OptionalError error, const StartCompletion& completion)
{
    if (error) {
        if (auto self = weak.lock())
            self->m_log->error("could not apply network settings: %{public}s", error->description);
        if (completion)
            completion(error);
        return;
    }
    if (auto self = weak.lock())
        self->startEngineProbe(generation);
    if (completion)
        completion(std::nullopt);
}

void ProxyProvider::startEngineProbe(std::uint64_t generation)
{
    std::lock_guard probeLock(m_probeMutex);
    {
        // A stop that came while the settings were applied wins: no probe.
        std::lock_guard lock(m_lock);
        if (generation != m_generation)
            return;
    }
    if (m_probe)
        m_probe->cancel();
    auto timer = m_queue->makeTimer();
    timer->schedule(std::chrono::nanoseconds(0), kProbeInterval, std::chrono::nanoseconds(0));
    std::weak_ptr<ProxyProvider> weak = weak_from_this();
    timer->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->probeEngine();
    });
    timer->resume();
    m_probe = std::move(timer);
}

void ProxyProvider::probeEngine()
{
    std::uint64_t generation;
    {
        std::lock_guard lock(m_lock);
        generation = m_generation;
    }
    auto connection = m_services.makeLoopbackConnection("127.0.0.1", m_enginePort.load());
    std::weak_ptr<ProxyProvider> weak = weak_from_this();
    // The handler holds its connection until the connection is cancelled.
    connection->setStateHandler([weak, connection, generation](LoopbackConnection::State state, OptionalError) {
        switch (state) {
        case LoopbackConnection::State::ready:
        case LoopbackConnection::State::waiting:
        case LoopbackConnection::State::failed:
            if (auto self = weak.lock()) {
                self->probeFinished(state == LoopbackConnection::State::ready, generation);
                self->forgetProbe(connection.get());
            }
            connection->cancel();
            break;
        case LoopbackConnection::State::setup:
        case LoopbackConnection::State::preparing:
        case LoopbackConnection::State::cancelled:
            break;
        }
    });
    {
        std::lock_guard probeLock(m_probeMutex);
        std::erase_if(m_probeConnections, [](const std::weak_ptr<LoopbackConnection>& c) { return c.expired(); });
        m_probeConnections.push_back(connection);
    }
    connection->start(m_queue);
}

void ProxyProvider::forgetProbe(const LoopbackConnection* connection)
{
    std::lock_guard probeLock(m_probeMutex);
    std::erase_if(m_probeConnections, [connection](const std::weak_ptr<LoopbackConnection>& c) {
        const auto held = c.lock();
        return !held || held.get() == connection;
    });
}

void ProxyProvider::cancelProbes()
{
    std::vector<std::weak_ptr<LoopbackConnection>> connections;
    {
        std::lock_guard probeLock(m_probeMutex);
        if (m_probe)
            m_probe->cancel();
        m_probe.reset();
        connections.swap(m_probeConnections);
    }
    // Outside the lock: a cancelled connection may report at once.
    for (const auto& weak : connections)
        if (auto connection = weak.lock())
            connection->cancel();
}

void ProxyProvider::probeFinished(bool reachable, std::uint64_t generation)
{
    std::lock_guard lock(m_lock);
    // A probe that outlived a stop must not make the engine reachable again.
    if (generation == m_generation)
        m_engineReachable = reachable;
}

void ProxyProvider::stopProxy(StopReason, StopCompletion completion)
{
    cancelProbes();
    {
        std::lock_guard lock(m_lock);
        m_engineReachable = false;
        ++m_generation;
    }
    if (completion)
        completion();
}

bool ProxyProvider::engineReachable() const
{
    std::lock_guard lock(m_lock);
    return m_engineReachable;
}

void ProxyProvider::setEngineReachable(bool reachable)
{
    std::lock_guard lock(m_lock);
    m_engineReachable = reachable;
}

// ---- triage ----

bool ProxyProvider::handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow)
{
    auto tcp = std::dynamic_pointer_cast<TCPFlow>(flow);
    if (!tcp)
        return false;
    const auto hostPort = endpointHostPort(tcp->remoteFlowEndpoint());
    if (!hostPort)
        return false;
    const auto& [host, port] = *hostPort;
    if (port != 443 && port != 80)
        return false;
    if (!engineReachable())
        return false;
    if (isOwnFlow(*tcp))
        return false;
    if (isLocalHost(host))
        return false;

    const std::string appPath = sourceAppPath(*tcp);
    auto tunnel = std::make_shared<EngineTunnel>(m_services, m_enginePort.load(), m_queue);
    std::weak_ptr<ProxyProvider> weak = weak_from_this();
    tcp->open([weak, tcp, tunnel, host = host, port = port, appPath](OptionalError error) {
        flowOpened(weak, std::move(error), tcp, tunnel, host, port, appPath);
    });
    return true;
}

bool ProxyProvider::handleNewUDPFlow(const std::shared_ptr<UDPFlow>& flow, const Endpoint& initialRemoteEndpoint)
{
    const auto hostPort = endpointHostPort(initialRemoteEndpoint);
    if (!hostPort)
        return false;
    if (hostPort->second != 443)
        return false;
    if (!engineReachable())
        return false;
    if (isOwnFlow(*flow))
        return false;
    if (isLocalHost(hostPort->first))
        return false;

    const PlatformError refused = PlatformError::posix(PlatformError::kConnectionRefused);
    flow->open([flow, refused](OptionalError) { refuseFlow(*flow, refused); });
    return true;
}

std::optional<std::pair<std::string, std::uint16_t>> ProxyProvider::endpointHostPort(const Endpoint& endpoint)
{
    if (endpoint.kind != Endpoint::Kind::hostPort)
        return std::nullopt;
    switch (endpoint.hostKind) {
    case Endpoint::HostKind::name:
        return std::make_pair(endpoint.host, endpoint.port);
    case Endpoint::HostKind::ipv4:
    case Endpoint::HostKind::ipv6:
        return std::make_pair(endpoint.host.substr(0, endpoint.host.find('%')), endpoint.port);
    }
    return std::nullopt;
}

const std::string& ProxyProvider::ownPrefix()
{
    std::call_once(m_ownPrefixOnce, [this] {
        std::string identifier = m_services.mainBundleIdentifier().value_or("");
        if (identifier.ends_with(kProxySuffix))
            identifier.erase(identifier.size() - kProxySuffix.size());
        m_ownPrefix = std::move(identifier);
    });
    return m_ownPrefix;
}

bool ProxyProvider::isOwnFlow(const AppProxyFlow& flow)
{
    const std::string& prefix = ownPrefix();
    if (prefix.empty())
        return false;
    const std::string identifier = flow.metaData().sourceAppSigningIdentifier;
    if (identifier == prefix)
        return true;
    return identifier.size() > prefix.size() && identifier.starts_with(prefix) && identifier[prefix.size()] == '.';
}

bool ProxyProvider::isLocalHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.starts_with("127.") || host.starts_with("fe80:")
        || host.ends_with(".local");
}

bool ProxyProvider::isTunnellableHost(const std::string& host)
{
    if (host.empty())
        return false;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

std::string ProxyProvider::sourceAppPath(const AppProxyFlow& flow)
{
    const FlowMetadata metadata = flow.metaData();
    if (metadata.sourceAppAuditToken && metadata.sourceAppAuditToken->size() >= 24) {
        const Bytes& token = *metadata.sourceAppAuditToken;
        const std::uint32_t pid = static_cast<std::uint32_t>(token[20]) | (static_cast<std::uint32_t>(token[21]) << 8)
            | (static_cast<std::uint32_t>(token[22]) << 16) | (static_cast<std::uint32_t>(token[23]) << 24);
        char buffer[kPathBufferSize];
        std::memset(buffer, 0, sizeof buffer);
        if (m_services.processPath(pid, buffer, kPathBufferSize) > 0) {
            const std::size_t length = ::strnlen(buffer, kPathBufferSize);
            return decodeUtf8Lossy(std::string_view(buffer, length));
        }
    }
    return metadata.sourceAppSigningIdentifier;
}

void ProxyProvider::refuseFlow(AppProxyFlow& flow, const PlatformError& error)
{
    flow.closeRead(error);
    flow.closeWrite(error);
}

// ---- relay ----

void ProxyProvider::flowOpened(const std::weak_ptr<ProxyProvider>& weak, OptionalError error,
                               const std::shared_ptr<TCPFlow>& flow, const std::shared_ptr<EngineTunnel>& tunnel,
                               const std::string& host, std::uint16_t port, const std::string& appPath)
{
    auto self = weak.lock();
    if (!self || error) {
        tunnel->cancel();
        return;
    }
    if (!isTunnellableHost(host)) {
        // Such a host would write lines of its own into the request. The
        // engine is not at fault, so its reachability stays as it is.
        failFlow(*flow, *tunnel);
        return;
    }
    tunnel->start(host, port, appPath, [self, flow, tunnel](bool ok, Bytes rest) {
        self->tunnelStarted(ok, std::move(rest), flow, tunnel);
    });
}

void ProxyProvider::tunnelStarted(bool ok, Bytes rest, const std::shared_ptr<TCPFlow>& flow,
                                  const std::shared_ptr<EngineTunnel>& tunnel)
{
    if (!ok) {
        setEngineReachable(false);
        failFlow(*flow, *tunnel);
        return;
    }
    std::weak_ptr<ProxyProvider> weak = weak_from_this();
    // Where the platform can move the bytes by itself (socket to socket, on
    // Linux) it does, with the same endings as the pumps below; the engine
    // connection is then cancelled as failFlow and closeFlow cancel it. A
    // provider that has gone closes nothing.
    if (flow->relayWith(tunnel->connection(), rest, weak, [tunnel](TCPFlow::RelayOutcome outcome) {
            if (outcome != TCPFlow::RelayOutcome::abandoned)
                tunnel->cancel();
        }))
        return;
    pumpFlowToEngine(weak, flow, tunnel);
    if (!rest.empty())
        writeEngineBytes(weak, flow, tunnel, std::move(rest), false);
    else
        pumpEngineToFlow(weak, flow, tunnel);
}

void ProxyProvider::pumpFlowToEngine(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                     const std::shared_ptr<EngineTunnel>& tunnel)
{
    flow->readData([weak, flow, tunnel](std::optional<Bytes> data, OptionalError error) {
        if (error) {
            failFlow(*flow, *tunnel);
            return;
        }
        if (!data || data->empty()) {
            tunnel->finishSending();
            return;
        }
        tunnel->send(std::move(*data), [weak, flow, tunnel](bool ok) {
            if (!ok) {
                failFlow(*flow, *tunnel);
                return;
            }
            if (weak.expired())
                return;
            pumpFlowToEngine(weak, flow, tunnel);
        });
    });
}

void ProxyProvider::pumpEngineToFlow(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                     const std::shared_ptr<EngineTunnel>& tunnel)
{
    tunnel->receive([weak, flow, tunnel](std::optional<Bytes> data, bool finished) {
        if (!data || data->empty()) {
            if (finished) {
                closeFlow(*flow, *tunnel);
                return;
            }
            if (weak.expired())
                return;
            pumpEngineToFlow(weak, flow, tunnel);
            return;
        }
        writeEngineBytes(weak, flow, tunnel, std::move(*data), finished);
    });
}

void ProxyProvider::writeEngineBytes(const std::weak_ptr<ProxyProvider>& weak, const std::shared_ptr<TCPFlow>& flow,
                                     const std::shared_ptr<EngineTunnel>& tunnel, Bytes bytes, bool finished)
{
    flow->writeData(std::move(bytes), [weak, flow, tunnel, finished](OptionalError error) {
        if (error) {
            failFlow(*flow, *tunnel);
            return;
        }
        if (finished) {
            closeFlow(*flow, *tunnel);
            return;
        }
        if (weak.expired())
            return;
        pumpEngineToFlow(weak, flow, tunnel);
    });
}

void ProxyProvider::failFlow(TCPFlow& flow, EngineTunnel& tunnel)
{
    const PlatformError reset = PlatformError::posix(PlatformError::kConnectionReset);
    flow.closeRead(reset);
    flow.closeWrite(reset);
    tunnel.cancel();
}

void ProxyProvider::closeFlow(TCPFlow& flow, EngineTunnel& tunnel)
{
    flow.closeWrite(std::nullopt);
    flow.closeRead(std::nullopt);
    tunnel.cancel();
}

} // namespace ovelix
