#pragma once

#include "extension/platform/ProviderServices.h"
#include "extension/platform/fake/FakeConnection.h"
#include "extension/platform/fake/ManualQueue.h"
#include "extension/platform/fake/RecordingLog.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ovelix::fake {

// Services for a provider under test: one manual queue for every queue it
// asks for, scripted connections (or, when a factory is set, whatever it
// makes, such as real loopback connections), a recording log, a table of
// process paths and a chosen bundle identifier.
class FakeProviderServices final : public ProviderServices {
public:
    using ConnectionFactory = std::function<std::shared_ptr<LoopbackConnection>(const std::string&, std::uint16_t)>;

    FakeProviderServices();

    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    std::shared_ptr<LoopbackConnection> makeLoopbackConnection(const std::string& host, std::uint16_t port) override;
    std::unique_ptr<SystemLog> makeLog(const std::string& subsystem, const std::string& category) override;
    int processPath(std::uint32_t pid, char* buffer, std::uint32_t size) override;
    std::optional<std::string> mainBundleIdentifier() override { return bundleIdentifier; }

    const std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    const std::shared_ptr<LogBook> log = std::make_shared<LogBook>();
    std::optional<std::string> bundleIdentifier = std::string("com.ovelix.halvon.Proxy");
    std::map<std::uint32_t, std::string> processPaths;
    ConnectionFactory connectionFactory;

    std::vector<std::string> queueLabels() const;
    // Scripted connections made so far, in order (none while a factory is set).
    std::vector<std::shared_ptr<FakeConnection>> connections() const;
    std::size_t connectionCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_queueLabels;
    std::vector<std::shared_ptr<FakeConnection>> m_connections;
    std::size_t m_connectionCount = 0;
};

} // namespace ovelix::fake
