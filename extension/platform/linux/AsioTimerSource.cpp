#include "extension/platform/linux/AsioTimerSource.h"

namespace ovelix {

AsioTimerSource::AsioTimerSource(asio::io_context& context, std::shared_ptr<SerialQueue> queue)
    : m_strand(asio::make_strand(context))
    , m_timer(m_strand)
    , m_queue(std::move(queue))
{
}

void AsioTimerSource::schedule(std::chrono::nanoseconds firstDeadline, std::chrono::nanoseconds interval,
                               std::chrono::nanoseconds)
{
    std::lock_guard lock(m_mutex);
    m_first = firstDeadline;
    m_interval = interval;
}

void AsioTimerSource::setEventHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void AsioTimerSource::resume()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_resumed || m_cancelled)
            return;
        m_resumed = true;
        m_deadline = std::chrono::steady_clock::now() + m_first;
    }
    asio::post(m_strand, [self = shared_from_this()] { self->arm(); });
}

void AsioTimerSource::arm()
{
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        deadline = m_deadline;
    }
    m_timer.expires_at(deadline);
    m_timer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->fired();
    });
}

void AsioTimerSource::fired()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        if (m_interval.count() > 0) {
            m_deadline += m_interval;
            const auto now = std::chrono::steady_clock::now();
            if (m_deadline < now)
                m_deadline = now + m_interval;
        }
    }
    m_queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_cancelled)
                return;
            handler = self->m_handler;
        }
        if (handler)
            handler();
    });
    if (m_interval.count() > 0)
        arm();
}

void AsioTimerSource::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        m_handler = nullptr;
    }
    asio::post(m_strand, [self = shared_from_this()] { self->m_timer.cancel(); });
}

} // namespace ovelix
