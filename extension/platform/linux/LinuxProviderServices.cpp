/*
 * Builds the Linux versions of the services the provider asks for; queues and loopback connections
 * share the one io_context given at construction. That context is held by reference, so it must
 * outlive this object. Process paths are looked up in /proc at each call, while the bundle
 * identifier is read once and then returned from memory.
 */
#include "extension/platform/linux/LinuxProviderServices.h"

#include "extension/platform/linux/AsioLoopbackConnection.h"
#include "extension/platform/linux/AsioSerialQueue.h"
#include "extension/platform/linux/BundleInfo.h"
#include "extension/platform/linux/Syslog.h"

#include <string>
#include <unistd.h>

namespace ovelix {

LinuxProviderServices::LinuxProviderServices(asio::io_context& context)
    : m_context(context)
    , m_bundleIdentifier(BundleInfo::mainBundleIdentifier())
{
}

std::shared_ptr<SerialQueue> LinuxProviderServices::makeSerialQueue(const std::string& label)
{
    return std::make_shared<AsioSerialQueue>(m_context, label);
}

std::shared_ptr<LoopbackConnection> LinuxProviderServices::makeLoopbackConnection(const std::string& host,
                                                                                  std::uint16_t port)
{
    return std::make_shared<AsioLoopbackConnection>(m_context, host, port);
}

std::unique_ptr<SystemLog> LinuxProviderServices::makeLog(const std::string& subsystem, const std::string& category)
{
    return std::make_unique<Syslog>(subsystem, category);
}

int LinuxProviderServices::processPath(std::uint32_t pid, char* buffer, std::uint32_t size)
{
    return procExecutablePath(pid, buffer, size);
}

int LinuxProviderServices::procExecutablePath(std::uint32_t pid, char* buffer, std::uint32_t size)
{
    if (pid == 0 || size == 0)
        return 0;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink() adds no terminating zero, so the returned length is the only mark of where the
    // path ends. A path longer than `size` is cut to `size` bytes, and a failed lookup yields 0.
    const ssize_t length = ::readlink(link.c_str(), buffer, size);
    return length > 0 ? static_cast<int>(length) : 0;
}

std::optional<std::string> LinuxProviderServices::mainBundleIdentifier()
{
    return m_bundleIdentifier;
}

} // namespace ovelix
