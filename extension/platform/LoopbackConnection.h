#pragma once

#include "extension/platform/Bytes.h"
#include "extension/platform/PlatformError.h"
#include "extension/platform/SerialQueue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace ovelix {

// A TCP connection that only ever reaches the loopback interface and never
// goes through a proxy. Every callback runs on the queue given to start().
class LoopbackConnection {
public:
    enum class State { setup, waiting, preparing, ready, failed, cancelled };

    // `error` comes with waiting and failed.
    using StateHandler = std::function<void(State, OptionalError)>;
    using SendCompletion = std::function<void(OptionalError)>;
    // Bytes (possibly none), whether the stream ended, and an error if one
    // came. Bytes that arrive with the end or the error are still handed over.
    using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool isComplete, OptionalError)>;

    virtual ~LoopbackConnection() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
    // Sends `data` in order behind earlier sends. With `finalMessage` the
    // sending direction ends after the data; the receiving one stays open.
    // A null completion asks for none.
    virtual void send(std::optional<Bytes> data, bool finalMessage, SendCompletion completion) = 0;
    virtual void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) = 0;
    // Closes the connection; the state handler then sees cancelled, and the
    // handlers are released. Further calls do nothing.
    virtual void cancel() = 0;
};

} // namespace ovelix
