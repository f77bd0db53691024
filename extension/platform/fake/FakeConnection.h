#pragma once

#include "extension/platform/LoopbackConnection.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ovelix::fake {

// A scripted loopback connection: the test moves it through its states and
// answers its receives; sends are recorded. Every callback is posted to the
// queue given at start.
class FakeConnection final : public LoopbackConnection, public std::enable_shared_from_this<FakeConnection> {
public:
    struct Sent {
        std::optional<Bytes> data;
        bool finalMessage = false;
    };

    FakeConnection(std::string host, std::uint16_t port);

    void setStateHandler(StateHandler handler) override;
    void start(std::shared_ptr<SerialQueue> queue) override;
    void send(std::optional<Bytes> data, bool finalMessage, SendCompletion completion) override;
    void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) override;
    void cancel() override;

    // The test's side.
    void moveTo(State state, OptionalError error = std::nullopt);
    // Answers the oldest outstanding receive; false when none waits.
    bool answerReceive(std::optional<Bytes> data, bool isComplete = false, OptionalError error = std::nullopt);
    void failSends(const PlatformError& error);

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    bool started() const;
    int cancelCount() const;
    bool hasStateHandler() const;
    std::vector<Sent> sent() const;
    std::size_t pendingReceives() const;
    std::size_t lastReceiveMaximum() const;

private:
    void post(std::function<void()> task);

    std::string m_host;
    std::uint16_t m_port;
    mutable std::mutex m_mutex;
    std::shared_ptr<SerialQueue> m_queue;
    StateHandler m_stateHandler;
    bool m_cancelled = false;
    int m_cancelCount = 0;
    std::vector<Sent> m_sent;
    OptionalError m_sendError;
    std::deque<ReceiveCompletion> m_receives;
    std::size_t m_lastReceiveMaximum = 0;
};

} // namespace ovelix::fake
