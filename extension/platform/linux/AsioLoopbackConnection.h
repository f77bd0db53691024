#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/LoopbackConnection.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace ovelix {

// A loopback TCP connection on the shared reactor. Socket work runs on a
// strand of its own, so the calls may come from any thread; results are
// handed to the queue given at start, in the order they happened.
// A refused connect reports waiting (as a connection that would try again
// later), every other connect error failed; it never retries on its own.
class AsioLoopbackConnection final : public LoopbackConnection,
                                     public std::enable_shared_from_this<AsioLoopbackConnection> {
public:
    AsioLoopbackConnection(asio::io_context& context, std::string host, std::uint16_t port);

    void setStateHandler(StateHandler handler) override;
    void start(std::shared_ptr<SerialQueue> queue) override;
    void send(std::optional<Bytes> data, bool finalMessage, SendCompletion completion) override;
    void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) override;
    void cancel() override;

    // Hands the connected socket's descriptor over, on the connection's
    // strand: -1 when it is not connected, cancelled, or still sending.
    // Afterwards the connection behaves as one whose socket was closed;
    // cancel() still reports cancelled.
    void releaseSocket(std::function<void(int)> done);
    // The strand the connection's work runs on.
    asio::any_io_executor executor() const { return m_strand; }

private:
    struct PendingSend {
        std::optional<Bytes> data;
        bool finalMessage = false;
        SendCompletion completion;
    };

    void connect(); // on m_strand
    void writeNext(); // on m_strand
    void deliverState(State state, OptionalError error);
    void deliver(std::function<void()> task);

    asio::strand<asio::io_context::executor_type> m_strand;
    asio::ip::tcp::socket m_socket;
    std::string m_host;
    std::uint16_t m_port;

    // Touched on m_strand only.
    std::deque<PendingSend> m_sends;
    bool m_writing = false;
    bool m_cancelled = false;

    std::mutex m_mutex;
    std::shared_ptr<SerialQueue> m_queue;
    StateHandler m_stateHandler;
};

} // namespace ovelix
