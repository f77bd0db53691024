#pragma once

#include <cstdint>
#include <string>

namespace ovelix {

// Where a flow goes. Only host-and-port endpoints carry a host and a port;
// the other kinds exist so that a flow source can hand over what it cannot
// place, and the provider declines those.
struct Endpoint {
    enum class Kind { hostPort, service, unixPath, url, opaque };
    enum class HostKind { name, ipv4, ipv6 };

    Kind kind = Kind::opaque;
    HostKind hostKind = HostKind::name;
    // A name as the program gave it, or an address's text form (dotted
    // decimal, or the usual IPv6 form), possibly with a "%zone" suffix.
    std::string host;
    // The interface a name was bound to, if any.
    std::string interfaceName;
    std::uint16_t port = 0;

    static Endpoint name(std::string host, std::uint16_t port, std::string interfaceName = {})
    {
        return {Kind::hostPort, HostKind::name, std::move(host), std::move(interfaceName), port};
    }
    static Endpoint ipv4(std::string address, std::uint16_t port)
    {
        return {Kind::hostPort, HostKind::ipv4, std::move(address), {}, port};
    }
    static Endpoint ipv6(std::string address, std::uint16_t port)
    {
        return {Kind::hostPort, HostKind::ipv6, std::move(address), {}, port};
    }
    static Endpoint other(Kind kind) { return {kind, HostKind::name, {}, {}, 0}; }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

} // namespace ovelix
