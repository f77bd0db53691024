#pragma once

#include "extension/platform/Endpoint.h"

#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// Which traffic a transparent proxy asks the system for.
struct NetworkRule {
    enum class Protocol { any, tcp, udp };
    enum class Direction { any, inbound, outbound };

    // None means any endpoint.
    std::optional<Endpoint> remoteEndpoint;
    int remotePrefix = 0;
    std::optional<Endpoint> localEndpoint;
    int localPrefix = 0;
    Protocol protocol = Protocol::any;
    Direction direction = Direction::outbound;

    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
    std::vector<NetworkRule> excludedNetworkRules;

    explicit TransparentProxyNetworkSettings(std::string remoteAddress = {})
        : tunnelRemoteAddress(std::move(remoteAddress))
    {
    }

    friend bool operator==(const TransparentProxyNetworkSettings&, const TransparentProxyNetworkSettings&) = default;
};

} // namespace ovelix
