#pragma once

#include "extension/platform/linux/AsioLoopbackConnection.h"

#include "extension/platform/linux/Asio.h"

#include <memory>
#include <string>
#include <thread>

namespace ovelix::test {

// A reactor thread for tests that use real loopback connections.
class Reactor {
public:
    Reactor()
        : m_work(asio::make_work_guard(m_context))
        , m_thread([this] { m_context.run(); })
    {
    }
    ~Reactor()
    {
        m_work.reset();
        m_context.stop();
        m_thread.join();
    }

    asio::io_context& context() { return m_context; }

    std::shared_ptr<LoopbackConnection> connect(const std::string& host, std::uint16_t port)
    {
        return std::make_shared<AsioLoopbackConnection>(m_context, host, port);
    }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

} // namespace ovelix::test
