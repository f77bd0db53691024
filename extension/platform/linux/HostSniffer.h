#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// Finds the host name a client names in the first bytes it sends on a
// captured connection: the server name of a TLS ClientHello, or the Host
// header of an HTTP request. The name decides what the engine filters by, so
// only a plain DNS name is accepted; anything else leaves the flow to its
// address.
class HostSniffer {
public:
    // Bytes read before giving up on finding a name.
    static constexpr std::size_t kLimit = 16 * 1024;

    enum class Outcome {
        needMore, // the bytes so far neither name a host nor rule it out
        found,    // `name` holds the host name
        none      // these bytes will never name a host
    };

    struct Result {
        Outcome outcome = Outcome::none;
        std::string name;
    };

    // Looks at everything the client sent so far. The TLS form is tried first
    // (whatever the port), then HTTP.
    static Result inspect(std::string_view bytes);

    static Result tlsServerName(std::string_view bytes);
    static Result httpHost(std::string_view bytes);

    // A DNS name of letters, digits, "-", "_" and dots, 1 to 253 bytes, with
    // labels of at most 63 bytes, that is not an address literal. A trailing
    // dot is kept as the client wrote it.
    static bool isPlainHostName(std::string_view name);
};

} // namespace ovelix
