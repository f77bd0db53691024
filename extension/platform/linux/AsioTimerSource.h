#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/SerialQueue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace ovelix {

// A repeating timer on the reactor's steady clock whose handler runs on a
// given serial queue. Firings missed while the process was busy are not
// replayed: the next one is due one interval after the late one.
class AsioTimerSource final : public TimerSource, public std::enable_shared_from_this<AsioTimerSource> {
public:
    AsioTimerSource(asio::io_context& context, std::shared_ptr<SerialQueue> queue);

    void schedule(std::chrono::nanoseconds firstDeadline, std::chrono::nanoseconds interval,
                  std::chrono::nanoseconds leeway) override;
    void setEventHandler(std::function<void()> handler) override;
    void resume() override;
    void cancel() override;

private:
    void arm(); // on m_strand
    void fired(); // on m_strand

    asio::strand<asio::io_context::executor_type> m_strand;
    asio::steady_timer m_timer;
    std::shared_ptr<SerialQueue> m_queue;

    std::mutex m_mutex;
    std::function<void()> m_handler;
    std::chrono::nanoseconds m_first{0};
    std::chrono::nanoseconds m_interval{0};
    std::chrono::steady_clock::time_point m_deadline;
    bool m_resumed = false;
    bool m_cancelled = false;
};

} // namespace ovelix
