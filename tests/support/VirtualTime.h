#pragma once

#include "core/Clock.h"
#include "core/Scheduler.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <tuple>

namespace ovelix::test {

// A clock and a scheduler on virtual time: nothing happens until the test
// calls advance(). Tasks run in deadline order, ties in scheduling order, and
// tasks scheduled while advancing run too when they fall due in the window.
class VirtualTime final : public Clock, public Scheduler {
public:
    // 2026-01-01T00:00:00Z, a fixed and unremarkable start.
    static constexpr std::chrono::seconds kStart{1767225600};

    VirtualTime() : m_now(time_point(kStart)) {}

    time_point now() const override { return m_now; }

    TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        if (delay.count() < 0)
            delay = std::chrono::milliseconds(0);
        const TaskId id = m_next++;
        m_tasks.emplace(Key{m_now + delay, id}, std::move(task));
        return id;
    }

    void cancel(TaskId id) override
    {
        for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
            if (std::get<1>(it->first) == id) {
                m_tasks.erase(it);
                return;
            }
        }
    }

    // Moves time forward by `step`, running every task that falls due.
    void advance(std::chrono::milliseconds step)
    {
        const time_point end = m_now + step;
        while (!m_tasks.empty() && std::get<0>(m_tasks.begin()->first) <= end) {
            auto it = m_tasks.begin();
            m_now = std::get<0>(it->first);
            auto task = std::move(it->second);
            m_tasks.erase(it);
            task();
        }
        m_now = end;
    }

    // Runs what is due now without moving time.
    void runDue() { advance(std::chrono::milliseconds(0)); }

    // Sets the wall clock without running tasks (for date arithmetic tests).
    void setNow(time_point t) { m_now = t; }

    std::size_t pendingCount() const { return m_tasks.size(); }

    // Delay until the next task, or -1 ms when none waits.
    std::chrono::milliseconds nextDelay() const
    {
        if (m_tasks.empty())
            return std::chrono::milliseconds(-1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::get<0>(m_tasks.begin()->first) - m_now);
    }

private:
    using Key = std::tuple<time_point, TaskId>;
    time_point m_now;
    TaskId m_next = 1;
    std::map<Key, std::function<void()>> m_tasks;
};

} // namespace ovelix::test
