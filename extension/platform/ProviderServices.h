#pragma once

#include "extension/platform/LoopbackConnection.h"
#include "extension/platform/SerialQueue.h"
#include "extension/platform/SystemLog.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovelix {

// What the provider takes from the system besides its flows: queues and
// timers, loopback connections, the system log, process information and its
// own bundle's identity.
class ProviderServices {
public:
    virtual ~ProviderServices() = default;

    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;
    // A connection to `host` at `port`, not yet started. Hosts other than the
    // loopback address fail when started.
    virtual std::shared_ptr<LoopbackConnection> makeLoopbackConnection(const std::string& host,
                                                                       std::uint16_t port) = 0;
    virtual std::unique_ptr<SystemLog> makeLog(const std::string& subsystem, const std::string& category) = 0;
    // Writes the executable path of process `pid` into `buffer` (at most
    // `size` bytes, not necessarily zero-terminated when it fills it);
    // returns its length, or 0 or less on failure.
    virtual int processPath(std::uint32_t pid, char* buffer, std::uint32_t size) = 0;
    // The identifier of the bundle this program runs from, if it has one.
    virtual std::optional<std::string> mainBundleIdentifier() = 0;
};

} // namespace ovelix
