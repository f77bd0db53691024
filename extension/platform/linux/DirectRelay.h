#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/Bytes.h"

#include <array>
#include <memory>

namespace ovelix {

// Carries a captured connection that the provider left to the system to its
// original destination, unfiltered: the daemon connects there itself, with
// its own mark so the capture rules let the connection pass, and copies bytes
// both ways (half-closes included) until both directions have ended.
class DirectRelay final : public std::enable_shared_from_this<DirectRelay> {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // `client` runs on a strand of its own; `firstBytes` were already read
    // from it and go out first.
    static void start(asio::ip::tcp::socket client, Bytes firstBytes, const asio::ip::tcp::endpoint& destination,
                      std::uint32_t mark);

    DirectRelay(asio::ip::tcp::socket client, Bytes firstBytes);

private:
    struct Direction {
        asio::ip::tcp::socket* from;
        asio::ip::tcp::socket* to;
        std::array<std::uint8_t, kBufferSize> buffer;
        bool done = false;
    };

    void connected(const asio::error_code& error);
    void pump(Direction& direction);
    void ended(Direction& direction);
    void fail();

    asio::ip::tcp::socket m_client;
    asio::ip::tcp::socket m_upstream;
    Bytes m_firstBytes;
    Direction m_toUpstream{};
    Direction m_toClient{};
};

} // namespace ovelix
