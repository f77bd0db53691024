#include "extension/platform/linux/AsioSerialQueue.h"

#include "extension/platform/linux/AsioTimerSource.h"

namespace ovelix {

AsioSerialQueue::AsioSerialQueue(asio::io_context& context, std::string label)
    : m_context(context)
    , m_strand(asio::make_strand(context))
    , m_label(std::move(label))
{
}

void AsioSerialQueue::async(std::function<void()> task)
{
    asio::post(m_strand, std::move(task));
}

std::shared_ptr<TimerSource> AsioSerialQueue::makeTimer()
{
    return std::make_shared<AsioTimerSource>(m_context, shared_from_this());
}

} // namespace ovelix
