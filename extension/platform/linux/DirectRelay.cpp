/*
 * Connects to the destination under the daemon's mark and, once connected, hands both raw
 * descriptors to CopyRelay, which moves the bytes from then on. A shared Connecting keeps the two
 * sockets and the first bytes alive across the asynchronous steps, all of which run on the client
 * socket's executor. Until the hand-over, a failed open, mark or connect aborts both sockets.
 */
#include "extension/platform/linux/DirectRelay.h"

#include "extension/platform/linux/CapturedTCPFlow.h"
#include "extension/platform/linux/CopyRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace ovelix {

namespace {

struct Connecting {
    // The upstream socket takes its executor from the member, because the parameter of the same
    // name has been moved from by then. This needs `client` to stay declared before `upstream`.
    Connecting(asio::ip::tcp::socket client, Bytes firstBytes)
        : client(std::move(client))
        , upstream(this->client.get_executor())
        , firstBytes(std::move(firstBytes))
    {
    }

    void fail()
    {
        // Unreached, the destination resets the program's connection as a
        // refusal would have.
        CapturedTCPFlow::abort(client);
        CapturedTCPFlow::abort(upstream);
    }

    asio::ip::tcp::socket client;
    asio::ip::tcp::socket upstream;
    Bytes firstBytes;
};

} // namespace

void DirectRelay::start(asio::ip::tcp::socket client, Bytes firstBytes, const asio::ip::tcp::endpoint& destination,
                        std::uint32_t mark)
{
    auto connecting = std::make_shared<Connecting>(std::move(client), std::move(firstBytes));
    asio::post(connecting->client.get_executor(), [connecting, destination, mark] {
        asio::error_code error;
        connecting->upstream.open(destination.protocol(), error);
        if (!error
            && ::setsockopt(connecting->upstream.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            error = asio::error_code(errno, asio::system_category());
        if (error) {
            // Unmarked, the connection would come straight back here.
            connecting->fail();
            return;
        }
        connecting->upstream.async_connect(destination, [connecting](const asio::error_code& result) {
            if (result) {
                connecting->fail();
                return;
            }
            asio::error_code ignored;
            connecting->upstream.set_option(asio::ip::tcp::no_delay(true), ignored);
            const auto strand = connecting->client.get_executor();
            // Release gives up ownership without closing, so the destructors of Connecting no
            // longer close these descriptors.
            const int client = connecting->client.release(ignored);
            const int upstream = connecting->upstream.release(ignored);
            // When only one release worked, its descriptor has no owner left and must be closed by
            // hand.
            if (client < 0 || upstream < 0) {
                for (const int fd : {client, upstream})
                    if (fd >= 0)
                        ::close(fd);
                return;
            }
            CopyRelay::Options options;
            options.ending = CopyRelay::Ending::halfCloses;
            options.toFar = std::move(connecting->firstBytes);
            CopyRelay::start(strand, client, upstream, std::move(options));
        });
    });
}

} // namespace ovelix
