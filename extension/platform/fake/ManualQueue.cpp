#include "extension/platform/fake/ManualQueue.h"

#include <optional>

namespace ovelix::fake {

class ManualQueue::Timer final : public TimerSource, public std::enable_shared_from_this<Timer> {
public:
    explicit Timer(std::weak_ptr<ManualQueue> queue)
        : m_queue(std::move(queue))
    {
    }

    void schedule(Duration firstDeadline, Duration interval, Duration leeway) override
    {
        std::lock_guard lock(m_mutex);
        m_first = firstDeadline;
        m_interval = interval;
        m_leeway = leeway;
    }
    void setEventHandler(std::function<void()> handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    void resume() override
    {
        auto queue = m_queue.lock();
        if (!queue)
            return;
        {
            std::lock_guard lock(m_mutex);
            if (m_resumed || m_cancelled)
                return;
            m_resumed = true;
            m_deadline = queue->now() + m_first;
        }
        std::lock_guard lock(queue->m_mutex);
        queue->m_timers.push_back(weak_from_this());
    }
    void cancel() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_handler = nullptr;
    }

    bool active()
    {
        std::lock_guard lock(m_mutex);
        return m_resumed && !m_cancelled;
    }
    std::optional<Duration> deadline()
    {
        std::lock_guard lock(m_mutex);
        if (!m_resumed || m_cancelled)
            return std::nullopt;
        return m_deadline;
    }
    // Called when virtual time reaches the deadline: posts one firing.
    void fire(ManualQueue& queue)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_interval.count() > 0)
                m_deadline += m_interval;
            else
                m_cancelled = true; // one-shot
        }
        queue.async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            std::function<void()> handler;
            {
                std::lock_guard lock(self->m_mutex);
                handler = self->m_handler;
            }
            if (handler)
                handler();
        });
    }

private:
    std::weak_ptr<ManualQueue> m_queue;
    std::mutex m_mutex;
    std::function<void()> m_handler;
    Duration m_first{0};
    Duration m_interval{0};
    Duration m_leeway{0};
    Duration m_deadline{0};
    bool m_resumed = false;
    bool m_cancelled = false;
};

ManualQueue::ManualQueue(std::string label)
    : m_label(std::move(label))
{
}

void ManualQueue::async(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_posted.notify_all();
}

std::shared_ptr<TimerSource> ManualQueue::makeTimer()
{
    return std::make_shared<Timer>(weak_from_this());
}

bool ManualQueue::runOne()
{
    std::function<void()> task;
    {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty())
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
    return true;
}

std::size_t ManualQueue::drain()
{
    std::size_t count = 0;
    while (runOne())
        ++count;
    return count;
}

std::size_t ManualQueue::runPending()
{
    return advanceBy(Duration(0));
}

void ManualQueue::advance(Duration step)
{
    advanceBy(step);
}

std::size_t ManualQueue::advanceBy(Duration step)
{
    std::size_t count = 0;
    Duration end;
    {
        std::lock_guard lock(m_mutex);
        end = m_now + step;
    }
    count += drain();
    for (;;) {
        std::shared_ptr<Timer> due;
        std::optional<Duration> dueAt;
        {
            std::lock_guard lock(m_mutex);
            for (auto& weak : m_timers) {
                auto timer = weak.lock();
                if (!timer)
                    continue;
                auto at = timer->deadline();
                if (at && *at <= end && (!dueAt || *at < *dueAt)) {
                    due = timer;
                    dueAt = at;
                }
            }
            if (due)
                m_now = *dueAt;
        }
        if (!due)
            break;
        due->fire(*this);
        count += drain();
    }
    {
        std::lock_guard lock(m_mutex);
        m_now = end;
    }
    return count + drain();
}

bool ManualQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runPending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        // Short waits, so that conditions that other threads change without
        // posting here are seen soon too.
        std::unique_lock lock(m_mutex);
        m_posted.wait_for(lock, std::chrono::milliseconds(5), [this] { return !m_tasks.empty(); });
    }
}

ManualQueue::Duration ManualQueue::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::size_t ManualQueue::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

std::size_t ManualQueue::activeTimerCount() const
{
    std::vector<std::shared_ptr<Timer>> timers;
    {
        std::lock_guard lock(m_mutex);
        for (auto& weak : m_timers)
            if (auto timer = weak.lock())
                timers.push_back(timer);
    }
    std::size_t count = 0;
    for (auto& timer : timers)
        count += timer->active() ? 1 : 0;
    return count;
}

} // namespace ovelix::fake
