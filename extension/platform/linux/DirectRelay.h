#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/Bytes.h"

#include <cstdint>

namespace ovelix {

// Carries a captured connection that the provider left to the system to its
// original destination, unfiltered: the daemon connects there itself, with
// its own mark so the capture rules let the connection pass, and relays
// bytes both ways socket to socket (CopyRelay), half-closes included, until
// both directions have ended. A reset on one side resets the other.
class DirectRelay final {
public:
    // `client` runs on a strand of its own; `firstBytes` were already read
    // from it and go out first.
    static void start(asio::ip::tcp::socket client, Bytes firstBytes, const asio::ip::tcp::endpoint& destination,
                      std::uint32_t mark);
};

} // namespace ovelix
