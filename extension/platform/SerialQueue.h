#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ovelix {

// A repeating timer whose handler runs on the queue that made it.
class TimerSource {
public:
    virtual ~TimerSource() = default;

    // First firing `firstDeadline` from now, then every `interval`.
    virtual void schedule(std::chrono::nanoseconds firstDeadline, std::chrono::nanoseconds interval,
                          std::chrono::nanoseconds leeway) = 0;
    virtual void setEventHandler(std::function<void()> handler) = 0;
    // Starts the timer; called once.
    virtual void resume() = 0;
    // No firing starts after this returns; the handler is released.
    virtual void cancel() = 0;
};

// Tasks posted here run one at a time, in the order they were posted.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> task) = 0;
    virtual std::shared_ptr<TimerSource> makeTimer() = 0;
};

} // namespace ovelix
