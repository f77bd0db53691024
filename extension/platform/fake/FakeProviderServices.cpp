#include "extension/platform/fake/FakeProviderServices.h"

#include <algorithm>
#include <cstring>

namespace ovelix::fake {

FakeProviderServices::FakeProviderServices() = default;

std::shared_ptr<SerialQueue> FakeProviderServices::makeSerialQueue(const std::string& label)
{
    std::lock_guard lock(m_mutex);
    m_queueLabels.push_back(label);
    return queue;
}

std::shared_ptr<LoopbackConnection> FakeProviderServices::makeLoopbackConnection(const std::string& host,
                                                                                 std::uint16_t port)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_connectionCount;
    }
    if (connectionFactory)
        return connectionFactory(host, port);
    auto connection = std::make_shared<FakeConnection>(host, port);
    std::lock_guard lock(m_mutex);
    m_connections.push_back(connection);
    return connection;
}

std::unique_ptr<SystemLog> FakeProviderServices::makeLog(const std::string& subsystem, const std::string& category)
{
    return std::make_unique<RecordingLog>(log, subsystem, category);
}

int FakeProviderServices::processPath(std::uint32_t pid, char* buffer, std::uint32_t size)
{
    auto it = processPaths.find(pid);
    if (it == processPaths.end() || it->second.empty())
        return 0;
    const std::size_t length = std::min<std::size_t>(size, it->second.size());
    std::memcpy(buffer, it->second.data(), length);
    return static_cast<int>(length);
}

std::vector<std::string> FakeProviderServices::queueLabels() const
{
    std::lock_guard lock(m_mutex);
    return m_queueLabels;
}

std::vector<std::shared_ptr<FakeConnection>> FakeProviderServices::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

std::size_t FakeProviderServices::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connectionCount;
}

} // namespace ovelix::fake
