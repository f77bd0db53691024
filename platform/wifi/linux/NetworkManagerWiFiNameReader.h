#pragma once

#include "platform/wifi/Interface.h"

#include <QDBusConnection>

namespace ovelix {

// Asks NetworkManager over D-Bus for the SSID of the access point that a
// Wi-Fi device is associated with. Without NetworkManager, a Wi-Fi device or
// an association the answer is none.
class NetworkManagerWiFiNameReader final : public WiFiNameReader {
public:
    // NetworkManager answers on the system bus; tests hand in a private bus.
    explicit NetworkManagerWiFiNameReader(QDBusConnection bus = QDBusConnection::systemBus(),
                                          int timeoutMs = 1000);

    std::optional<QString> currentNetworkName() override;

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
};

} // namespace ovelix
