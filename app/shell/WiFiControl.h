#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace ovelix {

// The Wi-Fi name and the location permission it needs.
class WiFiControl {
public:
    virtual ~WiFiControl() = default;
    virtual std::optional<QString> currentNetworkName() = 0;
    virtual bool authorizationUndetermined() const = 0;
    virtual void requestAuthorization() = 0;
    virtual void setOnAuthorizationChange(std::function<void()> callback) = 0;
};

} // namespace ovelix
