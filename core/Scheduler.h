#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ovelix {

// Every delay goes through a Scheduler: production posts to the Qt event loop
// (platform/scheduler), tests advance a virtual clock by hand.
class Scheduler {
public:
    using TaskId = std::uint64_t; // 0 never names a task

    virtual ~Scheduler() = default;

    // Runs `task` once, on the thread that owns the scheduler, after `delay`.
    // Tasks due at the same moment run in the order they were scheduled.
    virtual TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // Drops a task that has not run yet; unknown, finished and zero ids are ignored.
    virtual void cancel(TaskId id) = 0;
};

} // namespace ovelix
