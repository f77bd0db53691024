#pragma once

#include "app/shell/WiFiControl.h"
#include "app/shell/WiFiNetwork.h"
#include "platform/wifi/Interface.h"

#include <memory>

namespace ovelix {

// The location permission and the Wi-Fi name as the application model sees them.
class WiFiNetworkAdapter final : public WiFiControl {
public:
    WiFiNetworkAdapter(std::unique_ptr<WiFiNetwork> network, std::unique_ptr<WiFiNameReader> reader);

    std::optional<QString> currentNetworkName() override;
    bool authorizationUndetermined() const override;
    int authorization() const override;
    void requestAuthorization() override;
    void setOnAuthorizationChange(std::function<void()> callback) override;

private:
    std::unique_ptr<WiFiNetwork> m_network;
    std::unique_ptr<WiFiNameReader> m_reader;
};

} // namespace ovelix
