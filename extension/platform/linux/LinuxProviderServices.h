#pragma once

#include "extension/platform/linux/Asio.h"

#include "extension/platform/ProviderServices.h"

namespace ovelix {

// The provider's services on Linux: strands and timers on a shared reactor,
// loopback sockets, syslog, /proc and the Info.json beside the program.
class LinuxProviderServices final : public ProviderServices {
public:
    explicit LinuxProviderServices(asio::io_context& context);

    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    std::shared_ptr<LoopbackConnection> makeLoopbackConnection(const std::string& host, std::uint16_t port) override;
    std::unique_ptr<SystemLog> makeLog(const std::string& subsystem, const std::string& category) override;
    int processPath(std::uint32_t pid, char* buffer, std::uint32_t size) override;
    std::optional<std::string> mainBundleIdentifier() override;

    // The executable of `pid` through /proc, as processPath() reports it.
    static int procExecutablePath(std::uint32_t pid, char* buffer, std::uint32_t size);

private:
    asio::io_context& m_context;
    // Read when the services are made, before any flow: never on a reactor thread.
    std::optional<std::string> m_bundleIdentifier;
};

} // namespace ovelix
