#include "extension/platform/linux/DirectRelay.h"

#include "extension/platform/linux/CapturedTCPFlow.h"

#include <sys/socket.h>

namespace ovelix {

DirectRelay::DirectRelay(asio::ip::tcp::socket client, Bytes firstBytes)
    : m_client(std::move(client))
    , m_upstream(m_client.get_executor())
    , m_firstBytes(std::move(firstBytes))
{
    m_toUpstream.from = &m_client;
    m_toUpstream.to = &m_upstream;
    m_toClient.from = &m_upstream;
    m_toClient.to = &m_client;
}

void DirectRelay::start(asio::ip::tcp::socket client, Bytes firstBytes, const asio::ip::tcp::endpoint& destination,
                        std::uint32_t mark)
{
    auto relay = std::make_shared<DirectRelay>(std::move(client), std::move(firstBytes));
    asio::post(relay->m_client.get_executor(), [relay, destination, mark] {
        asio::error_code error;
        relay->m_upstream.open(destination.protocol(), error);
        if (!error && ::setsockopt(relay->m_upstream.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            error = asio::error_code(errno, asio::system_category());
        if (error) {
            // Unmarked, the connection would come straight back here.
            relay->fail();
            return;
        }
        relay->m_upstream.async_connect(destination,
                                        [relay](const asio::error_code& result) { relay->connected(result); });
    });
}

void DirectRelay::connected(const asio::error_code& error)
{
    if (error) {
        fail();
        return;
    }
    asio::error_code ignored;
    m_upstream.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (m_firstBytes.empty()) {
        pump(m_toUpstream);
        pump(m_toClient);
        return;
    }
    auto self = shared_from_this();
    asio::async_write(m_upstream, asio::buffer(m_firstBytes), [self](const asio::error_code& result, std::size_t) {
        self->m_firstBytes = {};
        if (result) {
            self->fail();
            return;
        }
        self->pump(self->m_toUpstream);
        self->pump(self->m_toClient);
    });
}

void DirectRelay::pump(Direction& direction)
{
    auto self = shared_from_this();
    direction.from->async_read_some(
        asio::buffer(direction.buffer), [self, &direction](const asio::error_code& error, std::size_t length) {
            if (length == 0) {
                if (!error || error == asio::error::eof)
                    self->ended(direction);
                else
                    self->fail();
                return;
            }
            asio::async_write(*direction.to, asio::buffer(direction.buffer.data(), length),
                              [self, &direction](const asio::error_code& result, std::size_t) {
                                  if (result)
                                      self->fail();
                                  else
                                      self->pump(direction);
                              });
        });
}

void DirectRelay::ended(Direction& direction)
{
    direction.done = true;
    asio::error_code ignored;
    direction.to->shutdown(asio::socket_base::shutdown_send, ignored);
    if (m_toUpstream.done && m_toClient.done) {
        m_client.close(ignored);
        m_upstream.close(ignored);
    }
}

void DirectRelay::fail()
{
    // A reset on one side is passed on as a reset on the other.
    CapturedTCPFlow::abort(m_client);
    CapturedTCPFlow::abort(m_upstream);
}

} // namespace ovelix
