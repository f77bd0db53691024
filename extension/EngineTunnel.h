#pragma once

#include "extension/platform/Bytes.h"
#include "extension/platform/LoopbackConnection.h"
#include "extension/platform/ProviderServices.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// Whether `text` holds a line feed or a carriage return.
bool containsLineBreak(std::string_view text);

// One taken flow's connection to the engine's proxy port: a CONNECT handshake
// that names the destination and the source application, then the flow's
// bytes unchanged both ways.
class EngineTunnel final : public std::enable_shared_from_this<EngineTunnel> {
public:
    enum class Reply { success, failure, undecided };

    // Whether the handshake succeeded, and the engine's first bytes that came
    // behind the reply's blank line (as a rule none).
    using StartCompletion = std::function<void(bool, Bytes)>;
    using SendCompletion = std::function<void(bool)>;
    // Bytes (possibly none) and whether the engine's stream ended or failed.
    using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool finished)>;

    static constexpr std::size_t kMaximumReplyHead = 8192;
    static constexpr std::size_t kHandshakeReadSize = 4096;
    static constexpr std::size_t kRelayReadSize = 65536;

    // The connection to 127.0.0.1:`port` is made but not started; every
    // callback of it runs on `queue`.
    EngineTunnel(ProviderServices& services, std::uint16_t port, std::shared_ptr<SerialQueue> queue);

    // Connects and runs the handshake; `completion` is called at most once,
    // on the queue.
    void start(const std::string& host, std::uint16_t port, const std::string& appPath, StartCompletion completion);

    static Bytes connectRequest(const std::string& host, std::uint16_t port, const std::string& appPath);
    // Decides a reply from the bytes received so far. On success `headLength`
    // receives the offset just past the reply's blank line.
    static Reply parseConnectResponse(const Bytes& buffer, std::size_t* headLength = nullptr);

    // Cancels the connection, once; later calls do nothing. Safe from any thread.
    void cancel();
    bool isFinished() const { return m_finished.load(); }

    // After a successful start:
    void send(Bytes data, SendCompletion completion);
    // Ends our sending direction; the engine's direction stays open.
    void finishSending();
    void receive(ReceiveCompletion completion);
    // The connection to the engine, for a platform that relays by itself.
    const std::shared_ptr<LoopbackConnection>& connection() const { return m_connection; }

private:
    class OnceCompletion;

    void stateChanged(LoopbackConnection::State state, const std::shared_ptr<OnceCompletion>& completion);
    void readConnectResponse(OptionalError sendError, const std::shared_ptr<OnceCompletion>& completion);
    void receiveReply(const std::shared_ptr<Bytes>& buffer, const std::shared_ptr<OnceCompletion>& completion);

    std::shared_ptr<LoopbackConnection> m_connection;
    std::shared_ptr<SerialQueue> m_queue;
    std::atomic<bool> m_finished{false};
};

} // namespace ovelix
