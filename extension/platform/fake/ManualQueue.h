#pragma once

#include "extension/platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ovelix::fake {

// A serial queue run by hand on a virtual clock. Tasks may be posted from any
// thread; they run only inside runPending(), advance() or runUntil(), on the
// calling thread. Timers fire only when advance() moves time past them.
class ManualQueue final : public SerialQueue, public std::enable_shared_from_this<ManualQueue> {
public:
    using Duration = std::chrono::nanoseconds;

    explicit ManualQueue(std::string label = "manual");

    const std::string& label() const override { return m_label; }
    void async(std::function<void()> task) override;
    std::shared_ptr<TimerSource> makeTimer() override;

    // Runs every task posted so far and those they post, and fires the
    // timers due now; returns how many tasks ran.
    std::size_t runPending();
    // Moves virtual time forward by `step`, firing each timer that falls due
    // (in deadline order) and running what is pending after each firing.
    void advance(Duration step);
    // Runs tasks as they arrive, also from other threads, until `done` holds
    // or `limit` of real time has passed. Returns whether `done` held. The
    // default bounds only a hang: a loaded machine is slow, never this slow.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

    Duration now() const;
    std::size_t pendingCount() const;
    // Timers resumed and not cancelled.
    std::size_t activeTimerCount() const;

private:
    class Timer;
    friend class Timer;

    bool runOne();
    std::size_t drain();
    std::size_t advanceBy(Duration step);

    std::string m_label;
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::weak_ptr<Timer>> m_timers;
    Duration m_now{0};
};

} // namespace ovelix::fake
