#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/SerialQueue.h"

#include <memory>
#include <string>

namespace ovelix {

// A serial queue as a strand over a shared reactor: tasks run one at a time
// on whichever of the reactor's threads is free.
class AsioSerialQueue final : public SerialQueue, public std::enable_shared_from_this<AsioSerialQueue> {
public:
    AsioSerialQueue(asio::io_context& context, std::string label);

    const std::string& label() const override { return m_label; }
    void async(std::function<void()> task) override;
    std::shared_ptr<TimerSource> makeTimer() override;

private:
    asio::io_context& m_context;
    asio::strand<asio::io_context::executor_type> m_strand;
    std::string m_label;
};

} // namespace ovelix
