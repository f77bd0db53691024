#pragma once

#include <QString>

#include <optional>

namespace ovelix {

// Reads the name (SSID) of the Wi-Fi network the computer is on.
class WiFiNameReader {
public:
    virtual ~WiFiNameReader() = default;

    // The current network's name; none when there is no Wi-Fi device, no
    // association, or the system does not give the name out. Blocks briefly.
    virtual std::optional<QString> currentNetworkName() = 0;
};

} // namespace ovelix
